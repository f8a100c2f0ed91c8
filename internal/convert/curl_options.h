#pragma once
// The curl options the importer knows: each one's long and short name and
// what it means for a request. Internal to the package.

#include <string_view>

namespace quorbel::convert {

enum class Opt {
  Request,
  Header,
  Data,
  DataRaw,
  DataBinary,
  DataURLEncode,
  Json,
  Form,
  FormString,
  User,
  Basic,
  Digest,
  NTLM,
  Negotiate,
  ServiceName,
  OtherAuth,
  OAuth2Bearer,
  UserAgent,
  Referer,
  Cookie,
  CookieJar,
  Insecure,
  Location,
  MaxRedirs,
  MaxTime,
  Proxy,
  ProxyUser,
  ProxyBasic,
  ProxyDigest,
  ProxyNTLM,
  ProxyNegotiate,
  Get,
  Head,
  URL,
  Compressed,
  UploadFile,
  AwsSigV4,
  Ignored,
  IgnoredWithValue
};

struct OptSpec {
  std::string_view longName;
  char shortName;
  Opt opt;
};

// Whether the option is followed by a value.
bool takesValue(Opt o);
// The option of a long name (without "--") or a short letter; nullptr for
// one the importer does not know.
const OptSpec* findLong(std::string_view name);
const OptSpec* findShort(char c);

}  // namespace quorbel::convert
