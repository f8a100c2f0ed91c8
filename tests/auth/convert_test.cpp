// curl's --aws-sigv4 in both directions: an imported command signs as curl
// would, and an exported record imports back to the same record.

#include <gtest/gtest.h>

#include "convert/convert.h"
#include "json/json.h"
#include "model/model.h"

namespace {

using namespace quorbel;

model::Auth aws(std::string region, std::string service, std::string token, bool unsignedPayload) {
  model::Auth a;
  a.Type = "awsv4";
  a.AccessKey = "AKID";
  a.SecretKey = "se:cret";
  a.Region = std::move(region);
  a.Service = std::move(service);
  a.SessionToken = std::move(token);
  a.UnsignedPayload = unsignedPayload;
  return a;
}

TEST(CurlSigV4, ImportTakesKeysScopeAndTheirHeaders) {
  struct Case {
    std::string name;
    std::string command;
    model::Auth want;
    size_t headersLeft;
  };
  const std::vector<Case> cases = {
      {"scope given, token and unsigned payload from headers",
       "curl --aws-sigv4 aws:amz:eu-west-1:execute-api -u 'AKID:se:cret' -H 'X-Amz-Security-Token: tok' "
       "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -H 'X-Other: 1' https://api.example.com/p",
       aws("eu-west-1", "execute-api", "tok", true), 1},
      {"scope from an AWS host name",
       "curl --aws-sigv4 aws:amz --user AKID:se:cret https://sqs.us-east-2.amazonaws.com/q",
       aws("us-east-2", "sqs", "", false), 0},
      {"the region given wins over the host's",
       "curl -u AKID:se:cret --aws-sigv4 aws:amz:us-west-1 https://s3.eu-north-1.amazonaws.com/",
       aws("us-west-1", "s3", "", false), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = convert::parseCurl(tc.command);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(json::encode(got->Request.Auth), json::encode(tc.want));
    EXPECT_EQ(got->Request.Headers->size(), tc.headersLeft);
    EXPECT_TRUE(got->Warnings.empty());
  }
}

TEST(CurlSigV4, ImportWithoutAScopeWarns) {
  auto got = convert::parseCurl("curl --aws-sigv4 aws:amz -u a:b https://example.com/");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Request.Auth.Type, "awsv4");
  ASSERT_EQ(got->Warnings.size(), 1u);
  EXPECT_EQ(got->Warnings[0], "aws signature without a region or service: set them in the request's auth");
}

TEST(CurlSigV4, ExportImportsBackToTheSameRecord) {
  for (const auto& a : {aws("eu-west-3", "execute-api", "t/o+k=", true), aws("us-east-1", "s3", "", false)}) {
    SCOPED_TRACE(a.Service);
    model::Request r;
    r.Method = "GET";
    r.URL = "https://h.example/p";
    r.Auth = a;
    auto text = convert::exportCurl(r);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("--aws-sigv4"), std::string::npos) << *text;
    auto back = convert::parseCurl(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(json::encode(back->Request.Auth), json::encode(a)) << *text;
  }
}

}  // namespace
