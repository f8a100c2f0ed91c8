/*
 * Tests the conversion between curl command lines and the request model, in both directions:
 * parseCurl imports a command and exportCurl writes one. The import tests cover shell word
 * splitting (POSIX quoting, ANSI-C strings, Windows cmd carets), how each option maps to method,
 * URL, query, headers, body, auth and settings, and which warnings are produced. The export tests
 * check that importing an exported command gives the request back, that bash quoting is exact, and
 * that a NUL byte in any written field is refused with an error naming the field. Most tests run a
 * table of cases under SCOPED_TRACE and compare JSON encodings, so one mismatch shows every field
 * at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert.h"

using namespace quorbel;
using convert::parseCurl;

namespace {

// Serialises a row list, enabled flags included, so a whole list compares as one string; the
// expected strings show an empty list as [].
std::string encodeRows(const model::List<model::KV>& rows) { return json::encode(rows); }

// Parses a command that must succeed and returns only its request; on failure the case is marked
// failed and an empty Request lets the caller's checks keep running.
model::Request parsed(const std::string& cmd) {
  auto r = parseCurl(cmd);
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // The parse result holds the request and a separate list of warnings, which this helper drops.
  return r ? r->Request : model::Request{};
}

}  // namespace

// Quoting and continuation as shells, browsers and documentation write it:
// each command must reach the same URL and header value.
TEST(CurlWords, QuotingAndContinuations) {
  // One command per case; every command carries exactly one -H, so its value shows how the words
  // were unquoted.
  struct Case {
    const char* name;
    std::string cmd;
    std::string url;
    std::string header;  // value of the only header
  };
  const Case cases[] = {
      {"single quotes", "curl 'https://h/a b' -H 'X: it''s'", "https://h/a b", "its"},
      {"double quotes with escapes", R"(curl "https://h/\$x" -H "X: say \"hi\" \\ \q")", "https://h/$x",
       R"(say "hi" \ \q)"},
      {"backslash outside quotes", R"(curl https://h/a\ b -H X:\ a\'b)", "https://h/a b", "a'b"},
      {"ansi-c string", R"(curl https://h/ -H $'X: a\'b\tc\x41\u00e9\n')", "https://h/", "a'b\tcA\xC3\xA9\n"},
      {"backslash-newline", "curl \\\n  'https://h/' \\\r\n  -H 'X: 1'", "https://h/", "1"},
      {"quote glued to word", "curl https://h/'x y'\"z\" -H X:1", "https://h/x yz", "1"},
      {"cmd carets", "curl ^\"https://h/a?b=1^&c=2^\" ^\n  -H ^\"X: say \\^\"hi\\^\" 100^%^\" ^\n  --compressed",
       "https://h/a", "say \"hi\" 100%"},
      {"cmd plain quotes", "curl \"https://h/\" -H \"X: a^b\"", "https://h/", "a^b"},
      // curl reads a URL without a scheme as http, a "://" in its query
      // notwithstanding.
      {"no scheme", "curl 'h.test/p?next=https://x' -H X:1", "http://h.test/p", "1"},
  };
  // Each case goes through the same parse, so a failure is reported with the case name from
  // SCOPED_TRACE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsed(c.cmd);
    // URL is compared without its query string, which import moves into Query rows.
    EXPECT_EQ(r.URL, c.url);
    // ASSERT ends the whole test here, so cases after a header-less result are not checked.
    ASSERT_TRUE(r.Headers && !r.Headers->empty());
    EXPECT_EQ(r.Headers->front().Value, c.header);
  }
}

TEST(CurlWords, UnterminatedQuoteNamesItsPosition) {
  auto r = parseCurl("curl https://h/ \\\n  -d 'abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unterminated quote at line 2, column 6");
  // The first word must be curl; anything else is rejected before any option is read.
  EXPECT_EQ(parseCurl("wget https://h/").error().message, "not a curl command");
  // -s takes no value, so no word is left to serve as the URL.
  EXPECT_EQ(parseCurl("curl -s").error().message, "curl command without a URL");
  // -H is the last word, so its required value is missing.
  EXPECT_EQ(parseCurl("curl https://h/ -H").error().message, "option -H needs a value");
}

// Options, long and short, bundled and "="-joined, and what each becomes.
TEST(CurlOptions, EachOptionReachesItsField) {
  struct Case {
    const char* name;
    std::string cmd;
    // Fields are joined with single spaces: method, URL, query rows, header rows, then the whole
    // body as JSON.
    std::string want;  // JSON of the fields checked: method, url, query, headers, body, auth, settings
  };
  const Case cases[] = {
      {"data means POST, rows when form-encoded", "curl 'https://h/p?q=1+2&r=%41#frag' -d 'a=1' -d 'b=x%20y'",
       R"(POST https://h/p [{"enabled":true,"key":"q","value":"1 2"},{"enabled":true,"key":"r","value":"A"}] [] )"
       R"({"mode":"urlencoded","raw":"","rawLang":"","graphqlVariables":"","form":null,)"
       R"("urlEncoded":[{"enabled":true,"key":"a","value":"1"},{"enabled":true,"key":"b","value":"x y"}],"binaryPath":""})"},
      {"json with a JSON type is raw JSON",
       "curl -XPUT https://h/ -H 'content-type: application/json' --data-raw '{\"a\":1}'",
       R"(PUT https://h/ [] [] {"mode":"raw","raw":"{\"a\":1}","rawLang":"json","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":""})"},
      {"text that is no form keeps curl's type", "curl https://h/ --data-binary 'not a form %zz'",
       R"(POST https://h/ [] [{"enabled":true,"key":"Content-Type","value":"application/x-www-form-urlencoded"}] )"
       R"({"mode":"raw","raw":"not a form %zz","rawLang":"","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":""})"},
      {"data-urlencode forms",
       "curl https://h/ --data-urlencode 'a b' --data-urlencode '=c&d' --data-urlencode 'n=1 2'",
       R"(POST https://h/ [] [] {"mode":"urlencoded","raw":"","rawLang":"","graphqlVariables":"","form":null,)"
       R"("urlEncoded":[{"enabled":true,"key":"a b","value":""},{"enabled":true,"key":"c\u0026d","value":""},)"
       R"({"enabled":true,"key":"n","value":"1 2"}],"binaryPath":""})"},
      {"get moves data to the query", "curl -G https://h/ -d a=1 --url-query x",
       R"(GET https://h/ [{"enabled":true,"key":"a","value":"1"}] [] {"mode":"","raw":"","rawLang":"","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":""})"},
      {"forms with files and types", "curl https://h/ -F 'f=@/tmp/a.png;type=image/png' -F t=v --form-string 's=@x'",
       R"(POST https://h/ [] [] {"mode":"form","raw":"","rawLang":"","graphqlVariables":"",)"
       R"("form":[{"enabled":true,"key":"f","value":"/tmp/a.png","type":"file"},{"enabled":true,"key":"t","value":"v","type":"text"},)"
       R"({"enabled":true,"key":"s","value":"@x","type":"text"}],"urlEncoded":null,"binaryPath":""})"},
      {"upload file is a PUT of the file", "curl -T ./f.bin https://h/up",
       R"(PUT https://h/up [] [] {"mode":"binary","raw":"","rawLang":"","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":"./f.bin"})"},
      {"data-binary @file", "curl https://h/ --data-binary @body.json -H 'Content-Type: application/octet-stream'",
       R"(POST https://h/ [] [] {"mode":"binary","raw":"","rawLang":"","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":"body.json"})"},
      {"head", "curl -sSI https://h/",
       R"(HEAD https://h/ [] [] {"mode":"","raw":"","rawLang":"","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsed(c.cmd);
    // Builds the single comparison string in the same order as the want fields.
    std::string got =
        r.Method + " " + r.URL + " " + encodeRows(r.Query) + " " + encodeRows(r.Headers) + " " + json::encode(r.Body);
    EXPECT_EQ(got, c.want);
  }
}

TEST(CurlOptions, HeadersAuthAndSettings) {
  auto r = parsed(
      "curl --url=https://h/ -u 'ann:p:w' -A agent -e https://ref/ -b 'a=1; b=2' -b jar.txt --compressed "
      "-kL --max-redirs=3 -m 2.5 -x http://proxy:3128 -v --http2 -o out https://second/");
  EXPECT_EQ(r.URL, "https://h/");
  EXPECT_EQ(r.Method, "GET");
  // The positional Auth fields used in these tests are type, bearer token, username, password,
  // then three api-key fields.
  EXPECT_EQ(json::encode(r.Auth), json::encode(model::Auth{"basic", "", "ann", "p:w", "", "", ""}));
  // -A, -e and -b with a cookie string become headers in command order; -b jar.txt names a file
  // and adds no header, and --compressed adds Accept-Encoding.
  EXPECT_EQ(
      encodeRows(r.Headers),
      R"([{"enabled":true,"key":"User-Agent","value":"agent"},{"enabled":true,"key":"Referer","value":"https://ref/"},)"
      R"({"enabled":true,"key":"Cookie","value":"a=1; b=2"},{"enabled":true,"key":"Accept-Encoding","value":"gzip, deflate"}])");
  EXPECT_EQ(
      json::encode(r.Settings),
      R"({"timeoutMs":2500,"followRedirects":true,"maxRedirects":3,"insecureSkipVerify":true,"proxy":"http://proxy:3128"})");
  // The cookie options come first in this command, yet their warnings come last, after the
  // per-option and second-URL warnings.
  auto all = parseCurl("curl https://h/ -b jar.txt -c out.txt -v --http2 -o out https://second/ --oauth2-bearer t");
  ASSERT_TRUE(all.has_value());
  // --oauth2-bearer makes the auth a bearer token, even though it is the last word.
  EXPECT_EQ(all->Request.Auth.Type, "bearer");
  EXPECT_EQ(all->Warnings,
            (std::vector<std::string>{
                "option -v has no counterpart and was ignored", "option --http2 has no counterpart and was ignored",
                "option -o has no counterpart and was ignored", "second URL \"https://second/\" ignored",
                "cookie file \"jar.txt\" not read", "cookie jar \"out.txt\" not written"}));
}

// --digest and --ntlm choose how -u is sent, before or after it; the last
// auth option wins.
TEST(CurlOptions, ChallengeAuth) {
  // Builds the expected auth for digest or NTLM: ann and pw from -u, plus any domain taken from
  // the -u name.
  auto challenge = [](std::string type, std::string domain) {
    model::Auth a;
    a.Type = std::move(type);
    a.Username = "ann";
    a.Password = "pw";
    a.Domain = std::move(domain);
    return a;
  };
  model::Auth bearer;
  bearer.Type = "bearer";
  bearer.BearerToken = "t";
  // Expected negotiate auth: no username or password kept, only an optional service name.
  auto negotiate = [](std::string service) {
    model::Auth a;
    a.Type = "negotiate";
    a.ServiceName = std::move(service);
    return a;
  };
  struct Case {
    const char* name;
    std::string cmd;
    model::Auth want;
    // Defaults to no warnings, so only the negotiate cases need to list one.
    std::vector<std::string> warnings{};
  };
  // NTLM takes the domain from before a backslash or a slash in the -u name, so LAB\ann and
  // LAB/ann both give user ann in domain LAB; the last of --digest, --basic or --oauth2-bearer
  // decides the type.
  const Case cases[] = {
      {"digest after -u", "curl -u ann:pw --digest https://h/", challenge("digest", "")},
      {"digest before -u", "curl --digest -u ann:pw https://h/", challenge("digest", "")},
      {"ntlm with a backslash domain", R"(curl --ntlm -u 'LAB\ann:pw' https://h/)", challenge("ntlm", "LAB")},
      {"ntlm with a slash domain", "curl --ntlm -u LAB/ann:pw https://h/", challenge("ntlm", "LAB")},
      {"ntlm without a domain", "curl --ntlm -u ann:pw https://h/", challenge("ntlm", "")},
      {"basic last", "curl --digest --basic -u ann:pw https://h/", model::Auth{"basic", "", "ann", "pw", "", "", ""}},
      {"bearer after", "curl --digest -u ann:pw --oauth2-bearer t https://h/", bearer},
      // -u only switches authentication on; the ticket answers.
      {"negotiate with -u :", "curl --negotiate -u : https://h/", negotiate("")},
      {"negotiate before a name",
       "curl --negotiate -u ann:pw https://h/",
       negotiate(""),
       {"the -u name and password are not used by --negotiate; dropped"}},
      {"negotiate with a service name", "curl -u : --service-name host --negotiate https://h/", negotiate("host")},
      {"negotiate without -u",
       "curl --negotiate https://h/",
       model::Auth{},
       {"--negotiate without -u sends no credentials in curl; ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCurl(c.cmd);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(json::encode(got->Request.Auth), json::encode(c.want));
    EXPECT_EQ(got->Warnings, c.warnings);
  }
}

// --proxy-user becomes the proxy's credentials, Basic unless
// --proxy-digest, --proxy-ntlm or --proxy-negotiate says otherwise, before
// or after it; the last of them wins.
TEST(CurlOptions, ProxyAuth) {
  using PA = std::optional<model::ProxyAuth>;
  struct Case {
    const char* name;
    std::string cmd;
    // Expected proxy credentials: scheme, user, password, or nullopt when none are set.
    PA want;
  };
  // Unlike server NTLM, the proxy user keeps LAB\ann whole, and the proxy password also splits at
  // the first colon ("p:w"); a proxy scheme with no -U sets no proxy auth at all.
  const Case cases[] = {
      {"basic by default", "curl -x http://p:3128 -U ann:pw https://h/", PA({"basic", "ann", "pw"})},
      {"digest after, a colon in the password", "curl --proxy-user 'ann:p:w' --proxy-digest https://h/",
       PA({"digest", "ann", "p:w"})},
      {"ntlm before, a domain user", R"(curl --proxy-ntlm -U 'LAB\ann:pw' https://h/)", PA({"ntlm", "LAB\\ann", "pw"})},
      {"negotiate with no name", "curl -U : --proxy-negotiate https://h/", PA({"negotiate", "", ""})},
      {"basic last", "curl --proxy-digest -U ann:pw --proxy-basic https://h/", PA({"basic", "ann", "pw"})},
      {"a scheme without a user", "curl --proxy-digest https://h/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = convert::parseCurl(c.cmd);
    ASSERT_TRUE(got) << got.error().message;
    // No case here may warn, including the scheme given without a user.
    EXPECT_EQ(got->Warnings, std::vector<std::string>{});
    EXPECT_EQ(got->Request.Settings.ProxyAuth, c.want);
  }
}

// import(export(r)) gives r back for every field curl can express.
TEST(CurlExport, RoundTrip) {
  // Headers and Query are set present but empty, and Protocol is set, so the want encodes the same
  // as what import produces for a command without them.
  auto base = [] {
    model::Request r;
    r.Protocol = "http";
    r.Method = "GET";
    r.URL = "https://api.test/v1/items";
    r.Headers.emplace();
    r.Query.emplace();
    return r;
  };
  std::vector<std::pair<const char*, model::Request>> cases;
  cases.reserve(16);
  {
    auto r = base();
    cases.emplace_back("plain get", r);
  }
  {
    auto r = base();
    r.Method = "DELETE";
    // Values with spaces, quotes, $, backquotes and a backslash make the shell quoting of export
    // meet the word parser of import.
    r.Query = std::vector<model::KV>{{true, "a", "1 2"}, {true, "b", "it's & more"}};
    r.Headers = std::vector<model::KV>{{true, "X-Quote", "a 'quoted' \"word\" $HOME `x` \\"}};
    r.Auth = model::Auth{"basic", "", "user", "p'ss:w", "", "", ""};
    // Positional Settings: timeout in ms, follow redirects, max redirects, skip TLS verification,
    // proxy.
    r.Settings = model::Settings{1500, true, 4, true, "http://127.0.0.1:3128"};
    cases.emplace_back("query, quoting, auth, settings", r);
  }
  {
    // Carets as the command prompt writes them, inside bash's quotes.
    auto r = base();
    // Caret sequences that cmd would treat as escapes must stay literal when inside bash single
    // quotes.
    r.Headers = std::vector<model::KV>{{true, "X-Caret", "^\"a^\" it's ^"}};
    cases.emplace_back("carets in a value", r);
  }
  {
    auto r = base();
    r.Method = "POST";
    r.Body.Mode = "raw";
    r.Body.RawLang = "json";
    r.Body.Raw = "{\n  \"name\": \"O'Brien\"\n}";
    r.Auth.Type = "bearer";
    r.Auth.BearerToken = "tok";
    cases.emplace_back("raw json, bearer", r);
  }
  {
    auto r = base();
    r.Method = "PATCH";
    r.Body.Mode = "raw";
    r.Body.RawLang = "xml";
    r.Body.Raw = "<a/>";
    cases.emplace_back("raw xml", r);
  }
  {
    auto r = base();
    r.Method = "POST";
    r.Body.Mode = "urlencoded";
    r.Body.URLEncoded = std::vector<model::KV>{{true, "a", "x&y=z"}, {true, "b c", ""}};
    cases.emplace_back("urlencoded", r);
  }
  {
    auto r = base();
    r.Method = "PUT";
    r.Body.Mode = "form";
    r.Body.Form =
        std::vector<model::FormField>{{true, "t", "@not-a-file", "text"}, {true, "f", "/tmp/a b.png", "file"}};
    cases.emplace_back("form", r);
  }
  {
    auto r = base();
    r.Method = "POST";
    r.Body.Mode = "binary";
    r.Body.BinaryPath = "/tmp/blob.bin";
    cases.emplace_back("binary", r);
  }
  {
    auto r = base();
    r.Method = "POST";
    r.Body.Mode = "graphql";
    r.Body.Raw = "query Q($id: ID!) {\n  user(id: $id) { name }\n}";
    r.Body.GraphQLVariables = "{\n  \"id\": \"1\"\n}";
    cases.emplace_back("graphql", r);
  }
  {
    auto r = base();
    r.Method = "GET";
    r.Body.Mode = "raw";
    r.Body.RawLang = "text";
    r.Body.Raw = "body on a GET";
    cases.emplace_back("get with a body", r);
  }
  {
    auto r = base();
    r.Auth.Type = "digest";
    r.Auth.Username = "ann";
    r.Auth.Password = "p'ss:w";
    cases.emplace_back("digest", r);
  }
  {
    auto r = base();
    r.Auth.Type = "ntlm";
    r.Auth.Username = "ann";
    r.Auth.Password = "pw";
    r.Auth.Domain = "LAB";
    cases.emplace_back("ntlm with a domain", r);
  }
  // Adds one case per proxy scheme, each with a password that contains a quote and a colon.
  for (auto [type, name] : {std::pair{"basic", "proxy basic"}, std::pair{"digest", "proxy digest"},
                            std::pair{"ntlm", "proxy ntlm"}, std::pair{"negotiate", "proxy negotiate"}}) {
    auto r = base();
    r.Settings.Proxy = "http://proxy.test:3128";
    r.Settings.ProxyAuth = model::ProxyAuth{type, "ann", "p'ss:w"};
    cases.emplace_back(name, r);
  }
  {
    auto r = base();
    r.Auth.Type = "negotiate";
    r.Auth.ServiceName = "host";
    cases.emplace_back("negotiate with a service name", r);
  }
  for (auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    // Export must succeed before the round trip can be checked; the command is then added to the
    // trace.
    auto cmd = convert::exportCurl(want);
    ASSERT_TRUE(cmd) << cmd.error().message;
    SCOPED_TRACE(*cmd);
    auto got = parseCurl(*cmd);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // A round trip must be lossless without warnings, which would flag a field curl could not
    // express.
    EXPECT_EQ(got->Warnings, std::vector<std::string>{});
    // Import fills in a Name that export never writes, so it is cleared before comparing.
    got->Request.Name.clear();
    EXPECT_EQ(json::encode(got->Request), json::encode(want));
  }
}

// A JSON body that is a GraphQL request becomes a GraphQL body; any other
// JSON stays raw.
TEST(CurlOptions, GraphQLBodies) {
  struct Case {
    std::string cmd;
    // Each expected body is a JSON array of mode, query text and variables text.
    std::string body;  // JSON of the imported body's mode, raw, graphqlVariables
    std::vector<std::string> warnings;
  };
  // Examples: variables {"a":1} come back re-encoded with two-space indent as "{\n  \"a\": 1\n}";
  // a null operationName is dropped silently, but a string one warns; an extra key, a non-string
  // query, string variables or a text/plain type keep the body raw.
  const Case cases[] = {
      {R"(curl https://h/graphql --json '{"query":"{ me { id } }"}')", R"(["graphql","{ me { id } }",""])", {}},
      {R"(curl https://h/graphql -H 'Content-Type: application/json' -d '{"query":"query ($a: Int) { f(a: $a) }","variables":{"a":1},"operationName":null}')",
       R"(["graphql","query ($a: Int) { f(a: $a) }","{\n  \"a\": 1\n}"])",
       {}},
      {R"(curl https://h/graphql -H 'Content-Type: application/json; charset=utf-8' -d '{"query":"query A { a } query B { b }","operationName":"B"}')",
       R"(["graphql","query A { a } query B { b }",""])",
       {"graphql operationName \"B\" is not kept: the body sends the query alone"}},
      {R"(curl https://h/ --json '{"query":"{ a }","extra":1}')",
       R"(["raw","{\"query\":\"{ a }\",\"extra\":1}",""])",
       {}},
      {R"(curl https://h/ --json '{"query":{"a":1}}')", R"(["raw","{\"query\":{\"a\":1}}",""])", {}},
      {R"(curl https://h/ --json '{"query":"{ a }","variables":"x"}')",
       R"(["raw","{\"query\":\"{ a }\",\"variables\":\"x\"}",""])",
       {}},
      {R"(curl https://h/ -H 'Content-Type: text/plain' -d '{"query":"{ a }"}')",
       R"(["raw","{\"query\":\"{ a }\"}",""])",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto got = parseCurl(c.cmd);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto& b = got->Request.Body;
    EXPECT_EQ(json::encode(std::vector<std::string>{b.Mode, b.Raw, b.GraphQLVariables}), c.body);
    EXPECT_EQ(got->Warnings, c.warnings);
    // Every command here has a body and no -X, so the method must come out as POST.
    EXPECT_EQ(got->Request.Method, "POST");
  }
}

TEST(CurlExport, QuotesEveryWordForBash) {
  model::Request r;
  r.Method = "POST";
  r.URL = "https://h/";
  r.Body.Mode = "raw";
  r.Body.Raw = "it's";
  // Each word is single-quoted, and a ' inside one is written as '\'' (close, escaped quote,
  // reopen); a raw body with no language gets a text/plain Content-Type; options follow on
  // backslash-newline lines indented by two spaces.
  EXPECT_EQ(convert::exportCurl(r).value_or(""),
            "curl 'https://h/' \\\n  -X 'POST' \\\n  -H 'Content-Type: text/plain' \\\n  --data-raw 'it'\\''s'");
}

// A NUL byte ends the C string a shell hands to curl, so a command cannot
// carry one: export refuses the request and names the field instead of
// writing a word that would be cut short.
TEST(CurlExport, RefusesANulByteInAnyFieldOfTheCommand) {
  // The length 3 is given explicitly because a plain literal would stop at the NUL, leaving just
  // "a".
  const std::string nul("a\0b", 3);
  auto base = [] {
    model::Request r;
    r.Method = "POST";
    r.URL = "https://h/";
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(model::Request&)> set;
    // The set function puts the NUL into one field of a minimal POST.
    std::string error;  // empty: exported
  };
  const Case cases[] = {
      {"url", [&](auto& r) { r.URL = "https://h/" + nul; }, "url contains a NUL byte"},
      {"method", [&](auto& r) { r.Method = nul; }, "method contains a NUL byte"},
      {"header value",
       [&](auto& r) {
         r.Headers = std::vector<model::KV>{{true, "X-A", nul}};
       },
       "header \"X-A\" contains a NUL byte"},
      {"header name",
       [&](auto& r) {
         r.Headers = std::vector<model::KV>{{true, nul, "v"}};
       },
       "header \"a\\x00b\" contains a NUL byte"},
      {"basic user", [&](auto& r) { r.Auth = model::Auth{"basic", "", nul, "p", "", "", ""}; },
       "basic auth contains a NUL byte"},
      {"basic password", [&](auto& r) { r.Auth = model::Auth{"basic", "", "u", nul, "", "", ""}; },
       "basic auth contains a NUL byte"},
      {"bearer token", [&](auto& r) { r.Auth = model::Auth{"bearer", nul, "", "", "", "", ""}; },
       "bearer token contains a NUL byte"},
      {"api key in a header", [&](auto& r) { r.Auth = model::Auth{"apikey", "", "", "", "X-Key", nul, "header"}; },
       "api key \"X-Key\" contains a NUL byte"},
      {"raw body",
       [&](auto& r) {
         r.Body.Mode = "raw";
         r.Body.Raw = nul;
       },
       "body contains a NUL byte"},
      {"urlencoded field",
       [&](auto& r) {
         r.Body.Mode = "urlencoded";
         r.Body.URLEncoded = std::vector<model::KV>{{true, "k", nul}};
       },
       "body field \"k\" contains a NUL byte"},
      {"form text field",
       [&](auto& r) {
         r.Body.Mode = "form";
         r.Body.Form = std::vector<model::FormField>{{true, "t", nul, "text"}};
       },
       "form field \"t\" contains a NUL byte"},
      {"form file field",
       [&](auto& r) {
         r.Body.Mode = "form";
         r.Body.Form = std::vector<model::FormField>{{true, "f", "/tmp/" + nul, "file"}};
       },
       "form field \"f\" contains a NUL byte"},
      {"binary path",
       [&](auto& r) {
         r.Body.Mode = "binary";
         r.Body.BinaryPath = nul;
       },
       "body file contains a NUL byte"},
      {"proxy", [&](auto& r) { r.Settings.Proxy = "http://" + nul; }, "proxy contains a NUL byte"},
      // Written percent-encoded or JSON-escaped, or not written at all.
      {"query row",
       [&](auto& r) {
         r.Query = std::vector<model::KV>{{true, "q", nul}};
       },
       ""},
      {"api key in the query", [&](auto& r) { r.Auth = model::Auth{"apikey", "", "", "", "k", nul, "query"}; }, ""},
      {"graphql body",
       [&](auto& r) {
         r.Body.Mode = "graphql";
         r.Body.Raw = nul;
       },
       ""},
      {"disabled header",
       [&](auto& r) {
         r.Headers = std::vector<model::KV>{{false, "X-A", nul}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request r = base();
    // Every case starts from a fresh request so that only one field carries the NUL.
    c.set(r);
    auto cmd = convert::exportCurl(r);
    if (c.error.empty()) {
      ASSERT_TRUE(cmd) << cmd.error().message;
      // Accepted cases must still produce a command with no raw NUL byte in it.
      EXPECT_EQ(cmd->find('\0'), std::string::npos);
      continue;
    }
    // On unexpected success the command is printed to show where the byte went.
    ASSERT_FALSE(cmd) << *cmd;
    EXPECT_EQ(cmd.error().message, c.error);
  }
}
