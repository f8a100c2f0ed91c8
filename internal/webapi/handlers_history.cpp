// Browsing and managing the history of executions.

#include "store/history.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"

namespace quorbel::webapi {

namespace {

// The value of a base-10 integer text ("+" or "-" allowed, no blanks, within
// 64 bits), else the default.
int64_t atoiDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  // A lone sign is no number: "-" or "+" gives the default.
  if (s.empty()) return def;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    // Any v above 2^63/10 (922337203685477580) already puts the value past 2^63, so the text is
    // out of range; at or below it, v*10+9 still fits in 64 unsigned bits.
    if (v > (uint64_t{1} << 63) / 10) return def;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The bound is 2^63 for a negative value and 2^63-1 for a positive one: "-9223372036854775808"
  // passes and becomes INT64_MIN through 0 - v, while "9223372036854775808" gives the default.
  if (v > (uint64_t{1} << 63) - (neg ? 0 : 1)) return def;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

void handleListHistory(const Deps& d, ApiRequest& req, ApiResponse& res) {
  store::HistoryFilter f;
  f.Search = req.queryValue("search");
  f.Protocol = req.queryValue("protocol");
  // Only the exact text "true" turns the filter on; "1" or "TRUE" leaves it off.
  f.OnlyErrors = req.queryValue("onlyErrors") == "true";
  // An absent, malformed or out-of-range limit or offset (for example "10 " with a trailing blank)
  // becomes 0, and List decides what 0 means.
  f.Limit = atoiDefault(req.queryValue("limit"), 0);
  f.Offset = atoiDefault(req.queryValue("offset"), 0);
  auto list = d.history.List(f);
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void handleGetHistoryEntry(const Deps& d, ApiRequest& req, ApiResponse& res) {
  auto detail = d.history.Get(req.param("id"));
  // Every failure of Get answers 404, not only an unknown id.
  if (!detail) return writeError(res, 404, detail.error());
  writeJSON(res, 200, *detail);
}

void handleDeleteHistoryEntry(const Deps& d, ApiRequest& req, ApiResponse& res) {
  if (auto st = d.history.Delete(req.param("id")); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

void handleClearHistory(const Deps& d, ApiRequest&, ApiResponse& res) {
  if (auto st = d.history.Clear(); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

}  // namespace quorbel::webapi
