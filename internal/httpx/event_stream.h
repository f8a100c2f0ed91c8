#pragma once
// Streamed response bodies taken apart as they arrive: server-sent events
// (text/event-stream, read by the event-stream rules of the HTML standard)
// and JSON records (one per line, or RS-separated JSON text sequences).
// Fed chunk by chunk, wherever the chunks happen to end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::httpx {

enum class StreamKind {
  none,     // not a stream: the body is only captured
  events,   // text/event-stream
  lines,    // application/x-ndjson, application/jsonl: one record per line
  jsonSeq,  // application/json-seq: records separated by RS (0x1E)
};

// The kind of stream a Content-Type value announces, parameters and letter
// case aside.
StreamKind streamKindOf(std::string_view contentType);

// One event as the stream gives it. The views hold until the sink returns.
struct ParsedEvent {
  std::string_view event;        // "message" unless the stream named it; "line" for records
  std::string_view data;         // the data lines joined with LF, or the record's text
  std::string_view lastEventId;  // the last id the stream set
  std::optional<int64_t> retry;  // the reconnection time the stream last set, in ms
};

class EventStream {
 public:
  // A line, and an event's data, keep at most this many bytes; the rest of
  // an over-long one is dropped, so that a stream never holds more.
  static constexpr size_t kMaxLineBytes = 1 << 20;

  // Must not throw. After an exception of the stream's own (out of memory)
  // the stream is in no state to be fed again.
  using Sink = std::function<void(const ParsedEvent&)>;

  EventStream(StreamKind kind, Sink sink);

  // Takes the next chunk; each event completed by it goes to the sink.
  void feed(std::string_view chunk);

  // The stream ended normally. A last record without its terminator is
  // complete; an event without its empty line is dropped, as the standard
  // has it.
  void finish();

  // The event under way has outgrown kMaxLineBytes: a stream that ends
  // now loses what is left of it.
  bool holdsOversized() const { return oversized_; }

 private:
  void feedEvents(std::string_view text);
  void feedRecords(std::string_view text, char separator);
  // Adds a piece of an unterminated line to what is kept of it.
  void keep(std::string_view piece);
  // Appends piece to out up to the bound, noting a part left out.
  void bounded(std::string& out, std::string_view piece);
  // The whole line: what was kept before and its last piece.
  std::string_view complete(std::string_view last);
  void eventLine(std::string_view line);
  void dispatch();
  void record(std::string_view text);

  StreamKind kind_;
  Sink sink_;
  std::string head_;         // the first bytes, until it is known whether they are a BOM
  bool bomChecked_ = false;  // events only
  std::string partial_;      // the line (or record) not yet terminated
  bool afterCR_ = false;     // the last chunk ended in CR: an LF opening the next one ends no line
  std::string data_;         // the event being built
  std::string type_;
  std::string lastId_;
  std::optional<int64_t> retry_;
  bool oversized_ = false;  // since the last event ended, a line or the data went past the bound
};

}  // namespace quorbel::httpx
