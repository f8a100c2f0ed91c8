#pragma once
// The store's hold on SQLite: owners of its C handles, one run of a
// statement, and the write transaction that rolls back unless committed.
// Internal to the package.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorbel::store {

// ---- owners of the C handles ------------------------------------------------

struct CloseDb {
  // close_v2 never leaves the handle behind, even if a statement were alive.
  void operator()(sqlite3* db) const noexcept;
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const noexcept;
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The connection's last error message.
std::unexpected<Error> dbError(sqlite3* db);

// Runs every statement of sql, answering no rows.
Status execScript(sqlite3* db, const char* sql);

// A statement of its own for sql, stepped to its first row; a statement
// that gives none fails.
Result<StmtPtr> firstRow(sqlite3* db, const char* sql);

// The integer in the first column of sql's first row.
Result<int64_t> queryInteger(sqlite3* db, const char* sql);

// ---- one run of a cached statement ---------------------------------------------

// Text is bound without a copy (request and response JSON run to megabytes),
// so the bound data must outlive the Run: declare it first. The destructor
// resets the statement and drops the bindings, leaving it ready for the next
// caller and holding no pointer into freed memory.
class Run {
 public:
  Run(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  // Binds args to the next parameters in order; the first failure stops it.
  template <class... Args>
  Status bind(const Args&... args) {
    bool ok = true;
    ((ok = ok && bindOne(args)), ...);
    if (!ok) return dbError(db_);
    return {};
  }

  // True while a row is ready, false once the statement is done.
  Result<bool> step();

  Status exec();

  sqlite3_stmt* stmt() const { return st_; }

 private:
  bool bindOne(std::string_view v);
  bool bindOne(const std::string& v) { return bindOne(std::string_view(v)); }
  bool bindOne(int64_t v);
  bool bindOne(double v);

  sqlite3* db_;
  sqlite3_stmt* st_;
  int next_ = 0;
};

// ---- a write transaction ------------------------------------------------------

// BEGIN IMMEDIATE on begin(); unless commit() succeeds, the destructor rolls
// back: a step that failed leaves the transaction open, and so may a failed
// COMMIT.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status begin();
  Status commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace quorbel::store
