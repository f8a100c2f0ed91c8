#pragma once
// Negotiate (SPNEGO over Kerberos) beside libcurl: libcurl runs the
// protocol with the default credentials of the thread that drives the
// transfer; these choose them for one hop and explain a challenge that
// libcurl could not answer. Internal to the package.

#include <string>

#include "auth/auth.h"
#include "common/result.h"

namespace quorbel::httpx {

// For its lifetime, the Kerberos ticket cache that GSS-API uses on this
// thread: the record's ccache, or a cache of this process filled from its
// client keytab. MIT krb5 keeps that name per thread, so other executions
// keep theirs; the environment's default comes back at the end.
class TicketScope {
 public:
  // Nothing changes for a record that names neither a ccache nor a keytab.
  static Result<TicketScope> open(const auth::Challenge& c);
  TicketScope(TicketScope&& other) noexcept;
  TicketScope& operator=(TicketScope&&) = delete;
  ~TicketScope();

 private:
  TicketScope() = default;
  bool named_ = false;         // this thread's cache name was set
  std::string memoryCache_{};  // a MEMORY: cache of ours, destroyed at the end
};

// Why this thread's credentials cannot answer a Negotiate challenge from
// host for the service (empty: "HTTP"), in GSS-API's words, or a plain
// sentence when GSS-API finds nothing wrong.
std::string negotiateFailure(const std::string& service, const std::string& host);

}  // namespace quorbel::httpx
