#pragma once
// Text helpers that several files of the HTTP engine share. Internal to the
// package.

#include <string>
#include <string_view>

namespace quorbel::httpx {

// A library's message in the form of ours: lower-case start (unless it opens
// with an acronym), no final period.
std::string ourForm(std::string s);

}  // namespace quorbel::httpx
