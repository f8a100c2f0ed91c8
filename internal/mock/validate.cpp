// A request checked against its OpenAPI operation: each parameter read as
// its schema's type and checked, and a JSON body checked against the schema
// of its media type.

#include "mock/validate.h"

#include <charconv>
#include <optional>

#include "common/ascii.h"
#include "mock/tree.h"

namespace quorbel::mock {

namespace {

// Returns the first header whose name matches without regard to case, or an empty view when the
// request carries no header list.
std::string_view headerOf(const Incoming& in, std::string_view name) {
  if (!in.HeaderList) return {};
  for (const auto& [k, v] : *in.HeaderList)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

// Only a JSON true counts; a missing or non-boolean required means the item is optional.
bool required(const json::Value* v) {
  const json::Value* r = get(v, "required");
  return r && r->kind == json::Kind::Bool && r->boolean();
}

// A parameter's text as a value of type: a number for "integer" and
// "number", a boolean for "boolean", else the text; nullopt when the text
// does not read as the type.
std::optional<json::Value> typed(const std::string& text, const std::string& type) {
  // Integers are read as doubles too, so "1.5" and "1e3" read for either type. The whole text must
  // parse, so "12abc" and "" fail. Booleans accept only lowercase true or false, and any other
  // type, or none, keeps the text as a string.
  if (type == "integer" || type == "number") {
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return json::Value::numberOf(d);
  }
  if (type == "boolean") {
    if (text != "true" && text != "false") return std::nullopt;
    return json::Value::boolOf(text == "true");
  }
  return json::Value::string(text);
}

// Holds references to everything it checks and appends to the caller's problems. run decides its
// status by whether that list is empty, so a list that arrives non-empty makes it answer 422.
class RequestCheck {
 public:
  RequestCheck(const convert::OpenAPIDescription& d, const Params& params, const FormValues& query, const Incoming& in,
               std::vector<Problem>& problems)
      : d_(d), params_(params), query_(query), in_(in), problems_(problems) {}

  // Path, query and header parameters are checked first, and any problem ends the check with 422
  // before the body is read. For Swagger 2.0, the last parameter marked body stands for the body.
  int run(const convert::OpenAPIOperation& op) {
    const json::Value* bodyParam = nullptr;
    for (const json::Value* p : op.Parameters) {
      std::string where = textOf(get(p, "in"));
      if (where == "body") bodyParam = p;
      if (where == "path" || where == "query" || where == "header") parameter(p, where);
    }
    if (!problems_.empty()) return 422;
    if (d_.Swagger2) return bodyParam ? swaggerBody(op, bodyParam) : 0;
    return body(d_.resolve(get(op.Operation, "requestBody")));
  }

 private:
  // Swagger 2.0 keeps a parameter's schema on the parameter itself.
  const json::Value* schemaOf(const json::Value* p) {
    // A 3.x parameter without a schema has nothing to check its value against.
    if (const json::Value* s = get(p, "schema")) return d_.resolve(s);
    return d_.Swagger2 ? p : nullptr;
  }

  // A path value is the first one with the name. Query and header give every value, with headers
  // matched without regard to case.
  std::vector<std::string> valuesOf(const std::string& where, const std::string& name) {
    if (where == "path") {
      for (const auto& [k, v] : params_)
        if (k == name) return {v};
      return {};
    }
    if (where == "query") {
      auto it = query_.find(name);
      return it == query_.end() ? std::vector<std::string>{} : it->second;
    }
    if (!in_.HeaderList) return {};
    std::vector<std::string> out;
    for (const auto& [k, v] : *in_.HeaderList)
      if (equalFoldASCII(k, name)) out.push_back(v);
    return out;
  }

  // Path parameters are always required. An array splits a single comma-joined value and reads
  // each item as the items' type; the first item that fails records its problem and stops, so
  // ids=1,x with integer items gives query.ids[1], expected integer, found "x". Other types check
  // only the first value.
  void parameter(const json::Value* p, const std::string& where) {
    std::string name = textOf(get(p, "name"));
    std::string path = where + "." + name;
    std::vector<std::string> values = valuesOf(where, name);
    if (values.empty()) {
      if (required(p) || where == "path") problems_.push_back({path, "a value", "none"});
      return;
    }
    const json::Value* schema = schemaOf(p);
    std::string type = typeOf(schema);
    if (type == "array") {
      const json::Value* items = d_.resolve(get(schema, "items"));
      // One value may hold the items separated by commas (explode off).
      if (values.size() == 1 && values[0].find(',') != std::string::npos) values = splitComma(values[0]);
      json::Value arr = json::Value::array();
      for (size_t i = 0; i < values.size(); ++i) {
        auto v = read(values[i], typeOf(items), path + "[" + std::to_string(i) + "]");
        if (!v) return;
        arr.push(std::move(*v));
      }
      validate(d_, schema, arr, path, problems_);
      return;
    }
    if (auto v = read(values[0], type, path)) validate(d_, schema, *v, path, problems_);
  }

  // A failure records the expected type and the text found, quoted and cut to its first 64
  // characters, then returns nullopt.
  std::optional<json::Value> read(const std::string& text, const std::string& type, const std::string& path) {
    auto v = typed(text, type);
    if (v) return v;
    std::string found(1, '"');
    found.append(text, 0, 64).push_back('"');
    problems_.push_back({path, type, std::move(found)});
    return v;
  }

  // Keeps empty items: "a,,b" gives a, an empty item, and b, and a trailing comma gives a trailing
  // empty item.
  static std::vector<std::string> splitComma(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
      size_t comma = s.find(',');
      out.emplace_back(s.substr(0, comma));
      if (comma == std::string_view::npos) return out;
      s.remove_prefix(comma + 1);
    }
  }

  // Parameters are dropped, then the rest is trimmed and lowercased: "Application/JSON ;
  // charset=x" gives application/json.
  static std::string mediaType(std::string_view contentType) {
    return toLowerASCII(trimASCIISpace(contentType.substr(0, contentType.find(';'))));
  }

  static bool isJSON(std::string_view type) { return type == "application/json" || type.ends_with("+json"); }

  // An optional body that is absent passes with no problem.
  int missingBody(bool isRequired) {
    if (!isRequired) return 0;
    problems_.push_back({"body", "a body", "none"});
    return 422;
  }

  // 3.x: the body against the schema of the media type it says it is.
  int body(const json::Value* rb) {
    // When no content is declared, any body passes. A body of only whitespace counts as missing.
    const json::Value* content = get(rb, "content");
    if (!content || content->kind != json::Kind::Object || content->keys().empty()) return 0;
    if (trimASCIISpace(in_.Body).empty()) return missingBody(required(rb));
    std::string type = mediaType(headerOf(in_, "Content-Type"));
    const json::Value* media = nullptr;
    std::string listed;
    for (size_t i = 0; i < content->keys().size(); ++i) {
      std::string declared = toLowerASCII(content->keys()[i]);
      std::string_view slash = std::string_view(declared).substr(0, declared.find('/') + 1);
      if (declared == type || declared == "*/*" || (declared.ends_with("/*") && type.starts_with(slash)))
        media = &content->items()[i];
      listed += (listed.empty() ? "" : ", ") + content->keys()[i].str();
    }
    if (!media) {
      // The expected text lists every declared key as written, for example "one of
      // application/json, text/plain".
      problems_.push_back({"header.Content-Type", "one of " + listed, type.empty() ? "none" : type});
      return 415;
    }
    // A non-JSON body in a declared type passes without a schema check.
    if (!isJSON(type)) return 0;
    return jsonBody(get(media, "schema"));
  }

  // A missing or JSON Content-Type has the body checked as JSON. Any other type must appear in the
  // operation's or the document's consumes (both lists are searched), and it then passes without a
  // check.
  int swaggerBody(const convert::OpenAPIOperation& op, const json::Value* p) {
    if (trimASCIISpace(in_.Body).empty()) return missingBody(required(p));
    std::string type = mediaType(headerOf(in_, "Content-Type"));
    if (!type.empty() && !isJSON(type)) {
      bool declared = false;
      for (const json::Value* list : {get(op.Operation, "consumes"), get(d_.Tree.get(), "consumes")})
        for (const auto& c : elements(list)) declared = declared || mediaType(textOf(&c)) == type;
      return declared ? 0 : (problems_.push_back({"header.Content-Type", "application/json", type}), 415);
    }
    return jsonBody(get(p, "schema"));
  }

  // parseValue reads one value and reports where it stopped. Trailing JSON whitespace is allowed;
  // anything else after the value gives 400, as does a parse error, which carries its own message.
  int jsonBody(const json::Value* schema) {
    size_t end = 0;
    auto v = json::parseValue(in_.Body, &end);
    while (v && end < in_.Body.size() && isJSONSpace(in_.Body[end])) ++end;
    if (!v || end != in_.Body.size()) {
      problems_.push_back({"body", "JSON", v ? "text after the JSON value" : v.error().message});
      return 400;
    }
    validate(d_, schema, *v, "body", problems_);
    // run returns before the body on any parameter problem, so a non-empty list here comes from
    // the body.
    return problems_.empty() ? 0 : 422;
  }

  const convert::OpenAPIDescription& d_;
  const Params& params_;
  const FormValues& query_;
  const Incoming& in_;
  std::vector<Problem>& problems_;
};

}  // namespace

// A fresh RequestCheck is made for each request and lives only for this call.
int validateRequest(const convert::OpenAPIDescription& d, const convert::OpenAPIOperation& op, const Params& params,
                    const FormValues& query, const Incoming& in, std::vector<Problem>& problems) {
  return RequestCheck(d, params, query, in, problems).run(op);
}

}  // namespace quorbel::mock
