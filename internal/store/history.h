#pragma once
// The history of executions, kept in an SQLite file ("history.db" in the
// workspace) that other tools read too: its schema and statements are fixed.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "json/json.h"
#include "model/model.h"

namespace quorbel::store {

// What List selects. Blank Search and empty Protocol select everything;
// a Limit outside 1..1000 means a page of 200.
struct HistoryFilter {
  std::string Search;
  std::string Protocol;
  bool OnlyErrors = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
};
constexpr auto jsonFields(std::type_identity<HistoryFilter>) {
  return std::tuple{json::field("search", &HistoryFilter::Search), json::field("protocol", &HistoryFilter::Protocol),
                    json::field("onlyErrors", &HistoryFilter::OnlyErrors), json::field("limit", &HistoryFilter::Limit),
                    json::field("offset", &HistoryFilter::Offset)};
}

// One entry read back whole: the request as the user sent it and the stored
// (possibly cut) copy of the response.
struct HistoryDetail {
  model::Request Request;
  model::Response Response;
};
constexpr auto jsonFields(std::type_identity<HistoryDetail>) {
  return std::tuple{json::field("request", &HistoryDetail::Request), json::field("response", &HistoryDetail::Response)};
}

// The open history database: one connection, used by one caller at a time.
// Safe to share between threads.
class History {
 public:
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History();

  // Idempotent; every later call fails.
  Status Close();
  // Records one execution; a row with the same response id is replaced.
  Status Add(const model::Request& req, const model::Response& resp);
  // Add, then Prune(limit), in one transaction. Fails as Add does when the
  // execution is not recorded; a prune that fails leaves it recorded and is
  // the Status answered.
  Result<Status> Record(const model::Request& req, const model::Response& resp, int64_t limit);
  // Newest first.
  Result<std::vector<model::HistoryEntry>> List(const HistoryFilter& f);
  Result<HistoryDetail> Get(const std::string& id);
  // An id that is not stored is no error.
  Status Delete(const std::string& id);
  Status Clear();
  Result<int64_t> Count();
  // Keeps the newest `limit` entries by time, and of entries of the same
  // time the most recently inserted; 0 or less keeps everything.
  Status Prune(int64_t limit);
  // Whether the file was found damaged while in use (see
  // OpenHistoryRecovering): its one log line is written, and callers that
  // only log failures need not log each one again.
  bool DamageFound() const;

 private:
  struct Impl;
  explicit History(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<History>> open(const std::string& path, bool setAsideDamaged);
  friend Result<std::unique_ptr<History>> OpenHistory(const std::string& path);
  friend Result<std::unique_ptr<History>> OpenHistoryRecovering(const std::string& path);

  std::unique_ptr<Impl> impl_;
};

// Opens the database at path, creating it (owner-only) and its schema when
// missing.
Result<std::unique_ptr<History>> OpenHistory(const std::string& path);

// OpenHistory for the server's start-up, where a damaged history must not
// keep the rest of the workspace out of reach: a file SQLite finds is not a
// database or is corrupt, or whose pages PRAGMA quick_check finds do not hold
// together, is moved, with its side files, to
// "<path>.damaged-<UTC time, e.g. 20261215T093000Z>" (the side files keep
// their suffixes after that name), one log line says so, and a new history
// starts. Every other failure is OpenHistory's.
//
// A file found damaged later, while in use, is logged once, with the advice
// to restart (DamageFound then answers true); every operation still fails
// as it would.
Result<std::unique_ptr<History>> OpenHistoryRecovering(const std::string& path);

}  // namespace quorbel::store
