// The workspace's cookie jar over the API: what responses set is sent again
// when the settings keep cookies, listed, edited and kept in cookies.txt;
// runs keep theirs apart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/eventually.h"
#include "support/json.h"
#include "support/raw_server.h"
#include "support/servers.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::compact;
using testing_support::parsed;
using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

// The site: /login?user=U sets a session cookie and a lasting one, /logout
// deletes the session, everything else answers 200 with no cookie.
std::string site(const cookies_testing::Seen& seen) {
  using cookies_testing::RawServer;
  const std::string& t = seen.target;
  if (t.starts_with("/login?user=")) {
    // substr(12) skips the 12 characters of "/login?user=", so /login?user=a sets sid=a.
    std::string user = t.substr(12);
    // sid has no lifetime and lasts only for the session; theme has a Max-Age, which makes it the
    // lasting cookie that later appears in cookies.txt.
    return RawServer::answer("HTTP/1.1 200 OK", {"Set-Cookie: sid=" + user + "; Path=/; HttpOnly",
                                                 "Set-Cookie: theme=dark; Max-Age=3600; SameSite=Lax"});
  }
  // An empty value with Max-Age=0 deletes sid, while theme stays.
  if (t == "/logout") return RawServer::answer("HTTP/1.1 200 OK", {"Set-Cookie: sid=; Max-Age=0; Path=/"});
  return RawServer::answer("HTTP/1.1 200 OK", {});
}

class CookiesApiTest : public ServerTest {
 protected:
  // Sends a GET to the site through the app's own send endpoint. extra is spliced raw into the
  // request object, so it must start with a comma.
  std::string send(const std::string& path, const std::string& extra = "") {
    auto r = post("/api/http/send", R"({"execId":"x","request":{"method":"GET","url":"http://127.0.0.1:)" +
                                        std::to_string(site_.port()) + path + "\"" + extra + "}}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // The Cookie fields of the last request the site saw, joined.
  std::string lastCookie() {
    auto seen = site_.seen();
    if (seen.empty()) return "<none>";
    std::string out;
    // Several Cookie fields on one request would show up joined by " | ", so an expected plain
    // string also shows that only one field was sent.
    for (const auto& c : seen.back().cookies) out += (out.empty() ? "" : " | ") + c;
    return out;
  }
  // Until this setting is saved nothing is kept or sent, as the first test shows.
  void keepCookies() { ASSERT_EQ(post("/api/settings", R"({"cookies":"workspace"})").status, 204); }
  // Stops the HTTP server, waits for its thread and drops the backend, so that start builds a
  // fresh one and the jar has to be read back from disk.
  void restart() {
    ASSERT_TRUE(http_->Shutdown(std::chrono::seconds(2)));
    serving_.join();
    http_.reset();
    backend_.reset();
    start();
  }

  // The raw site lives for the whole test, records what each request carried, and answers through
  // site above.
  cookies_testing::RawServer site_{site};
};

}  // namespace

TEST_F(CookiesApiTest, WithoutTheSettingNoCookieIsKeptOrSent) {
  start();
  auto login = parsed(send("/login?user=a"));
  // With cookies off, the send answer has no cookiesSet field at all.
  EXPECT_EQ(login.find("cookiesSet"), nullptr);
  send("/me");
  EXPECT_EQ(lastCookie(), "");
  EXPECT_EQ(get("/api/cookies").body, "[]\n");
  // Flushing first rules out a write that is only pending; even so, the file must not exist.
  backend_->cookieFile.flush();
  struct stat st {};
  EXPECT_NE(::stat((tmp_ / "cookies.txt").c_str(), &st), 0) << "no cookie file while cookies are off";
}

TEST_F(CookiesApiTest, ASessionLivesFromLoginToLogoutAndLastingCookiesSurviveARestart) {
  start();
  keepCookies();
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  // Waiting until the hub counts the socket makes sure the cookies:changed event is not sent
  // before the client is listening.
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));

  auto login = parsed(send("/login?user=a"));
  // What was stored, never the values.
  EXPECT_EQ(compact(*login.find("cookiesSet")).find("\"value\""), std::string::npos);
  // Both Set-Cookie lines from the login were stored.
  ASSERT_EQ(login.find("cookiesSet")->items().size(), 2u);
  auto [event, ec] = events.read();
  ASSERT_FALSE(ec);
  // The event names only the domain whose cookies changed.
  EXPECT_EQ(event, R"({"type":"cookies:changed","payload":{"domain":"127.0.0.1"}})");

  // The jar's cookies come first, and a Cookie header the request sets itself is appended after
  // them in the same field; noCookies sends nothing from the jar.
  struct Case {
    std::string name, path, extra, want;
  } cases[] = {
      {"the jar's cookies", "/me", "", "sid=a; theme=dark"},
      {"the jar's before the request's own", "/me", R"(,"headers":[{"enabled":true,"key":"Cookie","value":"own=1"}])",
       "sid=a; theme=dark; own=1"},
      {"noCookies sends none", "/me", R"(,"settings":{"noCookies":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.path, c.extra);
    EXPECT_EQ(lastCookie(), c.want);
  }
  // A response with noCookies is not kept either.
  send("/logout", R"(,"settings":{"noCookies":true})");
  send("/me");
  // sid survives because the logout answered under noCookies was not stored.
  EXPECT_EQ(lastCookie(), "sid=a; theme=dark");

  send("/logout");
  send("/me");
  // The real logout's Max-Age=0 removed sid, leaving only the lasting theme cookie.
  EXPECT_EQ(lastCookie(), "theme=dark");
  auto kept = parsed(get("/api/cookies").body);
  ASSERT_EQ(kept.items().size(), 1u);
  EXPECT_NE(compact(kept.items()[0]).find(R"("name":"theme")"), std::string::npos);
  // The live jar still holds SameSite, which is lost once the cookie goes through the file.
  EXPECT_NE(compact(kept.items()[0]).find(R"("sameSite":"Lax")"), std::string::npos);

  // Only the lasting cookie is written, owner-only, and read again after a
  // restart; curl reads the file as it is.
  restart();
  // After the restart the jar was read back from this file.
  const std::string file = tmp_ / "cookies.txt";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing_support::readText(file).find("sid"), std::string::npos);
  // SameSite has no place in the file's format.
  auto listed = parsed(get("/api/cookies").body);
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_NE(compact(listed.items()[0]).find(R"("name":"theme")"), std::string::npos);
  // The reloaded cookie has no sameSite field at all.
  EXPECT_EQ(listed.items()[0].find("sameSite"), nullptr);
  keepCookies();
  send("/me");
  EXPECT_EQ(lastCookie(), "theme=dark");

  // The -s and -o /dev/null flags keep curl quiet; only the Cookie field the site records matters.
  const std::string curl =
      "curl -s -o /dev/null -b " + file + " http://127.0.0.1:" + std::to_string(site_.port()) + "/by-curl";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  EXPECT_EQ(lastCookie(), "theme=dark");
}

TEST_F(CookiesApiTest, CookiesAreEditedThroughTheAPIAndBadOnesRefused) {
  start();
  // Cases run in order against one jar: the refusals add nothing, and the last two add a secure
  // cookie on h.test and another on other.test. An empty error means only the status is checked.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"a public suffix", "POST", "/api/cookies", R"({"name":"a","value":"1","domain":"co.uk"})", 400, "public suffix"},
      {"no domain", "POST", "/api/cookies", R"({"name":"a","value":"1"})", 400, "domain required"},
      {"a control character", "POST", "/api/cookies", R"({"name":"a","value":"1\u0001","domain":"h.test"})", 400, ""},
      {"no name", "POST", "/api/cookies", R"({"name":"","value":"1","domain":"h.test"})", 400, "name required"},
      {"a path without domain", "DELETE", "/api/cookies?path=/", "", 400, "domain required with path or name"},
      {"a good one", "POST", "/api/cookies", R"({"name":"a","value":"1","domain":"h.test","secure":true})", 204, ""},
      {"another", "POST", "/api/cookies", R"({"name":"b","value":"2","domain":"other.test"})", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.method == "POST" ? post(c.target, c.body) : del(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    }
  }
  // The domain filter lists only the h.test cookie, with hostOnly false because it was not asked
  // for and path defaulting to /.
  EXPECT_EQ(compact(parsed(get("/api/cookies?domain=h.test").body)),
            R"([{"domain":"h.test","hostOnly":false,"httpOnly":false,"name":"a","path":"/","secure":true,)"
            R"("value":"1"}])");
  // Deleting by domain and name leaves the other.test cookie; a bare DELETE then clears the jar.
  ASSERT_EQ(del("/api/cookies?domain=h.test&name=a").status, 204);
  EXPECT_EQ(parsed(get("/api/cookies").body).items().size(), 1u);
  ASSERT_EQ(del("/api/cookies").status, 204);
  EXPECT_EQ(get("/api/cookies").body, "[]\n");
}

TEST_F(CookiesApiTest, RunsAtOnceKeepTheirCookiesApart) {
  start();
  keepCookies();
  const std::string base = "http://127.0.0.1:" + std::to_string(site_.port());
  ASSERT_EQ(post("/api/collections", R"({"id":"flow","name":"flow","requests":[)"
                                     R"({"id":"login","name":"login","method":"GET","url":")" +
                                         base +
                                         R"(/login?user={{user}}"},)"
                                         R"({"id":"me","name":"me","method":"GET","url":")" +
                                         base + R"(/me?user={{user}}"}]})")
                .status,
            204);
  // Each run is posted from its own thread, so the two three-iteration runs overlap; the 20 ms
  // delay spaces their iterations so the requests can interleave.
  auto run = [&](const std::string& user, const std::string& extra) {
    return std::async(std::launch::async, [=, this] {
      return post("/api/runs", R"({"collectionId":"flow","iterations":3,"delayMs":20,"data":[{"user":")" + user +
                                   R"("},{"user":")" + user + R"("},{"user":")" + user + "\"}]" + extra + "}");
    });
  };
  auto a = run("a", "");
  // Run a sends no cookies field and run b sends "isolated"; the checks below must hold for both.
  auto b = run("b", R"(,"cookies":"isolated")");
  ASSERT_EQ(a.get().status, 200);
  ASSERT_EQ(b.get().status, 200);
  int checked = 0;
  for (const auto& s : site_.seen()) {
    // Only /me requests are checked. substr(9) skips "/me?user=", so /me?user=b must carry sid=b;
    // theme=dark and never a's sid.
    if (!s.target.starts_with("/me?user=")) continue;
    SCOPED_TRACE(s.target);
    ASSERT_EQ(s.cookies.size(), 1u);
    EXPECT_EQ(s.cookies[0], "sid=" + s.target.substr(9) + "; theme=dark");
    ++checked;
  }
  // Three iterations for each of the two runs.
  EXPECT_EQ(checked, 6);
  EXPECT_EQ(get("/api/cookies").body, "[]\n") << "runs leave the workspace's jar alone";

  // A run may start from a copy of the workspace's jar, which it leaves as
  // it was.
  ASSERT_EQ(post("/api/cookies", R"({"name":"sid","value":"w","domain":"127.0.0.1","hostOnly":true})").status, 204);
  // forget clears what the site has seen, so lastCookie reports this run's own request.
  site_.forget();
  auto r =
      post("/api/runs", R"({"collectionId":"flow","requestIds":["me"],"data":[{"user":"w"}],"cookies":"workspace"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(lastCookie(), "sid=w");
  // Any cookie mode other than isolated or workspace is a 400.
  auto bad = post("/api/runs", R"({"collectionId":"flow","cookies":"shared"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"cookies must be \\\"isolated\\\" or \\\"workspace\\\"\"}\n");
}

// A resolved export carries the jar's cookies as a send would.
TEST_F(CookiesApiTest, AResolvedExportCarriesTheJarsCookies) {
  start();
  keepCookies();
  // The cookie is host-only for 127.0.0.1.
  ASSERT_EQ(post("/api/cookies", R"({"name":"sid","value":"s1","domain":"127.0.0.1","hostOnly":true})").status, 204);
  struct Case {
    std::string name, body;
    bool withCookies;
  } cases[] = {
      {"resolved", R"({"format":"curl","resolve":true,"request":{"method":"GET","url":"http://127.0.0.1/x"}})", true},
      {"as written", R"({"format":"curl","request":{"method":"GET","url":"http://127.0.0.1/x"}})", false},
      {"noCookies",
       R"({"format":"curl","resolve":true,"request":{"method":"GET","url":"http://127.0.0.1/x","settings":{"noCookies":true}}})",
       false},
      {"another host", R"({"format":"curl","resolve":true,"request":{"method":"GET","url":"http://h.test/x"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/export", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find(R"(-b 'sid=s1')") != std::string::npos, c.withCookies) << r.body;
  }
}
