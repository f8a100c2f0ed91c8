#include "store/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include "common/fs.h"
#include "common/utf8.h"

namespace quorbel::store {

namespace {

// Our saves write "<dir>/.tmp-<decimal number>" and rename it into place.
constexpr std::string_view kTempPrefix = ".tmp-";

std::unexpected<Error> pathError(std::string_view op, std::string_view path, int err) {
  return fail(pathErrorText(op, path, err));
}

// Reads a whole file: 0, or the errno of the open or the read that failed.
int readWholeFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return readAll(fd.get(), out);
}

// The workspace holds credentials (environments, history, uploaded files), so
// the parents made on the way are owner-only whatever mode the last one gets.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(path.substr(0, slash), 0700); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return {};
}

bool isSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool isDirEntry(const std::string& dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(joinPath(dir, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Every readable document of dir, sorted by name; files that do not decode
// are left out silently.
template <class T>
Result<std::vector<T>> listDocuments(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return pathError("open", dir, errno);
  std::vector<T> out;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || isDirEntry(dir, e)) continue;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    T rec;
    if (!readJSON(joinPath(dir, name), rec)) continue;
    if (rec.ID.empty()) rec.ID = std::string(name.substr(0, name.size() - 5));
    out.push_back(std::move(rec));
  }
  std::sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.Name < b.Name; });
  return out;
}

bool isTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Best effort: a file that cannot be removed stays, as it did before, and
// listings never take it for a document.
void removeTempFiles(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return;
  const int fd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    if (!isTempName(e->d_name)) continue;
    // Only a regular file of that name is ours; a symbolic link is neither
    // followed nor removed.
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
}

// Ids map to file names many-to-one, so the check of a file's owner and the
// write or removal that follows must not interleave with another save.
std::mutex& documentsLock() {
  static std::mutex mu;
  return mu;
}

struct StoredID {
  std::string ID;
};
constexpr auto jsonFields(std::type_identity<StoredID>) { return std::tuple{json::field("id", &StoredID::ID)}; }

// The id inside the document at path: empty when there is no file, when the
// document names none (written by hand) or when it does not decode (listings
// skip it, so it belongs to no other id either).
Result<std::string> storedID(const std::string& path) {
  std::string text;
  int err = readWholeFile(path, text);
  if (err == ENOENT) return std::string();
  if (err != 0) return pathError("open", path, err);
  StoredID doc;
  if (!json::decode(text, doc)) return std::string();
  return doc.ID;
}

template <class T>
SaveStatus saveDocument(const std::string& dir, const T& rec) {
  auto path = fileFor(dir, rec.ID);
  if (!path) return std::unexpected(SaveError{path.error()});
  std::lock_guard lock(documentsLock());
  auto owner = storedID(*path);
  if (!owner) return std::unexpected(SaveError{owner.error()});
  if (!owner->empty() && *owner != rec.ID)
    return std::unexpected(SaveError{
        Error{std::string("id ").append(quote(rec.ID)).append(" is already used by ").append(quote(*owner))}, true});
  if (auto st = writeJSON(*path, rec); !st) return std::unexpected(SaveError{st.error()});
  return {};
}

Status deleteDocument(const std::string& dir, std::string_view id) {
  auto path = fileFor(dir, id);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(documentsLock());
  auto owner = storedID(*path);
  if (!owner) return std::unexpected(owner.error());
  if (!owner->empty() && *owner != id) return {};  // no document of this id exists
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return pathError("remove", *path, errno);
  return {};
}

}  // namespace

Status makeDirs(const std::string& path, unsigned mode) { return mkdirAll(path, static_cast<mode_t>(mode)); }

Result<std::string> fileFor(std::string_view dir, std::string_view id) {
  std::string name;
  name.reserve(id.size());
  size_t i = 0;
  while (i < id.size()) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      name.push_back(isSafe(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One underscore per character; an invalid byte counts as one.
    name.push_back('_');
    i += decodeRune(id.substr(i)).len;
  }
  size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return fail("invalid id " + quote(id));
  size_t last = name.find_last_not_of('.');
  name = name.substr(first, last - first + 1);
  return joinPath(dir, name + ".json");
}

Status writeFileAtomic(const std::string& path, std::string_view text) {
  std::string dir = dirName(path);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinPath(dir, std::string(kTempPrefix).append(std::to_string(rng() % 4294967296ULL)));
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() >= 0 || errno != EEXIST) break;
  }
  if (fd.get() < 0) return pathError("open", tmp, errno);
  if (int err = writeAll(fd.get(), text); err != 0) {
    fd.reset();
    ::unlink(tmp.c_str());
    return pathError("write", tmp, err);
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return pathError("sync", tmp, err);
  }
  if (int err = fd.close(); err != 0) {
    ::unlink(tmp.c_str());
    return pathError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + " " + path + ": " + errnoText(err));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) { return readRegularFile(path); }

AppSettings DefaultSettings() {
  AppSettings s;
  s.Theme = "dark";
  s.HistoryLimit = kDefaultHistoryLimit;
  return s;
}

std::string Workspace::CollectionsDir() const { return joinPath(Root, "collections"); }
std::string Workspace::EnvironmentsDir() const { return joinPath(Root, "environments"); }
std::string Workspace::HistoryDB() const { return joinPath(Root, "history.db"); }
std::string Workspace::SettingsFile() const { return joinPath(Root, "settings.json"); }

LoadedSettings Workspace::LoadSettings() const {
  std::string text;
  std::string path = SettingsFile();
  int err = readWholeFile(path, text);
  if (err == ENOENT || err == ENOTDIR) return {DefaultSettings(), {}};
  if (err != 0) return {DefaultSettings(), pathError("open", path, err)};
  AppSettings s = DefaultSettings();
  if (auto st = json::decode(text, s); !st) return {DefaultSettings(), st};
  if (s.HistoryLimit <= 0) s.HistoryLimit = kDefaultHistoryLimit;
  return {s, {}};
}

Status Workspace::SaveSettings(const AppSettings& s) const { return writeJSON(SettingsFile(), s); }

Result<std::vector<model::Collection>> Workspace::ListCollections() const {
  return listDocuments<model::Collection>(CollectionsDir());
}

SaveStatus Workspace::SaveCollection(model::Collection c) const {
  if (!c.Requests) c.Requests.emplace();
  return saveDocument(CollectionsDir(), c);
}

Status Workspace::DeleteCollection(std::string_view id) const { return deleteDocument(CollectionsDir(), id); }

Result<std::vector<model::Environment>> Workspace::ListEnvironments() const {
  return listDocuments<model::Environment>(EnvironmentsDir());
}

SaveStatus Workspace::SaveEnvironment(model::Environment e) const {
  if (!e.Vars) e.Vars.emplace();
  return saveDocument(EnvironmentsDir(), e);
}

Status Workspace::DeleteEnvironment(std::string_view id) const { return deleteDocument(EnvironmentsDir(), id); }

Result<std::string> DefaultRoot() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("locate home directory: $HOME is not defined");
  return joinPath(home, ".quorbel");
}

Result<Workspace> OpenWorkspace(std::string root) {
  if (root.empty()) {
    auto def = DefaultRoot();
    if (!def) return std::unexpected(def.error());
    root = *def;
  }
  Workspace ws{root};
  const std::string dirs[] = {ws.Root, ws.CollectionsDir(), ws.EnvironmentsDir()};
  for (const std::string& dir : dirs) {
    if (auto st = mkdirAll(dir, 0700); !st) return wrap("create " + dir, st.error());
  }
  for (const std::string& dir : dirs) removeTempFiles(dir);
  return ws;
}

namespace {

// "20261215T093000Z": the UTC time in a form that any file name can hold.
std::string compactUTC(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

// Renames from to to, never over an existing file: 0 or the errno.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> setAside(const std::string& path, std::initializer_list<const char*> sideSuffixes) {
  const std::string stamp = path + ".damaged-" + compactUTC(std::time(nullptr));
  std::string aside = stamp;
  int err = renameNoReplace(path, aside);
  // A file damaged within the same second is kept beside the first.
  for (int n = 2; err == EEXIST && n < 100; ++n) err = renameNoReplace(path, aside = stamp + "-" + std::to_string(n));
  if (err != 0) return fail(pathErrorText("rename", path, err));
  for (const char* suffix : sideSuffixes) {
    err = renameNoReplace(path + suffix, aside + suffix);
    if (err != 0 && err != ENOENT) return fail(pathErrorText("rename", path + suffix, err));
  }
  return aside;
}

}  // namespace quorbel::store
