// A failed call leaves the engine working: the same engine then completes an
// ordinary unary call under the same execution id.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpcx/fixture.h"
#include "grpcx/grpcx.h"
#include "support/lab_server.h"
#include "support/process.h"

namespace quorbel::grpcx {
namespace {

using testing_support::grpcRequest;
using testing_support::LabServer;
using testing_support::noteJSON;

TEST(Recovery, EveryFailedCallLeavesTheEngineWorking) {
  LabServer server;
  LabServer tlsServer({.tls = true});
  testing_support::Recorder events;
  Engine engine{events};

  auto lab = [&](const std::string& method, const std::string& message) {
    return grpcRequest(server.target(), "lab.Lab", method, message);
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::freePort());
  auto late = lab("Slow", R"({"text":"never"})");
  late.Settings.TimeoutMs = 200;

  struct Case {
    std::string name;
    model::Request req;
    std::string wantError;
    int64_t wantStatus;
    bool whole = true;  // false: the text starts so, and the resolver's own words follow
  };
  const std::vector<Case> cases = {
      {"unresolvable target", grpcRequest("nothing.invalid:443", "lab.Lab", "lower"),
       R"(resolve service "lab.Lab": Unavailable: DNS resolution failed for nothing.invalid:443: )", 0, false},
      {"connection refused", grpcRequest(closed, "lab.Lab", "lower"),
       R"(resolve service "lab.Lab": Unavailable: failed to connect to all addresses; last error: UNKNOWN: ipv4:)" +
           closed + ": Failed to connect to remote host: Connection refused",
       0},
      {"plaintext to a TLS server", grpcRequest(tlsServer.target(), "lab.Lab", "lower"),
       R"(resolve service "lab.Lab": Unavailable: failed to connect to all addresses; last error: UNAVAILABLE: ipv4:)" +
           tlsServer.target() + ": Socket closed",
       0},
      {"unknown service", grpcRequest(server.target(), "lab.Nope", "lower"),
       R"(resolve service "lab.Nope": NotFound: symbol not found)", 0},
      {"unknown method", lab("Nope", ""), R"(service "lab.Lab" has no method "Nope")", 0},
      {"deadline", late, "call timed out", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Response failed = engine.Invoke(c.name, c.req);
    EXPECT_EQ(c.whole ? failed.Error : failed.Error.substr(0, c.wantError.size()), c.wantError) << failed.Error;
    EXPECT_EQ(failed.Status, c.wantStatus);

    const std::string text = "after " + c.name;
    model::Response ok = engine.Invoke(c.name, lab("lower", R"({"text":")" + text + R"("})"));
    EXPECT_EQ(ok.Error, "");
    EXPECT_EQ(ok.StatusText, "OK");
    EXPECT_EQ(ok.BodyText, noteJSON(text, 0));
    auto lines = events.lines(c.name);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector(lines.end() - 2, lines.end()),
              (std::vector<std::string>{R"(out {"text":")" + text + R"("})", "in " + noteJSON(text, 0)}));
  }
}

}  // namespace
}  // namespace quorbel::grpcx
