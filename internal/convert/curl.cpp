// curl command lines read into requests (their writing is in curl_export.cpp).

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/form.h"
#include "convert/convert.h"
#include "convert/curl_options.h"
#include "convert/curl_words.h"
#include "convert/shared.h"
#include "json/value.h"

namespace quorbel::convert {

namespace {

// Whether url starts with a scheme and "://" (a "://" later on, in the query
// say, does not count).
bool hasScheme(std::string_view url) {
  size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<ptrdiff_t>(end), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// One option as read: what it is, how it was written, its value.
struct Given {
  // The kind of option after lookup; several spellings map to one kind.
  Opt opt;
  // The canonical spelling ("--name" or "-c"), used only in warnings.
  std::string spelled;
  // Empty for options that take no value.
  std::string value;
};

// A data option with its text, kept in command order until buildBody joins the parts with '&'.
struct DataPart {
  Opt opt;
  std::string text;
};

// Reads one split command into a CurlCommand; words_ is held by reference, so the Command must
// outlive the reader, and word 0 (the program name) is skipped.
class CommandReader {
 public:
  explicit CommandReader(const Command& words) : words_(words) {}

  // The steps must run in this order. Options are only queued while reading, because buildURL
  // assigns a fresh Request that would wipe anything set before it. applyAWS reads the basic auth
  // and headers that applyGiven left. buildMethod reads the hasBody_ flag that buildBody sets.
  Result<CurlCommand> run() {
    if (auto st = readWords(); !st) return std::unexpected(st.error());
    if (url_.empty()) return fail("curl command without a URL");
    buildURL();
    applyGiven();
    applyAWS();
    buildBody();
    buildMethod();
    // The name is made last, from the final method and a URL that -G may have extended.
    out_.Request.Name = defaultName(out_.Request.Method, out_.Request.URL);
    return std::move(out_);
  }

 private:
  // Warnings go straight into the result, so they are returned with the request.
  std::vector<std::string>& warnings() { return out_.Warnings; }

  // A word counts as a URL once "--" has been seen, when it is a lone "-" or shorter, or when it
  // does not start with '-'. A failing option stops the whole parse.
  Status readWords() {
    bool optionsEnd = false;
    for (size_t i = 1; i < words_.size(); ++i) {
      const std::string& w = words_[i];
      if (optionsEnd || w.size() < 2 || w[0] != '-') {
        addURL(w);
        continue;
      }
      if (w == "--") {
        optionsEnd = true;
        continue;
      }
      if (w.starts_with("--")) {
        if (auto st = readLong(w, i); !st) return st;
      } else if (auto st = readShorts(w, i); !st) {
        return st;
      }
    }
    return {};
  }

  // The whole name is tried first, then the part before the first '='. So "--data=a=b" gives
  // --data with the value "a=b". A value joined to a flag that takes none, as in "--insecure=x",
  // is dropped.
  Status readLong(const std::string& w, size_t& i) {
    std::string_view name = std::string_view(w).substr(2);
    std::optional<std::string> joined;
    const OptSpec* spec = findLong(name);
    if (!spec) {
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        spec = findLong(name.substr(0, eq));
        if (spec) joined = std::string(name.substr(eq + 1));
      }
    }
    if (!spec) {
      warnings().push_back("unknown option " + w + " ignored");
      return {};
    }
    std::string spelled = "--" + std::string(spec->longName);
    if (!takesValue(spec->opt)) return take(*spec, spelled, "");
    if (joined) return take(*spec, spelled, std::move(*joined));
    // A value-taking option in last place makes the whole command an error, not a warning.
    if (i + 1 >= words_.size()) return fail("option " + spelled + " needs a value");
    // Pre-incrementing i consumes the next word, so readWords does not also read it as a URL.
    return take(*spec, spelled, words_[++i]);
  }

  // Bundled short options: "-sSL", "-XPOST", "-HAccept: x".
  Status readShorts(const std::string& w, size_t& i) {
    // Flags are taken one letter at a time. The first value-taking letter uses the rest of the
    // word, or the next word, and ends the bundle. In "-sXPOST", s is a flag and X gets "POST".
    // Unknown letters warn and the scan goes on.
    for (size_t k = 1; k < w.size(); ++k) {
      const OptSpec* spec = findShort(w[k]);
      std::string spelled = std::string("-") + w[k];
      if (!spec) {
        warnings().push_back("unknown option " + spelled + " ignored");
        continue;
      }
      if (!takesValue(spec->opt)) {
        if (auto st = take(*spec, spelled, ""); !st) return st;
        continue;
      }
      if (k + 1 < w.size()) return take(*spec, spelled, w.substr(k + 1));
      if (i + 1 >= words_.size()) return fail("option " + spelled + " needs a value");
      return take(*spec, spelled, words_[++i]);
    }
    return {};
  }

  // URL options go straight to addURL and never reach given_. Every other accepted option is
  // queued in order for applyGiven.
  Status take(const OptSpec& spec, const std::string& spelled, std::string value) {
    if (spec.opt == Opt::URL) {
      addURL(value);
      return {};
    }
    if (spec.opt == Opt::Ignored || spec.opt == Opt::IgnoredWithValue) {
      warnings().push_back("option " + spelled + " has no counterpart and was ignored");
      return {};
    }
    given_.push_back({spec.opt, spelled, std::move(value)});
    return {};
  }

  // The first URL wins, whether given bare or through the URL option.
  void addURL(const std::string& w) {
    if (url_.empty()) {
      url_ = w;
      return;
    }
    warnings().push_back("second URL " + quote(w) + " ignored");
  }

  void buildURL() {
    std::string url = url_;
    // curl reads a URL without a scheme as http.
    if (!hasScheme(url) && !url.starts_with("{{")) url = "http://" + url;
    out_.Request = newRequest("", std::move(url));
    splitQuery(out_.Request, warnings());
  }

  // Headers are always added enabled. Headers is dereferenced, so this needs the request that
  // buildURL creates.
  void addHeader(std::string key, std::string value) {
    out_.Request.Headers->push_back({true, std::move(key), std::move(value)});
  }

  // "X-A:  1 " gives key "X-A" and value "1" after HTTP-space trimming, and "X-A;" gives "X-A"
  // with an empty value.
  void header(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // "Name;" sends the header with an empty value.
      if (line.ends_with(";")) return addHeader(line.substr(0, line.size() - 1), "");
      if (!line.starts_with("@")) {
        warnings().push_back("header " + quote(line) + " without a colon ignored");
      } else {
        warnings().push_back("header file " + quote(line.substr(1)) + " not read");
      }
      return;
    }
    std::string key(trimHTTPSpace(std::string_view(line).substr(0, colon)));
    std::string value(trimHTTPSpace(std::string_view(line).substr(colon + 1)));
    if (value.empty()) {
      warnings().push_back("header " + quote(key) + " without a value removes a default header; ignored");
      return;
    }
    addHeader(std::move(key), std::move(value));
  }

  // Options are applied in command order, so a later -X replaces an earlier one. -u followed by
  // --oauth2-bearer leaves bearer auth, while the reverse order leaves basic. Scheme flags only
  // record scheme_, and the conversion happens after the loop.
  void applyGiven() {
    auto& r = out_.Request;
    for (auto& g : given_) {
      switch (g.opt) {
        case Opt::Request: method_ = g.value; break;
        case Opt::Header: header(g.value); break;
        case Opt::Data:
        case Opt::DataRaw:
        case Opt::DataBinary:
        case Opt::DataURLEncode:
        case Opt::Json: data_.push_back({g.opt, g.value}); break;
        case Opt::Form:
        case Opt::FormString: addFormField(g); break;
        case Opt::User: user(g.value); break;
        case Opt::Basic: scheme_ = "basic"; break;
        case Opt::Digest: scheme_ = "digest"; break;
        case Opt::NTLM: scheme_ = "ntlm"; break;
        case Opt::Negotiate: scheme_ = "negotiate"; break;
        case Opt::ServiceName: serviceName_ = g.value; break;
        case Opt::OtherAuth:
          warnings().push_back("authentication " + g.spelled + " is not supported; basic used");
          break;
        case Opt::OAuth2Bearer: r.Auth = bearerAuth(g.value); break;
        case Opt::UserAgent: addHeader("User-Agent", g.value); break;
        case Opt::Referer: addHeader("Referer", g.value); break;
        case Opt::Cookie: cookie(g.value); break;
        case Opt::CookieJar: warnings().push_back("cookie jar " + quote(g.value) + " not written"); break;
        case Opt::Insecure: r.Settings.InsecureSkipVerify = true; break;
        case Opt::Location: r.Settings.FollowRedirects = true; break;
        // The value is truncated: "3.7" gives 3.
        case Opt::MaxRedirs: number(g, [&](double v) { r.Settings.MaxRedirects = static_cast<int64_t>(v); }); break;
        case Opt::MaxTime:
          // Seconds become rounded milliseconds: "2.5" gives 2500, and "0.0004" gives 0.
          number(g, [&](double v) { r.Settings.TimeoutMs = static_cast<int64_t>(std::llround(v * 1000)); });
          break;
        case Opt::Proxy: r.Settings.Proxy = g.value; break;
        case Opt::ProxyUser: proxyUser_ = g.value; break;
        case Opt::ProxyBasic: proxyScheme_ = "basic"; break;
        case Opt::ProxyDigest: proxyScheme_ = "digest"; break;
        case Opt::ProxyNTLM: proxyScheme_ = "ntlm"; break;
        case Opt::ProxyNegotiate: proxyScheme_ = "negotiate"; break;
        case Opt::Get: get_ = true; break;
        case Opt::Head: head_ = true; break;
        case Opt::Compressed: addHeader("Accept-Encoding", "gzip, deflate"); break;
        case Opt::UploadFile: upload_ = g.value; break;
        case Opt::AwsSigV4: aws_ = g.value; break;
        default: break;
      }
    }
    // --digest, --ntlm and --negotiate choose how -u's credentials are
    // sent, wherever they stand; a later --oauth2-bearer still wins.
    if (r.Auth.Type == "basic" && scheme_ == "negotiate")
      negotiate();
    else if (r.Auth.Type == "basic" && scheme_ != "basic")
      r.Auth = challengeAuth(scheme_, r.Auth.BasicUser, r.Auth.BasicPass);
    // Likewise --proxy-digest, --proxy-ntlm and --proxy-negotiate for -U's.
    if (proxyUser_) {
      // The split is at the first colon: "bob:pw:x" gives user "bob" and password "pw:x", and
      // "bob" gives an empty password.
      size_t colon = proxyUser_->find(':');
      r.Settings.ProxyAuth = model::ProxyAuth{proxyScheme_, proxyUser_->substr(0, colon),
                                              colon == std::string::npos ? "" : proxyUser_->substr(colon + 1)};
    }
    // Only fires when no auth of any kind was set; a bearer token suppresses it.
    if (scheme_ == "negotiate" && r.Auth.Type.empty())
      warnings().push_back("--negotiate without -u sends no credentials in curl; ignored");
  }

  // --negotiate needs -u only to switch authentication on ("-u :"); the
  // Kerberos ticket, not the name or password, answers.
  void negotiate() {
    // The auth is rebuilt from scratch, so only the type and --service-name's value (empty if it
    // was not given) survive.
    auto& a = out_.Request.Auth;
    if (!a.BasicUser.empty() || !a.BasicPass.empty())
      warnings().push_back("the -u name and password are not used by --negotiate; dropped");
    a = model::Auth{};
    a.Type = "negotiate";
    a.ServiceName = serviceName_;
  }

  // --aws-sigv4 "provider1[:provider2[:region[:service]]]" signs with the
  // -u keys; a region and service left out come from an AWS host name
  // ("service.region.amazonaws.com"), and the token and unsigned payload
  // from the headers that carry them.
  void applyAWS() {
    // Keys are copied only while the auth is still basic. A later step replaces whatever auth was
    // there, bearer included.
    if (!aws_) return;
    auto& r = out_.Request;
    model::Auth a;
    a.Type = "awsv4";
    if (r.Auth.Type == "basic") {
      a.AccessKey = r.Auth.BasicUser;
      a.SecretKey = r.Auth.BasicPass;
    }
    std::vector<std::string> parts;
    // Using <= keeps a trailing empty piece. "aws:amz:us-east-1:s3" gives four parts, while
    // "aws:amz" gives two and leaves the region and service to the host.
    for (size_t start = 0; start <= aws_->size();) {
      size_t end = std::min(aws_->find(':', start), aws_->size());
      parts.push_back(aws_->substr(start, end - start));
      start = end + 1;
    }
    if (parts.size() > 2) a.Region = parts[2];
    if (parts.size() > 3) a.Service = parts[3];
    std::vector<std::string> labels = hostLabels(r.URL);
    // The host "s3.us-east-1.amazonaws.com" gives labels [s3, us-east-1, amazonaws, com], so the
    // service is s3 and the region us-east-1. Explicit values in the option win.
    if (labels.size() >= 4 && labels[labels.size() - 2] == "amazonaws" && labels.back() == "com") {
      if (a.Service.empty()) a.Service = labels[0];
      if (a.Region.empty()) a.Region = labels[1];
    }
    if (a.Region.empty() || a.Service.empty())
      warnings().push_back("aws signature without a region or service: set them in the request's auth");
    // The headers are moved into the auth so they are not sent twice; the exporter writes them
    // back from these auth fields.
    std::erase_if(*r.Headers, [&](const model::KV& kv) {
      if (equalFoldASCII(kv.Key, "x-amz-security-token")) {
        a.SessionToken = kv.Value;
        return true;
      }
      if (equalFoldASCII(kv.Key, "x-amz-content-sha256") && kv.Value == "UNSIGNED-PAYLOAD") {
        a.UnsignedPayload = true;
        return true;
      }
      return false;
    });
    r.Auth = std::move(a);
  }

  // The dot-separated labels of the URL's host, in lower case.
  static std::vector<std::string> hostLabels(std::string_view url) {
    size_t scheme = url.find("://");
    url.remove_prefix(scheme == std::string_view::npos ? 0 : scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    url = url.substr(0, url.find(':'));
    std::vector<std::string> labels;
    for (size_t start = 0; start <= url.size();) {
      size_t end = std::min(url.find('.', start), url.size());
      labels.push_back(toLowerASCII(url.substr(start, end - start)));
      start = end + 1;
    }
    return labels;
  }

  // F receives the parsed double; the setting is left unchanged on rejection.
  template <class F>
  void number(const Given& g, F set) {
    // The whole value must parse, so "10s" stops at 's' and is rejected. The empty check is needed
    // because strtod leaves end at the terminating NUL for "".
    char* end = nullptr;
    double v = std::strtod(g.value.c_str(), &end);
    if (g.value.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 1e12) {
      warnings().push_back("option " + g.spelled + " with value " + quote(g.value) + " ignored");
      return;
    }
    set(v);
  }

  // "alice:secret" gives ("alice", "secret") and "alice" gives ("alice", ""). The pair is always
  // stored as basic, and applyGiven changes the scheme afterwards.
  void user(const std::string& v) {
    size_t colon = v.find(':');
    out_.Request.Auth = basicAuth(v.substr(0, colon), colon == std::string::npos ? "" : v.substr(colon + 1));
  }

  // As with curl's -b, a value without '=' is taken for a file name, so it is only warned about.
  void cookie(const std::string& v) {
    if (v.find('=') == std::string::npos) {
      warnings().push_back("cookie file " + quote(v) + " not read");
      return;
    }
    addHeader("Cookie", v);
  }

  // The split is at the first '='. In "-F f=@a.txt;type=text/plain", the path becomes "a.txt" and
  // the suffix is warned about. --form-string never treats a leading '@' or '<' specially.
  void addFormField(const Given& g) {
    size_t eq = g.value.find('=');
    if (eq == std::string::npos) {
      warnings().push_back("form field " + quote(g.value) + " without \"=\" ignored");
      return;
    }
    model::FormField f = formField(true, g.value.substr(0, eq), g.value.substr(eq + 1), "text");
    if (g.opt == Opt::Form && (f.Value.starts_with("@") || f.Value.starts_with("<"))) {
      bool contents = f.Value[0] == '<';
      std::string path = f.Value.substr(1);
      // ";type=..." and ";filename=..." follow the path.
      if (size_t semi = path.find(';'); semi != std::string::npos) {
        warnings().push_back("form field " + quote(f.Key) + ": " + quote(path.substr(semi + 1)) +
                             " not carried over (file parts are sent as application/octet-stream)");
        path.resize(semi);
      }
      f.Type = "file";
      f.Value = path;
      if (contents) warnings().push_back("form field " + quote(f.Key) + " reads its text from a file; sent as a file");
    } else if (g.opt == Opt::Form) {
      if (size_t semi = f.Value.find(";type="); semi != std::string::npos) {
        warnings().push_back("form field " + quote(f.Key) + ": type not carried over");
        f.Value.resize(semi);
      }
    }
    // form_ is created only by the first valid field; its presence is what makes buildBody choose
    // form mode.
    if (!form_) form_.emplace();
    form_->push_back(std::move(f));
  }

  // The text a data option sends, or nullopt when it names a file.
  std::optional<std::string> dataText(const DataPart& p) {
    // --data-raw keeps a leading '@' literally. For -d, --data-binary and --json, "@path" names a
    // file, and each later file part replaces file_.
    if (p.opt == Opt::DataRaw) return p.text;
    if (p.opt == Opt::DataURLEncode) return urlencoded(p.text);
    if (p.text.starts_with("@")) {
      if (p.opt == Opt::Data) warnings().push_back("data file " + quote(p.text.substr(1)) + " is sent as it is");
      file_ = p.text.substr(1);
      return std::nullopt;
    }
    return p.text;
  }

  // --data-urlencode: "content", "=content", "name=content", "@file",
  // "name@file".
  std::optional<std::string> urlencoded(const std::string& v) {
    // encodeForm with an empty name yields "=" plus the encoded value, so substr(1) leaves only
    // the value.
    auto enc = [](std::string_view s) {
      std::string e = encodeForm({{"", {std::string(s)}}});
      return e.substr(1);  // without the "=" of the empty name
    };
    size_t eq = v.find('=');
    size_t at = v.find('@');
    // An '@' before any '=' marks a file ("@f", "n@f"). "a=b@c" has '=' first, so it is encoded as
    // a value.
    if (at != std::string::npos && (eq == std::string::npos || at < eq)) {
      warnings().push_back("data file " + quote(v.substr(at + 1)) + " not read");
      return std::nullopt;
    }
    if (eq == std::string::npos) return enc(v);
    if (eq == 0) return enc(std::string_view(v).substr(1));
    // Only the content is encoded: "q=a b" keeps "q=" and encodes "a b", and "=x" encodes just
    // "x".
    return v.substr(0, eq + 1) + enc(std::string_view(v).substr(eq + 1));
  }

  // Precedence is form, then upload file, then data. Data parts join in order: "-d a=1 -d b=2"
  // gives "a=1&b=2", and file parts are skipped from the join.
  void buildBody() {
    auto& r = out_.Request;
    if (form_) {
      if (!data_.empty()) warnings().push_back("data options ignored beside form fields");
      r.Body.Mode = "form";
      r.Body.Form = std::move(form_);
      hasBody_ = true;
      return;
    }
    if (!upload_.empty()) {
      r.Body.Mode = "binary";
      r.Body.BinaryPath = upload_;
      hasBody_ = true;
      if (!data_.empty()) warnings().push_back("data options ignored beside an upload file");
      return;
    }
    if (data_.empty()) return;
    std::string joined;
    bool json = false;
    for (const auto& p : data_) {
      if (p.opt == Opt::Json) json = true;
      auto text = dataText(p);
      if (!text) continue;
      if (!joined.empty()) joined.push_back('&');
      joined.append(*text);
    }
    // With -G the data goes to the query and hasBody_ stays false, so buildMethod picks GET. Text
    // that formRows cannot split is appended to the URL as it is.
    if (get_) {
      if (auto rows = formRows(joined)) {
        for (auto& kv : *rows) r.Query->push_back(std::move(kv));
      } else {
        r.URL.append(r.URL.find('?') == std::string::npos ? "?" : "&").append(joined);
      }
      return;
    }
    hasBody_ = true;
    // A data file makes the body binary with the last file named, and any other data parts are
    // dropped.
    if (!file_.empty()) {
      if (data_.size() > 1) warnings().push_back("data beside a data file ignored");
      r.Body.Mode = "binary";
      r.Body.BinaryPath = file_;
      if (contentTypeOf(r) == "application/octet-stream") setTextBodyHeaderOnly();
      return;
    }
    std::string type = contentTypeOf(r);
    // --json sets its types only where none are present. type is re-read because Content-Type may
    // just have been added.
    if (json) {
      if (type.empty()) addHeader("Content-Type", "application/json");
      addHeaderOnce("Accept", "application/json");
      type = contentTypeOf(r);
    }
    if (type.empty()) {
      // curl sends data as a form; text that is not one keeps that type.
      setTextBody(r, "application/x-www-form-urlencoded", std::move(joined));
      // Without this, text that setTextBody did not treat as a form would lose curl's default
      // type.
      if (r.Body.Mode == "raw") addHeader("Content-Type", "application/x-www-form-urlencoded");
      return;
    }
    setTextBody(r, type, std::move(joined));
    // Only raw bodies with JSON language are checked for the GraphQL shape.
    if (r.Body.Mode == "raw" && r.Body.RawLang == "json") graphqlBody(r.Body);
  }

  // A JSON body of a GraphQL request ({"query", "variables",
  // "operationName"} and nothing else) becomes a GraphQL body, as the
  // exporter writes one.
  void graphqlBody(model::Body& body) {
    // Any failed check leaves the JSON body untouched. {"query":"{a}","variables":{"x":1}} becomes
    // a graphql body with Raw "{a}" and the variables written sorted, while a "variables" that is
    // an array, or any extra key, keeps the body as JSON.
    auto v = json::parseValue(body.Raw);
    if (!v || v->kind != json::Kind::Object) return;
    const json::Value* query = v->find("query");
    if (!query || query->kind != json::Kind::String) return;
    for (std::string_view key : v->keys())
      if (key != "query" && key != "variables" && key != "operationName") return;
    const json::Value* vars = v->find("variables");
    if (vars && vars->kind != json::Kind::Null && vars->kind != json::Kind::Object) return;
    const json::Value* op = v->find("operationName");
    if (op && op->kind == json::Kind::String)
      warnings().push_back("graphql operationName " + quote(op->text()) +
                           " is not kept: the body sends the query alone");
    model::Body out;
    out.Mode = "graphql";
    out.Raw = std::string(query->text());
    if (vars && vars->kind == json::Kind::Object) out.GraphQLVariables = json::writeSorted(*vars, true);
    body = std::move(out);
  }

  // The engine sends a binary body as application/octet-stream already.
  void setTextBodyHeaderOnly() {
    // The key is matched ignoring case, but only the exact value application/octet-stream is
    // removed; other types stay.
    auto& hs = *out_.Request.Headers;
    std::erase_if(hs, [](const model::KV& kv) {
      return equalFoldASCII(kv.Key, "Content-Type") && kv.Value == "application/octet-stream";
    });
  }

  void addHeaderOnce(std::string key, std::string value) {
    for (const auto& kv : *out_.Request.Headers)
      if (equalFoldASCII(kv.Key, key)) return;
    addHeader(std::move(key), std::move(value));
  }

  // Precedence is -X, then -I, then -T (PUT), then any body (POST), then GET. "-d x -X PUT" gives
  // PUT, and "-G -d a=1" gives GET.
  void buildMethod() {
    auto& r = out_.Request;
    if (!method_.empty()) {
      r.Method = method_;
    } else if (head_) {
      r.Method = "HEAD";
    } else if (!upload_.empty()) {
      r.Method = "PUT";
    } else if (hasBody_) {
      r.Method = "POST";
    } else {
      r.Method = "GET";
    }
  }

  // A reference to the caller's split words; index 0 is the program name.
  const Command& words_;
  CurlCommand out_;
  std::string url_;
  std::vector<Given> given_;
  std::vector<DataPart> data_;
  // Left unset until the first field with '=' is added.
  model::List<model::FormField> form_;
  // method_ holds -X's value, upload_ -T's path, and file_ the last '@' data file.
  std::string method_, upload_, file_;
  std::optional<std::string> aws_;        // --aws-sigv4's value
  std::string scheme_ = "basic";          // of -u: basic, digest, ntlm or negotiate
  std::string serviceName_;               // --service-name: the Kerberos service
  std::optional<std::string> proxyUser_;  // --proxy-user's value
  std::string proxyScheme_ = "basic";     // of -U: basic, digest, ntlm or negotiate
  // hasBody_ is set by buildBody and read by buildMethod, so their order matters.
  bool get_ = false, head_ = false, hasBody_ = false;
};

// The first word must be exactly "curl" or "curl.exe"; a path to the program does not match.
bool isCurl(const Command& c) { return !c.empty() && (c[0] == "curl" || c[0] == "curl.exe"); }

}  // namespace

// Only the first split command is read; any later ones just add a warning.
Result<CurlCommand> parseCurl(std::string_view command) {
  auto commands = splitCommands(command);
  if (!commands) return std::unexpected(commands.error());
  if (commands->empty() || !isCurl(commands->front())) return fail("not a curl command");
  auto out = CommandReader(commands->front()).run();
  if (out && commands->size() > 1) out->Warnings.push_back("text after the first command ignored");
  return out;
}

// Each curl command becomes one request in a single collection, and non-curl commands are skipped
// with a warning.
Result<Imported> importCurl(std::string_view text) {
  auto commands = splitCommands(text);
  if (!commands) return std::unexpected(commands.error());
  Imported out;
  out.Format = "curl";
  model::Collection c = namedCollection("curl import");
  for (const auto& cmd : *commands) {
    if (!isCurl(cmd)) {
      out.Warnings.push_back("command " + quote(cmd.front()) + " is not curl; ignored");
      continue;
    }
    auto one = CommandReader(cmd).run();
    // One failing command fails the whole import, and the requests read so far are dropped.
    if (!one) return std::unexpected(one.error());
    c.Requests->push_back(std::move(one->Request));
    for (auto& w : one->Warnings) out.Warnings.push_back(std::move(w));
  }
  if (c.Requests->empty()) return fail("not a curl command");
  // A lone request also names the collection.
  if (c.Requests->size() == 1) c.Name = c.Requests->front().Name;
  out.Collection = std::move(c);
  return out;
}

}  // namespace quorbel::convert
