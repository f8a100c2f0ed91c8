#pragma once
// Collection runs: a collection's requests in order, for a number of
// iterations or once per data row, each sent by the engine its protocol
// names, with assertions and captures; the results make a RunReport. One
// core for the command line and the API.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "exec/exec.h"
#include "exec/policy.h"
#include "model/model.h"
#include "model/run.h"

namespace quorbel::cookies {
class Jar;
}

namespace quorbel::runner {

using json::field;
using json::kOmitEmpty;

// The records of a run live with the other records; the runner makes them.
using model::Ref;
using model::RunReport;
using model::RunResult;
using model::Totals;

// A row of a data file: variable names and values, in the file's order.
using DataRow = std::vector<std::pair<std::string, std::string>>;

// Rows read as they are asked for.
class DataRows {
 public:
  virtual ~DataRows() = default;
  // The next row, nothing after the last, or why it cannot be read.
  virtual Result<std::optional<DataRow>> next() = 0;
};

// The most a data file may hold.
constexpr int64_t kMaxDataFileBytes = int64_t{256} << 20;

// A data file opened for a run: its rows up to the run's limit were checked
// and counted, and Reader yields them again from the first.
struct DataFile {
  int64_t Rows = 0;
  std::shared_ptr<DataRows> Reader;
};

struct Options {
  std::string RunID;                    // empty: a random one
  std::vector<std::string> RequestIDs;  // empty: every request
  int64_t Iterations = 0;               // 0: one, or one per data row; with rows, at most that many
  std::vector<DataRow> Data;
  std::optional<DataFile> DataFromFile;  // read row by row instead of Data
  std::chrono::milliseconds Delay{0};    // between two requests
  bool StopOnFailure = false;
  bool Insecure = false;         // skip TLS verification on every request
  std::vector<model::KV> Vars;   // above the environment, below captures and data
  exec::WorkspacePolicy Policy;  // the workspace's CA bundle and client certificates
  // The run's own cookie jar, so that runs never share cookies; none: an
  // empty one.
  std::shared_ptr<cookies::Jar> Jar;
};

// The first of ids that names no request of the collection; nothing when
// every one does. Each caller words the error its own way.
std::optional<std::string> unknownRequestID(const model::Collection& collection, const std::vector<std::string>& ids);

// Told of every request as it starts and finishes, on the run's thread.
class Listener {
 public:
  virtual ~Listener() = default;
  // position counts the executions of the run from 1 up to total.
  virtual void OnStarted(const RunResult& pending, int64_t position, int64_t total) = 0;
  virtual void OnFinished(const RunResult& result, int64_t position, int64_t total) = 0;
};

class Run {
 public:
  // engines must outlive the run.
  Run(exec::Engines& engines, model::Collection collection, std::optional<model::Environment> environment,
      Options options);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Executes the run to its end, a failure with StopOnFailure, or a cancel.
  RunReport Execute(Listener* listener = nullptr);
  // From any thread: ends the request in flight and the run.
  void Cancel();
  const std::string& id() const { return options_.RunID; }

 private:
  RunResult runOne(const model::Request& req, const DataRow* row, const std::map<std::string, std::string>& captured,
                   int64_t seq);
  bool cancelled() const;
  bool pause();  // waits the delay; false when cancelled meanwhile

  exec::Engines& engines_;
  model::Collection collection_;
  std::optional<model::Environment> environment_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::string inflight_;  // exec id of the request being sent
  model::Protocol inflightProtocol_;
};

// Data files: RFC 4180 CSV (header row of names; a UTF-8 BOM is dropped)
// and JSON (an array of objects with scalar values).
Result<std::vector<DataRow>> parseCSV(std::string_view text);
Result<std::vector<DataRow>> parseDataJSON(std::string_view text);
// By the file name: ".json" is JSON, anything else CSV. Only a regular file
// of at most kMaxDataFileBytes is read; CSV is read as a stream. The first
// limit rows (every row when limit is 0) are checked before the run starts,
// and a file without rows is an error.
Result<DataFile> openDataFile(const std::string& path, int64_t limit);

// JUnit XML: one testsuite per iteration, one testcase per request, a
// failure per failed assertion or error; times in seconds.
std::string junitXML(const RunReport& report);

}  // namespace quorbel::runner
