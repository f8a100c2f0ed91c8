#pragma once
// A GraphQL schema as the interface works with it: read from an
// introspection answer (or from SDL text), printed as SDL the way graphql-js
// printSchema prints it. Type references are written as in SDL: "[User!]!".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/json.h"

namespace quorbel::graphql {

using json::field;
using json::kOmitEmpty;

struct InputValue {
  std::string Name;
  std::optional<std::string> Description;
  std::string Type;
  std::optional<std::string> DefaultValue;  // GraphQL literal text
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
};
constexpr auto jsonFields(std::type_identity<InputValue>) {
  return std::tuple{field("name", &InputValue::Name),
                    field("description", &InputValue::Description),
                    field("type", &InputValue::Type),
                    field("defaultValue", &InputValue::DefaultValue),
                    field("isDeprecated", &InputValue::IsDeprecated),
                    field("deprecationReason", &InputValue::DeprecationReason)};
}

struct Field {
  std::string Name;
  std::optional<std::string> Description;
  std::vector<InputValue> Args;
  std::string Type;
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
};
constexpr auto jsonFields(std::type_identity<Field>) {
  return std::tuple{field("name", &Field::Name),
                    field("description", &Field::Description),
                    field("args", &Field::Args),
                    field("type", &Field::Type),
                    field("isDeprecated", &Field::IsDeprecated),
                    field("deprecationReason", &Field::DeprecationReason)};
}

struct EnumValue {
  std::string Name;
  std::optional<std::string> Description;
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
};
constexpr auto jsonFields(std::type_identity<EnumValue>) {
  return std::tuple{field("name", &EnumValue::Name), field("description", &EnumValue::Description),
                    field("isDeprecated", &EnumValue::IsDeprecated),
                    field("deprecationReason", &EnumValue::DeprecationReason)};
}

// Lists a kind does not have are absent (null), as introspection has them.
struct Type {
  std::string Kind;  // SCALAR OBJECT INTERFACE UNION ENUM INPUT_OBJECT
  std::string Name;
  std::optional<std::string> Description;
  std::optional<std::string> SpecifiedByURL;
  std::optional<std::vector<Field>> Fields;
  std::optional<std::vector<InputValue>> InputFields;
  std::optional<std::vector<std::string>> Interfaces;
  std::optional<std::vector<std::string>> PossibleTypes;
  std::optional<std::vector<EnumValue>> EnumValues;
};
constexpr auto jsonFields(std::type_identity<Type>) {
  return std::tuple{field("kind", &Type::Kind),
                    field("name", &Type::Name),
                    field("description", &Type::Description),
                    field("specifiedByURL", &Type::SpecifiedByURL),
                    field("fields", &Type::Fields),
                    field("inputFields", &Type::InputFields),
                    field("interfaces", &Type::Interfaces),
                    field("possibleTypes", &Type::PossibleTypes),
                    field("enumValues", &Type::EnumValues)};
}

struct Directive {
  std::string Name;
  std::optional<std::string> Description;
  bool IsRepeatable = false;
  std::vector<std::string> Locations;
  std::vector<InputValue> Args;
};
constexpr auto jsonFields(std::type_identity<Directive>) {
  return std::tuple{field("name", &Directive::Name), field("description", &Directive::Description),
                    field("isRepeatable", &Directive::IsRepeatable), field("locations", &Directive::Locations),
                    field("args", &Directive::Args)};
}

struct Schema {
  std::optional<std::string> Description;
  std::optional<std::string> QueryType;
  std::optional<std::string> MutationType;
  std::optional<std::string> SubscriptionType;
  std::vector<Type> Types;
  std::vector<Directive> Directives;

  // The type named name, or nullptr.
  const Type* find(std::string_view name) const;
};
constexpr auto jsonFields(std::type_identity<Schema>) {
  return std::tuple{field("description", &Schema::Description, kOmitEmpty),
                    field("queryType", &Schema::QueryType),
                    field("mutationType", &Schema::MutationType),
                    field("subscriptionType", &Schema::SubscriptionType),
                    field("types", &Schema::Types),
                    field("directives", &Schema::Directives)};
}

// The standard introspection query, and the one for servers older than the
// October 2021 edition of GraphQL: without isRepeatable, specifiedByURL and the
// deprecation of arguments and input fields.
extern const std::string_view kIntrospectionQuery;
extern const std::string_view kLegacyIntrospectionQuery;

// What a server answered to an introspection query.
struct Introspection {
  std::optional<Schema> schema;     // when the answer has data.__schema
  std::vector<std::string> errors;  // the answer's errors' messages
};
// Reads the JSON answer; a text that is not such an answer fails.
Result<Introspection> readIntrospection(std::string_view text);
// Whether errors reject a field that only the newer query asks for, so the
// legacy query is worth a try.
bool rejectsNewerFields(const std::vector<std::string>& errors);

// The schema that SDL text defines; the standard scalars are added when the
// text uses them, the root types found by their usual names when the text
// has no schema definition.
Result<Schema> schemaFromSDL(std::string_view text);

// The SDL text of a schema, byte for byte as graphql-js printSchema prints
// the same schema: without the standard scalars, directives and the
// introspection types; no final line feed.
std::string printSDL(const Schema& schema);

}  // namespace quorbel::graphql
