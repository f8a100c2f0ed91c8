#pragma once
// The proxy settings of the process environment, as both engines read them.

#include <string>
#include <string_view>

namespace quorbel {

// The first non-empty value of two variables (upper-case name first).
std::string envEither(const char* upper, const char* lower);

// Whether a connection to host:port goes direct whatever HTTP_PROXY and
// HTTPS_PROXY say: loopback hosts always, and hosts that NO_PROXY names —
// "*", an address or a network, or a domain with or without a leading "." or
// "*." (a bare domain covers itself and its subdomains), each with an
// optional port.
bool bypassesProxy(std::string_view host, std::string_view port);

}  // namespace quorbel
