// The engine against a plain WebSocket peer: the session's life, the
// handshake and frames on the wire, auth, proxies that cannot be used, and
// the environment's proxy. One file because the cases share the one fixture
// and its helpers; TLS and real proxies are in tunnels_test.cpp.

#include "wsx/wsx.h"
#include "common/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tls.h"
#include "support/ws_peer.h"
#include "wsx/recorder.h"

using namespace quorbel;
using namespace std::chrono_literals;
using wsx_testing::bearerAuth;
using wsx_testing::BlackHole;
using wsx_testing::contains;
using wsx_testing::errorOf;
using wsx_testing::Frame;
using wsx_testing::lines;
using wsx_testing::Recorder;
using wsx_testing::row;
using wsx_testing::WsPeer;
using wsx_testing::wsRequest;

namespace {

// Builds an Auth of type "basic" by moving the user and password in; every other field keeps its
// default. The handshake cases use it to show that basic auth replaces any Authorization rows the
// user wrote.
model::Auth basicAuth(std::string user, std::string pass) {
  model::Auth a;
  a.Type = "basic";
  a.BasicUser = std::move(user);
  a.BasicPass = std::move(pass);
  return a;
}

// Builds an "apikey" Auth whose `in` says where the key goes. The cases pass "header" and "query",
// and also "", which the handshake cases expect to behave like a header: a key named "connection"
// is refused as a duplicate handshake header.
model::Auth apiKeyAuth(std::string name, std::string value, std::string in) {
  model::Auth a;
  a.Type = "apikey";
  a.APIKeyName = std::move(name);
  a.APIKeyValue = std::move(value);
  a.APIKeyIn = std::move(in);
  return a;
}

// The session's sequence numbers run 1, 2, 3 … in arrival order.
void expectSequence(const std::vector<wsx::Message>& ms) {
  // Position i must carry Seq i + 1, so any gap, repeat or reordering fails at the first wrong
  // index, with that message's text printed beside it. An empty vector passes without checking
  // anything.
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i].Seq, static_cast<int64_t>(i + 1)) << ms[i].Text;
}

// ---- a plain WebSocket server ------------------------------------------------------

class PlainPeerTest : public ::testing::Test {
 protected:
  // Connects and returns the error text ("" on success).
  std::string connect(const std::string& id, const model::Request& req) { return errorOf(engine_.Connect(id, req)); }

  // Members are built in declaration order, so rec_ exists before engine_ takes it. They are
  // destroyed in reverse order, so engine_ ends its sessions while the recorder and the peer are
  // still alive to see them.
  Recorder rec_;
  // The peer serves the paths used below (/echo, /headers, /status, /close, /stall, /mute, /frames
  // and others), and peer_.url builds the ws URL for each of them.
  WsPeer peer_;
  // The engine reports every event for a session id to rec_. The tests read those events back as a
  // trail of "kind: text" strings, or as typed status and message records.
  wsx::Engine engine_{rec_};
};

TEST_F(PlainPeerTest, SessionLifecycle) {
  ASSERT_EQ(connect("s1", wsRequest(peer_.url("/echo"))), "");
  EXPECT_TRUE(engine_.IsConnected("s1"));
  ASSERT_TRUE(engine_.Send("s1", "hello"));
  ASSERT_TRUE(rec_.waitTrail("s1", "in: hello"));

  // A live id is refused without a word to the listener.
  size_t before = rec_.trail("s1").size();
  // Connect is refused while the id is live, and the refusal is returned to the caller rather than
  // recorded. The size check just below proves that no event was added.
  EXPECT_EQ(connect("s1", wsRequest(peer_.url("/echo"))), "session s1 is already connected");
  EXPECT_EQ(rec_.trail("s1").size(), before);

  ASSERT_TRUE(engine_.Disconnect("s1"));
  EXPECT_FALSE(engine_.IsConnected("s1"));
  std::string url = peer_.url("/echo");
  auto trail = rec_.trail("s1");
  // Seven events: three for opening, the write and its echo, and two for closing. Any extra event,
  // such as one from the refused second Connect, would change the count.
  ASSERT_EQ(trail.size(), 7u);
  EXPECT_EQ(std::vector(trail.begin(), trail.begin() + 3),
            (std::vector<std::string>{"status: connecting", "status: open", "system: connected to " + url}));
  // The write and its echo end at the same moment; either may be told first.
  EXPECT_EQ(std::multiset(trail.begin() + 3, trail.begin() + 5),
            (std::multiset<std::string>{"out: hello", "in: hello"}));
  EXPECT_EQ(std::vector(trail.begin() + 5, trail.end()),
            (std::vector<std::string>{"system: disconnected", "status: closed"}));
  expectSequence(rec_.messages("s1"));
  // The second status is "open". It carries the 101 upgrade answer and the response headers. Names
  // are matched in the capitalisation the engine reports, "Sec-Websocket-Accept", and only
  // presence is checked, not the value.
  auto open = rec_.statuses("s1")[1];
  EXPECT_EQ(open.HandshakeStatus, 101);
  ASSERT_TRUE(open.Headers);
  EXPECT_TRUE(contains(
      [&] {
        std::vector<std::string> names;
        for (const auto& h : *open.Headers) names.push_back(h.Key);
        return names;
      }(),
      "Sec-Websocket-Accept"));

  // Once the session has ended, a second Disconnect is an error rather than a no-op, and a late
  // Send fails the same way.
  EXPECT_EQ(errorOf(engine_.Disconnect("s1")), "not connected");
  EXPECT_EQ(errorOf(engine_.Send("s1", "late")), "not connected");

  // The id is free again, and the new session numbers its events afresh.
  ASSERT_EQ(connect("s1", wsRequest(peer_.url("/echo"))), "");
  // Index 2 asks for the third "system" message for s1. The first session produced "connected" and
  // "disconnected", so this is the new session's notice. Its Seq of 1 shows that numbering
  // restarts for each session and is not carried per id.
  auto connected = rec_.waitMessage("s1", "system", 2);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Text, "connected to " + url);
  EXPECT_EQ(connected->Seq, 1);
}

TEST_F(PlainPeerTest, NormalisesURLs) {
  // The peer's address without a scheme. The cases add schemes, spaces and ports to it.
  std::string hostPort = "127.0.0.1:" + std::to_string(peer_.port());
  struct Case {
    std::string url;
    std::string wantConnected;  // text form after normalisation
    std::string wantError;
  } cases[] = {
      {hostPort + "/echo", "ws://" + hostPort + "/echo", ""},
      {"http://" + hostPort + "/echo?a=1", "ws://" + hostPort + "/echo?a=1", ""},
      {"WS://" + hostPort + "/echo", "ws://" + hostPort + "/echo", ""},
      {"  \tws://" + hostPort + "  ", "ws://" + hostPort, ""},
      {"   ", "", "URL is empty"},
      {"ftp://" + hostPort + "/x", "", "unsupported scheme \"ftp\", expected ws or wss"},
      {"Gopher://" + hostPort, "", "unsupported scheme \"gopher\", expected ws or wss"},
      {"ws:///echo", "", "invalid URL: no host in \"ws:///echo\""},
      {"ws://a b/", "", "invalid URL: parse \"ws://a b/\": invalid character \" \""},
      {"ws://" + hostPort + "99999/", "", "invalid URL: invalid port \":" + std::to_string(peer_.port()) + "99999\""},
  };
  // Each case gets its own id, u0, u1 and so on, so a case that left a session live could not turn
  // the next case's Connect into an "already connected" refusal.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string id = "u" + std::to_string(n++);
    EXPECT_EQ(connect(id, wsRequest(c.url)), c.wantError);
    if (!c.wantError.empty()) {
      // A URL that cannot be used is one "error" event, without "connecting".
      EXPECT_EQ(rec_.trail(id), std::vector<std::string>{"status: error"});
      EXPECT_EQ(rec_.statuses(id)[0].Error, c.wantError);
      continue;
    }
    // A good URL gives "connecting", then "open", then the notice at index 2. The session is
    // disconnected so that later cases start clean.
    EXPECT_EQ(rec_.trail(id).at(2), "system: connected to " + c.wantConnected);
    EXPECT_TRUE(engine_.Disconnect(id));
  }
}

// The /headers path answers with the handshake request exactly as the server received it, as the
// first incoming message. Each case changes the request, then checks lines that must be present,
// header names that must be absent, or the error text.
TEST_F(PlainPeerTest, HandshakeRequestOnTheWire) {
  struct Case {
    std::string name;
    std::function<void(model::Request&)> tweak;
    // `want` lines are matched as whole lines with contains. `absent` names are matched as line
    // prefixes "Name:", case-sensitively, so they are given in the form the engine writes.
    std::vector<std::string> want;    // lines of the request as the server got it
    std::vector<std::string> absent;  // header names that must not be there
    std::string wantError;
  } cases[] = {
      {"rows in canonical form, repeats in order, disabled and nameless rows skipped",
       [](auto& r) {
         // Both spellings of x-trace-id are sent as "X-Trace-Id", in the order given. The row
         // whose third argument is false and the row with an empty name are dropped.
         r.Headers = std::vector{row("x-trace-id", "a"), row("X-TRACE-ID", "b"), row("x-off", "no", false),
                                 row("", "nameless")};
       },
       {"X-Trace-Id: a", "X-Trace-Id: b"},
       {"X-Off"},
       ""},
      {"defaults: no user agent, no compression offer, no subprotocol offer",
       [](auto&) {},
       {},
       {"User-Agent", "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "Authorization"},
       ""},
      {"basic with empty user and password still sends the header",
       [](auto& r) { r.Auth.Type = "basic"; },
       {"Authorization: Basic Og=="},
       {},
       ""},
      {"basic replaces the user's own Authorization rows",
       [](auto& r) {
         // Basic auth drops the user's Authorization rows in either case and sends only its own
         // header. That the header appears once is implied by the user's values not showing up.
         r.Headers = std::vector{row("authorization", "mine"), row("Authorization", "mine too")};
         r.Auth = basicAuth("user", "pass");
       },
       {"Authorization: Basic dXNlcjpwYXNz"},
       {},
       ""},
      {"bearer without a token sends nothing", [](auto& r) { r.Auth.Type = "bearer"; }, {}, {"Authorization"}, ""},
      {"bearer", [](auto& r) { r.Auth = bearerAuth("t0k"); }, {"Authorization: Bearer t0k"}, {}, ""},
      {"api key as a header in canonical form, replacing the user's row",
       [](auto& r) {
         // The api key, named in lowercase, is written as "X-Api-Key" and replaces the user's row
         // of the same name rather than adding a second one.
         r.Headers = std::vector{row("X-Api-Key", "old")};
         r.Auth = apiKeyAuth("x-api-key", "k1", "header");
       },
       {"X-Api-Key: k1"},
       {},
       ""},
      {"api key in the query re-encodes and sorts the query",
       [](auto& r) {
         // In query mode the whole query is decoded and re-encoded, then sorted by key: "%7e"
         // becomes "~", a space becomes "+", "&" becomes "%26". Repeated keys keep their relative
         // order, so b=x+y stays before b=2, and the api key lands in sorted position between b
         // and zeta.
         r.URL += "?zeta=1&b=x+y&a=%7e&b=2";
         r.Auth = apiKeyAuth("key", "v w&", "query");
       },
       {"GET /headers?a=~&b=x+y&b=2&key=v+w%26&zeta=1"},
       {},
       ""},
      {"a Host row sets the request's host",
       [](auto& r) { r.Headers = std::vector{row("host", "example.test")}; },
       {"Host: example.test"},
       {},
       ""},
      {"subprotocols offered as one header",
       [](auto& r) {
         // The configured subprotocols are offered as one header, joined with ", ".
         r.WS.Subprotocols = std::vector<std::string>{"chat", "json"};
       },
       {"Sec-WebSocket-Protocol: chat, json"},
       {},
       ""},
      {"a protocol row is the offer when none is configured",
       [](auto& r) { r.Headers = std::vector{row("sec-websocket-protocol", "mine")}; },
       {"Sec-Websocket-Protocol: mine"},
       {},
       ""},
      {"Connection",
       [](auto& r) { r.Headers = std::vector{row("connection", "close")}; },
       {},
       {},
       "websocket: duplicate header not allowed: Connection"},
      {"Upgrade",
       [](auto& r) { r.Headers = std::vector{row("Upgrade", "h2c")}; },
       {},
       {},
       "websocket: duplicate header not allowed: Upgrade"},
      {"Sec-WebSocket-Key",
       [](auto& r) { r.Headers = std::vector{row("Sec-WebSocket-Key", "x")}; },
       {},
       {},
       "websocket: duplicate header not allowed: Sec-Websocket-Key"},
      {"Sec-WebSocket-Version",
       [](auto& r) { r.Headers = std::vector{row("sec-websocket-version", "8")}; },
       {},
       {},
       "websocket: duplicate header not allowed: Sec-Websocket-Version"},
      {"Sec-WebSocket-Extensions",
       [](auto& r) { r.Headers = std::vector{row("Sec-WebSocket-Extensions", "x")}; },
       {},
       {},
       "websocket: duplicate header not allowed: Sec-Websocket-Extensions"},
      {"a protocol row beside configured subprotocols",
       [](auto& r) {
         // A Sec-WebSocket-Protocol row is accepted on its own, as the previous case shows, but
         // beside configured subprotocols it counts as a duplicate. The error names the header in
         // the engine's capitalisation.
         r.Headers = std::vector{row("Sec-WebSocket-Protocol", "mine")};
         r.WS.Subprotocols = std::vector<std::string>{"chat"};
       },
       {},
       {},
       "websocket: duplicate header not allowed: Sec-Websocket-Protocol"},
      {"an api key header may not take a handshake header's place",
       [](auto& r) { r.Auth = apiKeyAuth("connection", "x", ""); },
       {},
       {},
       "websocket: duplicate header not allowed: Connection"},
      {"an auth kind that cannot sign a handshake says so",
       [](auto& r) { r.Auth.Type = "awsv4"; },
       {},
       {},
       "websocket: \"awsv4\" auth is not available for WebSocket handshakes"},
      {"a name that is no header name",
       [](auto& r) { r.Headers = std::vector{row("bad key", "x")}; },
       {},
       {},
       "websocket: invalid header name \"bad key\""},
      {"a value that would start a new header line",
       [](auto& r) { r.Headers = std::vector{row("X-Evil", "a\r\nX-Injected: 1")}; },
       {},
       {},
       "websocket: invalid value of header X-Evil"},
  };
  // Ids h0, h1 and so on keep the cases independent. Every case starts from a fresh request to
  // /headers before its tweak is applied.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "h" + std::to_string(n++);
    auto req = wsRequest(peer_.url("/headers"));
    c.tweak(req);
    EXPECT_EQ(connect(id, req), c.wantError);
    // Unlike a bad URL, a bad header or auth is found after "connecting" has been reported. The
    // error event carries no headers because no response was ever read.
    if (!c.wantError.empty()) {
      EXPECT_EQ(rec_.trail(id), (std::vector<std::string>{"status: connecting", "status: error"}));
      EXPECT_EQ(rec_.statuses(id).back().Error, c.wantError);
      EXPECT_FALSE(rec_.statuses(id).back().Headers);
      continue;
    }
    // The first incoming message is the peer's dump of the request. lines splits it so each header
    // can be matched on its own.
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    auto got = lines(first->Text);
    for (const auto& w : c.want) EXPECT_TRUE(contains(got, w)) << "missing " << w << " in\n" << first->Text;
    // rfind with position 0 is a starts-with test. A line beginning "Name:" means the header was
    // sent.
    for (const auto& a : c.absent)
      for (const auto& l : got) EXPECT_NE(l.rfind(a + ":", 0), 0u) << "unexpected " << l;
    EXPECT_TRUE(engine_.Disconnect(id));
  }

  // The query the server saw is the one the "connected to" notice names.
  auto req = wsRequest(peer_.url("/headers?b=2&a=1"));
  req.Auth = apiKeyAuth("k", "v", "query");
  ASSERT_EQ(connect("q", req), "");
  EXPECT_EQ(rec_.trail("q").at(2), "system: connected to " + peer_.url("/headers?a=1&b=2&k=v"));
}

// botocore's verdict on a presigned handshake target: "ok" or why not.
// Arguments: target, host, access key, secret key, region, service.
constexpr const char* kPresignCheck = R"PY(
import sys
from urllib.parse import urlsplit
import botocore.auth as A, botocore.awsrequest as R, botocore.credentials as C
target, host, ak, sk, region, service = sys.argv[1:7]
parts = urlsplit("http://" + host + target)
pairs = parts.query.split("&")
params = dict(p.partition("=")[::2] for p in pairs)
url = parts._replace(query="&".join(p for p in pairs if not p.startswith("X-Amz-Signature="))).geturl()
auth = A.SigV4QueryAuth(C.Credentials(ak, sk), service, region)
req = R.AWSRequest(method="GET", url=url, data=b"")
req.headers["Host"] = host
req.context["timestamp"] = params["X-Amz-Date"]
cr = auth.canonical_request(req)
print("ok" if auth.signature(auth.string_to_sign(req, cr), req) == params["X-Amz-Signature"] else "differs:\n" + cr)
)PY";

// Runs the embedded script under /usr/bin/python3 with each argument wrapped in single quotes.
// Standard error is merged into standard output, so a Python traceback becomes the returned text.
// The script removes X-Amz-Signature from the target, re-signs the rest using the X-Amz-Date it
// finds, and prints "ok" or the canonical request it built.
std::string botocorePresignVerdict(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 -c '" + std::string(kPresignCheck) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // When popen itself fails, the returned text cannot equal "ok", so the comparison in the test
  // fails with this message.
  if (!p) return "cannot run python";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are stripped so that print's output compares equal to "ok".
  return out;
}

// awsv4 in query mode presigns the handshake's GET: botocore, given the
// target the server received, computes the same signature. Header mode
// still cannot sign a handshake.
TEST_F(PlainPeerTest, PresignedHandshake) {
  // A non-zero exit status means botocore cannot be imported, and the test is skipped rather than
  // failed.
  if (std::system("/usr/bin/python3 -c 'import botocore.auth' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no botocore for /usr/bin/python3";
  // Fixed credentials, region and service. Only agreement between the engine's signature and
  // botocore's matters, so any values would do.
  model::Auth a;
  a.Type = "awsv4";
  a.AccessKey = "AKIDEXAMPLE";
  a.SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  a.Region = "eu-west-3";
  a.Service = "execute-api";
  a.AWSMode = "query";
  // The query holds an encoded space, keys out of order, and a key with no "=". All three must be
  // put into canonical form the same way on both sides for the signatures to match.
  auto req = wsRequest(peer_.url("/headers?stage=b%20c&room=1&flag"));
  req.Auth = a;
  ASSERT_EQ(connect("presigned", req), "");
  auto first = rec_.waitMessage("presigned", "in");
  ASSERT_TRUE(first);
  auto got = lines(first->Text);
  ASSERT_FALSE(got.empty());
  const std::string& line = got.front();
  // The peer's first line is "GET " followed by the target. substr(4) keeps only the target, which
  // is what the server saw after presigning.
  ASSERT_EQ(line.rfind("GET /headers?", 0), 0u) << line;
  std::string target = line.substr(4);
  // Only the host header is signed. The check passes the same host:port to botocore.
  EXPECT_NE(target.find("X-Amz-SignedHeaders=host"), std::string::npos) << target;
  EXPECT_EQ(botocorePresignVerdict(
                {target, "127.0.0.1:" + std::to_string(peer_.port()), a.AccessKey, a.SecretKey, a.Region, a.Service}),
            "ok");
  // The notice names the URL as written, not the signature.
  EXPECT_EQ(rec_.trail("presigned").at(2), "system: connected to " + peer_.url("/headers?stage=b%20c&room=1&flag"));
  EXPECT_TRUE(engine_.Disconnect("presigned"));

  // Switching the same request to header mode makes Connect fail with the unsupported-auth text
  // instead of dialling.
  req.Auth.AWSMode = "header";
  EXPECT_EQ(connect("header-mode", req), "websocket: \"awsv4\" auth is not available for WebSocket handshakes");
}

// The query parameter "pick" makes /echo accept that protocol. When the server picks one that was
// offered, it shows on the open event. When it picks "other", which was not offered, the session
// still opens but reports no subprotocol.
TEST_F(PlainPeerTest, SubprotocolChosenByTheServer) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{"/echo?pick=chat.v2", "chat.v2"}, {"/echo?pick=other", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string id = "p" + std::to_string(n++);
    auto req = wsRequest(peer_.url(c.path));
    req.WS.Subprotocols = std::vector<std::string>{"v1", "chat.v2"};
    ASSERT_EQ(connect(id, req), "");
    auto open = rec_.statuses(id).at(1);
    EXPECT_EQ(open.Status, "open");
    EXPECT_EQ(open.Subprotocol, c.want);
    // The JSON form leaves out "subprotocol" when it is empty and includes it otherwise.
    EXPECT_EQ(json::encode(open).find("\"subprotocol\"") != std::string::npos, !c.want.empty());
  }
}

// The server answers 404 instead of 101. The error text carries the status, and the error event
// also keeps the status and the response headers. X-Peer: refused is compared as an enabled KV
// row.
TEST_F(PlainPeerTest, RefusedUpgradeCarriesTheAnswer) {
  EXPECT_EQ(connect("r", wsRequest(peer_.url("/status?code=404"))), "websocket: bad handshake (HTTP 404)");
  EXPECT_EQ(rec_.trail("r"), (std::vector<std::string>{"status: connecting", "status: error"}));
  auto ev = rec_.statuses("r").back();
  EXPECT_EQ(ev.Error, "websocket: bad handshake (HTTP 404)");
  EXPECT_EQ(ev.HandshakeStatus, 404);
  ASSERT_TRUE(ev.Headers);
  EXPECT_TRUE(std::find(ev.Headers->begin(), ev.Headers->end(), model::KV{true, "X-Peer", "refused"}) !=
              ev.Headers->end());
  EXPECT_FALSE(engine_.IsConnected("r"));
  // A failed connect leaves nothing behind.
  EXPECT_EQ(connect("r", wsRequest(peer_.url("/echo"))), "");
}

// The same payloads go out and come back through /echo. Both directions must be previewed alike,
// with binary messages keeping their base64 body and their byte count.
TEST_F(PlainPeerTest, MessagesAndPreviews) {
  ASSERT_EQ(connect("m", wsRequest(peer_.url("/echo"))), "");
  std::string bytes300;
  // Values 0 to 299 are cast to char and wrap after 255. The first 256 bytes are therefore 0 to
  // 255, which matches hex256.
  for (int i = 0; i < 300; ++i) bytes300.push_back(static_cast<char>(i));
  std::string hex256;
  for (int i = 0; i < 256; ++i) {
    static const char* kHex = "0123456789abcdef";
    if (i) hex256 += ' ';
    // High nibble, then low. For example, i = 171 gives "ab".
    hex256 += {kHex[i >> 4], kHex[i & 15]};
  }
  struct Case {
    std::string name;
    bool binary;
    std::string payload;
    std::string wantText;
  } cases[] = {
      {"three bytes", true, "\x01\xab\xff", "<binary 3 bytes> 01 ab ff"},
      {"empty binary", true, "", "<binary 0 bytes> "},
      {"exactly 256 bytes", true, bytes300.substr(0, 256), "<binary 256 bytes> " + hex256},
      {"300 bytes", true, bytes300, "<binary 300 bytes> " + hex256 + " \xe2\x80\xa6 (300 bytes total)"},
      {"text of four bytes", false, "ping", "ping"},
      {"text in several frames", false, std::string(100000, 't'), std::string(100000, 't')},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SendBinary takes the payload as base64. Text goes through Send unchanged, including the
    // 100000-byte case, which the peer receives in several frames.
    Status st = c.binary ? engine_.SendBinary("m", base64Encode(c.payload)) : engine_.Send("m", c.payload);
    ASSERT_TRUE(st) << st.error().message;
    // The index is zero-based among messages of that direction. Each case sends exactly one
    // message, so case n's pair sits at index n.
    auto out = rec_.waitMessage("m", "out", n);
    auto in = rec_.waitMessage("m", "in", n);
    ++n;
    ASSERT_TRUE(out && in);
    for (const auto& m : {*out, *in}) {
      EXPECT_EQ(m.Text, c.wantText);
      EXPECT_EQ(m.IsBinary, c.binary);
      EXPECT_EQ(m.Binary, c.binary ? base64Encode(c.payload) : "");
      EXPECT_EQ(m.Size, static_cast<int64_t>(c.payload.size()));
      // "binary" is left out when empty; "isBinary" and "size" never are.
      std::string js = json::encode(m);
      // "binary" appears only for a non-empty binary payload. "isBinary" must appear with the
      // matching literal.
      EXPECT_EQ(js.find("\"binary\":") != std::string::npos, !c.payload.empty() && c.binary);
      EXPECT_NE(js.find(std::string("\"isBinary\":") + (c.binary ? "true" : "false")), std::string::npos);
    }
  }
  expectSequence(rec_.messages("m"));
}

TEST_F(PlainPeerTest, ConcurrentSendsNeverInterleave) {
  // Messages longer than a frame, from several threads, while pings go out:
  // a frame of one message inside another would corrupt both on the wire.
  auto req = wsRequest(peer_.url("/echo"));
  // A ping every 2 ms puts control frames on the wire between data frames, so writes from the
  // pinger and from the senders compete for the connection.
  req.WS.PingIntervalMs = 2;
  ASSERT_EQ(connect("c", req), "");
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> sent;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) sent.push_back(std::string(40000 + t * 1000 + i, static_cast<char>('a' + t)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(engine_.Send("c", sent[t * kEach + i]));
    });
  for (auto& th : threads) th.join();
  // Index 99 is the hundredth echo. Earlier echoes arrived before it.
  ASSERT_TRUE(rec_.waitMessage("c", "in", sent.size() - 1));

  // Multisets are used because the order between threads is not fixed. Only that each text went
  // out and came back whole and exactly once is checked.
  std::multiset<std::string> want(sent.begin(), sent.end()), echoed, out;
  for (const auto& m : rec_.messages("c")) {
    if (m.Dir == "in") echoed.insert(m.Text);
    if (m.Dir == "out") out.insert(m.Text);
  }
  EXPECT_TRUE(echoed == want);
  EXPECT_TRUE(out == want);
  expectSequence(rec_.messages("c"));
  EXPECT_TRUE(engine_.IsConnected("c"));
}

// /mute never answers, not even the close. Disconnect must still end the session and report both
// closing events.
TEST_F(PlainPeerTest, DisconnectEndsASessionWhoseServerNeverAnswers) {
  ASSERT_EQ(connect("mute", wsRequest(peer_.url("/mute"))), "");
  ASSERT_TRUE(engine_.Disconnect("mute"));
  EXPECT_FALSE(engine_.IsConnected("mute"));
  auto trail = rec_.trail("mute");
  EXPECT_EQ(std::vector<std::string>(trail.end() - 2, trail.end()),
            (std::vector<std::string>{"system: disconnected", "status: closed"}));
}

TEST_F(PlainPeerTest, CallsThatFindNoSession) {
  ASSERT_EQ(connect("live", wsRequest(peer_.url("/echo"))), "");
  size_t before = rec_.trail("live").size();
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"send, never connected", [&] { return engine_.Send("ghost", "x"); }, "not connected"},
      {"binary, never connected, bad base64", [&] { return engine_.SendBinary("ghost", "%%%"); }, "not connected"},
      {"disconnect, never connected", [&] { return engine_.Disconnect("ghost"); }, "not connected"},
      {"binary that is no base64", [&] { return engine_.SendBinary("live", "AB=C"); },
       "decode payload: illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.call()), c.want);
  }
  // Failed calls record no events: none at all for "ghost", and none added to the live session's
  // trail.
  EXPECT_TRUE(rec_.trail("ghost").empty());
  EXPECT_EQ(rec_.trail("live").size(), before);
  EXPECT_FALSE(engine_.IsConnected("ghost"));
}

// Each path makes the server end the session in its own way. Close codes 1000 and 1001 are
// reported as a "system" notice; every other code, a dropped connection, an oversized frame or a
// reserved opcode becomes an "error" event. The text gives the code, its name where one exists,
// and ": reason" when a reason was sent.
TEST_F(PlainPeerTest, ServerEndsTheSession) {
  struct Case {
    std::string path;
    std::string wantLast;  // the event before "closed"
  } cases[] = {
      {"/close?code=1000&reason=bye", "system: closed by server: websocket: close 1000 (normal): bye"},
      {"/close?code=1001", "system: closed by server: websocket: close 1001 (going away)"},
      {"/close?code=1008", "error: websocket: close 1008 (policy violation)"},
      {"/close?code=4000&reason=custom+end", "error: websocket: close 4000: custom end"},
      {"/close", "error: websocket: close 1005 (no status)"},
      {"/drop", "error: websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"/big", "error: websocket: read limit exceeded"},
      {"/reserved", "error: websocket: the WebSocket frame contained an illegal opcode"},
      {"/huge", "error: websocket: read limit exceeded"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string id = "e" + std::to_string(n++);
    ASSERT_EQ(connect(id, wsRequest(peer_.url(c.path))), "");
    ASSERT_TRUE(rec_.waitClosed(id));
    auto trail = rec_.trail(id);
    // At least connecting, open, the connected notice, the ending event and closed.
    ASSERT_GE(trail.size(), 5u);
    EXPECT_EQ(trail[trail.size() - 2], c.wantLast);
    EXPECT_EQ(trail.back(), "status: closed");
    EXPECT_FALSE(engine_.IsConnected(id));
    // Once the server has ended the session, the id is no longer live.
    EXPECT_EQ(errorOf(engine_.Send(id, "x")), "not connected");
  }
}

TEST_F(PlainPeerTest, SecondConnectDuringHandshakeIsRefused) {
  // The first Connect blocks in the handshake against /stall, so it runs on its own thread.
  // waitStalled(1) guarantees that it has reached the server before the second attempt.
  auto first = std::async(std::launch::async, [&] { return connect("r", wsRequest(peer_.url("/stall"))); });
  ASSERT_TRUE(peer_.waitStalled(1));

  // The id is reserved from the moment an attempt starts. The second Connect is refused as
  // "already connected" although IsConnected is still false and Send still finds no session.
  EXPECT_EQ(connect("r", wsRequest(peer_.url("/echo"))), "session r is already connected");
  EXPECT_FALSE(engine_.IsConnected("r"));
  EXPECT_EQ(errorOf(engine_.Send("r", "x")), "not connected");

  peer_.releaseStalled();
  // Releasing the stalled connection makes the server close it, so the first attempt fails with an
  // EOF during the handshake.
  EXPECT_EQ(first.get(), "websocket handshake: unexpected EOF");
  // Only the first attempt spoke; the refused one said nothing.
  EXPECT_EQ(rec_.trail("r"), (std::vector<std::string>{"status: connecting", "status: error"}));

  // The failed handshake gave the id back.
  EXPECT_EQ(connect("r", wsRequest(peer_.url("/echo"))), "");
  EXPECT_TRUE(engine_.IsConnected("r"));
}

// A 300 ms limit must stop an attempt at whichever step waits: the WebSocket handshake, TLS, an
// HTTP or SOCKS5 proxy reply, or a server that accepts the upgrade request and never answers. The
// error's prefix names that step.
TEST_F(PlainPeerTest, HandshakeTimeLimitCoversEveryStep) {
  BlackHole hole;
  std::string holeAddr = "127.0.0.1:" + std::to_string(hole.port());
  struct Case {
    std::string url;
    std::string proxy;
    std::string want;
  } cases[] = {
      {"ws://" + holeAddr + "/", "", "websocket handshake: timed out"},
      {"wss://" + holeAddr + "/", "", "tls: timed out"},
      {peer_.url("/echo"), "http://" + holeAddr, "proxy: timed out"},
      {peer_.url("/echo"), "socks5://" + holeAddr, "proxy: timed out"},
      {peer_.url("/stall"), "", "websocket handshake: timed out"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.proxy);
    std::string id = "t" + std::to_string(n++);
    auto req = wsRequest(c.url);
    req.Settings.TimeoutMs = 300;
    req.Settings.Proxy = c.proxy;
    EXPECT_EQ(connect(id, req), c.want);
    // A timeout is an ordinary failed attempt: "connecting", then "error", and nothing else.
    EXPECT_EQ(rec_.trail(id), (std::vector<std::string>{"status: connecting", "status: error"}));
  }
}

TEST_F(PlainPeerTest, ProxySettingsThatCannotBeUsed) {
  struct Case {
    std::string proxy;
    std::vector<std::string> wantTrail;
    std::string wantError;
  } cases[] = {
      {"ftp://127.0.0.1:1", {"status: connecting", "status: error"}, "proxy: unknown scheme: ftp"},
      {"proxy.example:8080", {"status: connecting", "status: error"}, "proxy: unknown scheme: proxy.example"},
      {"HTTPS://127.0.0.1:1", {"status: connecting", "status: error"}, "proxy: unknown scheme: https"},
      {"socks5h://127.0.0.1:1", {"status: connecting", "status: error"}, "proxy: unknown scheme: socks5h"},
      // A port that is not a number is no URL (it once dialled port 8).
      {"http://127.0.0.1:8x/",
       {"status: connecting"},
       "invalid proxy URL \"http://127.0.0.1:8x/\": parse \"http://127.0.0.1:8x/\": malformed URL"},
      // An unparsable proxy ends the attempt after "connecting", silently.
      {"127.0.0.1:8080",
       {"status: connecting"},
       "invalid proxy URL \"127.0.0.1:8080\": parse \"127.0.0.1:8080\": malformed URL"},
      {"http://[::1",
       {"status: connecting"},
       "invalid proxy URL \"http://[::1\": parse \"http://[::1\": malformed URL"},
  };
  // Ids x0, x1 and so on. In every case the session must not be left live, whether or not an error
  // event was recorded.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    std::string id = "x" + std::to_string(n++);
    auto req = wsRequest(peer_.url("/echo"));
    req.Settings.Proxy = c.proxy;
    EXPECT_EQ(connect(id, req), c.wantError);
    EXPECT_EQ(rec_.trail(id), c.wantTrail);
    EXPECT_FALSE(engine_.IsConnected(id));
  }
}

TEST_F(PlainPeerTest, FramesOnTheWire) {
  // Counts frames with opcode 9, the WebSocket ping.
  auto pings = [](const std::vector<Frame>& fs) {
    return std::count_if(fs.begin(), fs.end(), [](const Frame& f) { return f.opcode == 9; });
  };

  // Without an interval nothing pings; a long message goes out in frames of
  // at most the write buffer's size; Disconnect sends a bare normal close.
  ASSERT_EQ(connect("quiet", wsRequest(peer_.url("/frames"))), "");
  std::string big(100000, 'm');
  ASSERT_TRUE(engine_.Send("quiet", big));
  // Waits for the frame that ends the message, so that every data frame has arrived before the
  // pause and the Disconnect.
  ASSERT_TRUE(peer_.waitFrames([](const auto& fs) { return !fs.empty() && fs.back().fin; }));
  // A window in which a ping would have been sent; it synchronises nothing.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(engine_.Disconnect("quiet"));
  // Opcode 8 is close. Disconnect puts it on the wire after the data.
  ASSERT_TRUE(peer_.waitFrames([](const auto& fs) { return fs.back().opcode == 8; }));
  auto frames = peer_.frames();
  EXPECT_EQ(pings(frames), 0);
  std::string joined;
  // Every frame but the last belongs to the message. The first is a text frame (opcode 1), the
  // rest are continuations (opcode 0), and each carries at most 32768 bytes. Joined together they
  // must give back the 100000 bytes.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, i == 0 ? 1 : 0);
    EXPECT_LE(frames[i].payload.size(), 32768u);
    joined += frames[i].payload;
  }
  EXPECT_GT(frames.size(), 2u);
  EXPECT_EQ(joined, big);
  // The close frame carries only the two status bytes and no reason.
  EXPECT_EQ(frames.back().payload, std::string("\x03\xe8", 2));
  EXPECT_EQ(rec_.trail("quiet").back(), "status: closed");

  // With an interval, pings with an empty payload keep coming although the
  // server never answers them, and the session stays open.
  auto req = wsRequest(peer_.url("/frames"));
  req.WS.PingIntervalMs = 50;
  ASSERT_EQ(connect("pinged", req), "");
  // The peer keeps frames from both sessions in one list. Counting pings only after `already`
  // ignores the first session's frames.
  size_t already = frames.size();
  ASSERT_TRUE(peer_.waitFrames([&](const auto& fs) {
    return pings(std::vector<Frame>(fs.begin() + static_cast<long>(already), fs.end())) >= 4;
  }));
  for (const auto& f : peer_.frames()) {
    if (f.opcode == 9) {
      EXPECT_EQ(f.payload, "");
    }
  }
  EXPECT_TRUE(engine_.IsConnected("pinged"));
  // Pings are not reported to the listener. The trail holds only the three opening events, even
  // after four or more pings.
  EXPECT_EQ(rec_.trail("pinged"), (std::vector<std::string>{"status: connecting", "status: open",
                                                            "system: connected to " + peer_.url("/frames")}));
}

TEST_F(PlainPeerTest, CloseAllAndEngineEndCloseEverySession) {
  for (std::string id : {"a", "b", "c"}) ASSERT_EQ(connect(id, wsRequest(peer_.url("/echo"))), "");
  // CloseAll ends each live session and reports "disconnected" then "closed" for each, like
  // Disconnect.
  engine_.CloseAll();
  for (std::string id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(engine_.IsConnected(id));
    auto trail = rec_.trail(id);
    EXPECT_EQ(std::vector<std::string>(trail.end() - 2, trail.end()),
              (std::vector<std::string>{"system: disconnected", "status: closed"}));
  }

  Recorder other;
  {
    // A second engine with its own recorder. Leaving the block destroys it while the session is
    // open.
    wsx::Engine engine(other);
    ASSERT_TRUE(engine.Connect("z", wsRequest(peer_.url("/frames"))));
  }
  // Destroying the engine sends a close frame to the peer and reports "closed" to its listener.
  ASSERT_TRUE(peer_.waitFrames([](const auto& fs) { return !fs.empty() && fs.back().opcode == 8; }));
  EXPECT_EQ(other.trail("z").back(), "status: closed");
}

// ---- proxies named by the environment ------------------------------------------

class EnvProxyTest : public PlainPeerTest {
 protected:
  // Both spellings of each variable are handled, because either one can be set.
  static constexpr const char* kVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                          "https_proxy", "NO_PROXY",   "no_proxy"};
  // Remembers the values that were present before the test, so TearDown can put them back.
  void SetUp() override {
    for (const char* v : kVars)
      if (const char* old = std::getenv(v)) saved_[v] = old;
  }
  void TearDown() override { setEnv({}); }
  // Clears all six variables, restores the saved ones, then applies `vars` on top. Each call
  // therefore starts from the original environment rather than from the previous case.
  void setEnv(const std::map<std::string, std::string>& vars) {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(EnvProxyTest, EnvironmentChoosesTheProxy) {
  // Nothing listens at the proxy address: an attempt that fails there went
  // through the proxy. 0.0.0.0 reaches this machine without being loopback.
  std::string dead = "127.0.0.1:" + std::to_string(testing_support::freePort());
  std::string port = std::to_string(peer_.port());
  std::string viaAny = "ws://0.0.0.0:" + port + "/echo";
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    bool proxied;
  } cases[] = {
      {{{"HTTP_PROXY", "http://" + dead}}, viaAny, true},
      {{{"http_proxy", dead}}, viaAny, true},
      {{{"HTTPS_PROXY", "http://" + dead}}, viaAny, false},
      {{{"HTTP_PROXY", "http://" + dead}}, peer_.url("/echo"), false},
      {{{"HTTP_PROXY", "http://" + dead}}, "ws://localhost:" + port + "/echo", false},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "*"}}, viaAny, false},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "example.com, 0.0.0.0"}}, viaAny, false},
      {{{"HTTP_PROXY", "http://" + dead}, {"no_proxy", "0.0.0.0:" + port}}, viaAny, false},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "0.0.0.0:1"}}, viaAny, true},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "0.0.0.0/8"}}, viaAny, false},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "10.0.0.0/8"}}, viaAny, true},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "invalid"}}, "ws://svc.invalid:1/", false},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "*.invalid"}}, "ws://svc.invalid:1/", false},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", ".svc.invalid"}}, "ws://svc.invalid:1/", true},
      {{{"HTTP_PROXY", "http://" + dead}, {"NO_PROXY", "vc.invalid"}}, "ws://svc.invalid:1/", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    SCOPED_TRACE(env + c.url);
    setEnv(c.env);
    std::string id = "v" + std::to_string(n++);
    auto req = wsRequest(c.url);
    req.Settings.TimeoutMs = 3000;
    std::string err = connect(id, req);
    // A case counts as proxied exactly when the error names the dead address.
    EXPECT_EQ(err.find(dead) != std::string::npos, c.proxied) << err;
    // A direct attempt to the peer must succeed. Hosts under ".invalid" fail even when direct, so
    // for them only where the error points is checked.
    if (c.url.find("invalid") == std::string::npos && !c.proxied) {
      EXPECT_EQ(err, "");
    }
    // The result is ignored: for cases that failed to connect, Disconnect just reports "not
    // connected".
    engine_.Disconnect(id);
  }
  // Schemes the dialers cannot speak are refused by name; socks5h was once
  // read as an http proxy on a host called "socks5h".
  for (const std::string scheme : {"https", "socks5h"}) {
    // A scheme the dialers do not support, read from the environment, is refused by name rather
    // than treated as a host.
    setEnv({{"HTTP_PROXY", scheme + "://" + dead}});
    EXPECT_EQ(connect("env-" + scheme, wsRequest(viaAny)), "proxy: unknown scheme: " + scheme);
  }
  // A proxy setting on the request wins over the environment.
  setEnv({{"HTTP_PROXY", "http://" + dead}});
  auto req = wsRequest(viaAny);
  req.Settings.Proxy = "socks5://" + dead;
  // SOCKS5 on the request is used although HTTP_PROXY is set. The error comes from dialling the
  // SOCKS5 address directly.
  EXPECT_EQ(connect("own", req), "connect to " + dead + ": connection refused");
}

}  // namespace
