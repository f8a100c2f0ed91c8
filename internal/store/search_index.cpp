/*
 * Keeps a trigram FTS5 index of history's url and name beside the history table and turns LIKE
 * text into a query for it. ensureSearchIndex counts the index's five named objects under one
 * write lock and rebuilds all of them whenever the count is off. Writes to history only record
 * rowids in a pending table through triggers. catchUpSearchIndex later moves those rows into the
 * index in one transaction.
 */
#include "store/search_index.h"

#include <algorithm>

#include "common/utf8.h"
#include "store/sqlite.h"

namespace quorbel::store {

namespace {

// Other tools read the history file: the names below are part of its stored
// format and do not change.
constexpr int kSearchIndexObjects = 5;
// Any count other than kSearchIndexObjects, such as a table left without its triggers, leads to a
// full rebuild.
constexpr const char* kSearchIndexPresent =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('history_search', 'history_search_pending', "
    "'history_search_insert', 'history_search_delete', 'history_search_update')";
// Everything is dropped before it is created, so a partial set is replaced whole and the new index
// holds every existing history row.
constexpr const char* kSearchIndex = R"(
DROP TRIGGER IF EXISTS history_search_insert;
DROP TRIGGER IF EXISTS history_search_delete;
DROP TRIGGER IF EXISTS history_search_update;
DROP TABLE IF EXISTS history_search;
DROP TABLE IF EXISTS history_search_pending;
CREATE VIRTUAL TABLE history_search USING fts5(url, name, tokenize = 'trigram case_sensitive 0');
CREATE TABLE history_search_pending (rid INTEGER PRIMARY KEY);
INSERT INTO history_search (rowid, url, name) SELECT rowid, url, name FROM history;
CREATE TRIGGER history_search_insert AFTER INSERT ON history BEGIN
  INSERT OR REPLACE INTO history_search_pending VALUES (new.rowid);
END;
CREATE TRIGGER history_search_delete AFTER DELETE ON history BEGIN
  INSERT OR REPLACE INTO history_search_pending VALUES (old.rowid);
END;
CREATE TRIGGER history_search_update AFTER UPDATE ON history BEGIN
  INSERT OR REPLACE INTO history_search_pending VALUES (old.rowid);
  INSERT OR REPLACE INTO history_search_pending VALUES (new.rowid);
END;
)";
// Each noted rowid is first removed and then reinserted only if history still has it, so a deleted
// row's entry goes away. The pending list is then emptied.
constexpr const char* kSearchIndexCatchUp = R"(
DELETE FROM history_search WHERE rowid IN (SELECT rid FROM history_search_pending);
INSERT INTO history_search (rowid, url, name)
  SELECT rowid, url, name FROM history WHERE rowid IN (SELECT rid FROM history_search_pending);
DELETE FROM history_search_pending;
)";

}  // namespace

std::string trigramQuery(std::string_view search) {
  // Text with a NUL byte or invalid UTF-8 gives an empty query, which leaves the search to the
  // plain statement.
  if (search.find('\0') != std::string_view::npos || !validUTF8(search)) return {};
  std::string query;
  size_t start = 0;
  // Using <= also takes the run after the last wildcard. For "ab%cdef", "ab" is skipped and the
  // query is "cdef" in quotes.
  while (start <= search.size()) {
    size_t end = std::min(search.find_first_of("%_", start), search.size());
    std::string_view run = search.substr(start, end - start);
    start = end + 1;
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes, so "é" counts as
    // one.
    size_t chars = std::count_if(run.begin(), run.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (chars < 3) continue;
    if (!query.empty()) query.append(" AND ");
    query.push_back('"');
    for (char c : run) {
      if (c == '"') query.push_back('"');  // FTS5 doubles a quote inside a string
      query.push_back(c);
    }
    query.push_back('"');
  }
  return query;
}

Status ensureSearchIndex(sqlite3* db) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return st;
  auto present = queryInteger(db, kSearchIndexPresent);
  if (!present) return std::unexpected(present.error());
  // The check and the rebuild happen inside one transaction, so a second opener waits and then
  // finds all five objects.
  if (*present != kSearchIndexObjects) {
    if (auto st = execScript(db, kSearchIndex); !st) return st;
  }
  return tx.commit();
}

Status catchUpSearchIndex(sqlite3* db) {
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return st;
  if (auto st = execScript(db, kSearchIndexCatchUp); !st) return st;
  return tx.commit();
}

}  // namespace quorbel::store
