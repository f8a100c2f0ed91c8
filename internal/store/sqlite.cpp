/*
 * Wraps SQLite's C calls in Status and Result values. There are one-shot helpers for scripts and
 * single-row queries, and Run binds parameters and steps a cached statement. Transaction holds a
 * write transaction that rolls back unless its commit succeeded.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

namespace quorbel::store {

void CloseDb::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void FinalizeStmt::operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }

std::unexpected<Error> dbError(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

Status execScript(sqlite3* db, const char* sql) {
  char* raw = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
  // The message is owned here so that it is freed on the success path and on the error path alike.
  std::unique_ptr<char, decltype(&sqlite3_free)> msg(raw, &sqlite3_free);
  if (rc == SQLITE_OK) return {};
  // Prefers exec's own message and falls back to the generic text for the result code.
  return fail(msg ? msg.get() : sqlite3_errstr(rc));
}

Result<StmtPtr> firstRow(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  // Ownership is taken before the check, so a statement whose step fails is still finalized.
  StmtPtr st(raw);
  // A query that returns no rows ends with SQLITE_DONE and is reported as an error too.
  if (rc != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW) return dbError(db);
  return st;
}

Result<int64_t> queryInteger(sqlite3* db, const char* sql) {
  auto st = firstRow(db, sql);
  if (!st) return std::unexpected(st.error());
  return sqlite3_column_int64(st->get(), 0);
}

// ---- Run ----------------------------------------------------------------------

Run::~Run() {
  // Reset comes before clearing, leaving the statement ready for the next Run.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Result<bool> Run::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return dbError(db_);
}

Status Run::exec() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Run::bindOne(std::string_view v) {
  // A null pointer would bind NULL; this system writes every column.
  const char* p = v.data() ? v.data() : "";
  // Parameters are numbered from 1. SQLITE_STATIC tells SQLite not to copy the text.
  return sqlite3_bind_text64(st_, ++next_, p, v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

bool Run::bindOne(int64_t v) { return sqlite3_bind_int64(st_, ++next_, v) == SQLITE_OK; }

bool Run::bindOne(double v) { return sqlite3_bind_double(st_, ++next_, v) == SQLITE_OK; }

// ---- Transaction ------------------------------------------------------------

Transaction::~Transaction() {
  if (open_) (void)execScript(db_, "ROLLBACK");
}

Status Transaction::begin() {
  // IMMEDIATE takes the write lock at the start rather than at the first write.
  if (auto st = execScript(db_, "BEGIN IMMEDIATE"); !st) return st;
  open_ = true;
  return {};
}

Status Transaction::commit() {
  if (auto st = execScript(db_, "COMMIT"); !st) return st;
  // open_ stays true when COMMIT fails, so the destructor still rolls back.
  open_ = false;
  return {};
}

}  // namespace quorbel::store
