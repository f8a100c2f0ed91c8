// The HTTP engine with and without a jar, over a redirect chain that
// changes host: which Cookie fields each hop carries and what the Response
// reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies/cookies.h"
#include "httpx/httpx.h"
#include "json/json.h"
#include "model/model.h"
#include "support/raw_server.h"

namespace {

using namespace quorbel;
using cookies_testing::RawServer;
using cookies_testing::Seen;

// "/set" sets a host-only "a" and redirects on the same host to "/next". "/next" sets "b" for the
// whole example.org domain and redirects to another host. Every other target answers 200 with a
// host-only, HttpOnly, Strict "c".
std::string chain(const Seen& seen) {
  if (seen.target == "/set") return RawServer::answer("HTTP/1.1 302 Found", {"Set-Cookie: a=1", "Location: /next"});
  if (seen.target == "/next")
    return RawServer::answer("HTTP/1.1 302 Found", {"Set-Cookie: b=2; Domain=example.org; Max-Age=600",
                                                    "Location: http://other.example.org:8888/end"});
  return RawServer::answer("HTTP/1.1 200 OK", {"Set-Cookie: c=3; HttpOnly; SameSite=Strict"});
}

// The host overrides send both host names to the one local server, so cookie matching sees two
// distinct hosts.
model::Request chainRequest(uint16_t port) {
  model::Request req;
  req.Method = "GET";
  req.URL = "http://home.example.org:8888/set";
  req.Headers = std::vector<model::KV>{{true, "Cookie", "own=1"}};
  req.Settings.FollowRedirects = true;
  const std::string to = "127.0.0.1:" + std::to_string(port);
  req.Settings.HostOverrides =
      std::vector<model::KV>{{true, "home.example.org:8888", to}, {true, "other.example.org:8888", to}};
  return req;
}

// One entry per request the server received, holding that request's Cookie field values in order.
std::vector<std::vector<std::string>> cookiesPerHop(const std::vector<Seen>& seen) {
  std::vector<std::vector<std::string>> out;
  for (const Seen& s : seen) out.push_back(s.cookies);
  return out;
}

TEST(EngineJar, EachHopCarriesTheJarBeforeItsOwnCookie) {
  RawServer server(chain);
  httpx::Engine engine;
  cookies::Jar jar;
  // "pre" is stored for home.example.org only, so it should not reach the other host.
  jar.store("http://home.example.org/", std::vector<std::string>{"pre=0"}, Time::now());

  // The jar is passed by pointer; cookies set on each hop are stored in it before the next hop is
  // sent.
  auto resp = engine.Do("e", chainRequest(server.port()), &jar);
  ASSERT_EQ(resp.Error, "");
  using Hops = std::vector<std::vector<std::string>>;
  // The request's own Cookie goes only to the host it was written for; the
  // jar's go wherever they match.
  EXPECT_EQ(cookiesPerHop(server.seen()), (Hops{{"pre=0; own=1"}, {"pre=0; a=1; own=1"}, {"b=2"}}));

  // CookiesSet lists every cookie set during the chain, in the order they arrived.
  ASSERT_TRUE(resp.CookiesSet);
  ASSERT_EQ(resp.CookiesSet->size(), 3u);
  const auto& b = (*resp.CookiesSet)[1];
  EXPECT_EQ(b.Name, "b");
  EXPECT_EQ(b.Domain, "example.org");
  EXPECT_FALSE(b.HostOnly);
  // A non-zero expiry follows from "b"'s Max-Age, which gives it a lifetime.
  EXPECT_FALSE(b.Expires.isZero());
  const auto& c = (*resp.CookiesSet)[2];
  // "c" has no Domain attribute, so it is host-only for the host that set it.
  EXPECT_EQ(c.Domain, "other.example.org");
  EXPECT_TRUE(c.HostOnly && c.HttpOnly);
  EXPECT_EQ(c.SameSite, "Strict");
  const std::string json = json::encode(resp);
  EXPECT_NE(json.find(R"("cookiesSet":[{"name":"a","domain":"home.example.org","path":"/","secure":false,)"),
            std::string::npos)
      << json;
  // Never a value.
  const size_t list = json.find("\"cookiesSet\"");
  // Takes the text from "cookiesSet" up to its first ']' and checks that no cookie value is
  // encoded there.
  EXPECT_EQ(json.substr(list, json.find(']', list) - list).find("value"), std::string::npos);
  // "b" matches through its domain and "c" as host-only, while "a" and "pre" belong only to
  // home.example.org.
  EXPECT_EQ(jar.header("http://other.example.org/", Time::now()), "b=2; c=3");
}

TEST(EngineJar, WithoutAJarNothingIsKeptOrAdded) {
  RawServer server(chain);
  httpx::Engine engine;
  // No jar is passed, so Set-Cookie lines are neither stored nor reported.
  auto resp = engine.Do("e", chainRequest(server.port()));
  ASSERT_EQ(resp.Error, "");
  using Hops = std::vector<std::vector<std::string>>;
  // Only the request's own cookie is sent, and only to its own host; the third hop carries none.
  EXPECT_EQ(cookiesPerHop(server.seen()), (Hops{{"own=1"}, {"own=1"}, {}}));
  EXPECT_FALSE(resp.CookiesSet);
  EXPECT_EQ(json::encode(resp).find("cookiesSet"), std::string::npos);
}

TEST(EngineJar, AnEmptyOwnCookieFieldTakesTheJarAlone) {
  RawServer server([](const Seen&) { return RawServer::answer("HTTP/1.1 200 OK", {}); });
  httpx::Engine engine;
  cookies::Jar jar;
  jar.store("http://home.example.org/", std::vector<std::string>{"pre=0"}, Time::now());
  auto req = chainRequest(server.port());
  (*req.Headers)[0].Value = "";
  auto resp = engine.Do("e", req, &jar);
  ASSERT_EQ(resp.Error, "");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].cookies, std::vector<std::string>{"pre=0"});
}

}  // namespace
