// The History class: its statements (the database's contract with other
// tools, beside the code that binds them), its operations under one mutex,
// and the opening, with its check and setting aside of a damaged file and
// the damage found in use. The rows' cells and the stored copy of a response
// are in store/history_rows.h, the SQLite handles and transactions in
// store/sqlite.h, the search index in store/search_index.h. What is left
// shares the one mutex and the statement cache, so it stays together.
#include "store/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/result.h"
#include "common/time.h"
#include "store/history_rows.h"
#include "store/search_index.h"
#include "store/sqlite.h"
#include "store/workspace.h"

namespace quorbel::store {

namespace {

constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 1000;

// busy_timeout goes first: switching to WAL may have to wait for another
// process's lock. Memory-mapped reads spare a copy of every page that a
// search walks through (it reads the url and name of each row, newest first).
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA mmap_size = 1073741824;";

// Other tools read this file: the schema and the statement texts below are
// its stored format and do not change.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS history (
  id            TEXT PRIMARY KEY,
  at            INTEGER NOT NULL,
  request_id    TEXT,
  name          TEXT,
  protocol      TEXT NOT NULL,
  method        TEXT,
  url           TEXT,
  status        INTEGER,
  duration_ms   REAL,
  size          INTEGER,
  error         TEXT,
  request_json  TEXT NOT NULL,
  response_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_history_at  ON history(at DESC);
CREATE INDEX IF NOT EXISTS idx_history_url ON history(url);
)";

enum Slot : size_t {
  kInsert,
  kGet,
  kDelete,
  kClear,
  kCount,
  kPruneBoundary,
  kPruneOlder,
  kPruneAtBoundary,
  kDataVersion,
  kCandidates,
  kStored,
  kForgetScanned,
  kScan,
  kSlots
};

constexpr std::array<std::string_view, kSlots> kStatements = {
    "INSERT OR REPLACE INTO history "
    "(id, at, request_id, name, protocol, method, url, status, duration_ms, size, error, "
    "request_json, response_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "SELECT request_json, response_json FROM history WHERE id = ?",
    "DELETE FROM history WHERE id = ?",
    "DELETE FROM history",
    "SELECT COUNT(*) FROM history",
    // A prune of n rows, each step through idx_history_at, whose entries of
    // the same time are in rowid order (the order of insertion): the time of
    // the n-th oldest row, the rows older than that, then the earliest
    // inserted rows of that time. Ordering by (at, rowid) in one statement
    // would sort in a temporary b-tree instead.
    "SELECT at FROM history ORDER BY at LIMIT 1 OFFSET ?",
    "DELETE FROM history WHERE at < ?",
    "DELETE FROM history WHERE rowid IN (SELECT rowid FROM history WHERE at = ? ORDER BY rowid LIMIT ?)",
    // Changes whenever another connection commits to the file.
    "PRAGMA data_version",
    "SELECT count(*) FROM (SELECT 1 FROM history_search WHERE history_search MATCH ? LIMIT ?)",
    "SELECT 1 FROM history WHERE id = ?",
    "DELETE FROM temp.history_scanned",
    // The side index's own copy of url and name (FTS5 keeps it in
    // history_search_content, as c0 and c1, in a row of a hundred bytes where
    // the history's row takes a page): scanning it costs a fraction of
    // reading every row. Candidates only, as a row gone since can leave an
    // entry behind; the list statement's conditions decide.
    "INSERT INTO temp.history_scanned SELECT id FROM history_search_content "
    "WHERE (c0 LIKE ?1 COLLATE NOCASE OR c1 LIKE ?1 COLLATE NOCASE) LIMIT ?2",
};

// The candidates of the last scan; of this connection only, never in the file.
constexpr const char* kScannedTable = "CREATE TEMP TABLE IF NOT EXISTS history_scanned (rid INTEGER PRIMARY KEY)";

// List conditions, one bit each; every combination has its own statement.
// kIndexed narrows a search by the side index first, kScanned by the
// candidates of a scan of its copy of url and name.
constexpr unsigned kSearch = 1, kProtocol = 2, kErrors = 4, kIndexed = 8, kScanned = 16, kListForms = 32;

std::string listSQL(unsigned bits) {
  std::string sql = "SELECT id, at, protocol, method, url, status, duration_ms, size, error, name FROM history";
  const char* joint = " WHERE ";
  auto add = [&](const char* condition) {
    sql.append(joint).append(condition);
    joint = " AND ";
  };
  if (bits & kIndexed) add("rowid IN (SELECT rowid FROM history_search WHERE history_search MATCH ?)");
  if (bits & kScanned) add("rowid IN temp.history_scanned");
  if (bits & kSearch) add("(url LIKE ? COLLATE NOCASE OR name LIKE ? COLLATE NOCASE)");
  if (bits & kProtocol) add("protocol = ?");
  if (bits & kErrors) add("(error != '' OR status >= 400)");
  // The plain statement walks idx_history_at, which orders rows of the same
  // time by rowid; "+at" keeps the planner from that walk over every row
  // when the candidates are few.
  sql.append(bits & (kIndexed | kScanned) ? " ORDER BY +at DESC, rowid" : " ORDER BY at DESC");
  sql.append(" LIMIT ? OFFSET ?");
  return sql;
}

std::unexpected<Error> closedError() { return fail("history database is closed"); }

// Only a file whose content SQLite cannot read is set aside; a file that
// cannot be opened, locked or written (permissions, a full disk) is left to
// its owner.
bool isDamaged(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

// The history holds request headers and bodies, credentials among them, so a
// new file is made owner-only before SQLite opens it; SQLite gives the -wal
// and -shm files the mode of the main file. An existing file keeps the mode
// its owner chose.
Status createOwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:") return {};  // SQLite's names for files of its own
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0 && errno == EEXIST) return {};
  if (fd.get() < 0) return fail("unable to open database file: " + errnoText(errno));
  // The umask could have taken the owner's own bits.
  if (::fchmod(fd.get(), 0600) != 0) return fail("set history db mode: " + errnoText(errno));
  return {};
}

// A failed open, with SQLite's primary result code when SQLite failed (0
// otherwise).
struct OpenFailure {
  Error error;
  int code = 0;
};

std::unexpected<OpenFailure> openFailure(std::string_view prefix, const Error& cause, int code) {
  return std::unexpected(OpenFailure{wrap(prefix, cause).error(), code & 0xff});
}

}  // namespace

// ---- History ------------------------------------------------------------------

struct History::Impl {
  std::mutex mu;
  DbPtr db;  // null once closed
  // Declared after db so that they are finalized before it closes.
  std::array<StmtPtr, kSlots> fixed;
  std::array<StmtPtr, kListForms> lists;
  // The number of rows in the table, or -1 when not known: a prune deletes
  // the rows over its limit, so it needs them counted, and counting reads
  // every entry of an index. Our own writes keep it (an add that replaces a
  // row keeps the count); a commit by another connection, which PRAGMA
  // data_version shows, has it counted again.
  int64_t rows = -1;
  int64_t countedAtVersion = 0;
  bool searchIndex = false;  // the side index is there
  int addsSinceCatchUp = 0;
  // Set on the server's history, whose start-up sets a damaged file aside.
  // A file found damaged while in use stays so until that restart, so the
  // damage is logged once with that advice rather than at every send.
  std::string path;
  bool recovering = false;
  bool damageLogged = false;

  // Prepared on first use and kept for the life of the connection.
  Result<sqlite3_stmt*> prepare(StmtPtr& slot, std::string_view sql) {
    if (!db) return closedError();
    if (slot) return slot.get();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                nullptr);
    slot.reset(raw);
    if (rc != SQLITE_OK) return dbError(db.get());
    return raw;
  }
  Result<sqlite3_stmt*> statement(Slot s) { return prepare(fixed[s], kStatements[s]); }
  Result<sqlite3_stmt*> listStatement(unsigned bits) {
    if (lists[bits]) return lists[bits].get();  // without building its text again
    return prepare(lists[bits], listSQL(bits));
  }

  // Runs a statement that returns no rows, binding args in order.
  template <class... Args>
  Status exec(Slot s, const Args&... args) {
    auto st = statement(s);
    if (!st) return std::unexpected(st.error());
    Run run(db.get(), *st);
    if (auto b = run.bind(args...); !b) return b;
    return run.exec();
  }

  // The single integer a statement without parameters answers.
  Result<int64_t> scalar(Slot s) {
    auto st = statement(s);
    if (!st) return std::unexpected(st.error());
    Run run(db.get(), *st);
    auto row = run.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("history statement gave no row");
    return sqlite3_column_int64(*st, 0);
  }

  // The side index takes in the rows noted since.
  // It waits for no other writer: a search would wait where it never did,
  // and the rows stay noted for the next time.
  Status catchUp() {
    addsSinceCatchUp = 0;
    sqlite3_busy_timeout(db.get(), 0);
    Status done = catchUpSearchIndex(db.get());
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return done;
  }

  // Whether the side index finds fewer than kMaxCandidates rows for match.
  Result<bool> fewCandidates(const std::string& match) {
    auto st = statement(kCandidates);
    if (!st) return std::unexpected(st.error());
    Run run(db.get(), *st);
    if (auto b = run.bind(match, kMaxCandidates); !b) return std::unexpected(b.error());
    auto row = run.step();
    if (!row) return std::unexpected(row.error());
    return *row && sqlite3_column_int64(*st, 0) < kMaxCandidates;
  }

  // rows, counted again when unknown or when another connection wrote.
  Result<int64_t> rowCount() {
    auto version = scalar(kDataVersion);
    if (!version) return version;
    if (rows >= 0 && *version == countedAtVersion) return rows;
    auto n = scalar(kCount);
    if (!n) return n;
    rows = *n;
    countedAtVersion = *version;
    return rows;
  }

  // Whether a row has this id.
  Result<bool> stored(const std::string& id) {
    auto st = statement(kStored);
    if (!st) return std::unexpected(st.error());
    Run run(db.get(), *st);
    if (auto b = run.bind(id); !b) return std::unexpected(b.error());
    return run.step();
  }

  // Fills temp.history_scanned with the rows whose url or name may match
  // pattern, as long as there are fewer than kMaxCandidates; false when
  // there are more.
  Result<bool> scanCandidates(const std::string& pattern) {
    if (auto st = exec(kForgetScanned); !st) return std::unexpected(st.error());
    if (auto st = exec(kScan, pattern, kMaxCandidates); !st) return std::unexpected(st.error());
    return sqlite3_changes64(db.get()) < kMaxCandidates;
  }

  Result<std::vector<model::HistoryEntry>> list(const HistoryFilter& f) {
    const std::string_view search = trimASCIISpace(f.Search);
    std::string pattern = "%";
    pattern.append(search).push_back('%');
    const int64_t limit = f.Limit >= 1 && f.Limit <= kMaxLimit ? f.Limit : kDefaultLimit;
    unsigned bits =
        (search.empty() ? 0u : kSearch) | (f.Protocol.empty() ? 0u : kProtocol) | (f.OnlyErrors ? kErrors : 0u);

    // An index that cannot take in the noted rows (a locked or read-only
    // file) is left out of this search.
    const bool indexUsable = (bits & kSearch) && searchIndex && catchUp();
    std::string match = indexUsable ? trigramQuery(search) : std::string();
    if (!match.empty()) {
      auto few = fewCandidates(match);
      if (!few) return std::unexpected(few.error());
      if (*few) bits |= kIndexed;
    } else if (indexUsable) {
      // Runs too short for a trigram (or text the tokenizer may read apart).
      auto few = scanCandidates(pattern);
      if (!few) return std::unexpected(few.error());
      if (*few) bits |= kScanned;
    }
    auto st = listStatement(bits);
    if (!st) return std::unexpected(st.error());
    Run run(db.get(), *st);
    Status bound;
    if (bits & kIndexed) bound = run.bind(match);
    if (bound && (bits & kSearch)) bound = run.bind(pattern, pattern);
    if (bound && (bits & kProtocol)) bound = run.bind(f.Protocol);
    if (bound) bound = run.bind(limit, f.Offset);
    if (!bound) return std::unexpected(bound.error());

    std::vector<model::HistoryEntry> out;
    for (;;) {
      auto row = run.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      auto e = readEntry(run.stmt());
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
  }

  // The stored JSON texts of one entry.
  Status get(const std::string& id, std::string& requestJSON, std::string& responseJSON) {
    auto st = statement(kGet);
    if (!st) return std::unexpected(st.error());
    Run run(db.get(), *st);
    if (auto b = run.bind(id); !b) return b;
    auto row = run.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("history entry " + quote(id) + " not found");
    Status read = readCell(*st, 0, requestJSON);
    if (read) read = readCell(*st, 1, responseJSON);
    return read;
  }

  // Deletes the rows over limit, the oldest by at, and of rows of the same
  // time the earliest inserted; a limit of 0 or less keeps everything.
  Status prune(int64_t limit) {
    if (limit <= 0) return {};
    auto n = rowCount();
    if (!n) return std::unexpected(n.error());
    if (*n <= limit) return {};
    Status pruned = deleteOldest(*n - limit);
    if (!pruned) rows = -1;
    return pruned;
  }

  // The n oldest rows go (n >= 1, at most the rows there are).
  Status deleteOldest(int64_t n) {
    auto boundary = statement(kPruneBoundary);
    if (!boundary) return std::unexpected(boundary.error());
    auto older = statement(kPruneOlder);
    if (!older) return std::unexpected(older.error());
    auto same = statement(kPruneAtBoundary);
    if (!same) return std::unexpected(same.error());
    Run olderRun(db.get(), *older);
    Run sameRun(db.get(), *same);
    {
      Run find(db.get(), *boundary);
      if (auto b = find.bind(n - 1); !b) return b;
      auto row = find.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return fail("history prune found fewer rows than counted");
      // The time is bound as the value it is, whatever its type, so that it
      // compares as the index orders it.
      sqlite3_value* at = sqlite3_column_value(*boundary, 0);
      if (sqlite3_bind_value(*older, 1, at) != SQLITE_OK || sqlite3_bind_value(*same, 1, at) != SQLITE_OK)
        return dbError(db.get());
    }
    Status done = olderRun.exec();
    const int64_t gone = done ? sqlite3_changes64(db.get()) : 0;
    counted(done, -gone);
    if (done && gone < n) {
      if (sqlite3_bind_int64(*same, 2, n - gone) != SQLITE_OK) return dbError(db.get());
      done = sameRun.exec();
      counted(done, done ? -sqlite3_changes64(db.get()) : 0);
    }
    return done;
  }

  // prune in a transaction of its own, so that no other connection's write
  // comes between the count and the delete; one that cannot delete anything
  // takes none.
  Status pruneAlone(int64_t limit) {
    if (limit <= 0) return {};
    auto n = rowCount();
    if (!n) return std::unexpected(n.error());
    if (*n <= limit) return {};
    Transaction tx(db.get());
    Status done = tx.begin();
    if (done) done = prune(limit);
    if (done) done = tx.commit();
    if (!done) {
      damaged(done.error());  // before the guard's rollback sets another error code
      rows = -1;
    }
    return done;
  }

  // An execution's row, replacing one of the same id, and the prune to
  // limit, in one transaction: one commit, and each page the two touch
  // written to the log once. Fails when the row is not recorded; a prune
  // that fails leaves it recorded, and is the Status answered. A failure is
  // looked at for damage before the guard's rollback sets another error code.
  Result<Status> record(const model::Request& req, const model::Response& resp, const std::string& url,
                        const std::string& requestJSON, const std::string& responseJSON, int64_t limit) {
    if (!db) return closedError();
    Transaction tx(db.get());
    Status added = tx.begin();
    Result<bool> replaces = false;
    if (added) replaces = stored(resp.ID);
    if (added && !replaces) added = std::unexpected(replaces.error());
    if (added)
      added = exec(kInsert, resp.ID, resp.At.unixMillis(), resp.RequestID, req.Name, resp.Protocol, resp.Method, url,
                   resp.Status, resp.Timings.TotalMs, resp.Size, resp.Error, requestJSON, responseJSON);
    if (added) counted(added, *replaces ? 0 : 1);
    Status pruned;
    if (added) pruned = prune(limit);
    if (!pruned) damaged(pruned.error());
    // A statement that fails is undone alone, unless SQLite ended the whole
    // transaction, the row with it.
    if (added && !pruned && sqlite3_get_autocommit(db.get())) added = pruned;
    if (added) added = tx.commit();
    if (!added) {
      damaged(added.error());
      rows = -1;  // what was counted in the transaction is undone with it
      return std::unexpected(added.error());
    }
    return pruned;
  }

  // Whether the failure e came from a damaged file, logged the first time.
  // The connection's error code is still that of the failed call: the only
  // calls since are the statement's reset, which repeats the failure, and
  // the clearing of its bindings, which leaves the code as it is.
  bool damaged(const Error& e) {
    if (!recovering || !db || !isDamaged(sqlite3_errcode(db.get()))) return false;
    if (!damageLogged)
      logLine("history db " + path + " is damaged (" + e.message +
              "): restart the server to set it aside and start a new history");
    damageLogged = true;
    return true;
  }

  // Keeps rows the count after a write that went (ok, changing it by delta)
  // or may have gone (failed) to the file.
  void counted(const Status& ok, int64_t delta) {
    if (!ok)
      rows = -1;
    else if (rows >= 0)
      rows += delta;
  }
};

History::History(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

History::~History() {
  if (auto st = Close(); !st) logLine("close history db: " + st.error().message);
}

Status History::Close() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->db) return {};
  for (auto& s : impl_->fixed) s.reset();
  for (auto& s : impl_->lists) s.reset();
  int rc = sqlite3_close_v2(impl_->db.release());
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return {};
}

Status History::Add(const model::Request& req, const model::Response& resp) {
  auto recorded = Record(req, resp, 0);
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

Result<Status> History::Record(const model::Request& req, const model::Response& resp, int64_t limit) {
  // Encoding runs before the lock: it is the slow part of a large answer.
  const std::string requestJSON = json::encode(req);
  const std::string responseJSON = json::encode(storedCopy(resp));
  const std::string url =
      resp.Protocol == "grpc" ? req.GRPC.Target + "/" + req.GRPC.Service + "/" + req.GRPC.Method : resp.URL;
  std::lock_guard lock(impl_->mu);
  auto recorded = impl_->record(req, resp, url, requestJSON, responseJSON, limit);
  // So that the noted rows stay few when nobody searches; a failure leaves
  // them for the next time.
  if (recorded && impl_->searchIndex && ++impl_->addsSinceCatchUp >= kCatchUpEvery) (void)impl_->catchUp();
  return recorded;
}

bool History::DamageFound() const {
  std::lock_guard lock(impl_->mu);
  return impl_->damageLogged;
}

Result<std::vector<model::HistoryEntry>> History::List(const HistoryFilter& f) {
  std::lock_guard lock(impl_->mu);
  auto listed = impl_->list(f);
  if (!listed) impl_->damaged(listed.error());
  return listed;
}

Result<HistoryDetail> History::Get(const std::string& id) {
  std::string requestJSON, responseJSON;
  {
    std::lock_guard lock(impl_->mu);
    Status read = impl_->get(id, requestJSON, responseJSON);
    if (!read) {
      impl_->damaged(read.error());
      return std::unexpected(read.error());
    }
  }
  // Decoding needs no lock: other callers go on meanwhile.
  HistoryDetail d;
  if (auto st = json::decode(requestJSON, d.Request); !st) return std::unexpected(st.error());
  if (auto st = json::decode(responseJSON, d.Response); !st) return std::unexpected(st.error());
  return d;
}

Status History::Delete(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  Status deleted = impl_->exec(kDelete, id);
  impl_->counted(deleted, deleted ? -sqlite3_changes64(impl_->db.get()) : 0);
  if (!deleted) impl_->damaged(deleted.error());
  return deleted;
}

Status History::Clear() {
  std::lock_guard lock(impl_->mu);
  Status cleared = impl_->exec(kClear);
  if (cleared) impl_->rows = 0;
  impl_->counted(cleared, 0);
  if (!cleared) impl_->damaged(cleared.error());
  return cleared;
}

Result<int64_t> History::Count() {
  std::lock_guard lock(impl_->mu);
  auto n = impl_->scalar(kCount);
  if (!n) impl_->damaged(n.error());
  return n;
}

Status History::Prune(int64_t limit) {
  std::lock_guard lock(impl_->mu);
  Status pruned = impl_->pruneAlone(limit);
  if (!pruned) impl_->damaged(pruned.error());  // the count's failures; the rest are looked at within
  return pruned;
}

// ---- opening ------------------------------------------------------------------

namespace {

// The first problem PRAGMA quick_check finds, "" for a sound file. It reads
// every page of the file once, so it costs what reading the file does.
Result<std::string> quickCheck(sqlite3* db) {
  auto st = firstRow(db, "PRAGMA quick_check(1)");
  if (!st) return std::unexpected(st.error());
  const unsigned char* text = sqlite3_column_text(st->get(), 0);
  std::string problem = text ? reinterpret_cast<const char*>(text) : "";
  if (problem == "ok") return std::string();
  // The first problem comes after a line that names the database, which is
  // always "main" here; the log line that tells of it is one line.
  constexpr std::string_view kHeader = "*** in database main ***\n";
  if (problem.starts_with(kHeader)) problem.erase(0, kHeader.size());
  std::replace(problem.begin(), problem.end(), '\n', ' ');
  return problem;
}

// The connection, set up with its schema; a failure closes it. check runs
// quickCheck first, so that a damaged file fails as damaged however little
// of it the schema reads.
std::expected<DbPtr, OpenFailure> openDatabase(const std::string& path, bool check) {
  if (auto st = createOwnerOnly(path); !st) return openFailure("init history schema", st.error(), 0);

  sqlite3* raw = nullptr;
  // Our own mutex serialises every use of the connection; SQLite's would be a second one.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);  // handed out even on failure, and closed like any other
  if (!db) return openFailure("open history db", Error{sqlite3_errstr(rc)}, rc);
  // A connection that failed closes without a checkpoint, which would delete
  // the -wal and -shm files (and write the log into a damaged file) before
  // they could be set aside with it.
  auto failed = [&db](const Error& cause, int code) {
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return openFailure("init history schema", cause, code);
  };
  // With a handle in hand, what failed is the file itself.
  if (rc != SQLITE_OK) return failed(Error{sqlite3_errmsg(db.get())}, rc);

  // The pragmas are the first statements to read the file, so a file that is
  // not a database fails here, with the schema.
  if (auto st = execScript(db.get(), kPragmas); !st) return failed(st.error(), sqlite3_errcode(db.get()));
  if (check) {
    auto problem = quickCheck(db.get());
    if (!problem) return failed(problem.error(), sqlite3_errcode(db.get()));
    if (!problem->empty()) return failed(Error{"quick check: " + *problem}, SQLITE_CORRUPT);
  }
  if (auto st = execScript(db.get(), kSchema); !st) return failed(st.error(), sqlite3_errcode(db.get()));
  return db;
}

}  // namespace

Result<std::unique_ptr<History>> History::open(const std::string& path, bool setAsideDamaged) {
  auto db = openDatabase(path, setAsideDamaged);
  if (!db && setAsideDamaged && isDamaged(db.error().code)) {
    const std::string cause = db.error().error.message;
    auto aside = setAside(path, {"-wal", "-shm", "-journal"});
    if (!aside) return fail(cause + " (setting the file aside failed: " + aside.error().message + ")");
    logLine("history db " + path + " is damaged (" + cause + "): moved it to " + *aside + " and started a new history");
    db = openDatabase(path, false);
  }
  if (!db) return std::unexpected(db.error().error);
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(*db);
  impl->path = path;
  impl->recovering = setAsideDamaged;
  // Without the side index a search reads every row, as it always did.
  Status indexed = ensureSearchIndex(impl->db.get());
  if (indexed) indexed = execScript(impl->db.get(), kScannedTable);
  if (indexed)
    impl->searchIndex = true;
  else
    logLine("history db " + path + ": no search index: " + indexed.error().message);
  return std::unique_ptr<History>(new History(std::move(impl)));
}

Result<std::unique_ptr<History>> OpenHistory(const std::string& path) { return History::open(path, false); }

Result<std::unique_ptr<History>> OpenHistoryRecovering(const std::string& path) { return History::open(path, true); }

}  // namespace quorbel::store
