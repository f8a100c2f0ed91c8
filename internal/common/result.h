#pragma once
// Errors are values: every operation that can fail returns Result<T>.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorbel {

struct Error {
  std::string message;  // lower case, no final period
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// "prefix: cause", the form every wrapped error takes.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
  std::string m;
  m.reserve(prefix.size() + 2 + cause.message.size());
  m.append(prefix).append(": ").append(cause.message);
  return std::unexpected(Error{std::move(m)});
}

// The %q form: double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8; printable Unicode is kept as it is.
std::string quote(std::string_view s);

}  // namespace quorbel
