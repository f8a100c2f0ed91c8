// A mock's answer to one request: CORS preflights, injected failures, the
// matching route, validation against the description, the response that
// Prefer asks for, templating and latency.

#include <algorithm>
#include <cmath>
#include <random>

#include "common/ascii.h"
#include "common/form.h"
#include "mock/match.h"
#include "mock/mock.h"
#include "mock/tree.h"
#include "mock/validate.h"

namespace quorbel::mock {

namespace {

// Routes the 404 answer names.
constexpr size_t kNearestRoutes = 5;
// Longest latency an option may ask for.
constexpr int64_t kMaxDelayMs = 60000;

// There is one generator per thread, seeded once, so I/O threads draw latency and failures without
// sharing state.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Returns the first header whose name matches ignoring ASCII case. A missing header and an empty
// one both give an empty view.
std::string_view headerOf(const Incoming& in, std::string_view name) {
  if (!in.HeaderList) return {};
  for (const auto& [k, v] : *in.HeaderList)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

// Moves the writer's text into the body and ends it with a newline.
void jsonAnswer(Outgoing& out, int status, json::Writer& w) {
  out.Status = status;
  out.Headers.emplace_back("Content-Type", "application/json");
  out.Body = w.take();
  out.Body.push_back('\n');
}

void errorAnswer(Outgoing& out, int status, std::string_view message) {
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  jsonAnswer(out, status, w);
}

// What Prefer asks for: "code=404", "example=name" (RFC 7240 preferences,
// separated by commas or semicolons).
struct Preference {
  // 0 means no usable status was asked for.
  int code = 0;
  std::string example;
};
// Later items override earlier ones, and items without '=' are skipped. In the code loop, any
// non-digit or a running value past 999 pins n at 1000, which then falls outside 100..599 and
// gives 0: "404" gives 404, while "4x4" and "12345" give 0.
Preference preferenceOf(std::string_view header) {
  Preference p;
  while (!header.empty()) {
    size_t end = header.find_first_of(",;");
    std::string_view item = trimASCIISpace(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimASCIISpace(item.substr(0, eq));
    std::string_view value = trimASCIISpace(item.substr(eq + 1));
    // Drops one pair of surrounding double quotes, as in example="big".
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (equalFoldASCII(key, "code")) {
      int n = 0;
      for (char c : value) n = (c >= '0' && c <= '9' && n < 1000) ? n * 10 + (c - '0') : 1000;
      p.code = n >= 100 && n <= 599 ? n : 0;
    } else if (equalFoldASCII(key, "example")) {
      p.example = std::string(value);
    }
  }
  return p;
}

// Holds a reference to the incoming request, so it must not outlive it. params is refilled for
// each candidate route.
struct Request {
  const Incoming& in;
  std::vector<std::string> segments;  // decoded
  FormValues query;
  Params params;
};

// All conditions must hold. A header must equal the value exactly (case-sensitive), and an absent
// header reads as empty. A query condition holds when any of that parameter's values equals it.
bool conditionsHold(const Route& r, const Request& req) {
  for (const auto& c : r.Conditions) {
    if (c.Header) {
      if (headerOf(req.in, c.Name) != c.Value) return false;
      continue;
    }
    auto it = req.query.find(c.Name);
    if (it == req.query.end() || std::find(it->second.begin(), it->second.end(), c.Value) == it->second.end())
      return false;
  }
  return true;
}

// Segment counts must be equal. On failure, params may already hold captures from earlier
// segments, which is why answer clears them per route.
bool pathMatches(const Route& r, const std::vector<std::string>& segments, Params& params) {
  if (r.Segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i)
    if (!matchSegment(r.Segments[i], segments[i], params)) return false;
  return true;
}

void notFound(const std::vector<Route>& routes, const Request& req, Outgoing& out) {
  std::vector<std::pair<int, const Route*>> scored;
  for (const auto& r : routes) scored.emplace_back(nearness(r, req.segments), &r);
  // stable_sort keeps the specificity order among routes with equal scores; at most kNearestRoutes
  // labels are listed.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Writer w;
  w.beginObject();
  w.key("error");
  w.string("no route matches " + std::string(req.in.Method) + " " + std::string(req.in.Path));
  w.key("nearest");
  w.beginArray();
  for (size_t i = 0; i < scored.size() && i < kNearestRoutes; ++i) w.string(scored[i].second->label());
  w.endArray();
  w.endObject();
  jsonAnswer(out, 404, w);
}

// The response a request asks for through Prefer; nullptr when the route has
// none such (the answer then says so).
const Response* chosen(const Route& r, const Preference& p) {
  // Returns the first response that passes both filters. With neither filter set, that is the
  // first response, the default.
  for (const auto& resp : r.Responses) {
    if (p.code != 0 && resp.Status != p.code) continue;
    if (!p.example.empty() && resp.Name != p.example) continue;
    return &resp;
  }
  return nullptr;
}

// {{request.path.NAME}}, {{request.query.NAME}} and {{request.header.NAME}}
// replaced by the request's values; JSON-escaped in a JSON body, so that a
// value cannot end the string it is put in.
std::string templated(std::string_view body, const Request& req, bool json) {
  // An unterminated "{{request." leaves the rest of the body verbatim, and an unknown kind becomes
  // an empty string. For path parameters the last one with the name wins; for query parameters,
  // the first value.
  constexpr std::string_view kOpen = "{{request.";
  std::string out;
  size_t at = 0;
  for (size_t open = body.find(kOpen); open != std::string_view::npos; open = body.find(kOpen, at)) {
    size_t close = body.find("}}", open);
    if (close == std::string_view::npos) break;
    out.append(body.substr(at, open - at));
    std::string_view name = body.substr(open + kOpen.size(), close - open - kOpen.size());
    std::string value;
    if (name.starts_with("path.")) {
      for (const auto& [k, v] : req.params)
        if (k == name.substr(5)) value = v;
    } else if (name.starts_with("query.")) {
      if (auto it = req.query.find(std::string(name.substr(6))); it != req.query.end() && !it->second.empty())
        value = it->second.front();
    } else if (name.starts_with("header.")) {
      value = std::string(headerOf(req.in, name.substr(7)));
    }
    // appendString yields a quoted JSON string; only its inside is kept, so a"b becomes a\"b
    // inside the surrounding quotes.
    if (json) {
      std::string quoted;
      json::appendString(quoted, value);
      value = quoted.substr(1, quoted.size() - 2);
    }
    out.append(value);
    at = close + 2;
  }
  out.append(body.substr(at));
  return out;
}

// Echoes the Origin and adds Vary so caches keep answers per origin; with no Origin the answer
// allows "*".
void corsHeaders(const Incoming& in, Outgoing& out) {
  std::string_view origin = headerOf(in, "Origin");
  out.Headers.emplace_back("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  if (!origin.empty()) out.Headers.emplace_back("Vary", "Origin");
}

// Answers 204 with the requested headers echoed (or "*") and lets browsers cache the preflight for
// 600 seconds.
Outgoing preflight(const Incoming& in) {
  Outgoing out;
  out.Status = 204;
  out.Route = "CORS preflight";
  corsHeaders(in, out);
  out.Headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
  std::string_view asked = headerOf(in, "Access-Control-Request-Headers");
  out.Headers.emplace_back("Access-Control-Allow-Headers", asked.empty() ? "*" : std::string(asked));
  out.Headers.emplace_back("Access-Control-Max-Age", "600");
  return out;
}

}  // namespace

Status checkOptions(const Options& o) {
  if (o.DelayMs < 0 || o.DelayMs > kMaxDelayMs) return fail("delayMs must be from 0 to 60000");
  if (o.DelayMaxMs < 0 || o.DelayMaxMs > kMaxDelayMs) return fail("delayMaxMs must be from 0 to 60000");
  // Written as a negated range so that NaN, for which both comparisons are false, is rejected too.
  if (!(o.FailureRate >= 0 && o.FailureRate <= 1)) return fail("failureRate must be from 0 to 1");
  if (o.FailureStatus < 100 || o.FailureStatus > 599) return fail("failureStatus must be from 100 to 599");
  return {};
}

Mock::Mock(Routes routes, Options opts) : routes_(std::move(routes)), opts_(opts) {
  // answer takes the first fitting route in this order. Being stable, the sort keeps equally
  // specific routes in the order they were given.
  std::stable_sort(routes_.List.begin(), routes_.List.end(), moreSpecific);
}

Outgoing Mock::answer(const Incoming& in) const {
  // Only a request carrying Access-Control-Request-Method is a preflight; a plain OPTIONS goes
  // through the routes.
  if (opts_.Cors && in.Method == "OPTIONS" && !headerOf(in, "Access-Control-Request-Method").empty())
    return preflight(in);
  Outgoing out;
  // A random delay is drawn only when DelayMaxMs exceeds DelayMs; otherwise DelayMs is used and a
  // smaller DelayMaxMs is ignored. The delay is returned for the server to wait on, not slept
  // here.
  if (opts_.DelayMaxMs > opts_.DelayMs)
    out.Delay =
        std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(opts_.DelayMs, opts_.DelayMaxMs)(rng()));
  else
    out.Delay = std::chrono::milliseconds(opts_.DelayMs);
  // Added before the failure draw so that injected failures carry CORS headers too.
  if (opts_.Cors) corsHeaders(in, out);
  if (opts_.FailureRate > 0 && std::uniform_real_distribution<double>(0, 1)(rng()) < opts_.FailureRate) {
    out.Route = "failure";
    errorAnswer(out, static_cast<int>(opts_.FailureStatus), "failure injected by the mock");
    return out;
  }
  Request req{in, splitPath(in.Path), parseQuery(in.Query), {}};
  // Segments are decoded after splitting, so an encoded slash stays inside one segment; a failed
  // decode keeps the raw text.
  for (auto& s : req.segments) s = percentUnescape(s, false, BadEscape::Keep).value_or(s);
  const Route* match = nullptr;
  std::vector<std::string> allow;
  for (const auto& r : routes_.List) {
    req.params.clear();
    if (!pathMatches(r, req.segments, req.params)) continue;
    // HEAD requests are served by GET routes.
    bool methodFits = r.Method == "*" || r.Method == in.Method || (in.Method == "HEAD" && r.Method == "GET");
    if (!methodFits) {
      // Methods of routes whose path matched but whose method did not are collected once each.
      // Routes that fail only their conditions are not collected.
      if (std::find(allow.begin(), allow.end(), r.Method) == allow.end()) allow.push_back(r.Method);
      continue;
    }
    if (!conditionsHold(r, req)) continue;
    match = &r;
    break;
  }
  // A 405 is given only when some path matched under another method and nothing fitted: GET
  // /users/7 with only a DELETE route answers 405 with "Allow: DELETE".
  if (!match && !allow.empty()) {
    std::string list;
    for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
    out.Headers.emplace_back("Allow", list);
    errorAnswer(out, 405, "method " + std::string(in.Method) + " not allowed; the path answers " + list);
    return out;
  }
  if (!match) {
    notFound(routes_.List, req, out);
    return out;
  }
  out.Route = match->label();
  if (opts_.Validate && match->Operation && routes_.Description) {
    std::vector<Problem> problems;
    // A nonzero result is the status to answer, with the problems listed in the body.
    if (int status = validateRequest(*routes_.Description, *match->Operation, req.params, req.query, in, problems)) {
      json::Writer w;
      w.beginObject();
      w.key("error");
      w.string("the request does not match the description");
      w.key("problems");
      json::write(w, problems);
      w.endObject();
      jsonAnswer(out, status, w);
      return out;
    }
  }
  Preference pref = preferenceOf(headerOf(in, "Prefer"));
  const Response* resp = chosen(*match, pref);
  // When both a code and an example were asked for, the message names the code.
  if (!resp) {
    errorAnswer(out, 404,
                pref.code != 0 ? "the route has no response with status " + std::to_string(pref.code)
                               : "the route has no example named \"" + pref.example + "\"");
    return out;
  }
  out.Status = resp->Status;
  bool json = false;
  for (const auto& h : resp->Headers) {
    out.Headers.push_back(h);
    // The last Content-Type decides; any value containing "json", such as
    // application/problem+json, turns on JSON escaping.
    if (equalFoldASCII(h.first, "Content-Type")) json = h.second.find("json") != std::string::npos;
  }
  // Without a placeholder the body is copied unchanged, even with templating on.
  if (opts_.Templating && resp->Body.find("{{request.") != std::string::npos)
    out.Body = templated(resp->Body, req, json);
  else
    out.Body = resp->Body;
  return out;
}

}  // namespace quorbel::mock
