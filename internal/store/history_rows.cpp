#include "store/history_rows.h"

#include <sqlite3.h>

#include <charconv>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/ascii.h"
#include "common/time.h"
#include "json/json.h"

namespace quorbel::store {

namespace {

// The stored copy of a response keeps at most this many bytes of each body
// form; the user's answer is never cut by it.
constexpr size_t kMaxStoredBody = 4194304;

// ---- reading cells ----------------------------------------------------------------

// Cells are read as strictly as their field types allow: a row written by
// another tool with a NULL or a word where a number belongs is an error, not
// a zero.
std::unexpected<Error> cellError(sqlite3_stmt* st, int col, std::string_view why) {
  const char* name = sqlite3_column_name(st, col);
  return fail("read history row: column " + quote(name ? name : "?") + ": " + std::string(why));
}

std::string_view cellText(sqlite3_stmt* st, int col) {
  // text before bytes: the order that keeps the length valid.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

template <class N>
Status parseCell(sqlite3_stmt* st, int col, N& out, std::string_view what) {
  std::string_view s = cellText(st, col);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return cellError(st, col, quote(s) + " is not " + std::string(what));
  return {};
}

Status readCell(sqlite3_stmt* st, int col, int64_t& out) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: out = sqlite3_column_int64(st, col); return {};
    case SQLITE_NULL: return cellError(st, col, "null where an integer belongs");
    default: return parseCell(st, col, out, "an integer");
  }
}

Status readCell(sqlite3_stmt* st, int col, double& out) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = sqlite3_column_double(st, col); return {};
    case SQLITE_NULL: return cellError(st, col, "null where a number belongs");
    default: return parseCell(st, col, out, "a number");
  }
}

// ---- the stored copy ----------------------------------------------------------

template <class M>
void copyField(model::Response& to, const model::Response& from, M model::Response::*member) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (member == &model::Response::BodyBase64 || member == &model::Response::BodyText) return;
  }
  to.*member = from.*member;
}

void capBody(std::string& to, const std::string& from, bool& truncated) {
  if (from.size() <= kMaxStoredBody) {
    to = from;
    return;
  }
  to.assign(from, 0, kMaxStoredBody);
  truncated = true;
}

}  // namespace

Status readCell(sqlite3_stmt* st, int col, std::string& out) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return cellError(st, col, "null where text belongs");
  out = cellText(st, col);
  return {};
}

Result<model::HistoryEntry> readEntry(sqlite3_stmt* st) {
  model::HistoryEntry e;
  int64_t at = 0;
  Status ok;
  auto cell = [&](int col, auto& out) {
    if (ok) ok = readCell(st, col, out);
  };
  cell(0, e.ID);
  cell(1, at);
  cell(2, e.Protocol);
  cell(3, e.Method);
  cell(4, e.URL);
  cell(5, e.Status);
  cell(6, e.DurationMs);
  cell(7, e.Size);
  cell(8, e.Error);
  cell(9, e.Name);
  if (!ok) return std::unexpected(ok.error());
  e.At = Time::fromUnixMillisLocal(at);
  return e;
}

// Only the JSON form is stored, so the fields of the JSON table are a whole
// copy; the bodies are taken capped, never copied whole (an answer may carry
// tens of megabytes). A text cut inside a character is written with U+FFFD
// by the JSON writer.
model::Response storedCopy(const model::Response& resp) {
  model::Response c;
  std::apply([&](const auto&... f) { (copyField(c, resp, f.member), ...); },
             jsonFields(std::type_identity<model::Response>{}));
  capBody(c.BodyBase64, resp.BodyBase64, c.BodyTruncated);
  capBody(c.BodyText, resp.BodyText, c.BodyTruncated);
  return c;
}

}  // namespace quorbel::store
