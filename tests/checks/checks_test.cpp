#include "checks/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/utf8.h"
#include "json/json.h"

namespace quorbel::checks {
namespace {

model::Response sample() {
  model::Response r;
  r.Protocol = "http";
  r.Status = 201;
  r.StatusText = "Created";
  r.Headers =
      std::vector<model::KV>{{true, "Content-Type", "application/json; charset=utf-8"}, {true, "X-Count", "12"}};
  r.BodyText = R"({"id":7,"name":"ada","ratio":1.0,"tags":["a","b"],"user":{"id":7,"active":true},"none":null,)"
               R"("items":[{"id":1},{"id":2}]})";
  r.BodyIsText = true;
  r.Size = static_cast<int64_t>(r.BodyText.size());
  r.Timings.TotalMs = 12.5;
  return r;
}

struct Case {
  std::string subject, op, value;
  bool passed;
  std::string error;  // a part of the expected error; empty: none
};

TEST(Checks, SubjectsAndOps) {
  const std::vector<Case> cases = {
      {"status", "eq", "201", true, ""},
      {"status", "eq", "201.0", true, ""},
      {"status", "eq", "abc", false, "expected value \"abc\" is not a number"},
      {"status", "gte", "200", true, ""},
      {"status", "lt", "200", false, ""},
      {"statusText", "eq", "Created", true, ""},
      {"durationMs", "lt", "100", true, ""},
      {"size", "gt", "10", true, ""},
      {"error", "notExists", "", true, ""},
      {"error", "eq", "", false, "nothing selected"},
      {"header:content-type", "startsWith", "application/json", true, ""},
      {"header:X-Count", "gt", "10", true, ""},
      {"header:X-Missing", "notExists", "", true, ""},
      {"header:X-Missing", "eq", "x", false, "nothing selected"},
      {"header:Content-Type", "gt", "1", false, "actual value is not a number"},
      {"json:$.id", "eq", "7.0", true, ""},
      {"json:$.ratio", "eq", "1", true, ""},
      {"json:$.name", "eq", "ada", true, ""},
      {"json:$.name", "eq", "\"ada\"", true, ""},
      {"json:$.name", "neq", "bob", true, ""},
      {"json:$.user", "eq", R"({"active":true, "id":7})", true, ""},
      {"json:$.user", "eq", R"({"active":true})", false, ""},
      {"json:$.user", "contains", "active", true, ""},
      {"json:$.tags", "contains", "a", true, ""},
      {"json:$.tags", "notContains", "c", true, ""},
      {"json:$.tags", "eq", R"(["a","b"])", true, ""},
      {"json:$.tags[-1]", "endsWith", "b", true, ""},
      {"json:$['items'][1].id", "gt", "1", true, ""},
      {"json:$.user", "matches", R"("id":7)", true, ""},
      {"json:$.none", "isType", "null", true, ""},
      {"json:$.tags", "isType", "array", true, ""},
      {"json:$.user.active", "isType", "boolean", true, ""},
      {"json:$.id", "isType", "string", false, ""},
      {"json:$.id", "isType", "integer", false, "unknown type \"integer\""},
      {"json:$.nope", "exists", "", false, ""},
      {"json:$.nope", "notExists", "", true, ""},
      {"json:$[", "exists", "", false, "jsonpath: "},
      {"count:$.tags[0]", "eq", "1", true, ""},
      {"count:$.nope", "eq", "0", true, ""},
      {"body", "contains", "\"name\":\"ada\"", true, ""},
      {"body", "matches", R"("name":"a.a")", true, ""},
      {"body", "matches", "(", false, "bad pattern: "},
      {"body", "isType", "string", true, ""},
      {"nonsense", "eq", "1", false, "unknown subject \"nonsense\""},
      {"status", "almost", "1", false, "unknown op \"almost\""},
  };
  const model::Response resp = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.op + " " + c.value);
    auto r = check({true, c.subject, c.op, c.value}, resp);
    EXPECT_EQ(r.Passed, c.passed) << r.Actual << " / " << r.Error;
    if (c.error.empty())
      EXPECT_EQ(r.Error, "");
    else
      EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    EXPECT_EQ(r.Subject, c.subject);
    EXPECT_EQ(r.Value, c.value);
  }
}

TEST(Checks, ActualIsTheTextForm) {
  const model::Response resp = sample();
  EXPECT_EQ(check({true, "json:$.name", "eq", "x"}, resp).Actual, "ada");
  EXPECT_EQ(check({true, "json:$.user", "eq", "x"}, resp).Actual, R"({"active":true,"id":7})");
  EXPECT_EQ(check({true, "durationMs", "eq", "x"}, resp).Actual, "12.5");
}

TEST(Checks, ABodyThatIsNotJSONFailsJSONSubjects) {
  model::Response resp = sample();
  resp.BodyText = "<html>";
  auto r = check({true, "json:$.id", "exists", ""}, resp);
  EXPECT_FALSE(r.Passed);
  EXPECT_TRUE(r.Error.starts_with("body is not JSON: ")) << r.Error;
}

TEST(Checks, BinaryBodiesAreReadFromBase64) {
  model::Response resp;
  resp.BodyBase64 = "eyJvayI6dHJ1ZX0=";  // {"ok":true}
  EXPECT_TRUE(check({true, "json:$.ok", "eq", "true"}, resp).Passed);
}

// A response as the engine captures it: BodyBase64 holds the body up to the
// capture bound, BodyText at most its first 8 MiB.
model::Response captured(std::string body, size_t sentSize) {
  model::Response r;
  r.Status = 200;
  r.BodyTruncated = sentSize > body.size() || body.size() > model::kMaxInlineBodyTextBytes;
  r.Size = static_cast<int64_t>(body.size());
  r.BodyBase64 = base64Encode(body);
  r.BodyIsText = true;
  r.BodyText = body.substr(0, model::kMaxInlineBodyTextBytes);
  return r;
}

// Checks see the whole captured body, not its text form cut at 8 MiB; a body
// cut at the capture bound is said to be too large; a query over its node
// budget is an error of the assertion, never "nothing selected".
TEST(Checks, LargeBodiesAndLargeSelectionsAreCheckedOrRefusedPlainly) {
  std::string items = "{\"items\":[";
  const size_t count = 9'800'000 / 16;
  for (size_t i = 0; i < count; ++i) items += i ? ",{\"id\":123456}" : "{\"id\":123456}";
  items += "]}";
  std::string deep;
  for (int i = 0; i < 250; ++i) deep += "{\"a\":[";
  deep += "1";
  for (int i = 0; i < 250; ++i) deep += "]}";
  const model::Response large = captured(items, items.size());
  const model::Response cut =
      captured(std::string(model::kMaxCapturedBodyBytes, ' '), model::kMaxCapturedBodyBytes + 1);
  const model::Response deepBody = captured(deep, deep.size());
  const std::string overBudget = "json query selects more than 16777216 nodes";
  struct Row {
    const model::Response& resp;
    Case c;
  } rows[] = {
      {large, {"count:$.items[*]", "eq", std::to_string(count), true, ""}},
      {large, {"json:$.items[-1].id", "eq", "123456", true, ""}},
      {cut, {"json:$.a", "notExists", "", false, "body larger than 64 MiB: too large to check"}},
      {deepBody, {"count:$..*..*..*", "eq", "0", false, overBudget}},
      {deepBody, {"json:$..*..*..*", "notExists", "", false, overBudget}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.subject + " " + row.c.op);
    auto r = check({true, row.c.subject, row.c.op, row.c.value}, row.resp);
    EXPECT_EQ(r.Passed, row.c.passed);
    EXPECT_EQ(r.Error, row.c.error);
  }
}

TEST(Checks, EvaluateRunsEnabledAssertionsThenCaptures) {
  model::Request req;
  req.Assertions = std::vector<model::Assertion>{{true, "status", "eq", "201"}, {false, "status", "eq", "500"}};
  req.Captures = std::vector<model::Capture>{{true, "token", "json:$.name"},
                                             {true, "count", "header:x-count"},
                                             {true, "lost", "json:$.missing"},
                                             {false, "off", "status"},
                                             {true, "user", "json:$.user"}};
  model::Response resp = sample();
  evaluate(req, resp);
  ASSERT_TRUE(resp.Assertions);
  ASSERT_EQ(resp.Assertions->size(), 2u);
  EXPECT_TRUE((*resp.Assertions)[0].Passed);
  EXPECT_FALSE((*resp.Assertions)[1].Passed);
  EXPECT_EQ((*resp.Assertions)[1].Error, "capture lost: nothing selected");
  EXPECT_FALSE(allPassed(resp));
  std::vector<model::KV> want = {
      {true, "token", "ada"}, {true, "count", "12"}, {true, "user", R"({"active":true,"id":7})"}};
  EXPECT_EQ(resp.Captures, want);
}

TEST(Checks, NothingToCheckLeavesTheResponseAsItWas) {
  model::Response resp = sample();
  const std::string before = json::encode(resp);
  evaluate(model::Request{}, resp);
  EXPECT_EQ(json::encode(resp), before);
  EXPECT_EQ(before.find("assertions"), std::string::npos);
  EXPECT_TRUE(allPassed(resp));
}

TEST(Checks, ALongActualIsCutOnACharacterBoundary) {
  model::Response resp;
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";  // é, two bytes each
  resp.BodyText = "x" + body;                         // odd offset: the cut falls inside a character
  auto r = check({true, "body", "eq", "y"}, resp);
  EXPECT_LE(r.Actual.size(), kMaxActualBytes + 3);
  EXPECT_TRUE(validUTF8(r.Actual));
  EXPECT_TRUE(r.Actual.ends_with("\xE2\x80\xA6"));
  // A capture keeps the whole value.
  model::Request req;
  req.Captures = std::vector<model::Capture>{{true, "all", "body"}};
  evaluate(req, resp);
  EXPECT_EQ((*resp.Captures)[0].Value, resp.BodyText);
}

}  // namespace
}  // namespace quorbel::checks
