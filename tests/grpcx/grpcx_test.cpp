/*
 * Tests Engine::Invoke end to end against a LabServer: how request JSON is parsed and sent, and
 * how replies are rendered as sorted, escaped JSON indented by two spaces. It also covers how each
 * call reports numbered events to a Recorder, and how parse errors, metadata, timeouts,
 * cancellation and TLS map to status codes and messages. The Invoke fixture shares one plaintext
 * server across the suite and gives every test an Engine wired to its own Recorder. InvokeTLS uses
 * a TLS server and an Engine with no listener. Events are looked up by the exec id passed to
 * Invoke, so tests use distinct ids except where reuse is the point.
 */
#include "grpcx/grpcx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpcx/fixture.h"
#include "model/model.h"
#include "support/lab_server.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace quorbel::grpcx {
namespace {

using testing_support::grpcRequest;
using testing_support::LabServer;
using testing_support::noteJSON;

// Matches what Recorder::lines gives for the event sent once the client side has closed: Dir
// "system", a space, then the text.
const std::string kHalfClosed = "system half-closed, waiting for replies";

// Elements of a BodyText array, each indented by two spaces.
std::string arrayOf(const std::vector<std::string>& elements) {
  // Indents every line of each element by two more spaces. For example, "{\n  \"n\": 1\n}" becomes
  // "  {\n    \"n\": 1\n  }", and elements are joined by ",\n".
  std::string out = "[\n";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ",\n";
    std::string e = "  " + elements[i];
    // Each replacement adds three characters, so the search resumes at p+3, just past the inserted
    // "\n  ". It never finds the same newline twice.
    for (size_t p = e.find('\n'); p != std::string::npos; p = e.find('\n', p + 3)) e.replace(p, 1, "\n  ");
    out += e;
  }
  return out + "\n]";
}

class Invoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LabServer(); }
  static void TearDownTestSuite() { delete server_; }

  model::Request lab(const std::string& method, const std::string& message = "") {
    return grpcRequest(server_->target(), "lab.Lab", method, message);
  }
  // Slow blocks until the gate named in text is opened with server_->openGate. A gate that nobody
  // opens, such as "never", ends only by timeout or cancel.
  model::Request slow(const std::string& gate, int64_t timeoutMs) {
    model::Request r = lab("Slow", R"({"text":")" + gate + R"("})");
    r.Settings.TimeoutMs = timeoutMs;
    return r;
  }

  static LabServer* server_;
  testing_support::Recorder events_;
  // Declared after events_, so members are constructed in declaration order and the Engine
  // receives a Recorder that is already built.
  Engine engine_{events_};
};
LabServer* Invoke::server_ = nullptr;

// An empty lab.Sample as rendered: keys are sorted, 64-bit integers are quoted strings, unset
// messages are null, and maps and lists are {} and []. Fields such as word and maybe appear only
// when set, as the full render below shows.
const char* const kBlankSample = R"({
  "any": null,
  "big": "0",
  "blob": "",
  "count": 0,
  "extra": null,
  "first": null,
  "flag": false,
  "huge": "0",
  "labels": {},
  "leaves": {},
  "mood": "MOOD_UNSPECIFIED",
  "moods": [],
  "note": null,
  "ratio": 0,
  "share": 0,
  "tags": [],
  "text": "",
  "tree": null,
  "wait": null,
  "when": null
})";

// A blank unary message is sent as an empty message. The call yields exactly two events, out then
// in, numbered from 1. Timings and At are filled in, and Headers stays absent.
TEST_F(Invoke, BlankUnaryMessageSendsEmptyMessage) {
  model::Response r = engine_.Invoke("blank", lab("Echo", ""));
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.StatusText, "OK");
  EXPECT_EQ(r.BodyText, kBlankSample);
  EXPECT_TRUE(r.BodyIsText);
  EXPECT_EQ(r.Size, static_cast<int64_t>(r.BodyText.size()));
  EXPECT_EQ(r.ID, "blank");
  EXPECT_EQ(r.RequestID, "req-1");
  EXPECT_EQ(r.Protocol, "grpc");
  EXPECT_EQ(r.Method, "Echo");
  EXPECT_EQ(r.URL, server_->target() + "/lab.Lab/Echo");
  EXPECT_FALSE(r.At.isZero());
  EXPECT_GT(r.Timings.TotalMs, 0);
  EXPECT_EQ(r.Headers, std::nullopt);

  auto seen = events_.of("blank");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Seq, 1);
  EXPECT_EQ(seen[0].Dir, "out");
  EXPECT_EQ(seen[0].Text, "");  // as written, not "{}"
  EXPECT_EQ(seen[1].Seq, 2);
  EXPECT_EQ(seen[1].Dir, "in");
  EXPECT_EQ(seen[1].Text, kBlankSample);

  // An Engine with no listener still returns the same body.
  Engine quiet;
  EXPECT_EQ(quiet.Invoke("quiet", lab("Echo", "")).BodyText, kBlankSample);
}

TEST_F(Invoke, RendersEveryFieldInSortedEscapedForm) {
  const std::string message = R"({"text":"a<b","count":7,"big":"-9007199254740993","ratio":1e21,"share":0.1,
    "moods":["LOUD","CALM"],"leaves":{"k":{"name":"x"}},"labels":{"2":"two","10":"ten"},"word":"w","maybe":0,
    "first":{"name":"f"},"tree":{"left":{"label":"l"}},"when":"2024-01-02T03:04:05.5Z","wait":"1.5s",
    "note":"n","extra":{"z":1,"a":[true,null]},"blob":"AQI=",
    "any":{"@type":"type.googleapis.com/lab.Leaf","name":"in any"}})";
  model::Response r = engine_.Invoke("full", lab("Echo", message));
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.BodyText, R"({
  "any": {
    "@type": "type.googleapis.com/lab.Leaf",
    "name": "in any",
    "weight": "0"
  },
  "big": "-9007199254740993",
  "blob": "AQI=",
  "count": 7,
  "extra": {
    "a": [
      true,
      null
    ],
    "z": 1
  },
  "first": {
    "name": "f",
    "weight": "0"
  },
  "flag": false,
  "huge": "0",
  "labels": {
    "10": "ten",
    "2": "two"
  },
  "leaves": {
    "k": {
      "name": "x",
      "weight": "0"
    }
  },
  "maybe": 0,
  "mood": "MOOD_UNSPECIFIED",
  "moods": [
    "LOUD",
    "CALM"
  ],
  "note": "n",
  "ratio": 1e+21,
  "share": 0.1,
  "tags": [],
  "text": "a\u003cb",
  "tree": {
    "branches": [],
    "label": "",
    "left": {
      "branches": [],
      "label": "l",
      "left": null
    }
  },
  "wait": "1.500s",
  "when": "2024-01-02T03:04:05.500Z",
  "word": "w"
})");
}

TEST_F(Invoke, NumbersAndEscapes) {
  struct Case {
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"ratio":1e-7})", R"("ratio": 1e-7,)"},
      {R"({"ratio":0.000001})", R"("ratio": 0.000001,)"},
      {R"({"ratio":123456789012345678})", R"("ratio": 123456789012345680,)"},
      {R"({"ratio":-2.5})", R"("ratio": -2.5,)"},
      {R"({"text":"<a> & \u2028"})", R"("text": "\u003ca\u003e \u0026 \u2028",)"},
      {R"({"leaf":{}})", R"("leaf": {)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    model::Response r = engine_.Invoke("numbers", lab("Echo", c.message));
    ASSERT_EQ(r.Error, "");
    EXPECT_NE(r.BodyText.find("\n  " + c.line + "\n"), std::string::npos) << r.BodyText;
  }
}

// Malformed JSON, an unknown field, a wrong type and an unknown enum name all fail before anything
// is sent. The result is status 2 with an empty body and a single "error" event whose text equals
// Error.
TEST_F(Invoke, RequestMessageThatDoesNotParse) {
  for (const std::string message : {"{nope", R"({"nope":1})", R"({"count":"many"})", R"({"mood":"SAD"})"}) {
    SCOPED_TRACE(message);
    const std::string id = "bad " + message;
    model::Response r = engine_.Invoke(id, lab("Echo", message));
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.StatusText, "Unknown");
    EXPECT_TRUE(r.Error.starts_with("request message is not valid for lab.Sample: ")) << r.Error;
    EXPECT_TRUE(r.BodyIsText);
    EXPECT_EQ(r.BodyText, "");
    auto seen = events_.of(id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Seq, 1);
    EXPECT_EQ(seen[0].Dir, "error");
    EXPECT_EQ(seen[0].Text, r.Error);
  }
}

// Messages is used only by client-streaming methods. Blank entries are skipped, and when Messages
// is absent the single Message is sent instead. One reply becomes the bare body, while several
// become an array through arrayOf. Chat sends every message and half-closes before the first reply
// arrives.
TEST_F(Invoke, Streams) {
  struct Case {
    std::string name;
    std::string method;
    std::string message;
    model::List<std::string> messages;
    std::vector<std::string> events;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"client stream skips blank entries",
       "Collect",
       "",
       std::vector<std::string>{R"({"text":"a"})", " \t", R"({"text":"b"})"},
       {R"(out {"text":"a"})", R"(out {"text":"b"})", kHalfClosed, "in " + noteJSON("a,b", 2)},
       noteJSON("a,b", 2)},
      {"client stream falls back to the one message",
       "Collect",
       R"( {"text":"solo"} )",
       std::nullopt,
       {R"(out  {"text":"solo"} )", kHalfClosed, "in " + noteJSON("solo", 1)},
       noteJSON("solo", 1)},
      {"client stream with nothing to send",
       "Collect",
       "  ",
       std::vector<std::string>{},
       {kHalfClosed, "in " + noteJSON("", 0)},
       noteJSON("", 0)},
      {"bidirectional stream sends everything before reading",
       "Chat",
       "",
       std::vector<std::string>{R"({"text":"x","n":1})", R"({"text":"y","n":2})"},
       {R"(out {"text":"x","n":1})", R"(out {"text":"y","n":2})", kHalfClosed, "in " + noteJSON("x", 1),
        "in " + noteJSON("y", 2)},
       arrayOf({noteJSON("x", 1), noteJSON("y", 2)})},
      {"server stream with one reply is not wrapped",
       "Repeat",
       R"({"n":1})",
       std::vector<std::string>{R"({"n":5})"},  // not a client stream: Messages play no part
       {R"(out {"n":1})", kHalfClosed, "in " + noteJSON("reply", 1)},
       noteJSON("reply", 1)},
      {"server stream with three replies",
       "Repeat",
       R"({"n":3})",
       std::nullopt,
       {R"(out {"n":3})", kHalfClosed, "in " + noteJSON("reply", 1), "in " + noteJSON("reply", 2),
        "in " + noteJSON("reply", 3)},
       arrayOf({noteJSON("reply", 1), noteJSON("reply", 2), noteJSON("reply", 3)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = lab(c.method, c.message);
    // Assigned even when nullopt, so the fallback to Message is exercised.
    req.GRPC.Messages = c.messages;
    model::Response r = engine_.Invoke(c.name, req);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.StatusText, "OK");
    EXPECT_EQ(events_.lines(c.name), c.events);
    EXPECT_EQ(r.BodyText, c.body);
  }
}

// A blank message on a server-streaming method sends nothing: the only events are the half-close
// and then the server's error.
TEST_F(Invoke, BlankServerStreamMessageSendsNothing) {
  model::Response r = engine_.Invoke("nothing", lab("Repeat", " "));
  auto seen = events_.of("nothing");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Dir + " " + seen[0].Text, kHalfClosed);
  EXPECT_EQ(seen[0].Seq, 1);
  // The server, having no request, decides the outcome.
  EXPECT_NE(r.Status, 0);
  EXPECT_EQ(seen[1].Dir, "error");
  EXPECT_EQ(seen[1].Text, r.Error);
  EXPECT_EQ(r.BodyText, "");
}

// For n=600 the events are 1 out, 1 half-close, 600 in and 1 cap note, which makes 603. The note
// follows the 501st reply, so seen[i-1] is that reply. The body keeps replies 1 to 500 plus the
// marker. For n=500 there is no note and no marker. Seq stays contiguous from 1 throughout.
TEST_F(Invoke, KeepsAtMost500Replies) {
  const std::string marker = R"({"_truncated":"after 500 messages"})";
  const std::string capNote = "response pane capped at 500 messages; the log above has them all";
  for (int n : {500, 600}) {
    SCOPED_TRACE(n);
    const std::string id = "stream " + std::to_string(n);
    model::Response r = engine_.Invoke(id, lab("Repeat", R"({"n":)" + std::to_string(n) + "}"));
    ASSERT_EQ(r.Error, "");

    auto seen = events_.of(id);
    int replies = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Seq, static_cast<int64_t>(i + 1));
      if (seen[i].Dir == "in") ++replies;
      if (seen[i].Dir == "system" && seen[i].Text == capNote) {
        EXPECT_EQ(replies, 501);
        EXPECT_EQ(seen[i - 1].Text, noteJSON("reply", 501));
      }
    }
    EXPECT_EQ(replies, n);
    EXPECT_EQ(seen.size(), static_cast<size_t>(1 + 1 + n + (n > 500 ? 1 : 0)));

    std::vector<std::string> kept;
    for (int i = 1; i <= 500; ++i) kept.push_back(noteJSON("reply", i));
    if (n > 500) kept.push_back(marker);
    EXPECT_EQ(r.BodyText, arrayOf(kept));
  }
}

// Disabled rows and rows with an empty key are dropped, and keys are lowercased, so "X-Tag" and
// "x-tag" are both sent as x-tag in order. The reply headers come back sorted by key, with
// trailers last and prefixed "trailer: ".
TEST_F(Invoke, MetadataAndHeaders) {
  model::Request req = lab("Headers", "{}");
  req.GRPC.Metadata = std::vector<model::KV>{{true, "X-Tag", "a"},
                                             {true, "x-tag", "b"},
                                             {false, "x-tag", "off"},
                                             {true, "", "no key"},
                                             {true, "X-Other", "<v>"}};
  model::Response r = engine_.Invoke("md", req);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.BodyText, noteJSON(R"(x-other=\u003cv\u003e,x-tag=a,x-tag=b)", 0));
  EXPECT_EQ(r.Headers,
            (std::vector<model::KV>{
                {true, "alpha", "2"}, {true, "alpha", "3"}, {true, "zeta", "1"}, {true, "trailer: omega", "4"}}));
}

// A key containing a space, or a value containing a newline, fails the call with status 13 and an
// error that names the key as quote renders it.
TEST_F(Invoke, MalformedMetadataFailsTheCall) {
  for (const model::KV& row : {model::KV{true, "bad key", "v"}, model::KV{true, "x-line", "a\nb"}}) {
    SCOPED_TRACE(row.Key);
    model::Request req = lab("Headers", "{}");
    req.GRPC.Metadata = std::vector<model::KV>{row};
    model::Response r = engine_.Invoke("bad md " + row.Key, req);
    EXPECT_EQ(r.Status, 13);
    EXPECT_EQ(r.StatusText, "Internal");
    EXPECT_TRUE(r.Error.starts_with("header key " + quote(row.Key))) << r.Error;
  }
}

// The error holds the status message, then a "Details:" block with each decodable detail as JSON.
// A detail whose type cannot be resolved is named by its type URL. The error event carries the
// whole text.
TEST_F(Invoke, StatusWithDetails) {
  model::Response r = engine_.Invoke("fail", lab("Fail", R"({"text":"x"})"));
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(r.StatusText, "InvalidArgument");
  EXPECT_EQ(r.Error, R"(name is required

Details:
{
  "fieldViolations": [
    {
      "description": "must not be \u003cempty\u003e",
      "field": "name"
    }
  ]
}
cannot decode detail "type.googleapis.com/nowhere.Missing": unknown message type)");
  EXPECT_TRUE(r.BodyIsText);
  EXPECT_EQ(events_.lines("fail"), (std::vector<std::string>{R"(out {"text":"x"})", "error " + r.Error}));
}

// The gate is never opened, so the 200 ms limit ends the call with status 4, after the out event.
TEST_F(Invoke, Timeout) {
  model::Response r = engine_.Invoke("late", slow("never", 200));
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.StatusText, "DeadlineExceeded");
  EXPECT_EQ(r.Error, "call timed out");
  EXPECT_EQ(events_.lines("late"), (std::vector<std::string>{R"(out {"text":"never"})", "error call timed out"}));
}

// waitFor makes sure the call has sent its message, and so is registered under c1, before Cancel
// runs.
TEST_F(Invoke, CancelEndsTheCall) {
  model::Response r;
  std::thread call([&] { r = engine_.Invoke("c1", slow("never", 20000)); });
  ASSERT_TRUE(events_.waitFor("c1", "out"));
  engine_.Cancel("c1");
  call.join();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.StatusText, "Canceled");
  EXPECT_EQ(r.Error, "call cancelled");
  EXPECT_EQ(events_.lines("c1").back(), "error call cancelled");
}

// Both calls are in flight before CancelAll, and each must end with status Canceled.
TEST_F(Invoke, CancelAllEndsEveryCall) {
  model::Response a, b;
  std::thread first([&] { a = engine_.Invoke("all-a", slow("shut-a", 20000)); });
  std::thread second([&] { b = engine_.Invoke("all-b", slow("shut-b", 20000)); });
  ASSERT_TRUE(events_.waitFor("all-a", "out"));
  ASSERT_TRUE(events_.waitFor("all-b", "out"));
  engine_.CancelAll();
  first.join();
  second.join();
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(r->StatusText, "Canceled");
    EXPECT_EQ(r->Error, "call cancelled");
  }
}

// Two calls under one id: when the first ends, the second stays cancellable.
TEST_F(Invoke, ReusedIdStaysCancellable) {
  // Waiting for two out events makes sure both calls are in flight. Once the first ends, Cancel
  // must still reach the second. Its 5000 ms limit would give "call timed out" instead of "call
  // cancelled" if the cancel failed to arrive.
  model::Response first, second;
  std::thread a([&] { first = engine_.Invoke("dup", slow("gate-1", 20000)); });
  ASSERT_TRUE(events_.waitFor("dup", "out", 1));
  std::thread b([&] { second = engine_.Invoke("dup", slow("gate-2", 5000)); });
  ASSERT_TRUE(events_.waitFor("dup", "out", 2));
  server_->openGate("gate-1");
  a.join();
  EXPECT_EQ(first.Error, "");
  engine_.Cancel("dup");
  b.join();
  EXPECT_EQ(second.Error, "call cancelled");
}

// Each failure happens before any call is made: Status stays 0 with an empty StatusText, no events
// are sent, and URL is still built from the raw target, service and method.
TEST_F(Invoke, EarlyFailures) {
  testing_support::TempDir dir;
  const std::string protoPath = dir / "lab.proto";
  // Writes the lab service's file as text from the compiled-in descriptor, for the file-source
  // cases.
  std::ofstream(protoPath) << lab::Note::descriptor()->file()->DebugString();

  struct Case {
    std::string name;
    model::Request req;
    std::string error;
  };
  auto fileSource = [&](model::Request r) {
    r.GRPC.DescriptorSource = "proto";
    r.GRPC.ProtoFiles = std::vector<std::string>{protoPath};
    return r;
  };
  const std::vector<Case> cases = {
      {"no service", grpcRequest(server_->target(), "", "Echo"), "choose a service and method first"},
      {"no method", lab(""), "choose a service and method first"},
      {"blank target", grpcRequest(" \t", "lab.Lab", "Echo"), "target is empty"},
      {"unknown service", grpcRequest(server_->target(), "lab.Nope", "Echo"),
       R"(resolve service "lab.Nope": NotFound: symbol not found)"},
      {"unknown method", lab("Nope"), R"(service "lab.Lab" has no method "Nope")"},
      {"file source, message name", fileSource(grpcRequest(server_->target(), "lab.Note", "Echo")),
       R"("lab.Note" is not a service)"},
      {"file source, unknown name", fileSource(grpcRequest(server_->target(), "lab.Nope", "Echo")),
       R"(service "lab.Nope" not found in the selected .proto files: not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Response r = engine_.Invoke(c.name, c.req);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.StatusText, "");
    EXPECT_FALSE(r.BodyIsText);
    EXPECT_EQ(r.Size, 0);
    EXPECT_EQ(r.Headers, std::nullopt);
    EXPECT_EQ(r.URL, c.req.GRPC.Target + "/" + c.req.GRPC.Service + "/" + c.req.GRPC.Method);
    EXPECT_TRUE(events_.of(c.name).empty());
  }
}

// Here the time runs out before the call starts, against a peer that never answers. It reports
// status 4 like Timeout, but without a text body and with no events.
TEST_F(Invoke, TimeoutBeforeTheCall) {
  testing_support::SilentPeer silent;
  model::Request req = grpcRequest(silent.target(), "lab.Lab", "Echo");
  req.Settings.TimeoutMs = 200;
  model::Response r = engine_.Invoke("silent", req);
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.StatusText, "DeadlineExceeded");
  EXPECT_EQ(r.Error, "call timed out");
  EXPECT_FALSE(r.BodyIsText);
  EXPECT_TRUE(events_.of("silent").empty());
}

// The stale file's reply type has a required field that the real reply lacks. The call is sent,
// and then parsing the reply fails with status 13.
TEST_F(Invoke, FileSource) {
  testing_support::TempDir dir;
  // The file imports the well-known types, which no import path holds.
  std::ofstream(dir / "lab.proto") << lab::Note::descriptor()->file()->DebugString();
  model::Request req = lab("Chat");
  req.GRPC.DescriptorSource = "proto";
  req.GRPC.ProtoFiles = std::vector<std::string>{dir / "lab.proto"};
  req.GRPC.Messages = std::vector<std::string>{R"({"text":"from file"})"};
  model::Response r = engine_.Invoke("file", req);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.BodyText, noteJSON("from file", 0));

  // A .proto that disagrees with the server: the reply lacks a required field.
  std::ofstream(dir / "stale.proto") << R"(syntax = "proto2"; package lab;
    service Lab { rpc lower(Note) returns (Strict); }
    message Note { optional string text = 1; }
    message Strict { required int32 absent = 9; })";
  model::Request stale = lab("lower", R"({"text":"t"})");
  stale.GRPC.DescriptorSource = "proto";
  stale.GRPC.ProtoFiles = std::vector<std::string>{dir / "stale.proto"};
  r = engine_.Invoke("stale", stale);
  EXPECT_EQ(r.Status, 13);
  EXPECT_EQ(r.StatusText, "Internal");
  EXPECT_EQ(r.Error, "cannot parse reply as lab.Strict: missing required fields: absent");
  EXPECT_EQ(events_.lines("stale"), (std::vector<std::string>{R"(out {"text":"t"})", "error " + r.Error}));

  // Without reflection the call itself meets the closed port: a stream
  // that cannot start reports its error and nothing else.
  req.GRPC.Target = "127.0.0.1:" + std::to_string(testing_support::freePort());
  // A port with nothing listening gives status 14, with a single error event and a text body.
  r = engine_.Invoke("file, nobody there", req);
  EXPECT_EQ(r.Status, 14);
  EXPECT_EQ(r.StatusText, "Unavailable");
  EXPECT_TRUE(r.BodyIsText);
  EXPECT_EQ(events_.lines("file, nobody there"), std::vector<std::string>{"error " + r.Error});
}

// Each of the four calls sends 5 messages, half-closes and receives 5 replies, giving 11 events.
// Every id must carry Seq 1 to 11 in order, however the threads interleave.
TEST_F(Invoke, ConcurrentCallsKeepTheirOwnSequence) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      model::Request req = lab("Chat");
      req.GRPC.Messages = std::vector<std::string>(5, R"({"text":"m"})");
      engine_.Invoke("par " + std::to_string(t), req);
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    auto seen = events_.of("par " + std::to_string(t));
    ASSERT_EQ(seen.size(), 11u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].Seq, static_cast<int64_t>(i + 1));
  }
}

class InvokeTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LabServer({.tls = true}); }
  static void TearDownTestSuite() { delete server_; }
  static LabServer* server_;
  Engine engine_;
};
LabServer* InvokeTLS::server_ = nullptr;

// Descriptors come from the file, so each case's status is the call's own. Skipping verification
// succeeds. Verifying the self-signed certificate fails with 14, and so does plaintext sent to the
// TLS server.
TEST_F(InvokeTLS, Verification) {
  testing_support::TempDir dir;
  std::ofstream(dir / "lab.proto") << lab::Note::descriptor()->file()->DebugString();
  struct Case {
    std::string name;
    bool plaintext;
    bool skipVerify;
    int64_t status;
    std::string statusText;
  };
  const std::vector<Case> cases = {
      {"verification skipped", false, true, 0, "OK"},
      {"self-signed certificate refused", false, false, 14, "Unavailable"},
      {"plaintext to a TLS server", true, true, 14, "Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scheme chooses nothing: TLS comes from the plaintext switch alone.
    model::Request req = grpcRequest("http://" + server_->target() + "/", "lab.Lab", "lower", R"({"text":"t"})");
    req.GRPC.Plaintext = c.plaintext;
    req.Settings.InsecureSkipVerify = c.skipVerify;
    req.GRPC.DescriptorSource = "proto";
    req.GRPC.ProtoFiles = std::vector<std::string>{dir / "lab.proto"};
    model::Response r = engine_.Invoke(c.name, req);
    EXPECT_EQ(r.Status, c.status) << r.Error;
    EXPECT_EQ(r.StatusText, c.statusText);
    if (c.status == 0) {
      EXPECT_EQ(r.BodyText, noteJSON("t", 0));
    }
  }
}

}  // namespace
}  // namespace quorbel::grpcx
