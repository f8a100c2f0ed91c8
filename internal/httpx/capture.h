#pragma once
// The capture of one request on the wire: status line, headers, TLS
// summary and body (gzip decoded as it arrives), then its form in the
// Response. Internal to the package.

#include <curl/curl.h>
#include <zlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "httpx/body.h"
#include "httpx/event_stream.h"
#include "httpx/report.h"
#include "model/model.h"

namespace quorbel::httpx {

// The standard reason phrase of a status code; empty for others.
const char* standardReason(int code);

// The headers of a response by canonical name, as the Response holds them.
model::List<model::KV> flattenHeaders(const std::vector<std::pair<std::string, std::string>>& raw, bool decoded);

// The body into the Response: capped, in Base64, and as text when it is
// valid UTF-8.
void captureBody(model::Response& r, std::string body);

// Decodes a gzip body as it arrives; members that follow one another are
// read as one stream.
class Gunzip {
 public:
  Gunzip() = default;
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Starts the decoder, or starts it over for the body of a later head.
  Status start();
  bool ended() const { return ended_; }

  // Appends what in decodes to, stopping once out holds limit bytes.
  Status feed(std::string_view in, std::string& out, size_t limit);

 private:
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
};

// One request and its response on the wire. The callbacks run on the
// thread that drives the transfer; they never throw, they keep their error
// and end the transfer. What they report goes to reporter, which never
// waits for anyone.
class Transfer {
 public:
  Transfer(CURL* easy, BodyStream* upload, bool followRedirects, bool askedGzip, Reporter& reporter)
      : easy_(easy), upload_(upload), follow_(followRedirects), askedGzip_(askedGzip), reporter_(reporter) {}

  static size_t onHeader(char* data, size_t size, size_t n, void* self) noexcept;
  static size_t onWrite(char* data, size_t size, size_t n, void* self) noexcept;
  static size_t onRead(char* buf, size_t size, size_t n, void* self) noexcept;
  static int onSeek(void* self, curl_off_t offset, int origin) noexcept;
  // libcurl's trace (CURLOPT_DEBUGFUNCTION): only the request heads it sends
  // are read, for the scheme of the Authorization it answered a challenge with.
  static int onDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* self) noexcept;

  // Ends the body of a successful transfer; a gzip stream cut short is an
  // incomplete body.
  void finish();
  // The final response's body streams events (its Content-Type says so).
  bool streams() const { return streamKind_ != StreamKind::none; }
  // Why a stream that the cap ended (full) stops there, as the Response's
  // error: what came after the cap, and an event under way, are lost.
  std::string cutText() const;

  int status = 0;
  std::string statusReason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  bool headersDone = false;
  bool redirect = false;  // a redirect that will be followed; its body is drained
  bool decoding = false;  // gzip asked for by the client and sent by the server
  bool stopped = false;   // the body callback ended the transfer on purpose
  bool full = false;      // one byte more than the cap arrived
  std::optional<model::TLSInfo> tls;
  // The first word of the Authorization field of the last request sent, in
  // lower case ("digest", "ntlm", "negotiate"); empty when it had none or
  // the trace was off.
  std::string answeredWith;
  std::string body;
  std::optional<Error> failure;
  char errorBuffer[CURL_ERROR_SIZE] = {};

 private:
  void header(std::string_view line);
  void sentHead(std::string_view head);
  // "HTTP/1.1 200 OK": an interim or a final response begins.
  void startResponse(std::string_view line);
  void captureTLS();
  const std::string* first(std::string_view name) const;
  void endHeaders();
  bool write(std::string_view data);
  bool keep(std::string_view data);

  CURL* easy_;
  BodyStream* upload_;
  bool follow_;
  bool askedGzip_;
  Reporter& reporter_;
  size_t drained_ = 0;
  Gunzip gunzip_;
  StreamKind streamKind_ = StreamKind::none;
  int64_t received_ = 0;   // of the body on the wire, before decoding
  int64_t expected_ = -1;  // its Content-Length; -1 when none is given
  int64_t sent_ = 0;       // of the upload, handed to the connection
};

}  // namespace quorbel::httpx
