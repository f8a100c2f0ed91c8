// Requests written as curl command lines, quoted for a POSIX shell.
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

class CommandWriter {
 public:
  std::string take() { return std::move(out_); }

  void word(std::string_view option, std::string_view value) {
    out_.append(" \\\n  ").append(option).push_back(' ');
    appendQuoted(out_, value);
  }
  void flag(std::string_view option) { out_.append(" \\\n  ").append(option); }
  void head(std::string_view url) {
    out_ = "curl ";
    appendQuoted(out_, url);
  }

 private:
  std::string out_;
};

std::string formPair(std::string_view key, std::string_view value) {
  std::string e = encodeForm({{std::string(key), {std::string(value)}}});
  return e;
}

std::string urlWithQuery(const model::Request& r) {
  std::string url = r.URL;
  if (!r.Query) return url;
  for (const auto& kv : *r.Query) {
    if (!kv.Enabled || kv.Key.empty()) continue;
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    url.append(formPair(kv.Key, kv.Value));
  }
  return url;
}

bool hasHeader(const model::Request& r, std::string_view name) {
  if (r.Headers)
    for (const auto& kv : *r.Headers)
      if (kv.Enabled && equalFoldASCII(kv.Key, name)) return true;
  return false;
}

void writeAuth(CommandWriter& w, const model::Request& r, std::string& url) {
  const auto& a = r.Auth;
  if (a.Type == "basic") {
    w.word("-u", a.BasicUser + ":" + a.BasicPass);
  } else if (a.Type == "bearer" && !a.BearerToken.empty()) {
    w.word("--oauth2-bearer", a.BearerToken);
  } else if (a.Type == "apikey" && !a.APIKeyName.empty()) {
    if (a.APIKeyIn == "query") {
      url.push_back(url.find('?') == std::string::npos ? '?' : '&');
      url.append(formPair(a.APIKeyName, a.APIKeyValue));
    } else {
      w.word("-H", a.APIKeyName + ": " + a.APIKeyValue);
    }
  }
}

void writeBody(CommandWriter& w, const model::Request& r) {
  const auto& b = r.Body;
  bool typed = hasHeader(r, "Content-Type");
  if (b.Mode == "raw") {
    std::string_view type = mediaTypeOfLang(b.RawLang);
    if (!typed) w.word("-H", std::string("Content-Type: ").append(type.empty() ? "text/plain" : type));
    w.word("--data-raw", b.Raw);
  } else if (b.Mode == "urlencoded" && b.URLEncoded) {
    for (const auto& kv : *b.URLEncoded)
      if (kv.Enabled && !kv.Key.empty()) w.word("--data-urlencode", kv.Key + "=" + kv.Value);
  } else if (b.Mode == "form" && b.Form) {
    for (const auto& f : *b.Form) {
      if (!f.Enabled || f.Key.empty()) continue;
      if (f.Type == "file")
        w.word("-F", f.Key + "=@" + f.Value);
      else
        w.word("--form-string", f.Key + "=" + f.Value);
    }
  } else if (b.Mode == "binary") {
    if (!typed) w.word("-H", "Content-Type: application/octet-stream");
    w.word("--data-binary", "@" + b.BinaryPath);
  } else if (b.Mode == "graphql") {
    std::string body = "{\"query\":";
    json::appendString(body, b.Raw);
    if (auto vars = json::parseValue(b.GraphQLVariables); vars && !trimASCIISpace(b.GraphQLVariables).empty())
      body.append(",\"variables\":").append(json::writeSorted(*vars, false));
    body.push_back('}');
    if (!typed) w.word("-H", "Content-Type: application/json");
    w.word("--data-raw", body);
  }
}

}  // namespace

std::string exportCurl(const model::Request& r) {
  CommandWriter w;
  std::string url = urlWithQuery(r);
  std::string method = toUpperASCII(r.Method.empty() ? "GET" : r.Method);
  bool body = !r.Body.Mode.empty() && r.Body.Mode != "none";
  CommandWriter rest;
  writeAuth(rest, r, url);
  w.head(url);
  if (method == "HEAD")
    w.flag("-I");
  else if (method != "GET" || body)
    w.word("-X", method);
  std::string text = w.take();
  if (r.Headers)
    for (const auto& kv : *r.Headers)
      if (kv.Enabled && !kv.Key.empty()) {
        CommandWriter h;
        h.word("-H", kv.Key + ": " + kv.Value);
        text.append(h.take());
      }
  text.append(rest.take());
  CommandWriter tail;
  writeBody(tail, r);
  const auto& s = r.Settings;
  if (s.InsecureSkipVerify) tail.flag("-k");
  if (s.FollowRedirects) tail.flag("-L");
  if (s.MaxRedirects > 0) tail.word("--max-redirs", std::to_string(s.MaxRedirects));
  if (s.TimeoutMs > 0) {
    std::string secs = std::to_string(s.TimeoutMs / 1000);
    if (int64_t ms = s.TimeoutMs % 1000) {
      std::string frac = std::to_string(1000 + ms).substr(1);
      while (frac.back() == '0') frac.pop_back();
      secs.append(".").append(frac);
    }
    tail.word("-m", secs);
  }
  if (!s.Proxy.empty()) tail.word("-x", s.Proxy);
  text.append(tail.take());
  return text;
}

}  // namespace quorbel::convert
