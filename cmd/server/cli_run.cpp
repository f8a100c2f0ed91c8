// quorbel run: a collection run from the command line, with a terminal
// report, JUnit XML and JSON reports, and an exit status for CI.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "cookies/cookies.h"
#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "json/json.h"
#include "runner/runner.h"
#include "runner/terminal.h"
#include "store/cookie_file.h"
#include "store/token_file.h"
#include "store/workspace.h"
#include "wsx/wsx.h"

namespace quorbel::cli {

// The help text, followed by kWorkspaceRule on --help.
const char* const kRunUsage =
    "usage: quorbel run COLLECTION [-e ENV] [-d DATA] [-n N] [--var NAME=VALUE]... [--only ID,...] [--bail]\n"
    "                   [--delay-ms N] [--insecure] [--junit FILE] [--json FILE] [-q] [--workspace DIR]\n"
    "                   [--cookie-jar FILE] [--oauth-cache FILE] [--no-color]\n"
    "COLLECTION and ENV are JSON files or ids or names in the workspace; DATA is a CSV or JSON file\n"
    "(a regular file of at most 256 MiB with at least one row). The workspace's\n"
    "settings (CA bundle, client certificates) serve every request. The run keeps\n"
    "cookies in a jar of its own: empty, or read from the Netscape cookie file\n"
    "FILE (as curl -b/-c use it) and written back to it when the run ends.\n"
    "OAuth 2.0 tokens come from the grants that need no browser (the device flow's\n"
    "code is printed on standard error when that is a terminal); with --oauth-cache\n"
    "they are read from FILE and written back to it when the run ends.\n"
    "Exit status: 0 every request passed, 1 a request failed, 2 usage or input error.\n";

namespace {

// The parsed command line. iterations is empty when -n is absent, so that runOptions can refuse an
// explicit 0. junit and json take "-" for standard output.
struct RunArgs {
  std::string collection;
  std::string environment;
  std::string data;
  std::optional<int64_t> iterations;
  std::vector<model::KV> vars;
  std::vector<std::string> only;
  bool bail = false;
  int64_t delayMs = 0;
  bool insecure = false;
  std::string junit;
  std::string json;
  bool quiet = false;
  std::string workspace;
  std::string cookieJar;
  std::string oauthCache;
  bool noColor = false;
};

// A usage or input error: exit status 2 with one line on standard error.
struct UsageError {
  std::string message;
};

// Like a bounded parse but with no upper limit. A value too large for int64_t fails, because
// from_chars then reports result_out_of_range.
Result<int64_t> nonNegative(std::string_view flag, std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0)
    return fail(std::string(flag).append(" wants a number of 0 or more, got ").append(quote(text)));
  return n;
}

// Empty parts are dropped, so "a,,b," gives a and b, and "" gives nothing.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Only words starting with "--" may carry an inline value, split at the first '='. For example,
// "--var=A=B" gives the word --var and the value "A=B". "-e=x" stays whole and is an unknown flag.
Result<RunArgs> parseArgs(std::span<char* const> args) {
  RunArgs a;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    std::optional<std::string> inlineValue;
    if (word.starts_with("--") && word.find('=') != std::string::npos) {
      inlineValue = word.substr(word.find('=') + 1);
      word = word.substr(0, word.find('='));
    }
    // An inline value comes first; otherwise the next word is taken and i advances past it.
    auto value = [&]() -> Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return fail(word + " needs a value");
      return std::string(args[++i]);
    };
    // A boolean flag given with "=value" is an error.
    auto flagOnly = [&]() -> Status {
      if (inlineValue) return fail(word + " takes no value");
      return {};
    };
    // The boolean branches leave their result here, and it is checked after the chain.
    Status st;
    if (word == "-e" || word == "--env") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      a.environment = *v;
    } else if (word == "-d" || word == "--data") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      a.data = *v;
    } else if (word == "-n" || word == "--iterations") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto n = nonNegative(word, *v);
      if (!n) return std::unexpected(n.error());
      a.iterations = *n;
    } else if (word == "--var") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      size_t eq = v->find('=');
      // The name must be non-empty and an '=' is required. The value may be empty, so "A=" sets A
      // to "".
      if (eq == 0 || eq == std::string::npos) return fail("--var wants NAME=VALUE, got " + quote(*v));
      a.vars.push_back({.Enabled = true, .Key = v->substr(0, eq), .Value = v->substr(eq + 1)});
    } else if (word == "--only") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Repeated --only flags add to the list.
      for (auto& id : splitComma(*v)) a.only.push_back(std::move(id));
    } else if (word == "--delay-ms") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto n = nonNegative(word, *v);
      if (!n) return std::unexpected(n.error());
      a.delayMs = *n;
    } else if (word == "--junit" || word == "--json" || word == "--workspace" || word == "--cookie-jar" ||
               word == "--oauth-cache") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      (word == "--junit"        ? a.junit
       : word == "--json"       ? a.json
       : word == "--workspace"  ? a.workspace
       : word == "--cookie-jar" ? a.cookieJar
                                : a.oauthCache) = *v;
    } else if (word == "--bail") {
      st = flagOnly();
      a.bail = true;
    } else if (word == "--insecure") {
      st = flagOnly();
      a.insecure = true;
    } else if (word == "-q" || word == "--quiet") {
      st = flagOnly();
      a.quiet = true;
    } else if (word == "--no-color") {
      st = flagOnly();
      a.noColor = true;
    } else if (word.size() > 1 && word[0] == '-') {
      return fail("unknown flag " + word);
    } else {
      positional.push_back(word);
    }
    if (!st) return std::unexpected(st.error());
  }
  if (positional.size() != 1) return fail(positional.empty() ? "missing COLLECTION" : "more than one COLLECTION");
  a.collection = positional[0];
  // Two reports on standard output would interleave, so at most one may go there.
  if (a.junit == "-" && a.json == "-") return fail("only one of --junit and --json may be -");
  return a;
}

// Only a regular file counts, so a directory of that name is looked up in the workspace instead.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A document given as a file path, or else by id (first) or name in the
// workspace.
template <class Doc>
Result<Doc> findDocument(const std::string& what, const std::string& ref, const std::string& root,
                         Result<std::vector<Doc>> (store::Workspace::*list)() const) {
  // A file path wins over the workspace. Every ID is tried before any name, so a document whose ID
  // matches beats an earlier one whose Name does. The workspace is built from its root alone, only
  // for listing.
  if (isFile(ref)) {
    Doc d;
    if (auto st = store::readJSON(ref, d); !st) return wrap("read " + what + " " + ref, st.error());
    return d;
  }
  store::Workspace ws{.Root = root};
  auto docs = (ws.*list)();
  if (!docs)
    return fail(what + " " + quote(ref) + " is no file, and the workspace " + root +
                " cannot be read: " + docs.error().message);
  for (auto& d : *docs)
    if (d.ID == ref) return std::move(d);
  for (auto& d : *docs)
    if (d.Name == ref) return std::move(d);
  return fail(what + " " + quote(ref) + " not found (no such file, and no such id or name in " + root + ")");
}

// "-" writes to standard output and flushes it; any other path is written by
// store::writeFileAtomic.
Status writeOutput(const std::string& path, const std::string& text) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  return store::writeFileAtomic(path, text);
}

// Discards every WebSocket message and status event; it is the listener given to the run's
// WebSocket engine.
class Silent : public wsx::Listener {
 public:
  void OnMessage(const wsx::Message&) override {}
  void OnStatus(const wsx::StatusEvent&) override {}
};

// Forwards to the terminal report when there is one.
class Progress : public runner::Listener {
 public:
  explicit Progress(runner::TerminalReport* term) : term_(term) {}
  void OnStarted(const runner::RunResult& r, int64_t p, int64_t t) override {
    if (term_) term_->OnStarted(r, p, t);
  }
  void OnFinished(const runner::RunResult& r, int64_t p, int64_t t) override {
    if (term_) term_->OnFinished(r, p, t);
  }

 private:
  runner::TerminalReport* term_;
};

// Usage, input and output-writing errors print one line and give exit status 2.
int usage(const std::string& message) {
  std::fprintf(stderr, "quorbel run: %s\n", message.c_str());
  return 2;
}

// Builds the run from the arguments; a usage or input error is returned.
Result<runner::Options> runOptions(const RunArgs& a, const model::Collection& c) {
  runner::Options o;
  o.RequestIDs = a.only;
  if (auto unknown = runner::unknownRequestID(c, a.only))
    return fail("no request with id " + quote(*unknown) + " in the collection");
  if (a.iterations && *a.iterations == 0) return fail("-n wants at least one iteration");
  o.Iterations = a.iterations.value_or(0);
  if (!a.data.empty()) {
    auto rows = runner::openDataFile(a.data, o.Iterations);
    if (!rows) return wrap("data", rows.error());
    o.DataFromFile = std::move(*rows);
  }
  o.Delay = std::chrono::milliseconds(a.delayMs);
  o.StopOnFailure = a.bail;
  o.Insecure = a.insecure;
  o.Vars = a.vars;
  return o;
}

}  // namespace

// Exit status: 0 when nothing failed and the run was not cancelled, 1 otherwise, and 2 for a usage
// or input error, including one writing a report, the cookie jar or the token cache.
int runCommand(std::span<char* const> args) {
  for (char* word : args) {
    if (std::string_view(word) == "--help" || std::string_view(word) == "-h") {
      std::fputs(kRunUsage, stdout);
      std::fputs(kWorkspaceRule, stdout);
      return 0;
    }
  }
  auto a = parseArgs(args);
  if (!a) return usage(a.error().message);
  auto root = workspaceRoot(a->workspace);
  if (!root) return usage(root.error().message);
  auto collection =
      findDocument<model::Collection>("collection", a->collection, *root, &store::Workspace::ListCollections);
  if (!collection) return usage(collection.error().message);
  std::optional<model::Environment> env;
  if (!a->environment.empty()) {
    auto e =
        findDocument<model::Environment>("environment", a->environment, *root, &store::Workspace::ListEnvironments);
    if (!e) return usage(e.error().message);
    env = std::move(*e);
  }
  auto options = runOptions(*a, *collection);
  if (!options) return usage(options.error().message);
  // The workspace's CA bundle and client certificates serve a run as they
  // serve a single send.
  auto loaded = store::Workspace{.Root = *root}.LoadSettings();
  // Unreadable settings only warn; the policy below is still built from loaded.settings.
  if (!loaded.status)
    std::fprintf(stderr, "quorbel run: warning: settings ignored: %s\n", loaded.status.error().message.c_str());
  options->Policy = exec::WorkspacePolicy(loaded.settings);
  // The run always gets its own jar, filled from the cookie file when --cookie-jar names one.
  options->Jar = std::make_shared<cookies::Jar>();
  if (!a->cookieJar.empty()) {
    if (auto st = store::loadCookieFile(a->cookieJar, *options->Jar); !st)
      return usage("cookie jar: " + st.error().message);
  }
  // The options are moved into the run below, so this pointer keeps the jar for saving it when the
  // run ends.
  std::shared_ptr<cookies::Jar> jar = options->Jar;

  // The terminal report leaves standard output to a report written there.
  std::FILE* termOut = (a->junit == "-" || a->json == "-") ? stderr : stdout;
  bool tty = ::isatty(::fileno(termOut)) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  // Color needs a terminal, no --no-color, and NO_COLOR unset or empty.
  bool color = tty && !a->noColor && !(noColor && *noColor);
  std::optional<runner::TerminalReport> term;
  if (!a->quiet) term.emplace(termOut, color, color);

  // Shared with the signal watcher, which may outlive this function.
  struct Session {
    Silent silent;
    httpx::Engine http;
    grpcx::Engine grpc;
    wsx::Engine sockets{silent};
    auth::Tokens tokens;
    std::unique_ptr<exec::Engines> engines = exec::realEngines(http, grpc, &sockets, &tokens);
    std::optional<runner::Run> run;
  };
  auto session = std::make_shared<Session>();
  // Cached tokens are loaded before the run starts; a cache that cannot be read is an input error.
  if (!a->oauthCache.empty()) {
    auto cached = store::loadTokenFile(a->oauthCache);
    if (!cached) return usage("oauth cache: " + cached.error().message);
    session->tokens.load(std::move(*cached));
  }
  // The device flow's code goes to whoever watches the terminal; without
  // one that grant fails, saying so.
  if (::isatty(::fileno(stderr)) == 1)
    session->tokens.onDevice([](const auth::DevicePrompt& p) {
      std::fprintf(stderr, "quorbel run: to sign in, open %s and enter the code %s\n", p.VerificationURI.c_str(),
                   p.UserCode.c_str());
    });
  // The collection, environment and options are moved into the run.
  session->run.emplace(*session->engines, std::move(*collection), std::move(env), std::move(*options));

  // Ctrl-C ends the request in flight and the run; the reports still go out.
  const sigset_t stop = blockStopSignals();
  std::thread([session, stop] {
    int sig = 0;
    if (sigwait(&stop, &sig) == 0) session->run->Cancel();
  }).detach();

  Progress progress(term ? &*term : nullptr);
  runner::RunReport report = session->run->Execute(&progress);
  if (term) term->Summary(report);

  // A cancelled run fails even when no request did.
  int status = report.Totals.Failed == 0 && !report.Cancelled ? 0 : 1;
  // Reports are still written after a cancelled run. A failed write returns 2 at once and skips
  // the outputs after it.
  if (!a->junit.empty()) {
    if (auto st = writeOutput(a->junit, runner::junitXML(report)); !st)
      return usage("write junit report: " + st.error().message);
  }
  if (!a->json.empty()) {
    if (auto st = writeOutput(a->json, json::encodePretty(report) + "\n"); !st)
      return usage("write json report: " + st.error().message);
  }
  if (!a->cookieJar.empty()) {
    // Saved through the pointer kept earlier, since options was moved into the run.
    if (auto st = store::saveCookieFile(a->cookieJar, *jar); !st)
      return usage("write cookie jar: " + st.error().message);
  }
  if (!a->oauthCache.empty()) {
    if (auto st = store::saveTokenFile(a->oauthCache, session->tokens.all()); !st)
      return usage("write oauth cache: " + st.error().message);
  }
  // Flushes every open output stream before the status goes back to main.
  std::fflush(nullptr);
  return status;
}

}  // namespace quorbel::cli
