// The CSV reader of run data files. Whatever it accepts, written back in
// the plainest RFC 4180 form (every field quoted, CRLF line ends), reads
// back to the same rows: a field cut short, a quote lost or a row dropped
// shows as a difference.

#include <string>
#include <string_view>

#include "input.h"
#include "runner/runner.h"

namespace {

using quorbel::fuzz::require;
using quorbel::runner::DataRow;

void appendQuoted(std::string& out, std::string_view field) {
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string written(const std::vector<DataRow>& rows) {
  std::string out;
  for (size_t f = 0; f < rows[0].size(); ++f) {
    if (f) out.push_back(',');
    appendQuoted(out, rows[0][f].first);
  }
  out += "\r\n";
  for (const auto& row : rows) {
    for (size_t f = 0; f < row.size(); ++f) {
      if (f) out.push_back(',');
      appendQuoted(out, row[f].second);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  auto rows = quorbel::runner::parseCSV(in.rest());
  if (!rows || rows->empty() || rows->front().empty()) return 0;
  auto again = quorbel::runner::parseCSV(written(*rows));
  require(again.has_value(), "the written form reads");
  require(*again == *rows, "the written form reads back to the same rows");
  return 0;
}
