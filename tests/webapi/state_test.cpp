// The workspace-wide TLS settings a request gets: the CA bundle, and the
// client certificate of the most specific enabled entry for its host, each
// only where the request names none of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/workspace.h"
#include "support/tempdir.h"
#include "webapi/state.h"

namespace quorbel::webapi {
namespace {

TEST(WorkspaceTLS, MostSpecificEntryUnlessTheRequestNamesItsOwn) {
  testing_support::TempDir dir;
  auto ws = store::OpenWorkspace(dir.path());
  ASSERT_TRUE(ws) << ws.error().message;
  store::AppSettings s = store::DefaultSettings();
  s.CACertPath = "/ws/ca.pem";
  s.ClientCertificates = std::vector<store::ClientCertificate>{
      {true, "*.test", "wide.pem", "wide.key", ""},       {true, "*.corp.test", "corp.pem", "corp.key", "pw"},
      {true, "api.corp.test", "api.pem", "api.key", ""},  {false, "off.corp.test", "off.pem", "", ""},
      {true, "*.corp.test:8443", "corp8443.pem", "", ""}, {true, "grpc.test:9000", "grpc.pem", "", ""},
  };
  ASSERT_TRUE(ws->SaveSettings(s));
  WorkspaceState state(*ws);

  struct Case {
    std::string target;
    std::string own;  // the request's own certificate path
    std::string want;
    std::string wantKey;
  };
  const std::vector<Case> cases = {
      {"https://api.corp.test/x", "", "api.pem", "api.key"},      // exact beats every wildcard
      {"https://db.eu.corp.test/x", "", "corp.pem", "corp.key"},  // longest wildcard, several labels
      {"wss://off.corp.test", "", "corp.pem", "corp.key"},        // a disabled entry is skipped
      {"https://db.corp.test:8443/", "", "corp8443.pem", ""},     // the port makes it more specific
      {"https://other.test/", "", "wide.pem", "wide.key"},
      {"https://test/", "", "", ""},  // "*.test" needs a label before
      {"https://user@API.CORP.TEST:443/", "", "api.pem", "api.key"},
      {"grpc.test:9000", "", "grpc.pem", ""},                   // a gRPC target
      {"grpc.test", "", "wide.pem", "wide.key"},                // gRPC's port 443: the port entry does not apply
      {"https://api.corp.test/x", "mine.pem", "mine.pem", ""},  // the request's own wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    model::Settings req;
    req.ClientCertPath = c.own;
    state.policy()->completeTLS(req, c.target);
    EXPECT_EQ(req.ClientCertPath, c.want);
    EXPECT_EQ(req.ClientKeyPath, c.wantKey);
    EXPECT_EQ(req.CACertPath, "/ws/ca.pem");
  }
  model::Settings own;
  own.CACertPath = "/mine/ca.pem";
  state.policy()->completeTLS(own, "https://x.test/");
  EXPECT_EQ(own.CACertPath, "/mine/ca.pem");
}

}  // namespace
}  // namespace quorbel::webapi
