#include "store/token_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "common/fs.h"
#include "common/log.h"
#include "store/workspace.h"

namespace quorbel::store {

namespace {

// A token file larger than this is not one this system wrote.
constexpr int64_t kMaxTokenFileBytes = int64_t{16} << 20;

struct TokenDoc {
  std::vector<auth::Token> Tokens;
};
constexpr auto jsonFields(std::type_identity<TokenDoc>) { return std::tuple{json::field("tokens", &TokenDoc::Tokens)}; }

}  // namespace

Result<std::vector<auth::Token>> loadTokenFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<auth::Token>{};
  auto text = readRegularFile(path, kMaxTokenFileBytes);
  if (!text) return std::unexpected(text.error());
  TokenDoc doc;
  if (auto read = json::decode(*text, doc); !read) return wrap(path, read.error());
  return std::move(doc.Tokens);
}

Status saveTokenFile(const std::string& path, const std::vector<auth::Token>& tokens) {
  return writeJSON(path, TokenDoc{tokens});
}

void attachTokenFile(auth::Tokens& tokens, const std::string& path) {
  auto loaded = loadTokenFile(path);
  if (loaded) {
    tokens.load(std::move(*loaded));
  } else if (auto aside = setAside(path); aside) {
    logLine("tokens: " + loaded.error().message + ": moved it to " + *aside + " and started an empty cache");
  } else {
    logLine("tokens: " + loaded.error().message + " (setting the file aside failed: " + aside.error().message + ")");
  }
  // Each write takes the cache as it is then, one write at a time, so the
  // last write holds the last change.
  auto writing = std::make_shared<std::mutex>();
  tokens.onChanged([&tokens, path, writing] {
    std::lock_guard lock(*writing);
    if (auto st = saveTokenFile(path, tokens.all()); !st) logLine("tokens: " + st.error().message);
  });
}

}  // namespace quorbel::store
