// The jar's rules one by one: public suffixes, Secure, the limits, the
// Netscape file (read back by the jar and by the real curl), and input that
// must stay bounded.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cookies/cookies.h"
#include "support/raw_server.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace {

using namespace quorbel;
using cookies::Jar;

// Only the seconds field is set; any other field of Time keeps its default.
Time at(int64_t seconds) {
  Time t;
  t.seconds = seconds;
  return t;
}
// A fixed clock for every test, so expiry, Max-Age and the 400-day cap come out as exact numbers
// such as kNow + 60.
const Time kNow = at(1'800'000'000);

// Stores the lines as if they came in a response from url at time now. The result has one entry
// for each line the jar accepted, deletions included, and nothing for a refused line.
std::vector<model::CookieSet> set(Jar& jar, const std::string& url, std::vector<std::string> lines, Time now = kNow) {
  return jar.store(url, lines, now);
}

// Runs a program to its end (its own --max-time bounds it); its exit status,
// -1 when it could not start.
int runProgram(std::vector<std::string> argv) {
  // The pointers stay valid because argv, which owns the strings, lives until the child has been
  // waited for.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // posix_spawn needs a null-terminated argument array.
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes args[0] as a path with no PATH search, so callers must give an absolute
  // program path such as /usr/bin/curl.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A failed wait or a child ended by a signal is reported as -1, the same as a failed start.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// prefix, i, suffix (built by appending: GCC 12 warns wrongly about the
// operator+ chain of a number's text).
std::string numbered(std::string_view prefix, size_t i, std::string_view suffix) {
  // For example ("c", 7, "=1") gives "c7=1".
  std::string s(prefix);
  s.append(std::to_string(i)).append(suffix);
  return s;
}

TEST(Jar, PublicSuffixIsNoCookieDomain) {
  struct Case {
    std::string url, line, sentTo, want;
  };
  // Each case runs in a fresh jar, so a cookie kept by one case cannot answer for another. An
  // empty want means the cookie was either refused or not sent to sentTo.
  const std::vector<Case> cases = {
      // A suffix above the host is refused outright.
      {"http://www.example.co.uk/", "a=1; Domain=co.uk", "http://other.co.uk/", ""},
      {"http://www.example.co.uk/", "a=1; Domain=co.uk", "http://www.example.co.uk/", ""},
      {"http://a.github.io/", "a=1; Domain=github.io", "http://a.github.io/", ""},
      // The registrable domain is fine.
      {"http://www.example.co.uk/", "a=1; Domain=example.co.uk", "http://shop.example.co.uk/", "a=1"},
      // A suffix that is the host itself makes a host-only cookie.
      {"http://localhost/", "a=1; Domain=localhost", "http://localhost/", "a=1"},
      {"http://localhost/", "a=1; Domain=localhost", "http://x.localhost/", ""},
      {"http://x.localhost/", "a=1; Domain=localhost", "http://localhost/", ""},
      // An address is only ever its own host.
      {"http://127.0.0.1/", "a=1; Domain=127.0.0.1", "http://127.0.0.1/", "a=1"},
      {"http://127.0.0.1/", "a=1; Domain=0.0.1", "http://127.0.0.1/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.line + " -> " + c.sentTo);
    Jar jar;
    set(jar, c.url, {c.line});
    EXPECT_EQ(jar.header(c.sentTo, kNow), c.want);
  }
  Jar jar;
  auto stored = set(jar, "http://localhost/", {"a=1; Domain=localhost"});
  ASSERT_EQ(stored.size(), 1u);
  // A Domain equal to the host, here localhost, stores a host-only cookie, which is why
  // x.localhost gets nothing in the cases above.
  EXPECT_TRUE(stored[0].HostOnly);
}

TEST(Jar, SecureNeverOverHttpNorFromIt) {
  Jar jar;
  // A Secure cookie sent over http is refused outright, so store reports no entry.
  EXPECT_TRUE(set(jar, "http://example.com/", {"s=1; Secure"}).empty());
  EXPECT_EQ(jar.header("https://example.com/", kNow), "");

  ASSERT_EQ(set(jar, "https://example.com/", {"s=1; Secure", "p=2"}).size(), 2u);
  EXPECT_EQ(jar.header("https://example.com/", kNow), "s=1; p=2");
  EXPECT_EQ(jar.header("http://example.com/", kNow), "p=2");
  // wss counts as secure, the same as https.
  EXPECT_EQ(jar.header("wss://example.com/", kNow), "s=1; p=2");

  // A response over http may neither overwrite nor delete the Secure cookie.
  EXPECT_TRUE(set(jar, "http://example.com/", {"s=evil", "s=; Max-Age=0", "s=x; Domain=example.com"}).empty());
  // All three lines above were refused, so the https header is unchanged.
  EXPECT_EQ(jar.header("https://example.com/", kNow), "s=1; p=2");
  // Over https it may.
  auto deleted = set(jar, "https://example.com/", {"s=; Max-Age=0; Secure"});
  ASSERT_EQ(deleted.size(), 1u);
  // A Max-Age of 0 over https is reported as a deletion entry, not as a stored cookie.
  EXPECT_TRUE(deleted[0].Deleted);
  EXPECT_EQ(jar.header("https://example.com/", kNow), "p=2");
}

TEST(Jar, PerSiteLimitEvictsTheLeastRecentlyUsed) {
  // The same scenario runs twice, so the only difference between the passes is whether the first
  // cookie is read back before the limit overflows.
  for (bool touchFirst : {false, true}) {
    SCOPED_TRACE(touchFirst ? "first cookie sent since" : "first cookie untouched");
    Jar jar;
    set(jar, "http://keep.example.com/", {"first=1"});
    // keep.example.com and x.example.com count as the one site example.com, so with first this
    // fills the site to exactly kMaxCookiesPerSite.
    for (size_t i = 1; i < cookies::kMaxCookiesPerSite; ++i)
      set(jar, "http://x.example.com/", {numbered("c", i, "=1")});
    EXPECT_EQ(jar.size(), cookies::kMaxCookiesPerSite);
    if (touchFirst) {
      // Sending the cookie counts as a use, so it stops being the least recently used one.
      EXPECT_EQ(jar.header("http://keep.example.com/", kNow), "first=1");
    }
    // Another site's cookie counts for its own site only.
    set(jar, "http://example.org/", {"elsewhere=1"});
    set(jar, "http://x.example.com/", {"newest=1"});
    // The example.org cookie evicts nothing. newest pushes one example.com cookie out, which
    // leaves kMaxCookiesPerSite + 1 in total.
    EXPECT_EQ(jar.size(), cookies::kMaxCookiesPerSite + 1);
    // If first was never sent it is the least recently used and goes; once it has been sent, c1
    // goes in its place.
    EXPECT_EQ(jar.header("http://keep.example.com/", kNow), touchFirst ? "first=1" : "");
    const std::string onX = jar.header("http://x.example.com/", kNow);
    EXPECT_EQ(onX.find("c1=1;") == std::string::npos, touchFirst);
    EXPECT_NE(onX.find("newest=1"), std::string::npos);
    EXPECT_EQ(jar.header("http://example.org/", kNow), "elsewhere=1");
  }
}

TEST(Jar, TotalLimitEvictsTheOldest) {
  Jar jar;
  // i runs from 0 to kMaxCookies inclusive, so kMaxCookies + 1 cookies arrive, 100 per site
  // (c0..c99 on site0, c100 on site1). That keeps every site under its own limit, so only the
  // total limit evicts.
  for (size_t i = 0; i <= cookies::kMaxCookies; ++i)
    set(jar, numbered("http://site", i / 100, ".example/"), {numbered("c", i, "=1")});
  EXPECT_EQ(jar.size(), cookies::kMaxCookies);
  // Exactly one cookie goes, and it is the first one stored, c0.
  EXPECT_EQ(jar.header("http://site0.example/", kNow).find("c0=1"), std::string::npos);
  EXPECT_NE(jar.header("http://site0.example/", kNow).find("c1=1"), std::string::npos);
}

TEST(Jar, ExpiryMaxAgeWinsAndExpiredCookiesDelete) {
  Jar jar;
  // m has an Expires in the past and a Max-Age of 60. The test expects kNow + 60, so Max-Age
  // decides.
  auto stored =
      set(jar, "http://example.com/a/b",
          {"m=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60", "e=2; expires=Fri, 01-Oct-2027 00:00:00 GMT",
           "s=3; SameSite=lax; HttpOnly", "far=4; Expires=Wed, 01 Jan 2031 00:00:00 GMT; Path=/z"});
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].Expires.seconds, kNow.seconds + 60);
  // e keeps the expiry from its own text, even though that text uses dashes and a lowercase
  // attribute name.
  EXPECT_EQ(stored[1].Expires.seconds, 1822348800);
  // No cookie lives longer than 400 days.
  EXPECT_EQ(stored[3].Expires.seconds, kNow.seconds + 400 * 86400);
  // A zero Expires marks s as a session cookie, because its line has neither Expires nor Max-Age.
  EXPECT_TRUE(stored[2].Expires.isZero());
  // The SameSite value is normalised, so "lax" becomes "Lax".
  EXPECT_EQ(stored[2].SameSite, "Lax");
  EXPECT_TRUE(stored[2].HttpOnly);
  // With no Path attribute, the path is the request path up to its last slash: /a/b gives /a.
  EXPECT_EQ(stored[2].Path, "/a");
  // far has Path=/z, so it is not sent to /a/c.
  EXPECT_EQ(jar.header("http://example.com/a/c", kNow), "m=1; e=2; s=3");
  // At kNow + 61 the 60 seconds of m are over.
  EXPECT_EQ(jar.header("http://example.com/a/c", at(kNow.seconds + 61)), "e=2; s=3");
  // An Expires in the past deletes the stored e, and store reports the deletion.
  auto gone = set(jar, "http://example.com/a/", {"e=; Expires=Thu, 01 Jan 1970 00:00:01 GMT"});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].Deleted);
  EXPECT_EQ(jar.header("http://example.com/a/c", kNow), "m=1; s=3");
}

TEST(Jar, NetscapeRoundTrip) {
  Jar jar;
  set(jar, "https://www.example.com/docs/x",
      {"host=1; Max-Age=3600", "dom=2; Domain=example.com; Path=/; Max-Age=3600; HttpOnly",
       "sec=3; Secure; Max-Age=3600; SameSite=Strict", "session=4", "tab=a\tb; Max-Age=3600"});
  const std::string file = jar.writeNetscape(kNow);
  // Fields are tab-separated: domain (with a leading dot for a domain cookie, and #HttpOnly_ in
  // front for HttpOnly), the subdomain flag, path, the secure flag, expiry (kNow + 3600 =
  // 1800003600), name and value.
  EXPECT_NE(file.find("#HttpOnly_.example.com\tTRUE\t/\tFALSE\t1800003600\tdom\t2\n"), std::string::npos) << file;
  // The host-only cookie is written without a dot and with FALSE. Its path /docs comes from
  // /docs/x.
  EXPECT_NE(file.find("\nwww.example.com\tFALSE\t/docs\tFALSE\t1800003600\thost\t1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\nwww.example.com\tFALSE\t/docs\tTRUE\t1800003600\tsec\t3\n"), std::string::npos) << file;
  // Session cookies are not written. The cookie whose value holds a tab is left out too, since a
  // tab would split its tab-separated line.
  EXPECT_EQ(file.find("session"), std::string::npos);
  EXPECT_EQ(file.find("tab"), std::string::npos);

  Jar back;
  auto report = back.readNetscape(file, kNow);
  ASSERT_TRUE(report) << report.error().message;
  // host, dom and sec come back; the session and tab cookies were never in the file.
  EXPECT_EQ(report->loaded, 3u);
  EXPECT_EQ(report->skipped, 0u);
  // host and sec, with the longer path /docs, come before dom with /.
  EXPECT_EQ(back.header("https://www.example.com/docs/y", kNow), "host=1; sec=3; dom=2");
  // Reading the file and writing it out again gives the same bytes.
  EXPECT_EQ(back.writeNetscape(kNow), file);
  auto listed = back.list("example.com", kNow);
  ASSERT_EQ(listed.size(), 3u);
  // list takes in cookies of the domain and of the hosts below it. Its first entry is dom, the
  // only HttpOnly, non-host-only cookie of the three.
  EXPECT_TRUE(listed[0].httpOnly);
  EXPECT_FALSE(listed[0].hostOnly);
}

// The file the jar writes is one curl reads: the real curl sends the
// cookies this jar would.
TEST(Jar, CurlReadsTheFile) {
  // Answers every request with a bare 200 and records what it saw, including each Cookie header.
  cookies_testing::RawServer server(
      [](const cookies_testing::Seen&) { return cookies_testing::RawServer::answer("HTTP/1.1 200 OK", {}); });
  Jar jar;
  // This uses the real clock because curl judges expiry by its own current time; the 600-second
  // Max-Age keeps the cookies alive for the run.
  const int64_t now = Time::now().seconds;
  set(jar, "http://www.example.com/app/login",
      {"sid=abc; Path=/app; Max-Age=600; HttpOnly", "wide=1; Domain=example.com; Max-Age=600",
       "other=2; Path=/elsewhere; Max-Age=600", "sec=3; Max-Age=600"},
      at(now));
  testing_support::TempDir dir;
  testing_support::writeText(dir / "cookies.txt", jar.writeNetscape(at(now)));
  const std::string port = std::to_string(server.port());
  const std::string url = "http://www.example.com:" + port + "/app/page";
  ASSERT_EQ(runProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "10", "--resolve",
                        "www.example.com:" + port + ":127.0.0.1", "-b", dir / "cookies.txt", url}),
            0);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // curl sends every cookie in one Cookie header line.
  ASSERT_EQ(seen[0].cookies.size(), 1u);
  // curl orders cookies of equal path length its own way.
  auto sorted = [](std::string line) {
    std::vector<std::string> parts;
    // Splits at "; ". For example "a=1; b=2" first gives "a=1" with end 3, then "b=2" from offset
    // 5, and the loop ends when find returns npos.
    for (size_t at = 0; at != std::string::npos;) {
      size_t end = line.find("; ", at);
      parts.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      at = end == std::string::npos ? end : end + 2;
    }
    std::sort(parts.begin(), parts.end());
    return parts;
  };
  EXPECT_EQ(sorted(seen[0].cookies[0]), sorted(jar.header(url, at(now))));
  // other is held back by its Path=/elsewhere. sec has no Secure attribute despite its name, so it
  // goes over http.
  EXPECT_EQ(sorted(seen[0].cookies[0]), (std::vector<std::string>{"sec=3", "sid=abc", "wide=1"}));
}

TEST(Jar, BoundedInput) {
  Jar jar;
  // A 1 MiB line is ignored whole, as is a name and value over 4096 bytes.
  EXPECT_TRUE(set(jar, "http://example.com/", {"big=" + std::string(1 << 20, 'x')}).empty());
  // The name "big" and 4094 bytes of value make 4097 bytes, one over 4096; with 4093 bytes they
  // make exactly 4096, which is accepted.
  EXPECT_TRUE(set(jar, "http://example.com/", {"big=" + std::string(4094, 'x')}).empty());
  EXPECT_EQ(set(jar, "http://example.com/", {"big=" + std::string(4093, 'x')}).size(), 1u);
  // An attribute value over 1024 bytes is ignored, the cookie kept.
  auto longPath = set(jar, "http://example.com/d/e", {"p=1; Path=/" + std::string(1024, 'p')});
  ASSERT_EQ(longPath.size(), 1u);
  EXPECT_EQ(longPath[0].Path, "/d");
  // Control characters other than a tab make a line void.
  for (char c : {'\0', '\x01', '\r', '\n', '\x1f', '\x7f'}) {
    SCOPED_TRACE(static_cast<int>(c));
    // Each control character is tried once inside the value and once at the end of the Path
    // attribute.
    std::string inValue = "ctl=a", inPath = "ctl=ab; Path=/";
    inValue.append(1, c).append("b");
    inPath.append(1, c);
    EXPECT_TRUE(set(jar, "http://example.com/", {inValue}).empty());
    EXPECT_TRUE(set(jar, "http://example.com/", {inPath}).empty());
  }
  // A tab is the one control character a value may hold.
  EXPECT_EQ(set(jar, "http://example.com/", {"tab=a\tb"}).size(), 1u);

  // 10 000 lines in one response: the site keeps its 180.
  std::vector<std::string> many;
  for (size_t i = 0; i < 10000; ++i) many.push_back(numbered("n", i, "=v"));
  Jar flooded;
  // store reports every one of the 10,000 lines, even those evicted by later lines of the same
  // response.
  EXPECT_EQ(flooded.store("http://example.com/", many, kNow).size(), many.size());
  EXPECT_EQ(flooded.size(), cookies::kMaxCookiesPerSite);
  // The last line survives, so eviction drops the earlier lines.
  EXPECT_NE(flooded.header("http://example.com/", kNow).find("n9999=v"), std::string::npos);
}

TEST(Jar, DamagedCookieFile) {
  // A well-formed line whose expiry, 1900000000, lies after kNow.
  const std::string good = "example.com\tFALSE\t/\tFALSE\t1900000000\ta\t1\n";
  struct Case {
    std::string name, text;
    bool damaged;
    size_t loaded, skipped;
  };
  const std::vector<Case> cases = {
      {"binary",
       std::string("\x7f"
                   "ELF\0\x01\x02\n\x03\x04\tTRUE\n",
                   16),
       true, 0, 0},
      {"mostly garbage", good + "nonsense\nx\ty\n.com\tTRUE\t/\tFALSE\t1900000000\tb\t2\n", true, 0, 0},
      {"a NUL in a value", "example.com\tFALSE\t/\tFALSE\t1900000000\ta\tx" + std::string(1, '\0') + "y\n", true, 0, 0},
      {"some garbage", good + good + "garbage line\n# comment\n\n", false, 2, 1},
      {"expired lines are readable", "example.com\tFALSE\t/\tFALSE\t1\tgone\t1\nx\n", false, 0, 1},
      {"expired and session", "example.com\tFALSE\t/\tFALSE\t1\tgone\t1\nexample.com\tFALSE\t/\tFALSE\t0\ts\t1\n",
       false, 1, 0},
      {"too large", std::string(cookies::kMaxFileBytes + 1, '#'), true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Jar jar;
    auto report = jar.readNetscape(c.text, kNow);
    // A false report is an error, which here must mean the file is damaged.
    ASSERT_EQ(!report, c.damaged);
    if (c.damaged) {
      EXPECT_TRUE(report.error().message.starts_with("cookie file damaged")) << report.error().message;
      // A damaged file leaves the jar empty; nothing is loaded from it.
      EXPECT_EQ(jar.size(), 0u);
      continue;
    }
    EXPECT_EQ(report->loaded, c.loaded);
    EXPECT_EQ(report->skipped, c.skipped);
  }
}

TEST(Jar, ListAddRemoveAndChanges) {
  Jar jar;
  // changes() is a counter: storing raises it, and building a header must leave it alone.
  const uint64_t start = jar.changes();
  set(jar, "http://a.example.com/", {"x=1", "y=2; Domain=example.com"});
  EXPECT_GT(jar.changes(), start);
  const uint64_t afterStore = jar.changes();
  jar.header("http://a.example.com/", kNow);
  EXPECT_EQ(jar.changes(), afterStore);

  cookies::Cookie mine;
  mine.name = "mine";
  mine.value = "v";
  // The upper-case letter and the leading dot are accepted, and the cookie matches b.example.com
  // as a domain cookie.
  mine.domain = ".Example.com";
  mine.hostOnly = false;
  ASSERT_TRUE(jar.add(mine, kNow));
  EXPECT_EQ(jar.header("http://b.example.com/", kNow), "y=2; mine=v");
  // A public suffix, an empty domain and a domain with a space are each refused.
  for (auto bad : {".com", "", "exa mple.com"}) {
    SCOPED_TRACE(bad);
    cookies::Cookie c = mine;
    c.domain = bad;
    EXPECT_FALSE(jar.add(c, kNow));
  }
  cookies::Cookie split = mine;
  split.value = "a;b";
  // A semicolon in the value would split it inside a Cookie header, so add refuses it.
  EXPECT_FALSE(jar.add(split, kNow));

  // example.com lists x (host a.example.com), y and mine. a.example.com lists only x, because y's
  // domain lies above it.
  EXPECT_EQ(jar.list("example.com", kNow).size(), 3u);
  EXPECT_EQ(jar.list("a.example.com", kNow).size(), 1u);
  // With a path and a name, exactly one cookie is removed. With only a domain, every cookie of
  // a.example.com goes, which leaves y.
  EXPECT_EQ(jar.remove("example.com", "/", "mine"), 1u);
  EXPECT_EQ(jar.remove("a.example.com"), 1u);
  EXPECT_EQ(jar.header("http://a.example.com/", kNow), "y=2");
  jar.clear();
  EXPECT_EQ(jar.size(), 0u);
}

}  // namespace
