// The stream parser. Input: one byte choosing the kind (events, lines,
// JSON sequence) and the chunk sizes, then the body.
//
// The events do not depend on where chunks end: fed whole, byte by byte or
// in pieces of the chosen sizes, the same events come out. Each event keeps
// the form of its kind: no line ends inside a value but the LF that joins
// data lines, no NUL in an id, no RS in a sequence record, no blank record,
// and nothing beyond the line bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "httpx/event_stream.h"
#include "input.h"

namespace {

using quorbel::fuzz::require;
using quorbel::httpx::EventStream;
using quorbel::httpx::ParsedEvent;
using quorbel::httpx::StreamKind;

using Event = std::tuple<std::string, std::string, std::string, std::optional<int64_t>>;

void checkForm(StreamKind kind, const ParsedEvent& e) {
  require(e.data.size() <= EventStream::kMaxLineBytes, "an event's data is within the bound");
  if (kind == StreamKind::events) {
    require(!e.event.empty(), "an event has a type");
    require(e.event.find_first_of("\r\n") == std::string_view::npos, "no line end in a type");
    require(e.data.find('\r') == std::string_view::npos, "no CR in data");
    require(e.lastEventId.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
            "no line end or NUL in an id");
    require(!e.retry || *e.retry >= 0, "a reconnection time is not negative");
    return;
  }
  require(e.event == "line", "a record is a line event");
  require(!e.data.empty() && e.data.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos, "no blank record");
  if (kind == StreamKind::lines) require(e.data.find('\n') == std::string_view::npos, "no LF in a line");
  if (kind == StreamKind::jsonSeq) require(e.data.find('\x1E') == std::string_view::npos, "no RS in a record");
}

std::vector<Event> parse(StreamKind kind, std::string_view body, size_t piece) {
  std::vector<Event> out;
  EventStream s(kind, [&](const ParsedEvent& e) {
    checkForm(kind, e);
    out.emplace_back(e.event, e.data, e.lastEventId, e.retry);
  });
  for (size_t i = 0; i < body.size(); i += piece) s.feed(body.substr(i, piece));
  s.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  const uint8_t choice = in.byte();
  const StreamKind kinds[] = {StreamKind::events, StreamKind::lines, StreamKind::jsonSeq};
  const StreamKind kind = kinds[choice % 3];
  const std::string_view body = in.rest();
  const auto whole = parse(kind, body, body.size() + 1);
  require(parse(kind, body, 1) == whole, "byte by byte gives the events fed whole");
  require(parse(kind, body, 2 + choice / 3) == whole, "pieces give the events fed whole");
  return 0;
}
