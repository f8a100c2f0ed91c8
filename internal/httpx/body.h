#pragma once
// Request bodies of every mode.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "model/model.h"

namespace quorbel::httpx {

// The bytes of a body, read once while sending and again from the start when
// a redirect keeps the body. Text is held in memory; a file is streamed from
// its open descriptor and closed with the stream.
class BodyStream {
 public:
  static std::unique_ptr<BodyStream> text(std::string bytes);
  // Takes ownership of fd; at most length bytes are read from it.
  static std::unique_ptr<BodyStream> file(int fd, std::string path, int64_t length);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Up to n bytes into buf; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Moves to offset bytes from the start.
  Status seek(int64_t offset);

 private:
  BodyStream() = default;

  std::string text_;
  UniqueFd fd_;  // a file body; none for text
  std::string path_;
  int64_t length_ = 0;
  int64_t pos_ = 0;
};

struct BuiltBody {
  std::unique_ptr<BodyStream> Reader;  // absent: no body
  int64_t Length = 0;                  // bytes the stream yields
  std::string ContentType;             // empty: no default
};

// The body of the request's mode with its content type.
Result<BuiltBody> buildBody(const model::Body& body);
// {"query":…,"variables":…} with the variables re-written compactly, object
// members sorted, numbers as doubles.
Result<BuiltBody> buildGraphQL(const model::Body& body);
// multipart/form-data held in memory, files included.
Result<BuiltBody> buildMultipart(const model::List<model::FormField>& form);

}  // namespace quorbel::httpx
