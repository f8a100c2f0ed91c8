#pragma once
// Path templates: splitting, matching a segment, and the order of routes
// from the most specific. Internal to the package.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel::mock {

struct Route;

using Params = std::vector<std::pair<std::string, std::string>>;

// The segments of a path: "/a/b" → {"a", "b"}; "/" → {}.
std::vector<std::string> splitPath(std::string_view path);

// Whether a route's segment (a literal, or a template such as "{id}" or
// "{name}.json") matches a decoded request segment; a template's value is
// appended to params.
bool matchSegment(std::string_view pattern, std::string_view segment, Params& params);

// Whether a is tried before b: at the first segment where one is a literal
// and the other a template, the literal; then the one with more conditions.
bool moreSpecific(const Route& a, const Route& b);

// How close a route is to request segments, for the 404 answer's list:
// higher is nearer.
int nearness(const Route& r, const std::vector<std::string>& segments);

}  // namespace quorbel::mock
