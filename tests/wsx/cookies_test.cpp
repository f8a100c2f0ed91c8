// The WebSocket handshake with and without a cookie jar: the Cookie field
// the server sees and what the answer's Set-Cookie leaves in the jar.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies/cookies.h"
#include "support/ws_peer.h"
#include "wsx/recorder.h"
#include "wsx/wsx.h"

namespace {

using namespace quorbel;
using wsx_testing::lines;
using wsx_testing::Recorder;
using wsx_testing::row;
using wsx_testing::WsPeer;
using wsx_testing::wsRequest;

// The Cookie lines of the upgrade request as the /headers path reports it.
std::vector<std::string> cookieLines(Recorder& rec, const std::string& id) {
  std::vector<std::string> out;
  auto first = rec.waitMessage(id, "in");
  if (!first) return {"(no message)"};
  for (const auto& l : lines(first->Text))
    if (l.rfind("Cookie:", 0) == 0) out.push_back(l);
  return out;
}

TEST(WSCookies, HandshakeCarriesAndKeepsCookies) {
  Recorder rec;
  WsPeer peer;
  wsx::Engine engine(rec);
  cookies::Jar jar;
  const std::string http = "http://127.0.0.1/";
  jar.store(http, std::vector<std::string>{"pre=0"}, Time::now());

  auto req = wsRequest(peer.url("/headers?cookie=ws"));
  req.Headers = std::vector{row("cookie", "own=1")};
  ASSERT_TRUE(engine.Connect("with", req, &jar));
  EXPECT_EQ(cookieLines(rec, "with"), std::vector<std::string>{"Cookie: pre=0; own=1"});
  EXPECT_EQ(jar.header(http, Time::now()), "pre=0; ws=1");
  EXPECT_TRUE(engine.Disconnect("with"));

  // The next handshake carries what the first one stored.
  ASSERT_TRUE(engine.Connect("again", wsRequest(peer.url("/headers")), &jar));
  EXPECT_EQ(cookieLines(rec, "again"), std::vector<std::string>{"Cookie: pre=0; ws=1"});
  EXPECT_TRUE(engine.Disconnect("again"));
}

TEST(WSCookies, WithoutAJarOnlyTheOwnCookie) {
  Recorder rec;
  WsPeer peer;
  wsx::Engine engine(rec);
  auto req = wsRequest(peer.url("/headers?cookie=ws"));
  req.Headers = std::vector{row("Cookie", "own=1")};
  ASSERT_TRUE(engine.Connect("without", req));
  EXPECT_EQ(cookieLines(rec, "without"), std::vector<std::string>{"Cookie: own=1"});
  EXPECT_TRUE(engine.Disconnect("without"));
}

}  // namespace
