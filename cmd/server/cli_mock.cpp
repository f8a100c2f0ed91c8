// quorbel mock: a mock server in the foreground, from an OpenAPI
// description, a collection's saved examples or the history, with one log
// line per request.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "mock/mock.h"
#include "server/cli.h"
#include "store/history.h"
#include "store/workspace.h"

namespace quorbel::cli {

namespace {

// The help text; runMock prints it followed by kWorkspaceRule.
constexpr const char* kMockUsage =
    "usage: quorbel mock SOURCE [--port N] [--host 127.0.0.1] [--validate] [--delay MS] [--delay-max MS]\n"
    "                    [--fail-rate R] [--fail-status S] [--cors] [--no-templating] [-q] [--workspace DIR]\n"
    "SOURCE is an OpenAPI 3.x or Swagger 2.0 file (JSON or YAML), a collection file, collection:ID (a saved\n"
    "collection's examples) or history[:SEARCH] (the newest recorded response of each method and URL).\n"
    "--port 0 (the default) takes a free port; the URL is printed. --delay waits MS before each answer, or a\n"
    "random time up to --delay-max; --fail-rate answers that share of requests with --fail-status (500).\n"
    "Each request is logged on standard error (method, path, matched route, status, ms) unless -q.\n"
    "Stops on SIGINT or SIGTERM. Exit status: 0 stopped, 1 the server could not start, 2 usage or input error.\n";

// The parsed command line. port is kept as int64_t so that parse can check its range before
// runMock narrows it to uint16_t, and options goes to mock::checkOptions and then unchanged to the
// mock.
struct MockArgs {
  std::string source;
  std::string host = "127.0.0.1";
  int64_t port = 0;
  std::string workspace;
  bool quiet = false;
  mock::Options options;
};

// Accepts only the whole text as a decimal from 0 to most. from_chars takes no sign or space, the
// end check refuses trailing characters, and the range check refuses the rest. For example, "80x"
// and "-1" fail, and "70000" fails for --port because its limit is 65535.
Result<int64_t> number(const std::string& flag, const std::string& text, int64_t most) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > most)
    return fail(flag + " wants a number from 0 to " + std::to_string(most) + ", got " + quote(text));
  return n;
}

Result<MockArgs> parse(const std::vector<std::string>& words) {
  MockArgs a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Takes the word after the flag and advances i so that the loop skips it. A flag that is the
    // last word fails. A following word that starts with "-" is still taken as the value.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= words.size()) return fail(w + " needs a value");
      return words[++i];
    };
    if (w == "--validate") {
      a.options.Validate = true;
    } else if (w == "--cors") {
      a.options.Cors = true;
    } else if (w == "-q" || w == "--quiet") {
      a.quiet = true;
    } else if (w == "--no-templating") {
      a.options.Templating = false;
    } else if (w == "--port" || w == "--delay" || w == "--delay-max" || w == "--fail-status") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto n = number(w, *v, w == "--port" ? 65535 : w == "--fail-status" ? 599 : 60000);
      if (!n) return std::unexpected(n.error());
      if (w == "--fail-status")
        a.options.FailureStatus = static_cast<int>(*n);
      else
        (w == "--port" ? a.port : w == "--delay" ? a.options.DelayMs : a.options.DelayMaxMs) = *n;
    } else if (w == "--fail-rate") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      double r = -1;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), r);
      // The negated range test also refuses NaN, because every comparison with NaN is false.
      // Infinity is refused because it is above 1.
      if (ec != std::errc() || end != v->data() + v->size() || !(r >= 0 && r <= 1))
        return fail("--fail-rate wants a number from 0 to 1, got " + quote(*v));
      a.options.FailureRate = r;
    } else if (w == "--host" || w == "--workspace") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      (w == "--host" ? a.host : a.workspace) = *v;
    } else if (w.starts_with("-")) {
      return fail("unknown option " + w);
    } else if (a.source.empty()) {
      a.source = w;
    } else {
      return fail("one SOURCE only, got " + quote(a.source) + " and " + quote(w));
    }
  }
  // mock::checkOptions runs only once every flag is read, and its failure returns like any parse
  // error, so runMock exits with status 2.
  if (a.source.empty()) return fail("no SOURCE (see quorbel mock --help)");
  if (auto st = mock::checkOptions(a.options); !st) return std::unexpected(st.error());
  return a;
}

// The routes of SOURCE: a saved collection or the history of the workspace,
// else a file (a description, or a collection document).
Result<mock::Routes> routesOf(const MockArgs& a) {
  // "history" alone means no search. For "history:SEARCH", substr(8) drops the 8 characters of
  // "history:", so "history:/users" searches "/users". A word such as "historyx" is neither and is
  // read as a file.
  bool fromHistory = a.source == "history" || a.source.starts_with("history:");
  if (fromHistory || a.source.starts_with("collection:")) {
    auto root = workspaceRoot(a.workspace);
    if (!root) return std::unexpected(root.error());
    auto ws = store::OpenWorkspace(*root);
    if (!ws) return std::unexpected(ws.error());
    if (fromHistory) {
      auto h = store::OpenHistory(ws->HistoryDB());
      if (!h) return std::unexpected(h.error());
      return mock::fromHistory(**h, a.source.size() > 8 ? a.source.substr(8) : "");
    }
    // substr(11) drops the 11 characters of "collection:", so "collection:abc" looks for "abc".
    std::string id = a.source.substr(11);
    auto all = ws->ListCollections();
    if (!all) return std::unexpected(all.error());
    // Collections are tried in list order, each by ID and then by Name, so the first collection
    // that matches either way wins.
    for (const auto& c : *all)
      if (c.ID == id || c.Name == id) return mock::fromCollection(c);
    return fail("no collection " + quote(id) + " in " + *root);
  }
  // A file is first read as an OpenAPI or Swagger description. Only when that fails is it tried as
  // a collection document, and if that also fails the description's error is reported, prefixed
  // with the path.
  auto text = store::readFile(a.source);
  if (!text) return std::unexpected(text.error());
  auto routes = mock::fromOpenAPI(*text);
  if (routes) return routes;
  model::Collection c;
  // Only text that contains a "requests" key is decoded as a collection document.
  if (text->find("\"requests\"") != std::string::npos && json::decode(*text, c)) return mock::fromCollection(c);
  return fail(a.source + ": " + routes.error().message);
}

// Usage and input errors print one line and give exit status 2.
int inputError(const std::string& message) {
  std::fprintf(stderr, "quorbel mock: %s\n", message.c_str());
  return 2;
}

// Writes one line per request, such as "GET /pets -> ROUTE 200 1.5 ms", with "(no route)" when no
// route matched.
void logRequest(const mock::RequestLog& l) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f ms", l.Ms);
  logLine(l.Method + " " + l.Path + " -> " + (l.Route.empty() ? "(no route)" : l.Route) + " " +
          std::to_string(l.Status) + " " + ms);
}

}  // namespace

// --help or -h anywhere on the line wins, even next to words that would not parse. Exit statuses:
// 2 for argument or SOURCE errors, 1 when the server fails to start, 0 after a stop signal.
int runMock(Args words) {
  for (std::string_view w : words)
    if (w == "--help" || w == "-h") {
      std::printf("%s%s", kMockUsage, kWorkspaceRule);
      return 0;
    }
  auto a = parse(std::vector<std::string>(words.begin(), words.end()));
  if (!a) return inputError(a.error().message);
  auto routes = routesOf(*a);
  if (!routes) return inputError(routes.error().message);
  for (const auto& w : routes->Warnings) std::fprintf(stderr, "quorbel mock: warning: %s\n", w.c_str());
  // The count is read here because the routes are moved into the mock below.
  size_t count = routes->List.size();

  // The signals are waited for below; the server's threads inherit the mask.
  const sigset_t stop = blockStopSignals();
  // With SIGPIPE ignored, writing to a client that has hung up returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  auto m = std::make_shared<const mock::Mock>(std::move(*routes), a->options);
  // The cast keeps the value, since parse limited the port to 65535. An empty Sink under -q turns
  // request logging off.
  mock::Server server(m, {.Host = a->host, .Port = static_cast<uint16_t>(a->port)},
                      a->quiet ? mock::Sink() : mock::Sink(logRequest));
  if (auto st = server.start(); !st) {
    std::fprintf(stderr, "quorbel mock: %s\n", st.error().message.c_str());
    return 1;
  }
  // The URL comes from the started server, so with --port 0 it shows the port actually taken. The
  // flush lets a reader on a pipe see it at once.
  std::printf("quorbel mock: %zu routes on %s\n", count, server.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; the server is then stopped and the exit status is 0.
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}

}  // namespace quorbel::cli
