#pragma once
// GraphQL documents (the October 2021 grammar): the executable definitions
// that a query is made of, and the type system definitions that SDL text is
// made of. The parser bounds the size of a document and the depth of its
// nesting, so that neither parsing nor any walk over the tree can exhaust the
// stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorbel::graphql {

// The largest document parsed, and the deepest nesting of selections,
// values or list types in it.
constexpr size_t kMaxDocumentBytes = size_t{2} << 20;
constexpr size_t kMaxDepth = 128;

// 1-based, columns counted in characters.
struct Location {
  uint32_t line = 0;
  uint32_t column = 0;
};

// An error of a document, where it was found.
struct Problem {
  std::string message;
  Location at;
};

struct Value {
  enum class Kind { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };
  Kind kind = Kind::Null;
  std::string text;               // variable and enum names, numbers' literals, strings' values
  bool block = false;             // a string written as a block string
  std::vector<std::string> keys;  // objects: each field's name
  std::vector<Value> items;       // list items or object fields' values
  Location at;
};

struct Argument {
  std::string name;
  Value value;
  Location at;
};

struct DirectiveUse {
  std::string name;
  std::vector<Argument> arguments;
  Location at;
};

struct Selection {
  enum class Kind { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
  std::string alias;
  std::string name;           // the field's, or the spread fragment's
  std::string typeCondition;  // inline fragments; may be empty
  std::vector<Argument> arguments;
  std::vector<DirectiveUse> directives;
  std::vector<Selection> selections;
  Location at;
};

// A type as written: "[Int!]!".
struct TypeText {
  std::string text;
  Location at;
};

struct VariableDefinition {
  std::string name;
  TypeText type;
  std::optional<Value> defaultValue;
  Location at;
};

struct Operation {
  std::string type = "query";  // query | mutation | subscription
  std::string name;
  std::vector<VariableDefinition> variables;
  std::vector<DirectiveUse> directives;
  std::vector<Selection> selections;
  Location at;
};

struct Fragment {
  std::string name;
  std::string typeCondition;
  Location typeAt;
  std::vector<DirectiveUse> directives;
  std::vector<Selection> selections;
  Location at;
};

// ---- type system definitions (SDL) ----------------------------------------

struct InputValueDefinition {
  std::optional<std::string> description;
  std::string name;
  TypeText type;
  std::optional<Value> defaultValue;
  std::vector<DirectiveUse> directives;
  Location at;
};

struct FieldDefinition {
  std::optional<std::string> description;
  std::string name;
  std::vector<InputValueDefinition> arguments;
  TypeText type;
  std::vector<DirectiveUse> directives;
  Location at;
};

struct EnumValueDefinition {
  std::optional<std::string> description;
  std::string name;
  std::vector<DirectiveUse> directives;
  Location at;
};

struct TypeDefinition {
  std::string kind;  // SCALAR, OBJECT, INTERFACE, UNION, ENUM, INPUT_OBJECT as introspection names them
  std::optional<std::string> description;
  std::string name;
  std::vector<std::string> interfaces;  // objects and interfaces
  std::vector<std::string> members;     // unions
  std::vector<FieldDefinition> fields;
  std::vector<InputValueDefinition> inputFields;
  std::vector<EnumValueDefinition> values;
  std::vector<DirectiveUse> directives;
  Location at;
};

struct DirectiveDefinition {
  std::optional<std::string> description;
  std::string name;
  std::vector<InputValueDefinition> arguments;
  bool repeatable = false;
  std::vector<std::string> locations;
  Location at;
};

struct SchemaDefinition {
  std::optional<std::string> description;
  std::vector<std::pair<std::string, std::string>> roots;  // operation type → type name
  Location at;
};

struct Document {
  std::vector<Operation> operations;
  std::vector<Fragment> fragments;
  std::vector<TypeDefinition> types;
  std::vector<DirectiveDefinition> directives;
  std::optional<SchemaDefinition> schema;
};

// Parses text; a failure is the first syntax error, where it was met.
std::expected<Document, Problem> parse(std::string_view text);

// The GraphQL text of a value, as graphql-js prints one: `[1, 2]`,
// `{a: "x"}`; strings always in the quoted (not block) form.
std::string printValue(const Value& v);
// s as a quoted GraphQL string.
std::string printString(std::string_view s);

}  // namespace quorbel::graphql
