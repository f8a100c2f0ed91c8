#pragma once
// The history's rows: an entry read from a row of a list, as strictly as
// its fields' types allow, and the copy of a response that a row stores.
// Internal to the package.

#include <string>

#include "common/result.h"
#include "model/model.h"

struct sqlite3_stmt;

namespace quorbel::store {

// One row of a list statement (id, at, protocol, method, url, status,
// duration_ms, size, error, name): a NULL, or a word where a number belongs,
// is an error, not a zero.
Result<model::HistoryEntry> readEntry(sqlite3_stmt* st);

// The text in column col; NULL is an error.
Status readCell(sqlite3_stmt* st, int col, std::string& out);

// The response as its row stores it: the bodies cut to their cap.
model::Response storedCopy(const model::Response& resp);

}  // namespace quorbel::store
