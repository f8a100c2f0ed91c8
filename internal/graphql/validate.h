#pragma once
// Checking a query against a schema: the validation rules users meet daily
// (the README lists them), with the line and column of each error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphql/schema.h"
#include "json/value.h"

namespace quorbel::graphql {

struct ValidationError {
  std::string Message;
  int64_t Line = 0;
  int64_t Column = 0;
};
constexpr auto jsonFields(std::type_identity<ValidationError>) {
  return std::tuple{field("message", &ValidationError::Message), field("line", &ValidationError::Line),
                    field("column", &ValidationError::Column)};
}

// The most errors one check reports; a last error says the rest went unseen.
constexpr size_t kMaxValidationErrors = 100;

// A schema with its types and fields found by name; built once per schema.
class Index {
 public:
  explicit Index(std::shared_ptr<const Schema> schema);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const Schema& schema() const { return *schema_; }
  const Type* type(std::string_view name) const;
  const Field* field(const Type& parent, std::string_view name) const;
  const Directive* directive(std::string_view name) const;

 private:
  std::shared_ptr<const Schema> schema_;
  std::unordered_map<std::string_view, const Type*> types_;
  std::unordered_map<const Type*, std::unordered_map<std::string_view, const Field*>> fields_;
  std::unordered_map<std::string_view, const Directive*> directives_;
  std::vector<Type> builtinTypes_;   // String and Boolean when the schema lacks them
  std::vector<Directive> builtins_;  // @include and @skip when the schema lists no directives
};

// The errors of query against the schema; none when it is valid. variables,
// when given (an object), are checked against the declarations of the
// operation named operationName, or of the only one.
std::vector<ValidationError> validate(const Index& schema, std::string_view query, const json::Value* variables,
                                      std::string_view operationName = {});

}  // namespace quorbel::graphql
