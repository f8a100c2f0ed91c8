// The JSON reader over every record the API and the workspace read, and the
// tree reader of request variables and gRPC messages. The first byte picks
// the record ('a' the first of kReaders, 'b' the second, ...); the rest is
// the JSON text.
//
// Whatever reads, must write back in a form that reads again to the same
// text: the history and the workspace store what the writer wrote.

#include <string>
#include <string_view>

#include "grpcx/grpcx.h"
#include "input.h"
#include "json/json.h"
#include "json/value.h"
#include "model/model.h"
#include "store/history.h"
#include "store/workspace.h"
#include "wsx/wsx.h"

namespace {

using quorbel::fuzz::require;
namespace json = quorbel::json;

template <class R>
void roundTrip(std::string_view text) {
  R first{};
  if (!json::decode(text, first)) return;
  std::string compact = json::encode(first);

  R again{};
  require(json::decode(compact, again).has_value(), "the compact form reads back");
  require(json::encode(again) == compact, "the compact form reads back to itself");

  R fromPretty{};
  require(json::decode(json::encodePretty(first), fromPretty).has_value(), "the pretty form reads back");
  require(json::encode(fromPretty) == compact, "the pretty form reads back to the same record");
}

void treeRoundTrip(std::string_view text) {
  auto first = json::parseValue(text);
  if (!first) return;
  std::string compact = json::writeSorted(*first, false);

  auto again = json::parseValue(compact);
  require(again.has_value(), "the sorted form reads back");
  require(json::writeSorted(*again, false) == compact, "the sorted form reads back to itself");

  // A copy owns its tree: it outlives the document it came from.
  json::Value copy = *first;
  { json::Document gone = std::move(*first); }
  require(json::writeSorted(copy, false) == compact, "a copy of the tree outlives its document");

  auto fromPretty = json::parseValue(json::writeSorted(copy, true));
  require(fromPretty.has_value(), "the pretty sorted form reads back");
  require(json::writeSorted(*fromPretty, false) == compact, "the pretty sorted form reads back to the same tree");
}

using Reader = void (*)(std::string_view);

constexpr Reader kReaders[] = {
    roundTrip<quorbel::model::Request>,
    roundTrip<quorbel::model::Collection>,
    roundTrip<quorbel::model::Environment>,
    roundTrip<quorbel::model::Response>,
    roundTrip<quorbel::model::SavedResponse>,
    roundTrip<quorbel::model::HistoryEntry>,
    roundTrip<quorbel::model::Auth>,
    roundTrip<quorbel::model::Body>,
    roundTrip<quorbel::model::Settings>,
    roundTrip<quorbel::store::AppSettings>,
    roundTrip<quorbel::store::HistoryFilter>,
    roundTrip<quorbel::store::HistoryDetail>,
    roundTrip<quorbel::grpcx::Schema>,
    roundTrip<quorbel::grpcx::StreamEvent>,
    roundTrip<quorbel::wsx::Message>,
    roundTrip<quorbel::wsx::StatusEvent>,
    treeRoundTrip,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  auto pick = static_cast<uint8_t>(in.byte() - 'a');
  kReaders[pick % std::size(kReaders)](in.rest());
  return 0;
}
