#pragma once
// A Beast HTTP/1.1 server on 127.0.0.1 (plain or TLS with a self-signed
// certificate) whose routes give the engine every kind of answer it must
// handle: echoes of the request as received, redirect chains, slow, silent
// and stalling answers, gzip, large and binary bodies, and canned raw
// responses.
//
// Routes:
//   /echo                          the request as received (see Echo)
//   /redirect?n=N&code=C           C to /redirect?n=N-1…, then the echo
//   /to?code=C&location=L          C with Location L
//   /slow?ms=N                     "done" after N ms
//   /silent                        no answer until the client leaves
//   /stall                         headers and a part of the body, then nothing
//   /reset                         headers and a part of the body, then a TCP reset
//   /gzip                          gzip-encoded text when asked for gzip
//   /bytes?n=N[&fill=binary]       N bytes of 'a' (or of 0xFF)
//   /image                         a small binary body
//   /json                          a JSON text served as octet-stream
//   /empty                         no body
//   /login                         {"token":"tok-42","user":{"id":7}} as application/json
//   /me                            200 {"ok":true} with "Authorization: Bearer tok-42", else 401
//   /raw?name=headers|noreason|reason|http10|bigheader|manyheaders   canned responses
//                                  (bigheader: one 200 KB field; manyheaders: 400 KB in 1 KB fields)
//   /sse, /ndjson                  streamPieces() as text/event-stream or application/x-ndjson, one
//                                  chunk each, a few ms apart
//   /ticks?ms=N                    "data: tick 0\n\n", "data: tick 1\n\n" … every N ms, without end
//   /burst?n=N                     N events "data: event i\n\n" as fast as the client takes them
//   /flood?size=N[&type=ndjson]    events of N bytes of data ("data: x…\n\n", or "x…\n" as ndjson)
//                                  as fast as the client takes them, without end; size=0: one line
//                                  that never ends
//   /sink                          reads the body and answers "got <bytes>"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel::httpx::testing {

class BeastServer {
 public:
  explicit BeastServer(bool tls);
  // TLS with the given certificate chain and key; when clientCAPem is not
  // empty, a client certificate issued by it is required. upToTLS12: TLS
  // 1.3 is not offered.
  BeastServer(const std::string& certPem, const std::string& keyPem, const std::string& clientCAPem,
              bool upToTLS12 = false);
  ~BeastServer();
  BeastServer(const BeastServer&) = delete;
  BeastServer& operator=(const BeastServer&) = delete;

  uint16_t port() const;
  // "http(s)://host:port" + path.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  int connections() const;  // accepted so far
  int requests() const;     // read so far
  // Waits until at least n requests were read.
  bool waitForRequests(int n, int timeoutMs = 10000) const;
  int partialBodies() const;  // sent by /stall so far
  // Waits until /stall sent its partial body n times in all and the
  // clients have read every byte sent to them.
  bool waitForPartialBodiesRead(int n, int timeoutMs = 10000) const;

  // The text served by /gzip, before compression.
  static const std::string& gzipText();
  // The pieces /sse (sse) or /ndjson sends, each in its own chunk.
  static const std::vector<std::string>& streamPieces(bool sse);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request line, the header fields as received and the body, as /echo
// serves them.
struct Echo {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of the fields named name in any letter case, in order.
  std::vector<std::string> values(std::string_view name) const;
  // The names as written on the wire that equal name in any letter case.
  std::vector<std::string> names(std::string_view name) const;
};

Echo parseEcho(std::string_view text);

}  // namespace quorbel::httpx::testing
