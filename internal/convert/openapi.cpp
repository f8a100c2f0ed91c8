// OpenAPI 3.0/3.1 and Swagger 2.0 descriptions: one request per operation,
// and an environment with the base URL and the values the requests use.

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "common/form.h"
#include "convert/convert.h"
#include "convert/shared.h"

namespace quorbel::convert {

namespace {

// Turns a parsed OpenAPI 3.x or Swagger 2.0 document into a collection of requests plus an
// environment, or into a list of raw operations. Converter holds the document by reference and
// walks each path item's method keys. Every lookup passes through resolve, which follows local
// $refs with cycle and hop checks, and warnOnce drops repeated warning texts prefixed by where_,
// the item being read. run builds each request from parameters, a body sampled from schemas and
// the first security scheme, while setVar gathers baseUrl, path parameters and credential
// placeholders into one shared environment. swagger2_ must be set before either walk.
constexpr int kMaxSampleDepth = 12;
// Chains of $refs longer than this are not followed.
constexpr size_t kMaxRefHops = 32;
// These are the only path item keys treated as operations; others such as parameters, servers or
// summary are skipped. The comparison is exact, so an upper-case key like GET is not an operation.
constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

bool isMethod(std::string_view k) {
  for (auto m : kMethods)
    if (m == k) return true;
  return false;
}

// Decodes one JSON Pointer segment: ~0 becomes ~ and ~1 becomes /, so a~1b reads a/b, while a ~
// followed by anything else is kept. Percent-decoding runs afterwards, and if it fails the
// tilde-decoded text is used unchanged.
std::string pointerToken(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '~' && i + 1 < t.size() && (t[i + 1] == '0' || t[i + 1] == '1')) {
      out.push_back(t[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  // A pointer inside a URI fragment may be percent-encoded.
  return percentUnescape(out, false).value_or(out);
}

class Converter {
 public:
  // doc_ is only a reference, so the tree must outlive the converter and every pointer it hands
  // out.
  explicit Converter(const json::Value& doc) : doc_(doc) {}

  // The operations with their raw parts, for a mock server.
  std::vector<OpenAPIOperation> operations() {
    // Unlike run, an operation whose $ref fails is skipped, and no environment is built; Operation
    // and Parameters point into doc_.
    swagger2_ = member(&doc_, "swagger") != nullptr;
    std::vector<OpenAPIOperation> out;
    const json::Value* paths = member(&doc_, "paths");
    for (size_t i = 0; isObject(paths) && i < paths->keys().size(); ++i) {
      where_ = "path " + quote(paths->keys()[i]);
      // A path item that fails to resolve yields nullptr, and isObject then ends the inner loop at
      // once.
      const json::Value* item = resolve(&paths->items()[i], "path item");
      for (size_t k = 0; isObject(item) && k < item->keys().size(); ++k) {
        if (!isMethod(item->keys()[k])) continue;
        OpenAPIOperation o;
        o.Method = toUpperASCII(item->keys()[k]);
        o.Path = paths->keys()[i].str();
        where_ = o.Method + " " + o.Path;
        o.Operation = resolve(&item->items()[k], "operation");
        if (!o.Operation) continue;
        // The name falls back from summary to operationId to "METHOD path", the same order
        // operation() uses.
        o.Name = textOf(member(o.Operation, "summary"));
        if (o.Name.empty()) o.Name = textOf(member(o.Operation, "operationId"));
        if (o.Name.empty()) o.Name = o.Method + " " + o.Path;
        o.Parameters = parameters(item, o.Operation);
        out.push_back(std::move(o));
      }
    }
    return out;
  }

  const json::Value* resolveRef(const json::Value* v) { return resolve(v, "schema"); }
  // Moves the warnings out. warned_ still holds their texts, so the same warning from a later
  // warnOnce is not reported again.
  std::vector<std::string> takeWarnings() { return std::move(warnings_); }

  Imported run() {
    swagger2_ = member(&doc_, "swagger") != nullptr;
    Imported out;
    out.Format = "openapi";
    // A document without info.title, or whose title is not a string, number or bool, gets
    // "Imported API" as the name of both the collection and the environment.
    std::string title = textOf(member(member(&doc_, "info"), "title"), "Imported API");
    model::Collection c = namedCollection(title);
    env_ = namedEnvironment(title, {});
    // baseUrl is set before anything else, so it is the first variable and a path parameter named
    // baseUrl cannot replace it.
    setVar("baseUrl", baseURL());
    const json::Value* paths = member(&doc_, "paths");
    for (size_t i = 0; isObject(paths) && i < paths->keys().size(); ++i) {
      where_ = "path " + quote(paths->keys()[i]);
      const json::Value* item = resolve(&paths->items()[i], "path item");
      for (size_t k = 0; isObject(item) && k < item->keys().size(); ++k)
        if (isMethod(item->keys()[k]))
          c.Requests->push_back(operation(paths->keys()[i].str(), item, item->keys()[k].str(), &item->items()[k]));
    }
    out.Collection = std::move(c);
    out.Environment = std::move(env_);
    out.Warnings = std::move(warnings_);
    return out;
  }

 private:
  void warnOnce(std::string w) {
    if (warned_.insert(w).second) warnings_.push_back(std::move(w));
  }

  // The first value for a key wins. Two operations with a path parameter id keep the sample from
  // the first, and credential placeholders are added once however many requests use them.
  void setVar(const std::string& key, const std::string& value) {
    for (auto& kv : *env_.Vars)
      if (kv.Key == key) return;
    env_.Vars->push_back({true, key, value});
  }

  // The target of a local $ref ("#/components/schemas/Pet"); nullptr with a
  // warning for anything else. Values without $ref are themselves. A chain
  // of references that leads back into itself is dropped with a warning
  // naming the path or operation, what (the kind of item) and the item's
  // own reference.
  const json::Value* resolve(const json::Value* v, std::string_view what) {
    std::vector<const json::Value*> seen;  // the values with a $ref followed so far
    for (;;) {
      const json::Value* ref = member(v, "$ref");
      // A missing value, or one whose $ref is not a string, is returned as it is, so nullptr in
      // gives nullptr out without a warning.
      if (!ref || ref->kind != json::Kind::String) return v;
      // seen holds the referring values by address. For A pointing to B pointing back to A, A is
      // pushed, then B, and meeting A again reports it as cyclic.
      bool cyclic = std::find(seen.begin(), seen.end(), v) != seen.end();
      if (cyclic || seen.size() > kMaxRefHops) {
        // seen.front() is the value first passed in, so the warning quotes the reference written
        // at the item itself, not the one where the loop closed.
        std::string own(member(seen.front(), "$ref")->text());
        warnOnce(where_ + ": " + std::string(what) + " not carried over: reference " + quote(own) +
                 (cyclic ? " is cyclic" : " leads through more than " + std::to_string(kMaxRefHops) + " references"));
        return nullptr;
      }
      seen.push_back(v);
      v = target(std::string(ref->text()));
      if (!v) return nullptr;
    }
  }

  // What a $ref names, or nullptr with a warning.
  const json::Value* target(const std::string& r) {
    // Only fragments into this document are followed; a reference to another file or URL gets a
    // warning and nullptr.
    if (!r.starts_with("#")) {
      warnOnce("external reference " + quote(r) + " not fetched");
      return nullptr;
    }
    const json::Value* at = &doc_;
    // The pointer after # is walked one segment at a time from the root, and # alone names the
    // whole document. For #/paths/~1pets/get the segments are paths, /pets and get.
    std::string_view rest = std::string_view(r).substr(1);
    while (!rest.empty()) {
      if (rest[0] != '/') return brokenRef(r);
      rest.remove_prefix(1);
      size_t slash = rest.find('/');
      std::string token = pointerToken(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      // In an array the segment must be a whole decimal index below the size. Empty text, trailing
      // characters as in 1x, or 5 in a three-element array all count as broken.
      if (isArray(at)) {
        char* end = nullptr;
        unsigned long idx = std::strtoul(token.c_str(), &end, 10);
        if (token.empty() || *end || idx >= at->items().size()) return brokenRef(r);
        at = &at->items()[idx];
      } else {
        // In an object the last member with that name is taken; any other kind of value makes
        // member return nullptr.
        at = member(at, token);
        if (!at) return brokenRef(r);
      }
    }
    return at;
  }

  const json::Value* brokenRef(const std::string& r) {
    warnOnce("reference " + quote(r) + " does not resolve");
    return nullptr;
  }

  std::string baseURL() {
    // Swagger 2.0 joins the first of schemes (https when there are none), host and basePath,
    // dropping a basePath that is just a slash. Without a host only basePath is returned, so
    // requests carry a relative URL.
    if (swagger2_) {
      std::string host = textOf(member(&doc_, "host"));
      std::string scheme = "https";
      if (auto s = elements(member(&doc_, "schemes")); !s.empty()) scheme = textOf(&s[0], "https");
      std::string base = textOf(member(&doc_, "basePath"));
      if (host.empty()) return base;
      return scheme + "://" + host + (base == "/" ? "" : base);
    }
    // OpenAPI 3 uses only the first server. Each {name} in its url takes that variable's default,
    // and a missing default leaves empty text.
    auto servers = elements(member(&doc_, "servers"));
    if (servers.empty()) return {};
    std::string url = textOf(member(&servers[0], "url"));
    const json::Value* vars = member(&servers[0], "variables");
    for (size_t i = 0; isObject(vars) && i < vars->keys().size(); ++i) {
      std::string name = "{" + vars->keys()[i].str() + "}";
      std::string value = textOf(member(&vars->items()[i], "default"));
      // The next search starts after the inserted value, so a default that contains its own {name}
      // is not expanded again and the loop ends.
      for (size_t at = url.find(name); at != std::string::npos; at = url.find(name, at + value.size()))
        url.replace(at, name.size(), value);
    }
    // One trailing slash is removed, because every request URL is {{baseUrl}} followed by a path
    // that starts with a slash.
    if (url.ends_with("/")) url.pop_back();
    return url;
  }

  // A parameter's value: example, default, or the first of its enum, on the
  // parameter or its schema.
  std::string paramValue(const json::Value* p) {
    // The schema is resolved first, so the example, default or enum of a $ref schema is found too.
    const json::Value* schema = resolve(member(p, "schema"), "parameter schema");
    for (const json::Value* where : {p, schema}) {
      if (!where) continue;
      for (const char* k : {"example", "default"})
        if (const json::Value* v = member(where, k)) return textOf(v, json::writeSorted(*v, false));
      // Only the first enum value is used. If it is an object or array, textOf gives empty text.
      if (auto e = elements(member(where, "enum")); !e.empty()) return textOf(&e[0]);
    }
    // This applies only when neither the parameter nor its schema has a value: the value of the
    // first named example.
    if (const json::Value* ex = member(p, "examples"); isObject(ex) && !ex->items().empty())
      return textOf(member(resolve(&ex->items()[0], "parameter example"), "value"));
    // Swagger 2.0 puts the type on the parameter itself.
    if (swagger2_) return textOf(member(member(p, "items"), "default"));
    return {};
  }

  model::Request operation(const std::string& path, const json::Value* item, const std::string& method,
                           const json::Value* op) {
    std::string upper = toUpperASCII(method);
    // While the operation is resolved, where_ names it by method and path; after that it uses the
    // chosen name for every later warning.
    where_ = upper + " " + path;
    // A failed resolve leaves op null. member then finds nothing, so the request still appears
    // with the "METHOD path" name and only the path item's parameters.
    op = resolve(op, "operation");
    std::string name = textOf(member(op, "summary"));
    if (name.empty()) name = textOf(member(op, "operationId"));
    if (name.empty()) name = upper + " " + path;
    where_ = name;
    // templatePath turns {id} into {{id}}, and the matching path parameter below becomes an
    // environment variable of that name.
    model::Request r = newRequest(upper, "{{baseUrl}}" + templatePath(path));
    r.Name = name;
    std::vector<const json::Value*> params = parameters(item, op);
    std::vector<const json::Value*> formParams;
    for (const json::Value* p : params) {
      std::string in = textOf(member(p, "in"));
      std::string pname = textOf(member(p, "name"));
      const json::Value* req = member(p, "required");
      // Optional query and header parameters are still added, but disabled. Only a JSON true
      // enables them; a string "true" does not.
      bool required = req && req->kind == json::Kind::Bool && req->boolean();
      if (in == "query") {
        r.Query->push_back({required, pname, paramValue(p)});
      } else if (in == "header") {
        r.Headers->push_back({required, pname, paramValue(p)});
      } else if (in == "path") {
        setVar(pname, paramValue(p));
      } else if (in == "body") {
        // A Swagger 2.0 body parameter gives a JSON body sampled from its schema. The example
        // arguments are null, so no example is taken from the parameter.
        jsonBody(r, member(p, "schema"), nullptr, nullptr);
      } else if (in == "formData") {
        // formData parameters are collected first, because whether the body is multipart depends
        // on all of them together.
        formParams.push_back(p);
      } else {
        // Cookie parameters, and any unknown location, only add a warning, and it is repeated for
        // each operation.
        warnings_.push_back(name + ": " + in + " parameter " + quote(pname) + " not carried over");
      }
    }
    if (!formParams.empty()) swaggerForm(r, op, formParams);
    // Swagger 2.0 has no requestBody. In 3.x it is resolved so that a $ref into components works.
    if (!swagger2_) requestBody(r, resolve(member(op, "requestBody"), "request body"));
    security(r, op);
    return r;
  }

  // Operation parameters replace the path item's of the same name and place.
  std::vector<const json::Value*> parameters(const json::Value* item, const json::Value* op) {
    // Parameters are keyed by location and name joined with a newline. A later entry removes any
    // earlier one with the same key and is appended, so an operation's override moves to the end
    // and a duplicate within one list keeps the last. Entries that do not resolve are dropped.
    std::vector<const json::Value*> params;
    for (const json::Value* list : {member(item, "parameters"), member(op, "parameters")}) {
      for (const auto& raw : elements(list)) {
        const json::Value* p = resolve(&raw, "parameter");
        if (!p) continue;
        std::string key = textOf(member(p, "in")) + "\n" + textOf(member(p, "name"));
        std::erase_if(params, [&](const json::Value* q) {
          return textOf(member(q, "in")) + "\n" + textOf(member(q, "name")) == key;
        });
        params.push_back(p);
      }
    }
    return params;
  }

  // Turns /pets/{id}/tags into /pets/{{id}}/tags; a { with no later } is copied as it is.
  static std::string templatePath(const std::string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
      size_t close = path[i] == '{' ? path.find('}', i) : std::string::npos;
      if (close == std::string::npos) {
        out.push_back(path[i]);
        continue;
      }
      out.append("{{").append(path, i + 1, close - i - 1).append("}}");
      i = close;
    }
    return out;
  }

  // The body text comes from the media type's example, then from the value of its first named
  // example, then from a sample built from the schema. Each is pretty-printed with sorted keys.
  void jsonBody(model::Request& r, const json::Value* schema, const json::Value* example, const json::Value* examples) {
    r.Body.Mode = "raw";
    r.Body.RawLang = "json";
    if (example) {
      r.Body.Raw = json::writeSorted(*example, true);
      return;
    }
    if (isObject(examples) && !examples->items().empty()) {
      // A first example without a value falls through to the schema sample.
      if (const json::Value* v = member(resolve(&examples->items()[0], "example"), "value")) {
        r.Body.Raw = json::writeSorted(*v, true);
        return;
      }
    }
    std::vector<const json::Value*> stack;
    r.Body.Raw = json::writeSorted(sample(schema, 0, stack), true);
  }

  void requestBody(model::Request& r, const json::Value* body) {
    const json::Value* content = member(body, "content");
    if (!isObject(content) || content->keys().empty()) return;
    // Only one media type is used: the first whose raw language is JSON, otherwise the first
    // listed.
    size_t pick = 0;
    for (size_t i = 0; i < content->keys().size(); ++i)
      if (rawLangOf(content->keys()[i]) == "json") {
        pick = i;
        break;
      }
    // The lower-cased type decides the body mode, while a Content-Type header keeps the key as
    // written.
    std::string type = toLowerASCII(content->keys()[pick]);
    const json::Value* media = &content->items()[pick];
    const json::Value* schema = member(media, "schema");
    if (rawLangOf(type) == "json") return jsonBody(r, schema, member(media, "example"), member(media, "examples"));
    std::vector<const json::Value*> stack;
    // Form bodies take their field names and values from the schema's sample object.
    json::Value fields = sample(schema, 0, stack);
    if (type == "application/x-www-form-urlencoded") {
      r.Body.Mode = "urlencoded";
      r.Body.URLEncoded.emplace();
      for (size_t i = 0; i < fields.keys().size(); ++i)
        r.Body.URLEncoded->push_back({true, fields.keys()[i].str(), scalarText(fields.items()[i])});
      return;
    }
    if (type.starts_with("multipart/")) {
      r.Body.Mode = "form";
      r.Body.Form.emplace();
      const json::Value* props = member(resolve(schema, "schema"), "properties");
      for (size_t i = 0; i < fields.keys().size(); ++i) {
        const json::Value* prop = resolve(member(props, fields.keys()[i]), "schema");
        std::string format = textOf(member(prop, "format"));
        // A property marked binary or base64, or one with contentMediaType, becomes an empty file
        // field, and its sample value is not used.
        bool file = format == "binary" || format == "base64" || member(prop, "contentMediaType");
        r.Body.Form->push_back(
            formField(true, fields.keys()[i].str(), file ? "" : scalarText(fields.items()[i]), file ? "file" : "text"));
      }
      return;
    }
    // Any other type becomes a raw body holding its example when that is a string, number or bool,
    // otherwise empty text. A Content-Type header is added only when no raw language is known, as
    // for application/octet-stream.
    r.Body.Mode = "raw";
    r.Body.RawLang = rawLangOf(type);
    r.Body.Raw = textOf(member(media, "example"));
    if (r.Body.RawLang.empty()) r.Headers->push_back({true, "Content-Type", content->keys()[pick].str()});
  }

  void swaggerForm(model::Request& r, const json::Value* op, const std::vector<const json::Value*>& params) {
    bool multipart = false;
    // The operation's consumes and the document's are checked together, so the operation's list
    // does not hide the document's. Any multipart/ entry, or any parameter of type file, makes the
    // body a form.
    for (const json::Value* list : {member(op, "consumes"), member(&doc_, "consumes")})
      for (const auto& c : elements(list)) multipart = multipart || textOf(&c).starts_with("multipart/");
    for (const json::Value* p : params) multipart = multipart || textOf(member(p, "type")) == "file";
    if (multipart) {
      r.Body.Mode = "form";
      r.Body.Form.emplace();
      for (const json::Value* p : params) {
        // File rows get no value; text rows take paramValue.
        bool file = textOf(member(p, "type")) == "file";
        r.Body.Form->push_back(
            formField(true, textOf(member(p, "name")), file ? "" : paramValue(p), file ? "file" : "text"));
      }
      return;
    }
    // Otherwise every formData parameter becomes an enabled urlencoded row.
    r.Body.Mode = "urlencoded";
    r.Body.URLEncoded.emplace();
    for (const json::Value* p : params) r.Body.URLEncoded->push_back({true, textOf(member(p, "name")), paramValue(p)});
  }

  static std::string scalarText(const json::Value& v) {
    return v.kind == json::Kind::String ? std::string(v.text()) : json::writeSorted(v, false);
  }

  // ---- sample values from schemas ----

  json::Value sample(const json::Value* raw, int depth, std::vector<const json::Value*>& stack) {
    // stack holds only the resolved schemas on the current path and is popped after each, so two
    // sibling properties that share one schema both get samples, while a schema met inside itself
    // gives null. Null also comes back for a missing or non-object schema, or past
    // kMaxSampleDepth.
    const json::Value* s = resolve(raw, "schema");
    if (!isObject(s) || depth > kMaxSampleDepth) return json::Value{};
    // A schema met again inside itself ends the walk there.
    for (const json::Value* seen : stack)
      if (seen == s) return json::Value{};
    stack.push_back(s);
    json::Value v = sampleOf(s, depth, stack);
    stack.pop_back();
    return v;
  }

  json::Value sampleOf(const json::Value* s, int depth, std::vector<const json::Value*>& stack) {
    // An explicit value wins and is returned unchanged, checked in this order: example, default,
    // const, the first of examples, the first of enum.
    for (const char* k : {"example", "default", "const"})
      if (const json::Value* v = member(s, k)) return *v;
    if (auto ex = elements(member(s, "examples")); !ex.empty()) return ex[0];
    if (auto e = elements(member(s, "enum")); !e.empty()) return e[0];
    // allOf merges the samples of its parts into one object, with later keys replacing earlier
    // ones, and the schema's own properties go in last.
    if (auto all = elements(member(s, "allOf")); !all.empty()) {
      json::Value merged = json::Value::object();
      for (const auto& part : all) {
        json::Value one = sample(&part, depth + 1, stack);
        for (size_t i = 0; i < one.keys().size(); ++i) merged.set(one.keys()[i], one.items()[i]);
      }
      json::Value own = objectSample(s, depth, stack);
      for (size_t i = 0; i < own.keys().size(); ++i) merged.set(own.keys()[i], own.items()[i]);
      return merged;
    }
    for (const char* k : {"oneOf", "anyOf"})
      if (auto alts = elements(member(s, k)); !alts.empty()) return sample(&alts[0], depth + 1, stack);
    std::string type = typeOf(s);
    if (type == "object") return objectSample(s, depth, stack);
    if (type == "array") {
      json::Value arr = json::Value::array();
      json::Value item = sample(member(s, "items"), depth + 1, stack);
      // An array holds one sampled item, or none when the item schema gives null.
      if (item.kind != json::Kind::Null) arr.push(std::move(item));
      return arr;
    }
    // Numbers become 0, booleans true, and strings the fixed text formatSample gives for their
    // format.
    if (type == "integer" || type == "number") return json::Value::numberOf(0);
    if (type == "boolean") return json::Value::boolOf(true);
    if (type == "string") return json::Value::string(formatSample(textOf(member(s, "format"))));
    return json::Value{};
  }

  // Every property appears, including those whose schema sampled to null; required is not
  // consulted.
  json::Value objectSample(const json::Value* s, int depth, std::vector<const json::Value*>& stack) {
    json::Value obj = json::Value::object();
    const json::Value* props = member(s, "properties");
    for (size_t i = 0; isObject(props) && i < props->keys().size(); ++i)
      obj.set(props->keys()[i], sample(&props->items()[i], depth + 1, stack));
    return obj;
  }

  static std::string typeOf(const json::Value* s) {
    const json::Value* t = member(s, "type");
    // 3.1 allows a list of types: the first that is not "null".
    for (const auto& e : elements(t))
      if (textOf(&e) != "null") return textOf(&e);
    // After the list is checked, a plain string type is used. Otherwise properties implies object
    // and items implies array, and a list holding only "null" ends up at these hints too.
    if (t && t->kind == json::Kind::String) return std::string(t->text());
    if (member(s, "properties")) return "object";
    if (member(s, "items")) return "array";
    return {};
  }

  // ---- security ----

  void security(model::Request& r, const json::Value* op) {
    // The operation's security replaces the document's. An empty list on the operation means no
    // auth; it does not fall back.
    const json::Value* reqs = member(op, "security");
    if (!reqs) reqs = member(&doc_, "security");
    auto list = elements(reqs);
    // Only the first requirement object and its first scheme are used, and an empty requirement {}
    // means no auth.
    if (list.empty() || !isObject(&list[0]) || list[0].keys().empty()) return;
    const std::string schemeName = list[0].keys()[0].str();
    const json::Value* schemes =
        swagger2_ ? member(&doc_, "securityDefinitions") : member(member(&doc_, "components"), "securitySchemes");
    // Swagger 2.0 keeps schemes in securityDefinitions, 3.x in components.securitySchemes.
    const json::Value* s = resolve(member(schemes, schemeName), "security scheme");
    if (!isObject(s)) {
      warnOnce("security scheme " + quote(schemeName) + " is not defined");
      return;
    }
    std::string type = textOf(member(s, "type"));
    // The http scheme name is compared lower-cased, so Bearer and BASIC match.
    std::string scheme = toLowerASCII(textOf(member(s, "scheme")));
    if ((type == "http" && scheme == "bearer")) {
      r.Auth = bearerAuth("{{token}}");
      setVar("token", "");
    } else if ((type == "http" && scheme == "basic") || type == "basic") {
      r.Auth = basicAuth("{{username}}", "{{password}}");
      setVar("username", "");
      setVar("password", "");
    } else if (type == "apiKey" && (textOf(member(s, "in")) == "header" || textOf(member(s, "in")) == "query")) {
      // The key's value sits in a variable named after the scheme, made fit for {{ }} by
      // variableName.
      std::string var = variableName(schemeName);
      r.Auth = apiKeyAuth(textOf(member(s, "name")), "{{" + var + "}}", textOf(member(s, "in")));
      setVar(var, "");
    } else if (type == "oauth2" && oauth2(r.Auth, s, list[0].items()[0])) {
      setVar("clientId", "");
      setVar("clientSecret", "");
    } else {
      warnOnce("security scheme " + quote(schemeName) + " (" + type + (scheme.empty() ? "" : " " + scheme) +
               ") is not supported");
    }
  }

  // An oauth2 scheme's first flow that needs no browser redirect back to a
  // page (the implicit flow has none here): its URLs and the scopes the
  // operation asks for (else every scope of the flow). The client's id and
  // secret are variables, left empty.
  bool oauth2(model::Auth& a, const json::Value* s, const json::Value& wanted) {
    // A grant with its key under OpenAPI 3 flows, its Swagger 2.0 flow value and the name written
    // to Auth.Grant.
    struct Flow {
      const char* openapi3;
      const char* swagger2;
      const char* grant;
    };
    // The flows are tried in this order, and the first one present wins even if the scheme defines
    // others.
    static constexpr Flow kFlows[] = {{"authorizationCode", "accessCode", "authorization_code"},
                                      {"clientCredentials", "application", "client_credentials"},
                                      {"password", "password", "password"},
                                      {"deviceAuthorization", "", "device_code"}};
    for (const Flow& f : kFlows) {
      const json::Value* flow =
          swagger2_ ? (textOf(member(s, "flow")) == f.swagger2 ? s : nullptr) : member(member(s, "flows"), f.openapi3);
      if (!isObject(flow)) continue;
      // Auth is reset so that no field of an earlier record remains.
      a = model::Auth{};
      a.Type = "oauth2";
      a.Grant = f.grant;
      a.TokenURL = textOf(member(flow, "tokenUrl"));
      a.AuthURL = textOf(member(flow, "authorizationUrl"));
      a.DeviceAuthURL = textOf(member(flow, "deviceAuthorizationUrl"));
      a.ClientID = "{{clientId}}";
      a.ClientSecret = "{{clientSecret}}";
      std::vector<std::string> scopes;
      // wanted is the requirement's value, a list of scope names, and empty names are skipped.
      // Scopes are joined with single spaces, so read and write give "read write".
      for (const auto& v : elements(&wanted))
        if (!v.text().empty()) scopes.emplace_back(v.text());
      if (scopes.empty() && isObject(member(flow, "scopes")))
        for (const auto& k : member(flow, "scopes")->keys()) scopes.push_back(k.str());
      for (const auto& sc : scopes) a.Scope.append(a.Scope.empty() ? "" : " ").append(sc);
      return true;
    }
    return false;
  }

  // Braces and ASCII whitespace become underscores, so "api key" gives api_key, which can sit
  // inside {{ }}.
  static std::string variableName(const std::string& s) {
    std::string out;
    for (char c : s) out.push_back(c == '{' || c == '}' || isASCIISpace(c) ? '_' : c);
    return out;
  }

  const json::Value& doc_;
  // Set at the start of run and of operations; it chooses between the 2.0 and the 3.x places to
  // look.
  bool swagger2_ = false;
  // Built by run and moved out when it ends.
  model::Environment env_;
  std::vector<std::string> warnings_;
  // The texts warnOnce has already recorded, used to drop repeats.
  std::set<std::string> warned_;
  // The path or operation being read, as the warnings name it.
  std::string where_;
};

}  // namespace

// Returns a fixed sample text for each known string format. byte and binary give empty text, and
// any other format, or none, gives the word "string".
std::string formatSample(std::string_view format) {
  if (format == "date-time") return "2024-01-01T00:00:00Z";
  if (format == "date") return "2024-01-01";
  if (format == "time") return "00:00:00";
  if (format == "email") return "user@example.com";
  if (format == "uuid") return "00000000-0000-0000-0000-000000000000";
  if (format == "uri" || format == "url") return "https://example.com";
  if (format == "hostname") return "example.com";
  if (format == "ipv4") return "192.0.2.1";
  if (format == "ipv6") return "2001:db8::1";
  if (format == "byte" || format == "binary") return "";
  return "string";
}

Result<OpenAPIDescription> readOpenAPI(std::string_view text) {
  auto doc = readDocument(text);
  if (!doc) return std::unexpected(doc.error());
  // Either version key must be present; its value is not checked.
  if (!member(&*doc, "openapi") && !member(&*doc, "swagger")) return fail("no \"openapi\" or \"swagger\" version");
  OpenAPIDescription out;
  // The tree is moved into a shared pointer before the Converter is built on it, so the Operation
  // and Parameters pointers refer into out.Tree and stay valid for as long as that tree lives.
  auto tree = std::make_shared<json::Value>(std::move(*doc));
  out.Tree = tree;
  out.Swagger2 = member(tree.get(), "swagger") != nullptr;
  Converter c(*tree);
  out.Operations = c.operations();
  out.Warnings = c.takeWarnings();
  return out;
}

const json::Value* OpenAPIDescription::resolve(const json::Value* v, std::vector<std::string>* warnings) const {
  // A value without a $ref is returned at once. Otherwise a new Converter resolves it, so repeated
  // warnings are not dropped across calls.
  if (!member(v, "$ref")) return v;
  Converter c(*Tree);
  const json::Value* out = c.resolveRef(v);
  if (warnings)
    for (auto& w : c.takeWarnings()) warnings->push_back(std::move(w));
  return out;
}

Result<Imported> importOpenAPI(std::string_view text) {
  auto doc = readDocument(text);
  if (!doc) return std::unexpected(doc.error());
  if (!member(&*doc, "openapi") && !member(&*doc, "swagger")) return fail("no \"openapi\" or \"swagger\" version");
  // The Converter reads the local document, which lives only until run returns.
  return Converter(*doc).run();
}

}  // namespace quorbel::convert
