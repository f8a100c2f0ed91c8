#pragma once
// The workspace directory: layout, safe file names, atomic JSON documents,
// settings, collections and environments.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "json/json.h"
#include "model/model.h"

namespace quorbel::store {

// A client certificate for the hosts host names ("name" or "*.name",
// either with ":port").
struct ClientCertificate {
  bool Enabled = false;
  std::string Host;
  std::string CertPath;
  std::string KeyPath;
  std::string Passphrase;
  bool operator==(const ClientCertificate&) const = default;
};
constexpr auto jsonFields(std::type_identity<ClientCertificate>) {
  using json::field;
  using json::kOmitEmpty;
  return std::tuple{field("enabled", &ClientCertificate::Enabled), field("host", &ClientCertificate::Host),
                    field("certPath", &ClientCertificate::CertPath),
                    field("keyPath", &ClientCertificate::KeyPath, kOmitEmpty),
                    field("passphrase", &ClientCertificate::Passphrase, kOmitEmpty)};
}

struct AppSettings {
  std::string ActiveEnvID;
  std::string Theme;
  std::string Language;
  int64_t HistoryLimit = 0;
  int64_t WindowWidth = 0;
  int64_t WindowHeight = 0;
  std::string CACertPath{};                             // trusted by every request
  model::List<ClientCertificate> ClientCertificates{};  // chosen by host when a request names none
  std::string Cookies{};                                // kCookiesWorkspace, or off ("" or kCookiesOff)
  bool operator==(const AppSettings&) const = default;
};
constexpr auto jsonFields(std::type_identity<AppSettings>) {
  using json::field;
  using json::kOmitEmpty;
  return std::tuple{field("activeEnvId", &AppSettings::ActiveEnvID),
                    field("theme", &AppSettings::Theme),
                    field("language", &AppSettings::Language),
                    field("historyLimit", &AppSettings::HistoryLimit),
                    field("windowWidth", &AppSettings::WindowWidth),
                    field("windowHeight", &AppSettings::WindowHeight),
                    field("caCertPath", &AppSettings::CACertPath, kOmitEmpty),
                    field("clientCertificates", &AppSettings::ClientCertificates, kOmitEmpty),
                    field("cookies", &AppSettings::Cookies, kOmitEmpty)};
}

// The settings' "cookies": responses' cookies are kept in the workspace's
// jar and sent again, or not at all (the default).
inline constexpr std::string_view kCookiesOff = "off";
inline constexpr std::string_view kCookiesWorkspace = "workspace";

constexpr int64_t kDefaultHistoryLimit = 5000;
// Theme "dark", history limit 5000, everything else empty.
AppSettings DefaultSettings();

// Why a document was not saved: idTaken when its file holds the document of
// another id (distinct ids can map to one file name), else any failure.
struct SaveError {
  Error error;
  bool idTaken = false;
};
using SaveStatus = std::expected<void, SaveError>;

struct LoadedSettings {
  AppSettings settings;  // the defaults when status holds an error
  Status status;
};

class Workspace {
 public:
  std::string Root;  // as given, neither made absolute nor cleaned

  std::string CollectionsDir() const;
  std::string EnvironmentsDir() const;
  std::string HistoryDB() const;
  std::string SettingsFile() const;

  LoadedSettings LoadSettings() const;
  Status SaveSettings(const AppSettings& s) const;

  Result<std::vector<model::Collection>> ListCollections() const;
  // A save never replaces the document of another id, and a delete removes
  // only the document of its own id (a file without an inner id belongs to
  // the id that maps to it); deleting an id whose file holds another one
  // removes nothing and succeeds.
  SaveStatus SaveCollection(model::Collection c) const;
  Status DeleteCollection(std::string_view id) const;
  Result<std::vector<model::Environment>> ListEnvironments() const;
  SaveStatus SaveEnvironment(model::Environment e) const;
  Status DeleteEnvironment(std::string_view id) const;
};

// $HOME/.quorbel
Result<std::string> DefaultRoot();
// Creates the root and its collection and environment directories (owner-only
// when new), and removes the temporary files that saves cut short by the end
// of an earlier process left in them.
Result<Workspace> OpenWorkspace(std::string root);

// Creates path with mode and its missing parents owner-only; an existing
// directory keeps its mode.
Status makeDirs(const std::string& path, unsigned mode);

// Path of the document for id inside dir; the name keeps only safe
// characters, so no id can reach outside dir or name a hidden file.
Result<std::string> fileFor(std::string_view dir, std::string_view id);

// Replaces the file at path with text, all or nothing: an owner-only
// temporary file in the same directory, flushed, then renamed into place.
Status writeFileAtomic(const std::string& path, std::string_view text);
Result<std::string> readFile(const std::string& path);

// Moves a damaged file to "<path>.damaged-<UTC time, e.g. 20261215T093000Z>"
// (a second one in the same second gets "-2" and so on), never over another
// file, and its side files ("<path><suffix>") to that name with their
// suffixes, so that none of them is applied to a new file; gives the new name.
Result<std::string> setAside(const std::string& path, std::initializer_list<const char*> sideSuffixes = {});

template <class T>
Status writeJSON(const std::string& path, const T& v) {
  std::string text = json::encodePretty(v);
  text.push_back('\n');
  return writeFileAtomic(path, text);
}

template <class T>
Status readJSON(const std::string& path, T& v) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  return json::decode(*text, v);
}

}  // namespace quorbel::store
