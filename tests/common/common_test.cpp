#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/form.h"
#include "common/fs.h"
#include "common/inflight.h"
#include "common/net.h"
#include "common/random.h"
#include "common/result.h"
#include "common/time.h"
#include "common/utf8.h"
#include "proxy/proxy.h"

using namespace quorbel;

TEST(Quote, EscapesLikeTheQuotedForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"\xff ok", R"("\xff ok")"},
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},  // printable kept
      {"\xC2\x85", R"("\u0085")"},                                     // C1 control
      {"a\xE2\x80\xA8", R"("a\u2028")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Time, FormatsRFC3339) {
  auto at = [](int64_t s, int32_t ns, int32_t off) {
    Time t;
    t.seconds = s;
    t.nanos = ns;
    t.offset = off;
    return t;
  };
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {at(1797329045, 120000000, 0), "2026-12-15T10:04:05.12Z"},
      {at(1797329045, 0, 3600), "2026-12-15T11:04:05+01:00"},
      {at(1797329045, 1, -5 * 3600 - 1800), "2026-12-15T04:34:05.000000001-05:30"},
      {at(0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(-1, 999000000, 0), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRFC3339(c.t), c.want);
    auto back = parseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Time, ParsesOnlyRFC3339) {
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T10:04:05", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T10:04:05.Z", "2026-12-15T10:04:05+0100", "2026-12-15T10:04:05Zjunk", "x026-12-15T10:04:05Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
  auto t = parseRFC3339("2024-02-29T23:59:59.123456789+14:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos, 123456789);
  EXPECT_EQ(t->offset, 14 * 3600);
}

TEST(Time, ClockAndMillisCarryTheLocalOffset) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  Time t = Time::fromUnixMillisLocal(1797329045123);
  EXPECT_EQ(formatRFC3339(t), "2026-12-15T15:34:05.123+05:30");
  EXPECT_EQ(t.unixMillis(), 1797329045123);
  EXPECT_EQ(Time::now().offset, 5 * 3600 + 1800);
  Time before = Time::fromUnixMillisLocal(-1);
  EXPECT_EQ(before.unixMillis(), -1);
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (std::string data : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob"),
                           std::string("\x00\xff\xfe", 3)}) {
    auto enc = base64Encode(data);
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, data);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(*base64Decode("Zm9v\r\nYg=="), "foob");
  for (const char* bad : {"Zm9", "Zm9vY===", "Zm=v", "Zm9v!A==", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    auto r = base64Decode(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("illegal base64 data at input byte"), std::string::npos);
  }
}

// The encoder takes twelve bytes a register, then six a word, then three at a
// time: every length across those steps, high bytes included, appended after
// text.
TEST(Base64, EncodesAcrossWordBoundaries) {
  auto bytes = [](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
    return d;
  };
  struct Case {
    size_t n;
    const char* want;
  } cases[] = {
      {6, "B541zGP6"},     {7, "B541zGP6kQ=="},          {8, "B541zGP6kSg="},
      {9, "B541zGP6kSi/"}, {14, "B541zGP6kSi/Vu2EG7I="}, {15, "B541zGP6kSi/Vu2EG7JJ"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    appendBase64(out, bytes(c.n));
    EXPECT_EQ(out, std::string("prefix:") + c.want) << c.n;
  }
  for (size_t n = 0; n <= 40; ++n) {
    auto dec = base64Decode(base64Encode(bytes(n)));
    ASSERT_TRUE(dec) << n;
    EXPECT_EQ(*dec, bytes(n)) << n;
  }
  std::string every;  // every byte, so every character of the alphabet
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  EXPECT_EQ(base64Decode(base64Encode(every)).value_or(""), every);
}

TEST(UTF8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xffz", false, "a\xEF\xBF\xBDz"},
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut inside a character: one per byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(validUTF8(c.in), c.valid);
    EXPECT_EQ(toValidUTF8(c.in), c.repaired);
  }
}

TEST(ASCII, EachGrammarHasItsOwnWhiteSpace) {
  struct Case {
    char c;
    bool ascii, json, http, placeholder;
  } cases[] = {
      {' ', true, true, true, true},      {'\t', true, true, true, true},    {'\n', true, true, false, true},
      {'\r', true, true, false, true},    {'\f', true, false, false, true},  {'\v', true, false, false, false},
      {'\0', false, false, false, false}, {'x', false, false, false, false}, {'\xA0', false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(isASCIISpace(c.c), c.ascii);
    EXPECT_EQ(isJSONSpace(c.c), c.json);
    EXPECT_EQ(isHTTPSpace(c.c), c.http);
    EXPECT_EQ(isPlaceholderSpace(c.c), c.placeholder);
  }
  EXPECT_EQ(trimASCIISpace("\v\f x y\r\n"), "x y");
  EXPECT_EQ(trimHTTPSpace("\t x\n "), "x\n");
  // Unicode's set: NBSP and the ideographic space go, an invalid byte stays.
  EXPECT_EQ(trimUnicodeSpace("\xC2\xA0 x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimUnicodeSpace("\xFF "), "\xFF");
}

TEST(Paths, CleanJoinDirAndBase) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a//b/./c/", "a/b/c", "a/b/c", "c"},
      {"a/../../b", "../b", "..", "b"},
      {"/../a/..", "/", "/a", ".."},
      {"../..", "../..", "..", ".."},
      {"/x", "/x", "/", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(dirName(c.in), c.dir);
    EXPECT_EQ(baseName(c.in), c.base);
  }
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("", "a/"), "a");
  EXPECT_EQ(joinPath("/data/", "../uploads"), "/uploads");
  EXPECT_EQ(joinPath("a", ""), "a");
}

// Every file the user names is read through one reader: a FIFO without a
// writer, a device or a directory is refused at once instead of blocking or
// reading forever, and so is a file over the bound, before it is read.
TEST(Paths, UserFilesAreRegularAndBounded) {
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / ("quorbel-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string fifo = dir + "/fifo", big = dir + "/big", small = dir + "/small";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, 1025), 0);  // sparse: nothing to read
    ::close(fd);
    fd = ::open(small.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
  }
  struct Case {
    std::string path, want;
  } cases[] = {
      {small, ""},
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir, "read " + dir + ": not a regular file"},
      {big, "read " + big + ": file larger than 1024 bytes"},
      {dir + "/none", "open " + dir + "/none: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto text = readRegularFile(c.path, 1024);
    if (c.want.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().message;
      EXPECT_EQ(*text, "abc");
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message, c.want);
    }
  }
  fs::remove_all(dir);
}

TEST(Net, OneSplitterForHostAndPort) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
    std::optional<uint16_t> port;
  } cases[] = {
      {"h", std::pair{"h", ""}, std::nullopt},
      {"h:1", std::pair{"h", "1"}, 1},
      {"[::1]", std::pair{"::1", ""}, std::nullopt},
      {"[::1]:8", std::pair{"::1", "8"}, 8},
      {"::1", std::pair{"::1", ""}, std::nullopt},  // a bare IPv6 address is all host
      {"h:0x", std::pair{"h", "0x"}, std::nullopt},
      {"h:65536", std::pair{"h", "65536"}, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"[::1", std::nullopt, std::nullopt},
      {"[::1]8", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = splitHostPort(c.text);
    ASSERT_EQ(hp.has_value(), c.want.has_value());
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.want->first);
    EXPECT_EQ(hp->port, c.want->second);
    EXPECT_EQ(parsePort(hp->port), c.port);
  }
}

TEST(Net, AddressLiteralsAndLoopback) {
  struct Case {
    std::string host;
    bool ip, v6, loopbackName, loopbackIP, mappedLoopback;
  } cases[] = {
      {"127.0.0.1", true, false, false, true, false},
      {"127.255.0.9", true, false, false, true, false},
      {"128.0.0.1", true, false, false, false, false},
      {"::1", true, true, false, true, false},
      {"::ffff:127.0.0.1", true, true, false, false, true},
      {"::ffff:10.0.0.1", true, true, false, false, false},
      {"fe80::1%eth0", false, false, false, false, false},  // zones are not literals
      {"[::1]", false, false, false, false, false},         // nor are brackets
      {"localhost", false, false, true, false, false},
      {"app.localhost", false, false, true, false, false},
      {".localhost", false, false, false, false, false},
      {"localhost.example", false, false, false, false, false},
      {"1.2.3", false, false, false, false, false},
      {std::string("::1\0junk", 8), false, false, false, false, false},  // a NUL ends no literal early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isIPLiteral(c.host), c.ip);
    EXPECT_EQ(isIPv6Literal(c.host), c.v6);
    EXPECT_EQ(isLoopbackName(c.host), c.loopbackName);
    EXPECT_EQ(isLoopbackIP(c.host), c.loopbackIP);
    EXPECT_EQ(isMappedLoopbackIP(c.host), c.mappedLoopback);
  }
}

TEST(Net, HostNamesAndBrackets) {
  for (std::string_view name : {"api.test", "API-1.example.", "under_score.test", "x"})
    EXPECT_TRUE(isHostName(name)) << name;
  const std::string longLabel(64, 'a');
  for (std::string_view name :
       std::initializer_list<std::string_view>{"", ".", "a..b", ".a", "a b", "a:443", "[::1]", "*.test", longLabel})
    EXPECT_FALSE(isHostName(name)) << name;
  EXPECT_EQ(bracketIPv6("::1"), "[::1]");
  EXPECT_EQ(bracketIPv6("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(bracketIPv6("api.test"), "api.test");
}

TEST(PercentUnescape, MalformedEscapesFailOrStay) {
  struct Case {
    std::string in;
    std::optional<std::string> strict;  // BadEscape::Fail
    std::string kept;                   // BadEscape::Keep
  } cases[] = {
      {"a%2Fb+c%e2%82%ac", "a/b+c\xE2\x82\xAC", "a/b+c\xE2\x82\xAC"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percentUnescape(c.in, false), c.strict);
    EXPECT_EQ(percentUnescape(c.in, false, BadEscape::Keep), c.kept);
  }
  EXPECT_EQ(percentUnescape("a+b%2B", true), "a b+");
}

TEST(ProxyURL, OneReadingForEveryEngine) {
  struct Case {
    std::string text;
    bool fromEnvironment;
    std::string want;  // "scheme host port user:password text", or the fault
  } cases[] = {
      {"HTTP://u:p%40ss@Proxy.test:3128", false, "http Proxy.test 3128 u:p@ss http://u:p%40ss@Proxy.test:3128"},
      {"https://[::1]:443", false, "https ::1 443 : https://[::1]:443"},
      {"socks5h://h", false, "socks5h h  : socks5h://h"},
      {"proxy.test:3128", true, "http proxy.test 3128 : http://proxy.test:3128"},
      {"127.0.0.1:3128", true, "http 127.0.0.1 3128 : http://127.0.0.1:3128"},
      {"proxy.test:3128", false, "unsupported scheme proxy.test"},
      {"ftp://h", false, "unsupported scheme ftp"},
      {"127.0.0.1:3128", false, "syntax"},
      {"http://[bad", true, "syntax"},
      {"http://h:8x/", false, "port not a number"},
      {"http://", true, "no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseProxyURL(c.text, c.fromEnvironment);
    std::string got;
    if (p) {
      got = p->scheme + " " + p->host + " " + p->port + " " + p->user + ":" + p->password + " " + p->text;
    } else if (p.error().fault == ProxyFault::NotURL) {
      got = p.error().urlFault == URLFault::Syntax ? "syntax" : "port not a number";
    } else {
      got = p.error().fault == ProxyFault::NoHost ? "no host" : "unsupported scheme " + p.error().scheme;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(RandomHex, GivesLowerCaseHexOfTwiceTheLength) {
  auto a = randomHex(8), b = randomHex(8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Errors, WrapPutsThePrefixFirst) {
  Status st = wrap("open history db", Error{"disk full"});
  EXPECT_EQ(st.error().message, "open history db: disk full");
}

// ---- the in-flight table ------------------------------------------------------------------

struct Op {
  int cancels = 0;
  void cancel() { ++cancels; }
};

TEST(InflightTable, AReusedIdIsTakenOverAndTheEarlierEntryEndsAlone) {
  InflightTable<Op> table;
  auto first = std::make_shared<Op>(), second = std::make_shared<Op>();
  auto firstEntry = std::make_unique<InflightTable<Op>::Entry>(table.add("x", first));
  {
    auto secondEntry = table.add("x", second);
    // The earlier entry's end leaves the later one cancellable.
    firstEntry.reset();
    EXPECT_TRUE(table.cancel("x"));
    EXPECT_EQ(first->cancels, 0);
    EXPECT_EQ(second->cancels, 1);
  }
  EXPECT_FALSE(table.cancel("x"));
  EXPECT_EQ(second->cancels, 1);
}

TEST(InflightTable, AddNewRefusesAnIdInUseUntilItIsRemoved) {
  InflightTable<Op> table;
  auto first = std::make_shared<Op>(), second = std::make_shared<Op>();
  ASSERT_TRUE(table.addNew("run", first));
  EXPECT_FALSE(table.addNew("run", second));
  EXPECT_TRUE(table.cancel("run"));
  EXPECT_EQ(first->cancels, 1);
  EXPECT_EQ(second->cancels, 0);
  table.remove("run");
  EXPECT_FALSE(table.cancel("run"));
  EXPECT_TRUE(table.addNew("run", second));
}

TEST(InflightTable, CancelAllReachesEveryEntryAndStopsNoLaterOne) {
  InflightTable<Op> table;
  EXPECT_FALSE(table.cancel("unknown"));
  auto a = std::make_shared<Op>(), b = std::make_shared<Op>(), later = std::make_shared<Op>();
  auto entryA = table.add("a", a);
  ASSERT_TRUE(table.addNew("b", b));
  table.cancelAll();
  EXPECT_EQ(a->cancels, 1);
  EXPECT_EQ(b->cancels, 1);
  auto entryLater = table.add("later", later);
  EXPECT_EQ(later->cancels, 0);
  EXPECT_TRUE(table.cancel("later"));
  EXPECT_EQ(later->cancels, 1);
}
