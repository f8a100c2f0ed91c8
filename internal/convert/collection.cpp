// Collections and environments in the collection format v2.0/v2.1 that
// other API tools export.

#include "common/ascii.h"
#include "convert/convert.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

// A boolean "disabled" decides when present; otherwise the row is on unless "enabled" is boolean
// false, so a missing or non-boolean flag means enabled, and {"disabled":false,"enabled":false} is
// enabled.
bool enabledRow(const json::Value& row) {
  const json::Value* d = member(&row, "disabled");
  if (d && d->kind == json::Kind::Bool) return !d->boolean();
  const json::Value* e = member(&row, "enabled");
  return !(e && e->kind == json::Kind::Bool && !e->boolean());
}

// One KV per element in order; disabled rows are kept with their flag, not dropped.
std::vector<model::KV> rows(const json::Value* list) {
  std::vector<model::KV> out;
  for (const auto& row : elements(list))
    out.push_back({enabledRow(row), textOf(member(&row, "key")), textOf(member(&row, "value"))});
  return out;
}

// v2.1 writes auth parameters as [{"key","value"}], v2.0 as an object.
std::string authParam(const json::Value* auth, std::string_view type, std::string_view key) {
  const json::Value* params = member(auth, type);
  if (isObject(params)) return textOf(member(params, key));
  for (const auto& p : elements(params))
    if (textOf(member(&p, "key")) == key) return textOf(member(&p, "value"));
  return {};
}

Imported collectionImport() {
  Imported out;
  out.Format = "collection";
  return out;
}

// Walks one collection tree into a single Imported whose Warnings every method appends to;
// importCollection fills in the collection and environment and moves it out.
struct Reader {
  Imported out = collectionImport();

  // nullopt: no auth given here (inherit); an Auth of type "" stops
  // inheritance ("noauth").
  std::optional<model::Auth> auth(const json::Value* a, const std::string& where) {
    // A missing or non-object auth yields nullopt, so the caller keeps the inherited auth.
    if (!isObject(a)) return std::nullopt;
    std::string type = textOf(member(a, "type"));
    if (type == "noauth" || type.empty()) return model::Auth{};
    if (type == "basic") return basicAuth(authParam(a, "basic", "username"), authParam(a, "basic", "password"));
    if (type == "bearer") return bearerAuth(authParam(a, "bearer", "token"));
    if (type == "digest" || type == "ntlm") {
      model::Auth c = challengeAuth(type, authParam(a, type, "username"), authParam(a, type, "password"));
      // Only NTLM carries a domain; a digest domain is not read.
      if (std::string domain = authParam(a, type, "domain"); type == "ntlm" && !domain.empty()) c.Domain = domain;
      return c;
    }
    if (type == "awsv4") {
      model::Auth c;
      c.Type = "awsv4";
      c.AccessKey = authParam(a, type, "accessKey");
      c.SecretKey = authParam(a, type, "secretKey");
      c.SessionToken = authParam(a, type, "sessionToken");
      c.Region = authParam(a, type, "region");
      c.Service = authParam(a, type, "service");
      return c;
    }
    if (type == "apikey") {
      std::string in = authParam(a, "apikey", "in");
      // Any "in" other than "query" puts the key in a header.
      return apiKeyAuth(authParam(a, "apikey", "key"), authParam(a, "apikey", "value"),
                        in == "query" ? "query" : "header");
    }
    if (type == "oauth2") {
      if (auto o = oauth2(a)) return o;
    }
    // Unsupported types, including an oauth2 grant that oauth2() does not map, warn and return an
    // empty Auth, which stops inheritance instead of letting the parent's auth apply.
    out.Warnings.push_back(where + ": auth " + quote(type) + " is not supported");
    return model::Auth{};
  }

  // The oauth2 parameters as the collection format names them; the implicit
  // grant has no counterpart.
  static std::optional<model::Auth> oauth2(const json::Value* a) {
    auto param = [&](std::string_view key) { return authParam(a, "oauth2", key); };
    std::string grant = param("grant_type");
    model::Auth o;
    o.Type = "oauth2";
    // A missing grant counts as authorization code; only the plain "authorization_code" turns PKCE
    // off, while the PKCE variant leaves UsePKCE at its default.
    if (grant.empty() || grant == "authorization_code" || grant == "authorization_code_with_pkce") {
      o.Grant = "authorization_code";
      if (grant == "authorization_code") o.UsePKCE = false;
    } else if (grant == "client_credentials") {
      o.Grant = "client_credentials";
    } else if (grant == "password_credentials") {
      o.Grant = "password";
    } else {
      return std::nullopt;
    }
    o.TokenURL = param("accessTokenUrl");
    o.AuthURL = param("authUrl");
    o.ClientID = param("clientId");
    o.ClientSecret = param("clientSecret");
    o.Scope = param("scope");
    o.RedirectURI = param("redirect_uri");
    o.Username = param("username");
    o.Password = param("password");
    // Only "body" is kept as client authentication; token placement changes only for
    // "queryParams".
    o.ClientAuth = param("client_authentication") == "body" ? "body" : "";
    if (param("addTokenTo") == "queryParams") o.TokenPlacement = "query";
    o.TokenPrefix = param("headerPrefix");
    return o;
  }

  void scripts(const json::Value* item, const std::string& where) {
    for (const auto& ev : elements(member(item, "event"))) {
      std::string listen = textOf(member(&ev, "listen"));
      // One warning per event entry, named by its listen value; an unknown value is used as it
      // stands.
      std::string what = listen == "prerequest" ? "pre-request script" : listen == "test" ? "test script" : listen;
      out.Warnings.push_back(where + ": " + what + " not carried over (scripts are not run)");
    }
  }

  void url(model::Request& r, const json::Value* u) {
    if (!u) return;
    if (u->kind == json::Kind::String) {
      r.URL = u->text();
      splitQuery(r, out.Warnings);
      return;
    }
    std::string raw = textOf(member(u, "raw"));
    if (raw.empty()) {
      std::string protocol = textOf(member(u, "protocol"));
      if (!protocol.empty()) raw = protocol + "://";
      const json::Value* host = member(u, "host");
      if (host && host->kind == json::Kind::String) raw += host->text();
      for (size_t i = 0; i < elements(host).size(); ++i) raw.append(i ? "." : "").append(textOf(&elements(host)[i]));
      if (std::string port = textOf(member(u, "port")); !port.empty()) raw.append(":").append(port);
      const json::Value* path = member(u, "path");
      if (path && path->kind == json::Kind::String)
        raw.append(path->text().starts_with("/") ? "" : "/").append(path->text());
      for (const auto& seg : elements(path)) raw.append("/").append(textOf(&seg));
    }
    r.URL = raw;
    if (isArray(member(u, "query"))) {
      // The rows hold the query with its disabled pairs; the raw text only
      // the enabled ones.
      if (size_t q = r.URL.find('?'); q != std::string::npos) r.URL.resize(q);
      *r.Query = rows(member(u, "query"));
    } else {
      splitQuery(r, out.Warnings);
    }
  }

  void body(model::Request& r, const json::Value* b, const std::string& where) {
    if (!isObject(b)) return;
    std::string mode = textOf(member(b, "mode"));
    auto& body = r.Body;
    if (mode == "raw") {
      body.Mode = "raw";
      body.Raw = textOf(member(b, "raw"));
      // Only the listed languages are kept; any other leaves RawLang untouched.
      std::string lang = textOf(member(member(member(b, "options"), "raw"), "language"));
      if (lang == "json" || lang == "xml" || lang == "html" || lang == "javascript" || lang == "text")
        body.RawLang = lang;
    } else if (mode == "urlencoded") {
      body.Mode = "urlencoded";
      body.URLEncoded = rows(member(b, "urlencoded"));
    } else if (mode == "formdata") {
      body.Mode = "form";
      body.Form.emplace();
      for (const auto& f : elements(member(b, "formdata"))) {
        model::FormField field = formField(enabledRow(f), textOf(member(&f, "key")), "", "text");
        if (textOf(member(&f, "type")) == "file") {
          field.Type = "file";
          const json::Value* src = member(&f, "src");
          // A file field's src may be a list: its first entry is used, an empty list reaches
          // textOf as null, and more than one file draws a warning.
          field.Value = isArray(src) ? textOf(elements(src).empty() ? nullptr : &src->items()[0]) : textOf(src);
          if (elements(src).size() > 1)
            out.Warnings.push_back(where + ": form field " + quote(field.Key) + ": only the first file kept");
        } else {
          field.Value = textOf(member(&f, "value"));
        }
        body.Form->push_back(std::move(field));
      }
    } else if (mode == "file") {
      body.Mode = "binary";
      body.BinaryPath = textOf(member(member(b, "file"), "src"));
    } else if (mode == "graphql") {
      body.Mode = "graphql";
      const json::Value* g = member(b, "graphql");
      body.Raw = textOf(member(g, "query"));
      const json::Value* vars = member(g, "variables");
      // Structured variables are written with sorted keys; a string is taken as its text.
      body.GraphQLVariables = vars && vars->kind != json::Kind::String && vars->kind != json::Kind::Null
                                  ? json::writeSorted(*vars, true)
                                  : textOf(vars);
    } else if (!mode.empty()) {
      out.Warnings.push_back(where + ": body mode " + quote(mode) + " is not supported");
    }
  }

  model::Request request(const json::Value& item, const std::string& name, const model::Auth& inherited) {
    const json::Value* req = member(&item, "request");
    // Starts as GET with an empty URL; a string request supplies only the URL, with no method,
    // headers or body.
    model::Request r = newRequest("GET", "");
    r.Name = name;
    if (req && req->kind == json::Kind::String) {
      r.URL = req->text();
      splitQuery(r, out.Warnings);
    } else {
      if (std::string m = textOf(member(req, "method")); !m.empty()) r.Method = toUpperASCII(m);
      url(r, member(req, "url"));
      *r.Headers = rows(member(req, "header"));
      body(r, member(req, "body"), quote(name));
    }
    auto own = auth(member(req, "auth"), quote(name));
    // The request's own auth, even an empty noauth one, replaces the inherited one.
    r.Auth = own ? *own : inherited;
    scripts(&item, "request " + quote(name));
    return r;
  }

  void items(const json::Value* list, const std::string& prefix, const model::Auth& inherited,
             std::vector<model::Request>& outRequests, int depth) {
    for (const auto& item : elements(list)) {
      // Names join the folder path and item name with " / ", so "Get" inside folder "Users"
      // becomes "Users / Get".
      std::string name = prefix + textOf(member(&item, "name"), "Untitled");
      // An entry without an "item" list is a request; one with a list, even an empty one, is a
      // folder.
      if (!isArray(member(&item, "item"))) {
        outRequests.push_back(request(item, name, inherited));
        continue;
      }
      // Folders at depth 64 are skipped with a warning, which bounds the recursion; requests at
      // that depth are still read.
      if (depth >= 64) {
        out.Warnings.push_back("folder " + quote(name) + " nested too deep; skipped");
        continue;
      }
      auto own = auth(member(&item, "auth"), "folder " + quote(name));
      scripts(&item, "folder " + quote(name));
      // A folder's own auth becomes the inherited auth of everything beneath it.
      items(member(&item, "item"), name + " / ", own ? *own : inherited, outRequests, depth + 1);
    }
  }
};

// Whatever readDocument parses, a root that is not an object, such as a top-level list, fails
// here.
Result<json::Document> readJSONObject(std::string_view text) {
  auto doc = readDocument(text);
  if (!doc) return doc;
  if (doc->kind != json::Kind::Object) return fail("the document is not a JSON object");
  return doc;
}

}  // namespace

Result<Imported> importCollection(std::string_view text) {
  auto doc = readJSONObject(text);
  if (!doc) return std::unexpected(doc.error());
  if (!isArray(member(&*doc, "item"))) return fail("collection without an \"item\" list");
  Reader rd;
  model::Collection c;
  c.Name = textOf(member(member(&*doc, "info"), "name"), "Imported collection");
  c.Requests.emplace();
  // The collection's auth is read before its items so top-level requests inherit it; a missing one
  // becomes an empty Auth.
  auto top = rd.auth(member(&*doc, "auth"), "collection");
  rd.scripts(&*doc, "collection");
  rd.items(member(&*doc, "item"), "", top.value_or(model::Auth{}), *c.Requests, 0);
  // Collection variables become an environment named after the collection only when the list is
  // non-empty.
  if (const json::Value* vars = member(&*doc, "variable"); !elements(vars).empty())
    rd.out.Environment = namedEnvironment(c.Name, rows(vars));
  rd.out.Collection = std::move(c);
  return std::move(rd.out);
}

Result<Imported> importEnvironment(std::string_view text) {
  auto doc = readJSONObject(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* values = member(&*doc, "values");
  if (!isArray(values)) return fail("environment without a \"values\" list");
  Imported out;
  out.Format = "environment";
  out.Environment = namedEnvironment(textOf(member(&*doc, "name"), "Imported environment"), rows(values));
  return out;
}

}  // namespace quorbel::convert
