// The introspection queries, and the schema record read from their answer.

#include <algorithm>

#include "graphql/schema.h"

namespace quorbel::graphql {

namespace {

// Nine levels of wrapping cover [[[[T!]!]!]!]!, deeper than schemas go.
#define QUORBEL_TYPE_REF                                                                                       \
  "fragment TypeRef on __Type {\n  kind\n  name\n  ofType {\n    kind\n    name\n    ofType {\n      kind\n"   \
  "      name\n      ofType {\n        kind\n        name\n        ofType {\n          kind\n          name\n" \
  "          ofType {\n            kind\n            name\n            ofType {\n              kind\n"         \
  "              name\n              ofType {\n                kind\n                name\n"                   \
  "                ofType {\n                  kind\n                  name\n                }\n"              \
  "              }\n            }\n          }\n        }\n      }\n    }\n  }\n}\n"

// Exposed as kIntrospectionQuery. It asks for directives' isRepeatable, types' specifiedByURL,
// includeDeprecated on args and inputFields, and the deprecation of input values.
constexpr char kFull[] =
    "query IntrospectionQuery {\n"
    "  __schema {\n"
    "    queryType { name }\n"
    "    mutationType { name }\n"
    "    subscriptionType { name }\n"
    "    types { ...FullType }\n"
    "    directives {\n"
    "      name\n"
    "      description\n"
    "      isRepeatable\n"
    "      locations\n"
    "      args(includeDeprecated: true) { ...InputValue }\n"
    "    }\n"
    "  }\n"
    "}\n"
    "fragment FullType on __Type {\n"
    "  kind\n"
    "  name\n"
    "  description\n"
    "  specifiedByURL\n"
    "  fields(includeDeprecated: true) {\n"
    "    name\n"
    "    description\n"
    "    args(includeDeprecated: true) { ...InputValue }\n"
    "    type { ...TypeRef }\n"
    "    isDeprecated\n"
    "    deprecationReason\n"
    "  }\n"
    "  inputFields(includeDeprecated: true) { ...InputValue }\n"
    "  interfaces { ...TypeRef }\n"
    "  enumValues(includeDeprecated: true) { name description isDeprecated deprecationReason }\n"
    "  possibleTypes { ...TypeRef }\n"
    "}\n"
    "fragment InputValue on __InputValue {\n"
    "  name\n"
    "  description\n"
    "  type { ...TypeRef }\n"
    "  defaultValue\n"
    "  isDeprecated\n"
    "  deprecationReason\n"
    "}\n" QUORBEL_TYPE_REF;

// Exposed as kLegacyIntrospectionQuery. It is the full query without isRepeatable, specifiedByURL,
// includeDeprecated on args and inputFields, and without isDeprecated and deprecationReason on
// input values; rejectsNewerFields looks for these names in a server's errors.
constexpr char kLegacy[] =
    "query IntrospectionQuery {\n"
    "  __schema {\n"
    "    queryType { name }\n"
    "    mutationType { name }\n"
    "    subscriptionType { name }\n"
    "    types { ...FullType }\n"
    "    directives {\n"
    "      name\n"
    "      description\n"
    "      locations\n"
    "      args { ...InputValue }\n"
    "    }\n"
    "  }\n"
    "}\n"
    "fragment FullType on __Type {\n"
    "  kind\n"
    "  name\n"
    "  description\n"
    "  fields(includeDeprecated: true) {\n"
    "    name\n"
    "    description\n"
    "    args { ...InputValue }\n"
    "    type { ...TypeRef }\n"
    "    isDeprecated\n"
    "    deprecationReason\n"
    "  }\n"
    "  inputFields { ...InputValue }\n"
    "  interfaces { ...TypeRef }\n"
    "  enumValues(includeDeprecated: true) { name description isDeprecated deprecationReason }\n"
    "  possibleTypes { ...TypeRef }\n"
    "}\n"
    "fragment InputValue on __InputValue {\n"
    "  name\n"
    "  description\n"
    "  type { ...TypeRef }\n"
    "  defaultValue\n"
    "}\n" QUORBEL_TYPE_REF;

#undef QUORBEL_TYPE_REF

// ---- the answer as it is written ----------------------------------------------

template <int N>
struct Ref {
  // Each Ref<N> holds N more levels of ofType, so TypeRef, which is Ref<8>, holds nine levels of
  // kind and name. That matches the one plain level and eight nested ofType levels of the TypeRef
  // fragment.
  std::string kind;
  std::string name;
  std::optional<Ref<N - 1>> ofType;
};
// The innermost level has no ofType member, which ends both the type recursion and the decoding.
template <>
struct Ref<0> {
  std::string kind;
  std::string name;
};
template <int N>
constexpr auto jsonFields(std::type_identity<Ref<N>>) {
  // The field list is chosen at compile time because Ref<0> has no ofType member to point at.
  if constexpr (N == 0)
    return std::tuple{field("kind", &Ref<N>::kind), field("name", &Ref<N>::name)};
  else
    return std::tuple{field("kind", &Ref<N>::kind), field("name", &Ref<N>::name), field("ofType", &Ref<N>::ofType)};
}
using TypeRef = Ref<8>;

// Root operation types arrive as objects with only a name.
struct Named {
  std::string name;
};
constexpr auto jsonFields(std::type_identity<Named>) { return std::tuple{field("name", &Named::name)}; }

// Mirrors the InputValue fragment, field for field.
struct RawInputValue {
  std::string name;
  std::optional<std::string> description;
  TypeRef type;
  std::optional<std::string> defaultValue;
  bool isDeprecated = false;
  std::optional<std::string> deprecationReason;
};
constexpr auto jsonFields(std::type_identity<RawInputValue>) {
  return std::tuple{field("name", &RawInputValue::name),
                    field("description", &RawInputValue::description),
                    field("type", &RawInputValue::type),
                    field("defaultValue", &RawInputValue::defaultValue),
                    field("isDeprecated", &RawInputValue::isDeprecated),
                    field("deprecationReason", &RawInputValue::deprecationReason)};
}

struct RawField {
  std::string name;
  std::optional<std::string> description;
  std::vector<RawInputValue> args;
  TypeRef type;
  bool isDeprecated = false;
  std::optional<std::string> deprecationReason;
};
constexpr auto jsonFields(std::type_identity<RawField>) {
  return std::tuple{field("name", &RawField::name),
                    field("description", &RawField::description),
                    field("args", &RawField::args),
                    field("type", &RawField::type),
                    field("isDeprecated", &RawField::isDeprecated),
                    field("deprecationReason", &RawField::deprecationReason)};
}

// The lists are optional because introspection answers null for lists that do not apply to a
// type's kind, for example fields on a SCALAR. typeOf keeps that null apart from an empty list.
struct RawType {
  std::string kind;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> specifiedByURL;
  std::optional<std::vector<RawField>> fields;
  std::optional<std::vector<RawInputValue>> inputFields;
  std::optional<std::vector<TypeRef>> interfaces;
  // Already the record's own type, so typeOf moves it over unchanged.
  std::optional<std::vector<EnumValue>> enumValues;
  std::optional<std::vector<TypeRef>> possibleTypes;
};
constexpr auto jsonFields(std::type_identity<RawType>) {
  return std::tuple{field("kind", &RawType::kind),
                    field("name", &RawType::name),
                    field("description", &RawType::description),
                    field("specifiedByURL", &RawType::specifiedByURL),
                    field("fields", &RawType::fields),
                    field("inputFields", &RawType::inputFields),
                    field("interfaces", &RawType::interfaces),
                    field("enumValues", &RawType::enumValues),
                    field("possibleTypes", &RawType::possibleTypes)};
}

struct RawDirective {
  std::string name;
  std::optional<std::string> description;
  bool isRepeatable = false;
  std::vector<std::string> locations;
  std::vector<RawInputValue> args;
};
constexpr auto jsonFields(std::type_identity<RawDirective>) {
  return std::tuple{field("name", &RawDirective::name), field("description", &RawDirective::description),
                    field("isRepeatable", &RawDirective::isRepeatable), field("locations", &RawDirective::locations),
                    field("args", &RawDirective::args)};
}

struct RawSchema {
  std::optional<std::string> description;
  std::optional<Named> queryType;
  std::optional<Named> mutationType;
  std::optional<Named> subscriptionType;
  std::vector<RawType> types;
  std::vector<RawDirective> directives;
};
constexpr auto jsonFields(std::type_identity<RawSchema>) {
  return std::tuple{field("description", &RawSchema::description),
                    field("queryType", &RawSchema::queryType),
                    field("mutationType", &RawSchema::mutationType),
                    field("subscriptionType", &RawSchema::subscriptionType),
                    field("types", &RawSchema::types),
                    field("directives", &RawSchema::directives)};
}

// The JSON key is "__schema", mapped onto a member named schema.
struct RawData {
  std::optional<RawSchema> schema;
};
constexpr auto jsonFields(std::type_identity<RawData>) { return std::tuple{field("__schema", &RawData::schema)}; }

struct RawError {
  std::string message;
};
constexpr auto jsonFields(std::type_identity<RawError>) { return std::tuple{field("message", &RawError::message)}; }

// Either part may be missing, and both may be present when a server answers partly;
// readIntrospection needs at least one.
struct RawAnswer {
  std::optional<RawData> data;
  std::optional<std::vector<RawError>> errors;
};
constexpr auto jsonFields(std::type_identity<RawAnswer>) {
  return std::tuple{field("data", &RawAnswer::data), field("errors", &RawAnswer::errors)};
}

// ---- the record ------------------------------------------------------------------

template <int N>
void appendRef(std::string& out, const Ref<N>& r) {
  // Wrappers are unwound from the outside in. NON_NULL(LIST(NON_NULL(Int))) prints the inner part
  // first, then '!', and each LIST wraps its inner part in brackets: "[Int!]!". A wrapper without
  // ofType, or one at Ref<0>, prints only its name.
  if constexpr (N > 0) {
    if (r.kind == "NON_NULL" && r.ofType) {
      appendRef(out, *r.ofType);
      out.push_back('!');
      return;
    }
    if (r.kind == "LIST" && r.ofType) {
      out.push_back('[');
      appendRef(out, *r.ofType);
      out.push_back(']');
      return;
    }
  }
  out.append(r.name);
}

std::string refText(const TypeRef& r) {
  std::string out;
  appendRef(out, r);
  return out;
}

// Moves the names, descriptions, default values and deprecation reasons out of raw, so each raw
// list is converted once.
std::vector<InputValue> inputValues(std::vector<RawInputValue>& raw) {
  std::vector<InputValue> out;
  out.reserve(raw.size());
  for (RawInputValue& v : raw)
    out.push_back({std::move(v.name), std::move(v.description), refText(v.type), std::move(v.defaultValue),
                   v.isDeprecated, std::move(v.deprecationReason)});
  return out;
}

// Interfaces and possible types are named types, so only the name is kept and the kind is dropped.
std::vector<std::string> names(std::vector<TypeRef>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (TypeRef& r : refs) out.push_back(std::move(r.name));
  return out;
}

// The four empty braces stand for the members filled in below, from the optional raw lists.
Type typeOf(RawType& raw) {
  Type t{std::move(raw.kind),
         std::move(raw.name),
         std::move(raw.description),
         std::move(raw.specifiedByURL),
         {},
         {},
         {},
         {},
         std::move(raw.enumValues)};
  // A null fields list stays nullopt in the record; only a list that is present becomes a vector,
  // even an empty one.
  if (raw.fields) {
    t.Fields.emplace();
    t.Fields->reserve(raw.fields->size());
    for (RawField& f : *raw.fields)
      t.Fields->push_back({std::move(f.name), std::move(f.description), inputValues(f.args), refText(f.type),
                           f.isDeprecated, std::move(f.deprecationReason)});
  }
  if (raw.inputFields) t.InputFields = inputValues(*raw.inputFields);
  if (raw.interfaces) t.Interfaces = names(*raw.interfaces);
  if (raw.possibleTypes) t.PossibleTypes = names(*raw.possibleTypes);
  return t;
}

// An absent root, such as a schema with no mutation type, stays nullopt rather than becoming an
// empty name.
std::optional<std::string> nameOf(std::optional<Named>& n) {
  if (!n) return std::nullopt;
  return std::move(n->name);
}

// Consumes raw: every string and list is moved out of it, type by type and directive by directive.
Schema schemaOf(RawSchema& raw) {
  Schema s;
  s.Description = std::move(raw.description);
  s.QueryType = nameOf(raw.queryType);
  s.MutationType = nameOf(raw.mutationType);
  s.SubscriptionType = nameOf(raw.subscriptionType);
  s.Types.reserve(raw.types.size());
  for (RawType& t : raw.types) s.Types.push_back(typeOf(t));
  for (RawDirective& d : raw.directives)
    s.Directives.push_back(
        {std::move(d.name), std::move(d.description), d.isRepeatable, std::move(d.locations), inputValues(d.args)});
  return s;
}

}  // namespace

// Both views cover static arrays, so they stay valid for the whole program. Each ends before the
// terminating NUL.
const std::string_view kIntrospectionQuery = kFull;
const std::string_view kLegacyIntrospectionQuery = kLegacy;

// A linear scan that returns the first type with exactly that name, or null when none has it.
const Type* Schema::find(std::string_view name) const {
  for (const Type& t : Types)
    if (t.Name == name) return &t;
  return nullptr;
}

// A body that does not decode into RawAnswer fails with the decoder's error wrapped. Otherwise the
// error messages are gathered and the schema is read when data.__schema is present.
Result<Introspection> readIntrospection(std::string_view text) {
  RawAnswer raw;
  if (auto st = json::decode(text, raw); !st) return wrap("the answer is not a GraphQL JSON answer", st.error());
  Introspection out;
  if (raw.errors)
    for (RawError& e : *raw.errors) out.errors.push_back(std::move(e.message));
  if (raw.data && raw.data->schema) out.schema = schemaOf(*raw.data->schema);
  // An answer with errors but no schema still succeeds, so a caller can read the errors, for
  // instance through rejectsNewerFields.
  if (!out.schema && out.errors.empty()) return fail("the answer has neither data.__schema nor errors");
  return out;
}

// True when any error message contains, as a case-sensitive substring, a name that only the full
// query uses; both spellings of specifiedBy are listed. For example, "Cannot query field
// \"isRepeatable\" on type \"__Directive\"" matches.
bool rejectsNewerFields(const std::vector<std::string>& errors) {
  static constexpr std::string_view kNewer[] = {"isRepeatable", "specifiedByURL", "specifiedByUrl", "includeDeprecated",
                                                "__InputValue"};
  return std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return std::any_of(std::begin(kNewer), std::end(kNewer),
                       [&](std::string_view w) { return e.find(w) != std::string::npos; });
  });
}

}  // namespace quorbel::graphql
