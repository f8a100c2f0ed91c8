#pragma once
// One line of the Netscape cookie file as curl reads and writes it:
//   [#HttpOnly_]domain TAB subdomains TAB path TAB secure TAB expires TAB name TAB value
// with a leading dot on the domain and TRUE for subdomains when the cookie
// is not host-only, TRUE/FALSE for secure and Unix seconds for expires (0: a
// session cookie). Internal to the package.

#include <optional>
#include <string>
#include <string_view>

#include "cookies/cookies.h"

namespace quorbel::cookies {

inline constexpr std::string_view kNetscapeHeader =
    "# Netscape HTTP Cookie File\n"
    "# https://curl.se/docs/http-cookies.html\n"
    "# Written by Quorbel; curl reads it with -b.\n\n";

enum class LineKind { cookie, ignorable, garbage };

// A line (without its line end): a cookie, a comment or blank line, or
// garbage. The cookie is as written; the jar's rules are not applied here.
LineKind readNetscapeLine(std::string_view line, Cookie& out);

// Appends c's line and a line feed; false (nothing appended) for a cookie
// the format cannot hold (a tab or line end in its name, value or path).
bool appendNetscapeLine(std::string& out, const Cookie& c);

}  // namespace quorbel::cookies
