#pragma once
// The history's side index of url and name, which searches use and other
// readers may ignore: an FTS5 table with the trigram tokenizer. It only
// narrows a search to candidate rows; the search's own LIKE conditions then
// decide, so its answer is that of the plain statement. Adding a row to an
// FTS5 table costs several times the insert into history, so the triggers
// only note the rowid of each row written or removed, and the index takes in
// the noted rows before a search (and every kCatchUpEvery of our adds), in
// one transaction; a search that finds the file locked for writing leaves
// the index out. A rowid whose row is gone (a REPLACE may fire no delete
// trigger) can leave an entry behind; it names no row, or a row noted since.
// Internal to the package.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;

namespace quorbel::store {

// Each FTS5 transaction has a cost of its own, so batches of 100 cost the
// adds about half again what batches of 1000 do; the add that takes one in
// pays for the batch.
inline constexpr int kCatchUpEvery = 1000;

// A search whose index candidates reach this many is left to the plain
// statement: it then matches often, so its walk from the newest row ends
// soon, while the candidates would all be fetched and sorted.
inline constexpr int64_t kMaxCandidates = 1000;

// The side index's query for a LIKE search: every run of the text between
// the wildcards "%" and "_" that has at least three characters (a trigram)
// as a phrase, all of them required. Empty when no run is that long or the
// text is not plain UTF-8 (the trigram tokenizer and LIKE could then read
// its characters differently): the plain statement answers those.
std::string trigramQuery(std::string_view search);

// Creates the side index, filled from the rows there are, when it or one of
// its triggers is missing.
Status ensureSearchIndex(sqlite3* db);

// The index takes in the rows noted since, in a write transaction of its
// own; the caller decides how long it waits for the file's lock.
Status catchUpSearchIndex(sqlite3* db);

}  // namespace quorbel::store
