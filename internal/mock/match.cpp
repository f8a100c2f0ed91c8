// Path templates and the order of routes.

#include "mock/match.h"

#include <algorithm>
#include <cstdlib>

#include "mock/mock.h"

namespace quorbel::mock {

namespace {

bool isTemplate(std::string_view s) { return s.find('{') != std::string_view::npos; }

}  // namespace

// Drops one leading slash, then cuts at every '/' and keeps empty pieces: "/a//b/" gives {"a", "",
// "b", ""}, while "/" and "" give an empty list.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with("/")) path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Only the first "{...}" pair counts, and a pattern without a closing brace is compared literally.
// The captured value must be at least one character long: "{name}.json" against "a.json" captures
// "a", but against ".json" it fails.
bool matchSegment(std::string_view pattern, std::string_view segment, Params& params) {
  size_t open = pattern.find('{');
  size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
  if (close == std::string_view::npos) return pattern == segment;
  std::string_view prefix = pattern.substr(0, open);
  std::string_view suffix = pattern.substr(close + 1);
  if (segment.size() <= prefix.size() + suffix.size() || !segment.starts_with(prefix) || !segment.ends_with(suffix))
    return false;
  params.emplace_back(std::string(pattern.substr(open + 1, close - open - 1)),
                      std::string(segment.substr(prefix.size(), segment.size() - prefix.size() - suffix.size())));
  return true;
}

// Returns tb when exactly one of the two segments is a template, so a literal wins. If no segment
// decides, the route with more conditions goes first, then a concrete method before "*".
bool moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.Segments.size(), b.Segments.size());
  for (size_t i = 0; i < n; ++i) {
    bool ta = isTemplate(a.Segments[i]), tb = isTemplate(b.Segments[i]);
    if (ta != tb) return tb;
  }
  if (a.Conditions.size() != b.Conditions.size()) return a.Conditions.size() > b.Conditions.size();
  return a.Method != "*" && b.Method == "*";
}

// Each segment of length difference costs 2. Each leading exact segment adds 3 and each template
// match adds 2, stopping at the first mismatch: "/users/{id}" against {"users", "7", "posts"}
// scores -2 + 3 + 2 = 3.
int nearness(const Route& r, const std::vector<std::string>& segments) {
  int score = -2 * std::abs(static_cast<int>(r.Segments.size()) - static_cast<int>(segments.size()));
  size_t n = std::min(r.Segments.size(), segments.size());
  for (size_t i = 0; i < n; ++i) {
    Params ignored;
    if (r.Segments[i] == segments[i])
      score += 3;
    else if (matchSegment(r.Segments[i], segments[i], ignored))
      score += 2;
    else
      break;
  }
  return score;
}

}  // namespace quorbel::mock
