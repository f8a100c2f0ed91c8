// OAuth 2.0 schemes of imported documents become "oauth2" records with the
// flow's URLs and scopes, the client's credentials as empty variables (an
// OpenAPI description names none), never invented.

#include <gtest/gtest.h>

#include <string>

#include "convert/convert.h"
#include "json/json.h"

namespace quorbel {
namespace {

// Each case is a whole imported document whose one operation carries an OAuth 2.0 scheme; the
// check is that its request's auth record, encoded as JSON, equals the shared head followed by the
// case's tail, with no warnings.
TEST(OAuthImport, SchemesBecomeOAuth2Records) {
  struct Case {
    // name only labels the trace; text is the document fed to the importer; auth is the record's
    // JSON after the shared head, from the grant field to the closing brace.
    std::string name, text, auth;
  } cases[] = {
      {"openapi 3, the operation's scopes",
       R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{"security":[{"o":["read"]}]}}},
          "components":{"securitySchemes":{"o":{"type":"oauth2","flows":{
            "implicit":{"authorizationUrl":"https://id.test/i","scopes":{}},
            "clientCredentials":{"tokenUrl":"https://id.test/token","scopes":{"read":"","write":""}}}}}}})",
       R"("grant":"client_credentials","tokenUrl":"https://id.test/token","clientId":"{{clientId}}","clientSecret":"{{clientSecret}}","scope":"read"})"},
      {"openapi 3, every scope of the flow",
       R"({"openapi":"3.0.3","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{"security":[{"o":[]}]}}},
          "components":{"securitySchemes":{"o":{"type":"oauth2","flows":{
            "authorizationCode":{"authorizationUrl":"https://id.test/auth","tokenUrl":"https://id.test/token","scopes":{"a":"","b":""}}}}}}})",
       R"("grant":"authorization_code","tokenUrl":"https://id.test/token","authUrl":"https://id.test/auth","clientId":"{{clientId}}","clientSecret":"{{clientSecret}}","scope":"a b"})"},
      {"swagger 2",
       R"({"swagger":"2.0","info":{"title":"t","version":"1"},"host":"h.test","paths":{"/a":{"get":{"security":[{"o":[]}]}}},
          "securityDefinitions":{"o":{"type":"oauth2","flow":"password","tokenUrl":"https://id.test/token","scopes":{"r":""}}}})",
       R"("grant":"password","tokenUrl":"https://id.test/token","clientId":"{{clientId}}","clientSecret":"{{clientSecret}}","scope":"r"})"},
      {"collection",
       R"({"info":{"name":"c","schema":"https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
          "item":[{"name":"a","request":{"method":"GET","url":"https://h.test/a","auth":{"type":"oauth2","oauth2":[
            {"key":"grant_type","value":"client_credentials"},{"key":"accessTokenUrl","value":"https://id.test/token"},
            {"key":"clientId","value":"cid"},{"key":"clientSecret","value":"{{secret}}"},{"key":"scope","value":"r w"},
            {"key":"client_authentication","value":"body"},{"key":"addTokenTo","value":"queryParams"}]}}}]})",
       R"("grant":"client_credentials","tokenUrl":"https://id.test/token","clientId":"cid","clientSecret":"{{secret}}","clientAuth":"body","scope":"r w","tokenPlacement":"query"})"},
  };
  // The fields every record writes, empty here.
  const std::string head =
      R"({"type":"oauth2","bearerToken":"","basicUser":"","basicPass":"","apiKeyName":"","apiKeyValue":"","apiKeyIn":"",)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes "auto", so the importer has to tell OpenAPI 3, Swagger 2 and the
    // collection format apart from the text alone.
    auto in = convert::importText(c.text, "auto");
    // Stops this case when the import fails, since the lines below dereference its result; the
    // importer's message is printed.
    ASSERT_TRUE(in) << in.error().message;
    // Expects an empty warning list, so any warning fails the case.
    EXPECT_EQ(in->Warnings, std::vector<std::string>{});
    // ASSERT rather than EXPECT because at(0) below would throw on an empty list.
    ASSERT_EQ(in->Collection->Requests->size(), 1u);
    // Compares encoded text, not parsed values, so field order, spelling and the empty fields all
    // count.
    std::string got = json::encode(in->Collection->Requests->at(0).Auth);
    // The head ends with a comma after "apiKeyIn", and each tail ends with the closing brace, so
    // the two join into one object.
    std::string want = head + c.auth;
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorbel
