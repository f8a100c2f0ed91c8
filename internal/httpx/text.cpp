/*
 * Trims trailing spaces and periods, then lowers a leading capital unless a capital follows: "TLS
 * failed." becomes "TLS failed".
 */
#include "httpx/text.h"

#include "common/ascii.h"

namespace quorbel::httpx {

std::string ourForm(std::string s) {
  while (!s.empty() && (isASCIISpace(s.back()) || s.back() == '.')) s.pop_back();
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace quorbel::httpx
