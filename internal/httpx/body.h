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
// a redirect keeps the body: pieces of text held in memory and of files
// streamed from their open descriptors, which close with the stream.
class BodyStream {
 public:
  static std::unique_ptr<BodyStream> text(std::string bytes);
  // Takes ownership of fd; at most length bytes are read from it.
  static std::unique_ptr<BodyStream> file(int fd, std::string path, int64_t length);
  BodyStream() = default;
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Pieces are added before the first read.
  void appendText(std::string_view bytes);
  void appendFile(UniqueFd fd, std::string path, int64_t length);
  int64_t length() const { return length_; }

  // Up to n bytes into buf; 0 at the end.
  Result<size_t> read(char* buf, size_t n);
  // Moves to offset bytes from the start.
  Status seek(int64_t offset);

 private:
  struct Piece {
    int64_t start = 0;  // offset of its first byte in the stream
    int64_t length = 0;
    std::string text;  // a text piece
    UniqueFd fd;       // a file piece
    std::string path;
  };
  Piece& textPiece();
  Result<size_t> readPiece(Piece& p, int64_t at, char* buf, size_t n);

  std::vector<Piece> pieces_;
  int64_t length_ = 0;
  int64_t pos_ = 0;
  size_t current_ = 0;  // the piece that holds pos_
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
// multipart/form-data: the parts' text in memory, files streamed from
// descriptors opened here.
Result<BuiltBody> buildMultipart(const model::List<model::FormField>& form);

}  // namespace quorbel::httpx
