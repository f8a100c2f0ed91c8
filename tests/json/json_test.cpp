/*
 * Tests the JSON layer in two halves: typed records (Request, Response, Collection, Environment,
 * Timings) read with json::decode and written with json::encode or encodePretty, and the generic
 * tree from json::parseValue, written back with json::writeSorted. The string and number writers
 * (appendString, appendNumber, Writer) and validUTF8 are checked on their own, often at many byte
 * offsets so that the word-at-a-time paths meet every alignment. The two helpers below wrap decode
 * so that cases can be listed as plain text. No test shares state with another; each builds its
 * values from literal text.
 */
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "json/json.h"
#include "json/value.h"
#include "model/model.h"

using namespace quorbel;
using model::Request;
using model::Response;

namespace {

// Decodes into a default-constructed T and records a non-fatal failure, with the text and the
// message, when decode reports an error. It still returns whatever decode left in v, so the
// calling test goes on to check the fields.
template <class T>
T decodeOK(std::string_view text) {
  T v;
  auto st = json::decode(text, v);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().message);
  return v;
}

// Returns the decoder's message, or the marker "<no error>" when decoding succeeded; callers
// compare against that marker, so a real message with the same text would look like success.
template <class T>
std::string decodeErr(std::string_view text) {
  T v;
  auto st = json::decode(text, v);
  return st ? std::string("<no error>") : st.error().message;
}

}  // namespace

// An absent list and an explicit null both write back as null, and only a literal [] writes back
// as []; the field holds "no list" apart from "an empty list".
TEST(JSON, ListsKeepNullApartFromEmpty) {
  auto absent = decodeOK<Request>(R"({"url":"x"})");
  auto empty = decodeOK<Request>(R"({"headers":[]})");
  auto nulled = decodeOK<Request>(R"({"headers":null})");
  EXPECT_NE(json::encode(absent).find(R"("headers":null)"), std::string::npos);
  EXPECT_NE(json::encode(empty).find(R"("headers":[])"), std::string::npos);
  EXPECT_NE(json::encode(nulled).find(R"("headers":null)"), std::string::npos);
}

// A default Response leaves out tls, redirects and error but keeps status, size, the null headers
// and the zero time, which is written as year 1 in UTC. A default Request leaves out notes and
// savedResponses.
TEST(JSON, OmitsOnlyTheKeysMarkedOmitEmpty) {
  std::string r = json::encode(Response{});
  for (const char* gone : {"\"tls\"", "\"redirects\"", "\"error\""}) EXPECT_EQ(r.find(gone), std::string::npos) << gone;
  for (const char* kept : {"\"status\":0", "\"size\":0", "\"headers\":null", "\"at\":\"0001-01-01T00:00:00Z\""})
    EXPECT_NE(r.find(kept), std::string::npos) << kept;
  std::string q = json::encode(Request{});
  EXPECT_EQ(q.find("\"notes\""), std::string::npos);
  EXPECT_EQ(q.find("\"savedResponses\""), std::string::npos);

  Response full;
  full.TLS.emplace();
  // An empty list on a key marked omit-empty is still left out, unlike headers, where [] is
  // written.
  full.Redirects = std::vector<std::string>{};  // empty counts as empty
  full.Error = "boom";
  r = json::encode(full);
  EXPECT_NE(r.find("\"tls\":{"), std::string::npos);
  EXPECT_EQ(r.find("\"redirects\""), std::string::npos);
  EXPECT_NE(r.find("\"error\":\"boom\""), std::string::npos);
}

// Keys match exactly or, failing that, ignoring case; unknown keys are skipped even when nested,
// and u_r_l matches nothing. When both url and URL appear, the later one wins whichever is the
// exact match.
TEST(JSON, KeysMatchExactlyThenIgnoringCase) {
  struct Case {
    const char* text;
    std::string url;
  } cases[] = {
      {R"({"url":"a"})", "a"},           {R"({"URL":"b"})", "b"},  {R"({"Url":"c","foo":{"x":[1,2,{"y":null}]}})", "c"},
      {R"({"url":"a","URL":"b"})", "b"},  // the later key wins
      {R"({"URL":"b","url":"a"})", "a"}, {R"({"u_r_l":"z"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeOK<Request>(c.text).URL, c.url);
  }
}

// A null member leaves the field at its default, and a null document leaves the whole Request at
// its default, so both compare equal to a value-initialized record.
TEST(JSON, NullLeavesTheZeroValue) {
  auto r = decodeOK<Response>(R"({"status":null,"at":null,"tls":null,"headers":null,"error":null})");
  EXPECT_EQ(r, Response{});
  auto q = decodeOK<Request>("null");
  EXPECT_EQ(q, Request{});
}

// An integer field takes only an integer literal in range: a fraction, an exponent, 1.0, a string,
// or INT64_MAX plus one fails the whole read, while INT64_MIN itself fits. A floating field such
// as totalMs takes an integer literal, and "at" must parse as a time, so an empty string fails.
TEST(JSON, WrongTypesFailTheWholeRead) {
  for (const char* text : {
           R"({"settings":{"timeoutMs":1.5}})",
           R"({"settings":{"timeoutMs":1e3}})",
           R"({"settings":{"timeoutMs":1.0}})",
           R"({"settings":{"timeoutMs":"1"}})",
           R"({"settings":{"timeoutMs":9223372036854775808}})",
           R"({"settings":{"followRedirects":1}})",
           R"({"headers":{}})",
           R"({"headers":[1]})",
           R"({"url":5})",
           R"({"body":[]})",
           R"([])",
       }) {
    SCOPED_TRACE(text);
    EXPECT_NE(decodeErr<Request>(text), "<no error>");
  }
  EXPECT_NE(decodeErr<Response>(R"({"status":"200"})"), "<no error>");
  EXPECT_NE(decodeErr<Response>(R"({"at":""})"), "<no error>");
  EXPECT_NE(decodeErr<Response>(R"({"at":"yesterday"})"), "<no error>");
  EXPECT_EQ(decodeOK<Request>(R"({"settings":{"timeoutMs":-9223372036854775808}})").Settings.TimeoutMs, INT64_MIN);
  EXPECT_EQ(decodeOK<Response>(R"({"timings":{"totalMs":12}})").Timings.TotalMs, 12.0);
}

// Decoding stops after the first complete value, so trailing junk or a second object still reads
// as success with an empty message. Empty or all-whitespace input gives "EOF", while input cut off
// inside a value gives "unexpected EOF".
TEST(JSON, ReadsOnlyTheFirstValue) {
  struct Case {
    const char* text;
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {R"({"url":"a"} trailing junk)", ""},
      {R"({"url":"a"}{"url":"b"})", ""},
      {R"({"url":"a")", "unexpected EOF"},
      {R"({"url":"a)", "unexpected EOF"},
      {R"({"url")", "unexpected EOF"},
      {R"({"url" "a"})", "invalid character '\"' after object key"},
      {R"({url:1})", "invalid character 'u' looking for beginning of object key string"},
      {R"({"url":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"query":[{} {}]})", "invalid character '{' after array element"},
      {"nul", "unexpected EOF"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Request r;
    auto st = json::decode(c.text, r);
    // An empty expected message means the decode must succeed.
    EXPECT_EQ(st ? "" : st.error().message, c.err);
  }
}

TEST(JSON, StringsAreRepairedAndEscaped) {
  struct Case {
    std::string in;   // JSON text of a string
    std::string out;  // the value read
  } cases[] = {
      {R"("a\u003cb")", "a<b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\xff\"", "\xEF\xBF\xBD"},
      {R"("\/\b\f\n\r\t\"\\")", "/\b\f\n\r\t\"\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decodeOK<Request>("{\"url\":" + c.in + "}");
    EXPECT_EQ(r.URL, c.out);
  }

  struct Out {
    std::string value, json;
  } outs[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {std::string("\x01\x1f\n\r\t\\", 6), R"("\u0001\u001f\n\r\t\\")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {std::string(100, 'A') + "<" + std::string(7, 'B'),
       "\"" + std::string(100, 'A') + "\\u003c" + std::string(7, 'B') + "\""},
  };
  for (const auto& o : outs) {
    SCOPED_TRACE(o.json);
    std::string got;
    json::appendString(got, o.value);
    EXPECT_EQ(got, o.json);
  }
}

// The writer scans sixteen bytes at a time and the UTF-8 check eight: a
// byte that needs care, or a character cut short, at every place in and
// around those words gives the same text.
TEST(JSON, EscapesAtEveryPlaceInAWord) {
  struct Case {
    std::string in, json;
    bool valid;  // as UTF-8
  } cases[] = {
      {"<", "\\u003c", true},
      {"\"", "\\\"", true},
      {"\x1f", "\\u001f", true},
      {"\xff", "\\ufffd", false},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xE2\x80\xA8", "\\u2028", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xE2\x82", "\\ufffd\\ufffd", false},  // cut inside a character
  };
  for (const auto& c : cases) {
    // Offsets 0 to 33 move the special input across two 16-byte words and into a third, and tails
    // of 0, 1 or 17 bytes end the text short of a word or across one. For example, 15 plain bytes
    // put the 3-byte U+2028 across the first 16-byte boundary, and 7 put é across the first 8-byte
    // one.
    for (size_t before = 0; before <= 33; ++before) {
      for (const std::string& after : {std::string(), std::string("z"), std::string(17, 'z')}) {
        const std::string plain(before, 'a');
        SCOPED_TRACE(c.json + " after " + std::to_string(before) + " bytes, " + std::to_string(after.size()) +
                     " after it");
        std::string got;
        json::appendString(got, plain + c.in + after);
        EXPECT_EQ(got, "\"" + plain + c.json + after + "\"");
        // The same text goes through the UTF-8 check; only the 0xFF byte and the character cut
        // short are invalid.
        EXPECT_EQ(validUTF8(plain + c.in + after), c.valid);
      }
    }
  }
}

// Numbers are written in the shortest form that reads back to the same double: plain decimals from
// 1e-6 up to 1e20, which is written as 21 digits, and exponent form outside that range, with a +
// only on positive exponents. Each result is decoded again as totalMs and must equal the input
// exactly; 0.1 + 0.2 needs 17 significant digits.
TEST(JSON, FloatsInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {0.001, "0.001"},
      {12.5, "12.5"},
      {123456, "123456"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got;
    json::appendNumber(got, c.v);
    EXPECT_EQ(got, c.want);
    auto back = decodeOK<model::Timings>(std::string(R"({"totalMs":)") + c.want + "}");
    EXPECT_EQ(back.TotalMs, c.v);
  }
}

// Trailing zeros of the fraction are dropped (.120 becomes .12, .000 disappears), and the offset
// is kept as written rather than converted to UTC.
TEST(JSON, TimesRoundTrip) {
  auto r = decodeOK<Response>(R"({"at":"2026-12-15T10:04:05.120Z"})");
  EXPECT_NE(json::encode(r).find(R"("at":"2026-12-15T10:04:05.12Z")"), std::string::npos);
  r = decodeOK<Response>(R"({"at":"2026-12-15T10:04:05.000+02:00"})");
  EXPECT_NE(json::encode(r).find(R"("at":"2026-12-15T10:04:05+02:00")"), std::string::npos);
}

// The pretty form indents by two spaces, puts ": " after each key, keeps field order and escapes
// as the compact form does. An empty list stays [] on one line.
TEST(JSON, PrettyFormOfTheDocuments) {
  model::Environment env;
  env.ID = "e1";
  env.Name = "Dev";
  env.Vars = std::vector<model::KV>{{true, "host", "<h>"}};
  EXPECT_EQ(json::encodePretty(env),
            "{\n"
            "  \"id\": \"e1\",\n"
            "  \"name\": \"Dev\",\n"
            "  \"vars\": [\n"
            "    {\n"
            "      \"enabled\": true,\n"
            "      \"key\": \"host\",\n"
            "      \"value\": \"\\u003ch\\u003e\"\n"
            "    }\n"
            "  ]\n"
            "}");
  env.Vars->clear();
  EXPECT_EQ(json::encodePretty(env), "{\n  \"id\": \"e1\",\n  \"name\": \"Dev\",\n  \"vars\": []\n}");
}

// Every field of a collection, down to a saved response's timings and TLS data, must survive
// decode and then encode byte for byte. The text is therefore already in the encoder's key order
// and number forms, such as 1e-7 and the .12Z time.
TEST(JSON, RecordsRoundTrip) {
  const char* text =
      R"({"id":"c1","name":"n","requests":[{"id":"r","name":"","protocol":"http","method":"POST","url":"http://h/p?q=1","headers":[{"enabled":true,"key":"A","value":"b"}],"query":[],"body":{"mode":"form","raw":"","rawLang":"","graphqlVariables":"","form":[{"enabled":true,"key":"f","value":"/tmp/x","type":"file"}],"urlEncoded":null,"binaryPath":""},"auth":{"type":"basic","bearerToken":"","basicUser":"u","basicPass":"p","apiKeyName":"","apiKeyValue":"","apiKeyIn":""},"grpc":{"target":"","service":"","method":"","plaintext":false,"metadata":null,"message":"","messages":["{}"],"descriptorSource":"","protoFiles":null,"protoImportPaths":null},"ws":{"subprotocols":["chat"],"pingIntervalMs":5},"settings":{"timeoutMs":100,"followRedirects":true,"maxRedirects":3,"insecureSkipVerify":false,"proxy":""},"notes":"n","savedResponses":[{"id":"s","name":"","at":"2026-12-15T10:04:05.12Z","response":{"id":"x","requestId":"","protocol":"http","method":"GET","url":"","status":200,"statusText":"OK","proto":"HTTP/1.1","headers":null,"bodyBase64":"","bodyText":"","bodyIsText":false,"bodyTruncated":false,"size":0,"timings":{"dnsMs":0.001,"connectMs":0,"tlsMs":0,"ttfbMs":0,"downloadMs":0,"totalMs":1e-7},"remoteAddr":"","tls":{"version":"TLS 1.3","cipherSuite":"TLS_AES_128_GCM_SHA256","issuer":"i","subject":"s","notAfter":"2027-01-01T00:00:00Z"},"redirects":["http://a"],"error":"e","at":"0001-01-01T00:00:00Z"}}]}],"auth":{"type":"","bearerToken":"","basicUser":"","basicPass":"","apiKeyName":"","apiKeyValue":"","apiKeyIn":""}})";
  auto c = decodeOK<model::Collection>(text);
  EXPECT_EQ(json::encode(c), text);
}

TEST(JSONValue, WritesBackWithSortedKeys) {
  struct Case {
    std::string in;
    std::string want;  // compact, or the error
    bool wantError = false;
  } cases[] = {
      {R"({"b":[],"a":{},"c":[1.50,{"y":null,"x":true}]})", R"({"a":{},"b":[],"c":[1.5,{"x":true,"y":null}]})"},
      {R"({"k":1,"j":0,"k":2})", R"({"j":0,"k":2})"},                            // a repeated key keeps its later value
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},  // byte order
      {"1e-400", "0"},
      // Largest double, a value below range with its sign, and a literal read whole.
      {"[1.7976931348623157e308,-1e-400,0.1e1,-12.5E-1]", "[1.7976931348623157e+308,-0,1,-1.25]"},
      {"1e400", "number 1e400 is out of range", true},
      // The innermost array sits inside 511 others, the most allowed.
      {std::string(512, '[') + std::string(512, ']'), std::string(512, '[') + std::string(512, ']')},
      {std::string(513, '[') + std::string(513, ']'), "json: nesting deeper than 512 at line 1, column 513", true},
      {"{\n \"a\":\n" + std::string(600, '['), "json: nesting deeper than 512 at line 3, column 512", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto v = json::parseValue(c.in);
    if (c.wantError) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, c.want);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(json::writeSorted(*v, false), c.want);
  }

  // With an end pointer, parseValue reports the offset just past the value and ignores the tail.
  // Here that is 17: one leading space plus the 16 characters of the object.
  size_t end = 0;
  auto v = json::parseValue(R"( {"b":[1],"a":{}} tail)", &end);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(end, 17u);
  EXPECT_EQ(json::writeSorted(*v, true), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

// Strings, as values and as keys, read the way every reader of JSON reads
// them: escapes decoded, lone surrogates and invalid bytes as U+FFFD; a run
// longer than sixteen bytes before an escape takes the word-at-a-time scan.
TEST(JSONValue, StringsAndKeysReadAsEveryReaderReadsThem) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;  // the body of a string literal
    std::string want;
  } cases[] = {
      {R"(\ud800)", fffd},
      {R"(\udc00x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"a\xff"
       "b\xC3\xA9",
       "a" + fffd + "b\xC3\xA9"},
      {R"(\u00e9\/\n\"\\)", "\xC3\xA9/\n\"\\"},
      {R"(0123456789abcdefghij\tk)", "0123456789abcdefghij\tk"},
      {"", ""},
  };
  // Each string body is read three ways: as a whole value, by json::Reader::readString, and as a
  // key repeated twice in one object. keys() keeps both copies of the key, while find returns the
  // later member, whose value is 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string literal = "\"" + c.in + "\"";
    auto v = json::parseValue(literal);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->text(), c.want);
    json::Reader r(literal);
    EXPECT_EQ(r.readString().value_or("<error>"), c.want);

    auto obj = json::parseValue("{" + literal + ":1," + literal + ":2}");
    ASSERT_TRUE(obj.has_value()) << obj.error().message;
    ASSERT_EQ(obj->keys().size(), 2u);
    EXPECT_EQ(obj->keys()[0].view(), c.want);
    EXPECT_EQ(obj->keys()[1].view(), c.want);
    ASSERT_NE(obj->find(c.want), nullptr);
    EXPECT_EQ(obj->find(c.want)->number(), 2);
  }
}

// What a malformed text fails with, and where reading stopped: the tree
// reads fast and leaves the report to the reader every record uses.
TEST(JSONValue, FailsWithTheReadersErrorAndPosition) {
  // The tree fails with the record reader's message, and end is the offset where reading stopped.
  // For example, [1,] stops at 3 on the ], and in "\n [\n  x]" the x sits at offset 6.
  struct Case {
    std::string in;
    std::string error;
    size_t end;
  } cases[] = {
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", 2},
      {"[01]", "invalid character '1' after array element", 2},
      {"1e", "unexpected EOF", 2},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"[1e400]", "number 1e400 is out of range", 6},
      {R"("\q")", "invalid character 'q' in string escape code", 2},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')", 8},
      {"\"abcdefghijklmnopqrstuvwxyz\\", "unexpected EOF", 28},
      {"\n [\n  x]", "invalid character 'x' looking for beginning of value", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    size_t end = 0;
    auto v = json::parseValue(c.in, &end);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.error);
    EXPECT_EQ(end, c.end);
  }
}

// keys() keeps document order, duplicates included. items()[0] is the first k (1), while find
// returns the last (2), and find matches case exactly, unlike record decoding.
TEST(JSONValue, KeepsMembersInOrderAndFindsTheLastOfARepeatedKey) {
  auto v = json::parseValue(R"({"k":1,"j":[true,null,"s"],"k":2})");
  ASSERT_TRUE(v.has_value());
  std::vector<std::string_view> keys(v->keys().begin(), v->keys().end());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"k", "j", "k"}));
  EXPECT_EQ(v->items()[0].number(), 1);
  EXPECT_EQ(v->find("k")->number(), 2);
  EXPECT_EQ(v->find("K"), nullptr);
  const json::Value& list = *v->find("j");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list.items()[0].boolean());
  EXPECT_EQ(list.items()[1].kind, json::Kind::Null);
  EXPECT_EQ(list.items()[2].text(), "s");
}

// A node copied or moved out of a document is a value of its own: it
// outlives the document, and changing it changes nothing else.
TEST(JSONValue, ANodeTakenFromADocumentOutlivesIt) {
  // Declared outside the block so that both must stay valid after doc and whole are destroyed.
  json::Value copied, moved;
  {
    auto doc = json::parseValue(R"({"a":{"x":[1,"two"]},"b":"bee"})");
    ASSERT_TRUE(doc.has_value());
    copied = *doc->find("a");
    json::Value whole = std::move(*doc);
    moved = std::move(*whole.mutableFind("b"));
    // The member moved from is left a valid value.
    EXPECT_EQ(json::writeSorted(whole, false).substr(0, 20), R"({"a":{"x":[1,"two"]})");
  }
  EXPECT_EQ(json::writeSorted(copied, false), R"({"x":[1,"two"]})");
  EXPECT_EQ(moved.text(), "bee");

  // set("y") adds the key as a new member; add("y") then appends a second y instead of replacing
  // it. That gives three keys (x, y, y), and the sorted output shows the later value, 3.
  copied.mutableFind("x")->push(json::Value::boolOf(false));
  copied.set("y", json::Value::string("new"));
  copied.add("y", json::Value::numberOf(3));
  EXPECT_EQ(json::writeSorted(copied, false), R"({"x":[1,"two",false],"y":3})");
  EXPECT_EQ(copied.keys().size(), 3u);
}

TEST(JSONValue, ChangingADocumentChangesNeitherItsCopiesNorTheirs) {
  auto doc = json::parseValue(R"({"list":[{"n":1}],"s":"t"})");
  ASSERT_TRUE(doc.has_value());
  // Document and node copies are taken before any change. items()[0] on an object is the first
  // member's value, here the list [{"n":1}].
  json::Document copy = *doc;
  json::Value nodeCopy = doc->items()[0];
  doc->mutableFind("list")->mutableItems()[0].set("n", json::Value::numberOf(2));
  doc->set("s", json::Value::string("u"));
  EXPECT_EQ(json::writeSorted(*doc, false), R"({"list":[{"n":2}],"s":"u"})");
  EXPECT_EQ(json::writeSorted(copy, false), R"({"list":[{"n":1}],"s":"t"})");
  EXPECT_EQ(json::writeSorted(nodeCopy, false), R"([{"n":1}])");
}

// Records of the shape of a typical API answer: a tree of 16-byte nodes
// with each key stored once takes at most three times the text.
TEST(JSONValue, TheTreeOfManyRecordsTakesAtMostThreeTimesItsText) {
  // 5000 records that repeat the same five keys plus one nested object's two, so storing each key
  // once is what keeps the tree under three times the text.
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    std::string n = std::to_string(i);
    if (i > 0) text += ',';
    text += R"({"id":)" + n + R"(,"name":"item )" + n + R"(","tags":["red","green"],"owner":{"id":)" + n +
            R"(,"active":true},"note":null})";
  }
  text += "]";
  auto v = json::parseValue(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 5000u);
  EXPECT_LE(v->treeBytes(), 3 * text.size());
}

// A large answer of many small strings grows its buffer geometrically: the
// number of times the buffer is moved stays logarithmic in its size, where a
// fixed step would move (and copy) it once for every few KiB.
TEST(JSON, ALargeAnswerOfSmallStringsGrowsItsBufferGeometrically) {
  // Strings of 30 bytes are appended until the text passes 40 MiB, about 33 bytes per element with
  // quotes and comma, and each change of capacity is counted as a move. Doubling from one byte
  // would reach 40 MiB in about 26 moves, inside the bound of 64, while a fixed 4 KiB step would
  // need about 10,000.
  json::Writer w;
  w.beginArray();
  size_t moves = 0;
  size_t capacity = w.text().capacity();
  const std::string piece(30, 'x');
  while (w.text().size() < (40u << 20)) {
    w.string(piece);
    if (w.text().capacity() != capacity) {
      capacity = w.text().capacity();
      ++moves;
    }
  }
  w.endArray();
  EXPECT_LT(moves, 64u);
}
