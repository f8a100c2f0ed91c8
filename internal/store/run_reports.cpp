/*
 * Keeps run reports as JSON files, one per report, in one directory, and holds them to the newest
 * kKeptRunReports. save writes its file under the lock, then rereads the whole directory, sorts
 * newest first and removes the rest. list and get read the files without taking the lock; list
 * answers summaries, and get checks that the file holds the id asked for.
 */
#include "store/run_reports.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "common/log.h"
#include "store/workspace.h"

namespace quorbel::store {

namespace {

// Ties on start time fall to the larger id, so the order is the same on every call: two reports
// started at the same nanosecond, ids "b" and "a", sort "b" first.
bool newerFirst(const model::RunReport& a, const model::RunReport& b) {
  if (a.StartedAt.unixNanos() != b.StartedAt.unixNanos()) return a.StartedAt.unixNanos() > b.StartedAt.unixNanos();
  return a.ID > b.ID;
}

}  // namespace

Status RunReports::save(const model::RunReport& report) {
  std::lock_guard lock(mu_);
  if (auto st = makeDirs(dir_, 0700); !st) return st;
  auto path = fileFor(dir_, report.ID);
  if (!path) return std::unexpected(path.error());
  if (auto st = writeJSON(*path, report); !st) return st;
  auto all = readAll();
  if (!all) return std::unexpected(all.error());
  std::sort(all->begin(), all->end(), newerFirst);
  // Indexes from kKeptRunReports on are the oldest; a failed removal is only logged, since the new
  // report is already written.
  for (size_t i = kKeptRunReports; i < all->size(); ++i) {
    if (auto st = remove((*all)[i].ID); !st) logLine("runs: prune: " + st.error().message);
  }
  return {};
}

Result<std::vector<model::RunReport>> RunReports::readAll() const {
  std::vector<model::RunReport> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  // A missing directory means no reports yet, not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail(pathErrorText("open", dir_, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(pathErrorText("read", dir_, ec.value()));
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    model::RunReport r;
    // A file that does not read as a report is not one of ours; skip it.
    if (auto st = readJSON(p.string(), r); !st) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<model::RunReport>> RunReports::list() const {
  auto all = readAll();
  if (!all) return all;
  std::sort(all->begin(), all->end(), newerFirst);
  // The summaries drop each report's Results.
  for (auto& r : *all) r.Results.reset();
  return all;
}

Result<model::RunReport> RunReports::get(const std::string& id) const {
  auto path = fileFor(dir_, id);
  if (!path) return std::unexpected(path.error());
  model::RunReport r;
  if (auto st = readJSON(*path, r); !st) return fail("run " + quote(id) + " not found");
  // Names that map to one file hold one report; it must be this id's.
  if (r.ID != id) return fail("run " + quote(id) + " not found");
  return r;
}

Status RunReports::remove(const std::string& id) const {
  auto path = fileFor(dir_, id);
  if (!path) return std::unexpected(path.error());
  model::RunReport r;
  // A readable file holding another id is left in place; a file that does not read is removed.
  if (auto st = readJSON(*path, r); st && r.ID != id) return {};
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return fail(pathErrorText("remove", *path, ec.value()));
  return {};
}

}  // namespace quorbel::store
