#pragma once
// The workspace's OAuth 2.0 token cache and its file, "tokens.json": read
// at start so that a restart does not ask the user to sign in again, and
// written, owner-only and all or nothing, after each token obtained,
// renewed or removed. The token values live here and in memory only: never
// in history, logs or exports.

#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth.h"
#include "common/result.h"

namespace quorbel::store {

inline constexpr std::string_view kTokenFileName = "tokens.json";

// The tokens of the file at path; a missing file holds none.
Result<std::vector<auth::Token>> loadTokenFile(const std::string& path);
Status saveTokenFile(const std::string& path, const std::vector<auth::Token>& tokens);

// Fills the cache from the file at path and keeps the file up to date with
// it. A file that cannot be read as tokens is moved aside with one log line
// and the cache starts empty.
void attachTokenFile(auth::Tokens& tokens, const std::string& path);

}  // namespace quorbel::store
