// Requests written as curl command lines, quoted for a POSIX shell.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/form.h"
#include "convert/convert.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
}

// The command, one word at a time. A shell hands each word to curl as a C
// string, which ends at a NUL byte, so no word can carry one: the first
// word that holds one makes the command an error naming its field.
class CommandWriter {
 public:
  Result<std::string> take() {
    if (!status_) return std::unexpected(status_.error());
    return std::move(out_);
  }

  void word(std::string_view option, std::string_view value, std::string_view field) {
    check(value, field);
    out_.append(" \\\n  ").append(option).push_back(' ');
    appendQuoted(out_, value);
  }
  void flag(std::string_view option) { out_.append(" \\\n  ").append(option); }
  void head(std::string_view url) {
    check(url, "url");
    out_ = "curl ";
    appendQuoted(out_, url);
  }

 private:
  void check(std::string_view value, std::string_view field) {
    if (status_ && value.find('\0') != std::string_view::npos)
      status_ = fail(std::string(field).append(" contains a NUL byte"));
  }

  std::string out_;
  Status status_;
};

std::string formPair(std::string_view key, std::string_view value) {
  std::string e = encodeForm({{std::string(key), {std::string(value)}}});
  return e;
}

void appendQueryPair(std::string& url, std::string_view key, std::string_view value) {
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url.append(formPair(key, value));
}

// The URL with the enabled query rows and an API key sent in the query.
std::string urlWithQuery(const model::Request& r) {
  std::string url = r.URL;
  if (r.Query)
    for (const auto& kv : *r.Query)
      if (kv.Enabled && !kv.Key.empty()) appendQueryPair(url, kv.Key, kv.Value);
  const auto& a = r.Auth;
  if (a.Type == "apikey" && !a.APIKeyName.empty() && a.APIKeyIn == "query")
    appendQueryPair(url, a.APIKeyName, a.APIKeyValue);
  return url;
}

bool hasHeader(const model::Request& r, std::string_view name) {
  if (r.Headers)
    for (const auto& kv : *r.Headers)
      if (kv.Enabled && equalFoldASCII(kv.Key, name)) return true;
  return false;
}

// An API key sent in the query is part of the URL.
void writeAuth(CommandWriter& w, const model::Request& r) {
  const auto& a = r.Auth;
  if (a.Type == "basic") {
    w.word("-u", a.BasicUser + ":" + a.BasicPass, "basic auth");
  } else if ((a.Type == "digest" || a.Type == "ntlm") && !a.Username.empty()) {
    const std::string user = a.Type == "ntlm" && !a.Domain.empty() ? a.Domain + "\\" + a.Username : a.Username;
    w.word("-u", user + ":" + a.Password, a.Type + " auth");
    w.flag(a.Type == "digest" ? "--digest" : "--ntlm");
  } else if (a.Type == "negotiate") {
    // curl answers with the environment's ticket cache; a ccache or keytab of the record has no option.
    w.word("-u", ":", "negotiate");
    w.flag("--negotiate");
    if (!a.ServiceName.empty()) w.word("--service-name", a.ServiceName, "kerberos service name");
  } else if (a.Type == "bearer" && !a.BearerToken.empty()) {
    w.word("--oauth2-bearer", a.BearerToken, "bearer token");
  } else if (a.Type == "apikey" && !a.APIKeyName.empty() && a.APIKeyIn != "query") {
    w.word("-H", a.APIKeyName + ": " + a.APIKeyValue, "api key " + quote(a.APIKeyName));
  } else if (a.Type == "awsv4") {
    // curl signs in headers only: a presigned URL is made when sending.
    w.word("--aws-sigv4", "aws:amz:" + a.Region + ":" + a.Service, "aws signature");
    w.word("-u", a.AccessKey + ":" + a.SecretKey, "aws keys");
    if (!a.SessionToken.empty()) w.word("-H", "x-amz-security-token: " + a.SessionToken, "aws session token");
    if (a.UnsignedPayload) w.word("-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "aws unsigned payload");
  }
}

// -U with the option of its scheme; Basic is curl's default.
void writeProxyAuth(CommandWriter& w, const model::Settings& s) {
  if (!s.ProxyAuth) return;
  const auto& pa = *s.ProxyAuth;
  static constexpr std::string_view kSchemes[] = {"basic", "digest", "ntlm", "negotiate"};
  if (std::ranges::find(kSchemes, pa.Type) == std::end(kSchemes)) return;
  w.word("-U", pa.Username + ":" + pa.Password, "proxy credentials");
  if (pa.Type != "basic") w.flag("--proxy-" + pa.Type);
}

void writeBody(CommandWriter& w, const model::Request& r) {
  const auto& b = r.Body;
  bool typed = hasHeader(r, "Content-Type");
  if (b.Mode == "raw") {
    std::string_view type = mediaTypeOfLang(b.RawLang);
    if (!typed) w.word("-H", std::string("Content-Type: ").append(type.empty() ? "text/plain" : type), "content type");
    w.word("--data-raw", b.Raw, "body");
  } else if (b.Mode == "urlencoded" && b.URLEncoded) {
    for (const auto& kv : *b.URLEncoded)
      if (kv.Enabled && !kv.Key.empty())
        w.word("--data-urlencode", kv.Key + "=" + kv.Value, "body field " + quote(kv.Key));
  } else if (b.Mode == "form" && b.Form) {
    for (const auto& f : *b.Form) {
      if (!f.Enabled || f.Key.empty()) continue;
      if (f.Type == "file")
        w.word("-F", f.Key + "=@" + f.Value, "form field " + quote(f.Key));
      else
        w.word("--form-string", f.Key + "=" + f.Value, "form field " + quote(f.Key));
    }
  } else if (b.Mode == "binary") {
    if (!typed) w.word("-H", "Content-Type: application/octet-stream", "content type");
    w.word("--data-binary", "@" + b.BinaryPath, "body file");
  } else if (b.Mode == "graphql") {
    // The JSON writer escapes every control character: no NUL gets through.
    std::string body = "{\"query\":";
    json::appendString(body, b.Raw);
    if (auto vars = json::parseValue(b.GraphQLVariables); vars && !trimASCIISpace(b.GraphQLVariables).empty())
      body.append(",\"variables\":").append(json::writeSorted(*vars, false));
    body.push_back('}');
    if (!typed) w.word("-H", "Content-Type: application/json", "content type");
    w.word("--data-raw", body, "body");
  }
}

// "2.5" for 2500 ms: seconds without trailing zeros.
std::string seconds(int64_t ms) {
  std::string secs = std::to_string(ms / 1000);
  if (int64_t frac = ms % 1000) {
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    secs.append(".").append(digits);
  }
  return secs;
}

}  // namespace

Result<std::string> exportCurl(const model::Request& r, std::string_view cookies) {
  CommandWriter w;
  w.head(urlWithQuery(r));
  std::string method = toUpperASCII(r.Method.empty() ? "GET" : r.Method);
  bool body = !r.Body.Mode.empty() && r.Body.Mode != "none";
  if (method == "HEAD")
    w.flag("-I");
  else if (method != "GET" || body)
    w.word("-X", method, "method");
  if (r.Headers)
    for (const auto& kv : *r.Headers)
      if (kv.Enabled && !kv.Key.empty()) w.word("-H", kv.Key + ": " + kv.Value, "header " + quote(kv.Key));
  if (!cookies.empty()) w.word("-b", cookies, "cookies");
  writeAuth(w, r);
  writeBody(w, r);
  const auto& s = r.Settings;
  if (s.InsecureSkipVerify) w.flag("-k");
  if (s.FollowRedirects) w.flag("-L");
  if (s.MaxRedirects > 0) w.word("--max-redirs", std::to_string(s.MaxRedirects), "max redirects");
  if (s.TimeoutMs > 0) w.word("-m", seconds(s.TimeoutMs), "timeout");
  if (!s.Proxy.empty()) w.word("-x", s.Proxy, "proxy");
  writeProxyAuth(w, s);
  return w.take();
}

}  // namespace quorbel::convert
