#pragma once
// The form encoding of URL queries and urlencoded bodies.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

// Name to values in the order they were added; names come out in ascending
// byte order, which is the order the form encoding writes them.
using FormValues = std::map<std::string, std::vector<std::string>>;

// name=value pairs joined by "&", names sorted, each part escaped: letters,
// digits and "-_.~" kept, a space as "+", every other byte as upper-case %XX.
std::string encodeForm(const FormValues& values);

// Reads a query string into values: pairs split on "&", name and value on the
// first "=", "+" read as a space. A pair holding ";" or a malformed escape is
// dropped, as an empty pair is.
FormValues parseQuery(std::string_view query);

// Sets one parameter of a query and writes the whole query anew in the form
// encoding: names in ascending order, the values of a name in their order.
// Pairs that parseQuery drops are dropped.
std::string setFormParam(std::string_view query, const std::string& name, const std::string& value);

// What percentUnescape does with a "%" not followed by two hex digits.
enum class BadEscape {
  Fail,  // the whole text is refused
  Keep,  // the "%" stays as it is, as a URL path is read
};
// %XX escapes decoded (and "+" as a space when plusIsSpace); nullopt for a
// malformed escape under BadEscape::Fail.
std::optional<std::string> percentUnescape(std::string_view s, bool plusIsSpace, BadEscape bad = BadEscape::Fail);

}  // namespace quorbel
