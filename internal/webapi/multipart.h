#pragma once
// Incremental multipart/form-data parser (RFC 7578 on top of RFC 2046) for
// request bodies: Beast hands us the body in pieces and has no parser of its
// own. The body may be fed in chunks of any size; each part's content is
// appended to its record, or handed to a sink, as it arrives, so apart from
// the parts themselves the parser holds back at most one delimiter's worth of
// bytes (plus one part header block, capped at 16 KiB).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorbel::webapi {

struct MultipartPart {
  std::string name;         // form field name from Content-Disposition
  std::string filename;     // last path element ('/' and '\\' both separate) of the given
                            // file name; empty when none was given, or when that element
                            // is empty, "." or ".."
  bool isFile = false;      // a filename (or filename*) parameter was present
  std::string contentType;  // the part's Content-Type, if any
  std::string data;         // the content, arbitrary bytes
};

// Takes the parts' content instead of their records, so that a large upload
// goes to its files as it arrives rather than into memory.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // A part's header block was read; its content follows through data()
  // until the next begin() or the end of the body. part.data stays empty.
  virtual void begin(const MultipartPart& part) = 0;
  virtual void data(std::string_view bytes) = 0;
};

class MultipartParser {
 public:
  // contentType is the request's Content-Type header value; fails unless it
  // is multipart/form-data with a usable boundary. maxBytes bounds the whole
  // body. With a sink (which must outlive the parser), the parts' content
  // goes there and their records keep no data.
  static Result<MultipartParser> Create(std::string_view contentType, size_t maxBytes, PartSink* sink = nullptr);

  // Chunks of any size, down to one byte. Fails once more than maxBytes were
  // fed, or on malformed input. Bytes after the closing delimiter are ignored.
  Status Feed(std::string_view chunk);
  // Fails when the body ended before the closing delimiter.
  Status Finish();
  // The parts so far, in body order; complete once Finish succeeded.
  std::vector<MultipartPart>& Parts() { return parts_; }

 private:
  enum class State { Preamble, Data, Padding, PaddingCR, Headers, Epilogue };
  // What a scan of preamble or data stopped on.
  struct Scan {
    size_t used;    // bytes of the input consumed
    bool needMore;  // stopped at a possible delimiter that the input cuts off
  };

  MultipartParser(std::string_view boundary, size_t maxBytes, PartSink* sink);

  void setError(std::string message);
  Scan step(std::string_view in);
  Scan scanForDelimiter(std::string_view in);
  size_t stepPadding(std::string_view in);
  size_t stepHeaders(std::string_view in);
  void endDelimiterLine(bool lfOnly);
  void startPart();

  // "\r\n--boundary" in a part's data; "\n--boundary" while in the preamble
  // and for bodies whose lines end in LF alone.
  std::string delimiter_;
  size_t maxBytes_;
  size_t fed_ = 0;
  State state_ = State::Preamble;
  bool lineEndKnown_ = false;  // the first delimiter line fixed CRLF or LF
  // Tail of the previous chunk that may begin a delimiter; always shorter
  // than the delimiter plus the two bytes that decide what follows it.
  std::string carry_;
  std::string header_;  // the current part's header block so far
  size_t headerLineStart_ = 0;
  size_t headerLines_ = 0;
  std::vector<MultipartPart> parts_;
  PartSink* sink_;
  std::string error_;  // non-empty once failed
};

}  // namespace quorbel::webapi
