#pragma once
// I-Regexp patterns (RFC 9485), the patterns of JSONPath's match() and
// search(), as RE2 patterns. Internal to the jsonpath package.

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::jsonpath {

// The RE2 pattern that matches exactly what the I-Regexp pattern matches, or
// nothing when pattern is not an I-Regexp. '.' matches any character but
// CR and LF; '^' and '$' are ordinary characters; groups do not capture.
// \p{Cn} inside a character class has no RE2 form and is refused.
std::optional<std::string> iregexpToRE2(std::string_view pattern);

}  // namespace quorbel::jsonpath
