#include "httpx/event_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/ascii.h"

namespace quorbel::httpx {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The position of the first c in text at or after from; text.size() when none.
size_t findFrom(std::string_view text, char c, size_t from) {
  const void* p = std::memchr(text.data() + from, c, text.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - text.data()) : text.size();
}

// Only ASCII digits make a reconnection time; a value beyond the range
// is ignored like any other that is not one.
std::optional<int64_t> retryValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Appends what fits under the bound; false when a part of piece was left out.
bool appendBounded(std::string& out, std::string_view piece) {
  size_t room = EventStream::kMaxLineBytes - std::min(out.size(), EventStream::kMaxLineBytes);
  out.append(piece.substr(0, room));
  return piece.size() <= room;
}

}  // namespace

StreamKind streamKindOf(std::string_view contentType) {
  std::string_view media = trimHTTPSpace(contentType.substr(0, contentType.find(';')));
  if (equalFoldASCII(media, "text/event-stream")) return StreamKind::events;
  if (equalFoldASCII(media, "application/x-ndjson") || equalFoldASCII(media, "application/jsonl"))
    return StreamKind::lines;
  if (equalFoldASCII(media, "application/json-seq")) return StreamKind::jsonSeq;
  return StreamKind::none;
}

EventStream::EventStream(StreamKind kind, Sink sink) : kind_(kind), sink_(std::move(sink)) {}

void EventStream::feed(std::string_view chunk) {
  switch (kind_) {
    case StreamKind::events: break;
    case StreamKind::lines: return feedRecords(chunk, '\n');
    case StreamKind::jsonSeq: return feedRecords(chunk, '\x1E');
    case StreamKind::none: return;
  }
  if (!bomChecked_) {
    // The BOM may arrive split over chunks; nothing is read until its
    // first three bytes are in.
    size_t take = std::min(chunk.size(), kBOM.size() - head_.size());
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (head_.size() < kBOM.size() && kBOM.starts_with(head_)) return;
    bomChecked_ = true;
    std::string head = std::exchange(head_, {});
    if (head != kBOM) feedEvents(head);
  }
  feedEvents(chunk);
}

void EventStream::finish() {
  if (kind_ == StreamKind::lines || kind_ == StreamKind::jsonSeq) record(complete({}));
  partial_.clear();
}

void EventStream::feedEvents(std::string_view text) {
  size_t i = 0;
  if (afterCR_ && !text.empty()) {
    afterCR_ = false;
    if (text.front() == '\n') i = 1;
  }
  // The next LF and CR, found once each and reused until passed, so that a
  // stream using only one of them is not searched over and over for the other.
  size_t lf = findFrom(text, '\n', i), cr = findFrom(text, '\r', i);
  while (i < text.size()) {
    if (lf < i) lf = findFrom(text, '\n', i);
    if (cr < i) cr = findFrom(text, '\r', i);
    size_t end = std::min(lf, cr);
    if (end == text.size()) {
      keep(text.substr(i));
      return;
    }
    eventLine(complete(text.substr(i, end - i)));
    i = end + 1;
    if (text[end] != '\r') continue;
    if (i == text.size())
      afterCR_ = true;
    else if (text[i] == '\n')
      ++i;
  }
}

void EventStream::feedRecords(std::string_view text, char separator) {
  size_t i = 0;
  while (i < text.size()) {
    size_t end = findFrom(text, separator, i);
    if (end == text.size()) {
      keep(text.substr(i));
      return;
    }
    record(complete(text.substr(i, end - i)));
    i = end + 1;
  }
}

void EventStream::keep(std::string_view piece) { bounded(partial_, piece); }

std::string_view EventStream::complete(std::string_view last) {
  if (partial_.empty()) {
    if (last.size() > kMaxLineBytes) oversized_ = true;
    return last.substr(0, kMaxLineBytes);
  }
  bounded(partial_, last);
  return partial_;
}

void EventStream::bounded(std::string& out, std::string_view piece) {
  if (!appendBounded(out, piece)) oversized_ = true;
}

void EventStream::eventLine(std::string_view line) {
  if (line.empty()) {
    dispatch();
  } else if (line.front() != ':') {  // a colon first: a comment
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
      bounded(data_, value);
      bounded(data_, "\n");
    } else if (name == "event") {
      type_.assign(value);
    } else if (name == "id") {
      if (value.find('\0') == std::string_view::npos) lastId_.assign(value);
    } else if (name == "retry") {
      if (auto ms = retryValue(value)) retry_ = ms;
    }
  }
  partial_.clear();
}

void EventStream::dispatch() {
  oversized_ = false;
  if (data_.empty()) {
    type_.clear();
    return;
  }
  if (data_.back() == '\n') data_.pop_back();
  std::string_view type = type_.empty() ? std::string_view("message") : std::string_view(type_);
  sink_(ParsedEvent{type, data_, lastId_, retry_});
  data_.clear();  // keeps its capacity for the next event
  type_.clear();
}

void EventStream::record(std::string_view text) {
  oversized_ = false;
  std::string_view r = text;
  if (kind_ == StreamKind::lines && r.ends_with('\r')) r.remove_suffix(1);
  if (!trimASCIISpace(r).empty()) {
    std::string_view data = kind_ == StreamKind::jsonSeq ? trimASCIISpace(r) : r;
    sink_(ParsedEvent{"line", data, {}, std::nullopt});
  }
  partial_.clear();
}

}  // namespace quorbel::httpx
