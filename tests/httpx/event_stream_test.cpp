// The stream parser against the event-stream rules and the JSON-record
// forms. Every case is fed three ways: as its chunks, whole, and one byte at
// a time, so that no rule depends on where a chunk ends.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "httpx/event_stream.h"

namespace quorbel::httpx {
namespace {

// Owned copy of the four fields of one dispatched event; the defaulted == compares all four, so
// whole lists of events compare with EXPECT_EQ.
struct Got {
  std::string event, data, id;
  std::optional<int64_t> retry;
  bool operator==(const Got&) const = default;
};

// Lets gtest print a Got when a check fails; data goes through PrintToString so CR, LF and other
// control bytes show escaped, and an absent retry prints as "-".
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.event << " " << ::testing::PrintToString(g.data) << " id=" << g.id
            << " retry=" << (g.retry ? std::to_string(*g.retry) : "-") << "}";
}

// Feeds the chunks in order to one EventStream and collects the events its callback hands over;
// with finish false the stream is left as if the connection were cut.
std::vector<Got> parse(StreamKind kind, const std::vector<std::string>& chunks, bool finish) {
  std::vector<Got> out;
  EventStream s(kind, [&](const ParsedEvent& e) {
    // Each field is copied into a std::string as it arrives, so the collected events do not depend
    // on the parser's buffers after the callback returns.
    out.push_back({std::string(e.event), std::string(e.data), std::string(e.lastEventId), e.retry});
  });
  for (const auto& c : chunks) s.feed(c);
  if (finish) s.finish();
  return out;
}

// One table row: the chunks to feed and the events expected; finish defaults to true, and only the
// ndjson cut-off row sets it false.
struct Case {
  const char* name;
  StreamKind kind;
  std::vector<std::string> chunks;
  std::vector<Got> want;
  bool finish = true;
};

// Expected event of type "message", the type an events stream reports when no event field came
// before the data, as the rows below show.
Got msg(std::string data, std::string id = "", std::optional<int64_t> retry = std::nullopt) {
  return {"message", std::move(data), std::move(id), retry};
}
// Expected record for the lines and jsonSeq kinds: type "line", no id, no retry.
Got line(std::string data) { return {"line", std::move(data), "", std::nullopt}; }

const StreamKind kEv = StreamKind::events;

TEST(EventStream, Rules) {
  using namespace std::string_literals;
  // Worked rows: "data: a\ndata:b\ndata\n\n" adds "a", then "b", then an empty value, each
  // followed by LF, and drops the final LF, giving "a\nb\n". A "\r" ending one chunk and a "\n"
  // opening the next make one line end, while "\r\r" is a line end and then a blank line. After
  // the first BOM, a second BOM becomes part of the field name, so x is never dispatched. "retry:
  // 2x", a number too large to hold and an empty retry are all ignored, so 1500 carries on.
  const std::vector<Case> cases = {
      {"one event", kEv, {"data: hello\n\n"}, {msg("hello")}},
      {"data lines joined with LF", kEv, {"data: a\ndata:b\ndata\n\n"}, {msg("a\nb\n")}},
      {"CRLF, CR and LF end lines, CRLF split",
       kEv,
       {"data: a\r", "\ndata: b\r\r", "data: c\n\rdata: d\r\n\r\n"},
       {msg("a\nb"), msg("c"), msg("d")}},
      {"a lone CR at a chunk's end, then a line", kEv, {"data: a\r", "data: b\r\r"}, {msg("a\nb")}},
      {"leading BOM dropped, split over chunks",
       kEv,
       {"\xEF", "\xBB",
        "\xBF"
        "data: x\n\n"},
       {msg("x")}},
      {"only the first BOM",
       kEv,
       {"\xEF\xBB\xBF\xEF\xBB\xBF"
        "data: x\n\ndata: y\n\n"},
       {msg("y")}},
      {"no BOM, short first chunk", kEv, {"d", "ata: z\n\n"}, {msg("z")}},
      {"comments and unknown fields", kEv, {": ping\n:\nfoo: bar\ndata: x\n\n"}, {msg("x")}},
      {"one space after the colon dropped", kEv, {"data:  two\ndata:none\n\n"}, {msg(" two\nnone")}},
      {"a field name alone has an empty value", kEv, {"data\ndata\n\n"}, {msg("\n")}},
      {"event names the type, once",
       kEv,
       {"event: add\ndata: 1\n\ndata: 2\n\n"},
       {{"add", "1", "", std::nullopt}, msg("2")}},
      {"no data: not dispatched, type reset", kEv, {"event: gone\n\nid: 7\n\ndata: x\n\n"}, {msg("x", "7")}},
      {"id persists; an id with NUL is ignored; an empty id resets",
       kEv,
       {"id: 1\ndata: a\n\n", "id: 2\0x\ndata: b\n\n"s, "id\ndata: c\n\n"},
       {msg("a", "1"), msg("b", "1"), msg("c")}},
      {"retry: digits only, then it holds",
       kEv,
       {"retry: 1500\ndata: a\n\nretry: 2x\ndata: b\n\nretry: 99999999999999999999\nretry:\ndata: c\n\n"},
       {msg("a", "", 1500), msg("b", "", 1500), msg("c", "", 1500)}},
      {"a UTF-8 character split over chunks", kEv, {"data: h\xC3", "\xA9llo\n\n"}, {msg("h\xC3\xA9llo")}},
      {"'data:' split over chunks", kEv, {"da", "ta", ":", " x\n", "\n"}, {msg("x")}},
      {"an event cut off by the end is dropped", kEv, {"data: a\n\ndata: b\n"}, {msg("a")}},
      {"field names are case-sensitive", kEv, {"Data: a\nDATA: b\n\n"}, {}},
      {"ndjson: LF and CRLF, blank lines skipped, last line at the end",
       StreamKind::lines,
       {"{\"a\":1}\n\n{\"b\"", ":2}\r\n  \n{\"c\":3}"},
       {line("{\"a\":1}"), line("{\"b\":2}"), line("{\"c\":3}")}},
      {"ndjson cut off: the unterminated line is no record", StreamKind::lines, {"1\n2"}, {line("1")}, false},
      {"json-seq: RS separates, white space trimmed",
       StreamKind::jsonSeq,
       {"\x1E{\"a\":1}\n\x1E",
        "{\n \"b\": 2\n}\n\x1E\n\x1E"
        "3\n"},
       {line("{\"a\":1}"), line("{\n \"b\": 2\n}"), line("3")}},
  };
  // Every row runs three ways, so no result may depend on where a chunk ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.kind, c.chunks, c.finish), c.want) << "as chunked";
    std::string whole;
    for (const auto& ch : c.chunks) whole += ch;
    EXPECT_EQ(parse(c.kind, {whole}, c.finish), c.want) << "whole";
    std::vector<std::string> bytes;
    // One-byte chunks split every CRLF, BOM, UTF-8 sequence and field name.
    for (char b : whole) bytes.emplace_back(1, b);
    EXPECT_EQ(parse(c.kind, bytes, c.finish), c.want) << "byte by byte";
  }
}

// A line or an event's data beyond the bound keeps its first part only, so
// that an endless line costs bounded memory; the events after it are whole.
TEST(EventStream, OverLongLinesAreBounded) {
  const size_t max = EventStream::kMaxLineBytes;
  // Ten bytes over the bound, so both a single line and the joined data overflow it.
  const std::string big(max + 10, 'x');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "in pieces" : "whole");
    std::vector<std::string> chunks;
    // Two over-long data lines make one event whose joined data is capped at max bytes; the short
    // event after it must still arrive whole.
    const std::string text = "data: " + big + "\ndata: " + big + "\n\ndata: after\n\n";
    // Pieces of 4096 bytes spread each long line over many feeds; the other pass feeds the text in
    // one piece.
    const size_t step = chunked ? 4096 : text.size();
    for (size_t i = 0; i < text.size(); i += step) chunks.push_back(text.substr(i, step));
    auto got = parse(StreamKind::events, chunks, true);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), max);
    EXPECT_EQ(got[1], msg("after"));
  }
}

// Whether the event under way has outgrown the bound, as a stream cut now
// would lose it: only past the bound, and no longer once the event ends.
TEST(EventStream, HoldsOversizedUntilTheEventEnds) {
  const size_t max = EventStream::kMaxLineBytes;
  const std::string fits(max, 'x'), over(max + 1, 'x');
  struct Fed {
    const char* name;
    StreamKind kind;
    std::string text;
    bool oversized;
  };
  const std::vector<Fed> cases = {
      {"record at the bound", StreamKind::lines, fits, false},
      {"record past the bound", StreamKind::lines, over, true},
      {"record past the bound, then its end", StreamKind::lines, over + "\n", false},
      {"record past the bound, then a small one under way", StreamKind::lines, over + "\nab", false},
      {"event line at the bound", kEv, "data: " + fits.substr(6), false},
      {"event line past the bound", kEv, "data: " + fits.substr(5), true},
      {"data past the bound over two lines", kEv, "data: " + fits.substr(6) + "\ndata: " + fits.substr(6) + "\n", true},
      {"event past the bound, then its end", kEv, "data: " + over + "\n\n", false},
      {"comment past the bound, then an event under way", kEv, ":" + over + "\n\ndata: y\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is fed both whole and in 4096-byte pieces, and the flag must come out the same
    // either way.
    for (size_t step : {c.text.size(), size_t{4096}}) {
      // Events are discarded; only holdsOversized after the last feed is checked.
      EventStream s(c.kind, [](const ParsedEvent&) {});
      for (size_t i = 0; i < c.text.size(); i += step) s.feed(std::string_view(c.text).substr(i, step));
      EXPECT_EQ(s.holdsOversized(), c.oversized) << "in pieces of " << step;
    }
  }
}

TEST(EventStream, KindOfContentType) {
  const std::vector<std::pair<const char*, StreamKind>> cases = {
      {"text/event-stream", StreamKind::events},
      {"Text/Event-Stream; charset=utf-8", StreamKind::events},
      {" text/event-stream ", StreamKind::events},
      {"application/x-ndjson", StreamKind::lines},
      {"application/jsonl;charset=utf-8", StreamKind::lines},
      {"application/json-seq", StreamKind::jsonSeq},
      {"application/json", StreamKind::none},
      {"text/event-streams", StreamKind::none},
      {"", StreamKind::none},
  };
  // Matching ignores case, parameters after ";" and surrounding spaces, but the type must match
  // exactly: "text/event-streams" and the empty string give none.
  for (const auto& [type, kind] : cases) EXPECT_EQ(streamKindOf(type), kind) << type;
}

}  // namespace
}  // namespace quorbel::httpx
