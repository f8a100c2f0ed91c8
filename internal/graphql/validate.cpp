// The GraphQL validation rules users meet daily, with graphql-js's wording
// of their messages, so that what the interface shows reads as what the
// server would answer.
//
// Walks recurse over selections and values; the parser bounds their depth
// (kMaxDepth). Fragment spreads are never followed while walking: each
// fragment is checked once against its own type condition, and the
// fragments an operation reaches are collected without recursion, so a
// cycle of spreads costs nothing.

#include "graphql/validate.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "graphql/document.h"

namespace quorbel::graphql {

namespace {

// Wraps s in double quotes without escaping anything inside.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The named type inside list and non-null marks, e.g. "[Int!]!" gives "Int"; empty when the text
// has nothing but brackets.
std::string namedOf(std::string_view type) {
  size_t start = type.find_first_not_of('[');
  if (start == std::string_view::npos) return {};
  size_t end = type.find_first_of("!]", start);
  return std::string(type.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}
bool nonNull(std::string_view type) { return type.ends_with('!'); }
// Strips one trailing '!': "[Int!]!" gives "[Int!]".
std::string_view nullable(std::string_view type) { return nonNull(type) ? type.substr(0, type.size() - 1) : type; }
bool isList(std::string_view type) { return nullable(type).starts_with('['); }
// Requires a list type: "[Int!]!" gives "Int!".
std::string_view itemOf(std::string_view type) {
  std::string_view n = nullable(type);
  return n.substr(1, n.size() - 2);
}

bool isComposite(const Type& t) { return t.Kind == "OBJECT" || t.Kind == "INTERFACE" || t.Kind == "UNION"; }
bool isInput(const Type& t) { return t.Kind == "SCALAR" || t.Kind == "ENUM" || t.Kind == "INPUT_OBJECT"; }

// Whether a variable of type var may stand where loc is expected.
bool fits(std::string_view var, std::string_view loc) {
  // Peels one wrapper per turn. A non-null location needs a non-null variable; a nullable location
  // accepts either, so the variable's '!' is dropped; lists must meet lists. E.g. var "[Int!]"
  // against loc "[Int]": both lists, then "Int!" against "Int" drops the '!' and "Int" equals
  // "Int", so it fits; var "Int" against "Int!" does not.
  while (true) {
    if (nonNull(loc)) {
      if (!nonNull(var)) return false;
      var = nullable(var);
      loc = nullable(loc);
      continue;
    }
    var = nullable(var);
    if (isList(loc)) {
      if (!isList(var)) return false;
      var = itemOf(var);
      loc = itemOf(loc);
      continue;
    }
    if (isList(var)) return false;
    return var == loc;
  }
}

struct Usage {
  std::string name;
  std::string expected;  // empty where the expected type is unknown
  // Whether the argument or input field the variable stands in has a default of its own;
  // variableUsages then accepts a nullable variable there.
  bool locationHasDefault = false;
  Location at;
};

// What a walk over an operation or a fragment found.
struct Scope {
  // Only what the walk met directly; spreads are names, followed later by fragmentCycles and
  // variableUsages.
  std::vector<Usage> usages;
  std::vector<std::string> spreads;
};

class Validator {
 public:
  // Validator keeps references to index and doc, so both must outlive it; for duplicate fragment
  // names fragments_ keeps the first.
  Validator(const Index& index, const Document& doc) : ix_(index), doc_(doc) {
    for (const Fragment& f : doc.fragments) fragments_.emplace(f.name, &f);
  }

  std::vector<ValidationError> run(const json::Value* variables, std::string_view operationName) {
    operationNames();
    // opScopes[i] belongs to doc_.operations[i]; variableUsages relies on that pairing.
    std::vector<Scope> opScopes(doc_.operations.size());
    for (size_t i = 0; i < doc_.operations.size(); ++i) operation(doc_.operations[i], opScopes[i]);
    std::unordered_map<std::string_view, Scope> fragScopes;
    // Scopes are keyed by name, so fragments sharing a name add to one scope.
    for (const Fragment& f : doc_.fragments) fragment(f, fragScopes[f.name]);
    fragmentCycles(fragScopes);
    std::unordered_set<std::string_view> usedFragments;
    for (size_t i = 0; i < doc_.operations.size(); ++i)
      variableUsages(doc_.operations[i], opScopes[i], fragScopes, usedFragments);
    for (const Fragment& f : doc_.fragments)
      if (!usedFragments.contains(f.name)) add("Fragment " + quoted(f.name) + " is never used.", f.at);
    if (variables) givenVariables(*variables, operationName);
    // Stable, so errors at one position keep the order they were found in.
    std::stable_sort(errors_.begin(), errors_.end(), [](const ValidationError& a, const ValidationError& b) {
      return std::pair(a.Line, a.Column) < std::pair(b.Line, b.Column);
    });
    // The limit applies after sorting, and the notice is appended after truncation, so it stays
    // last despite its position 0:0.
    if (errors_.size() > kMaxValidationErrors) {
      errors_.resize(kMaxValidationErrors);
      errors_.push_back({"Too many validation errors, error limit reached. Validation aborted.", 0, 0});
    }
    return std::move(errors_);
  }

 private:
  void add(std::string message, Location at) {
    // Collection stops once more than twice the limit are held, leaving the sort more than the
    // limit to choose from.
    if (errors_.size() > kMaxValidationErrors * 2) return;
    errors_.push_back({std::move(message), at.line, at.column});
  }

  void operationNames() {
    std::unordered_set<std::string_view> seen;
    for (const Operation& op : doc_.operations) {
      // Reported once for each anonymous operation when the document has more than one operation.
      if (op.name.empty() && doc_.operations.size() > 1)
        add("This anonymous operation must be the only defined operation.", op.at);
      // Each repeat of a name is reported at the repeat, not at the first.
      if (!op.name.empty() && !seen.insert(op.name).second)
        add("There can be only one operation named " + quoted(op.name) + ".", op.at);
    }
    std::unordered_set<std::string_view> frags;
    for (const Fragment& f : doc_.fragments)
      if (!frags.insert(f.name).second) add("There can be only one fragment named " + quoted(f.name) + ".", f.at);
  }

  const Type* rootOf(const Operation& op) {
    const Schema& s = ix_.schema();
    // Any operation type other than mutation and subscription takes the query root.
    const std::optional<std::string>& root = op.type == "mutation"       ? s.MutationType
                                             : op.type == "subscription" ? s.SubscriptionType
                                                                         : s.QueryType;
    if (!root) {
      // Returning nullptr lets the selections be walked for variables without field errors; a root
      // name the index lacks also yields nullptr.
      add("Schema is not configured to execute " + op.type + " operation.", op.at);
      return nullptr;
    }
    return ix_.type(*root);
  }

  void operation(const Operation& op, Scope& scope) {
    std::unordered_set<std::string_view> names;
    for (const VariableDefinition& v : op.variables) {
      // The first definition of a name is kept; each repeat is reported.
      if (!names.insert(v.name).second) add("There can be only one variable named \"$" + v.name + "\".", v.at);
      // knownType reports an unknown name, and an unknown type skips the default check.
      const Type* t = knownType(namedOf(v.type.text), v.type.at);
      if (t && !isInput(*t))
        add("Variable \"$" + v.name + "\" cannot be non-input type " + quoted(v.type.text) + ".", v.type.at);
      // A default literal is checked against the variable's full type, and variables inside it
      // become usages of this scope.
      if (t && v.defaultValue) literal(*v.defaultValue, v.type.text, scope);
    }
    directives(op.directives, scope);
    selections(op.selections, rootOf(op), scope);
  }

  void fragment(const Fragment& f, Scope& scope) {
    // A fragment on an unknown or non-composite type walks its selections without a parent, so its
    // fields are not reported against a wrong type.
    const Type* t = knownType(f.typeCondition, f.typeAt);
    if (t && !isComposite(*t)) {
      add("Fragment " + quoted(f.name) + " cannot condition on non composite type " + quoted(f.typeCondition) + ".",
          f.typeAt);
      t = nullptr;
    }
    directives(f.directives, scope);
    selections(f.selections, t, scope);
  }

  const Type* knownType(const std::string& name, Location at) {
    const Type* t = ix_.type(name);
    if (!t) add("Unknown type " + quoted(name) + ".", at);
    return t;
  }

  // Whether an object of some type could be of both a and b.
  bool overlap(const Type& a, const Type& b) const {
    // Objects stand for themselves, interfaces and unions for their PossibleTypes; two types
    // overlap when these sets share a name. E.g. object Dog and interface Pet with PossibleTypes
    // ["Dog", "Cat"] overlap; an interface or union without the list overlaps only with itself.
    if (&a == &b) return true;
    auto possible = [](const Type& t) -> std::vector<std::string> {
      if (t.Kind == "OBJECT") return {t.Name};
      return t.PossibleTypes ? *t.PossibleTypes : std::vector<std::string>{};
    };
    auto pa = possible(a), pb = possible(b);
    std::unordered_set<std::string_view> sb(pb.begin(), pb.end());
    return std::any_of(pa.begin(), pa.end(), [&](const std::string& n) { return sb.contains(n); });
  }

  void selections(const std::vector<Selection>& sels, const Type* parent, Scope& scope) {
    for (const Selection& s : sels) {
      // Directives on a selection are checked before its kind, for every kind.
      directives(s.directives, scope);
      switch (s.kind) {
        case Selection::Kind::Field: fieldSelection(s, parent, scope); break;
        case Selection::Kind::FragmentSpread: spread(s, parent, scope); break;
        case Selection::Kind::InlineFragment: inlineFragment(s, parent, scope); break;
      }
    }
  }

  void spread(const Selection& s, const Type* parent, Scope& scope) {
    // The name is recorded before the lookup, so even unknown fragments appear among the scope's
    // spreads.
    scope.spreads.push_back(s.name);
    auto it = fragments_.find(s.name);
    if (it == fragments_.end()) return add("Unknown fragment " + quoted(s.name) + ".", s.at);
    // An unknown type condition is not reported here; fragment() reports it once for the fragment
    // itself.
    const Type* t = ix_.type(it->second->typeCondition);
    if (parent && t && isComposite(*t) && !overlap(*parent, *t))
      add("Fragment " + quoted(s.name) + " cannot be spread here as objects of type " + quoted(parent->Name) +
              " can never be of type " + quoted(t->Name) + ".",
          s.at);
  }

  void inlineFragment(const Selection& s, const Type* parent, Scope& scope) {
    // Without a type condition the inline fragment keeps its parent's type.
    const Type* t = parent;
    if (!s.typeCondition.empty()) {
      t = knownType(s.typeCondition, s.at);
      if (t && !isComposite(*t)) {
        add("Fragment cannot condition on non composite type " + quoted(s.typeCondition) + ".", s.at);
        t = nullptr;
      }
      if (t && parent && !overlap(*parent, *t))
        add("Fragment cannot be spread here as objects of type " + quoted(parent->Name) + " can never be of type " +
                quoted(t->Name) + ".",
            s.at);
    }
    selections(s.selections, t, scope);
  }

  // The field definition of the meta fields, which no type lists.
  const Field* metaField(const Selection& s, const Type& parent) {
    // Static, so the returned pointers outlive the call.
    static const Field kTypename{"__typename", {}, {}, "String!", false, {}};
    static const Field kSchema{"__schema", {}, {}, "__Schema!", false, {}};
    static const Field kType{"__type", {}, {{"name", {}, "String!", {}, false, {}}}, "__Type", false, {}};
    if (s.name == "__typename") return &kTypename;
    // __typename is allowed on any type, __schema and __type only on the query root type; other
    // "__" names fail like unknown fields.
    bool root = ix_.schema().QueryType && parent.Name == *ix_.schema().QueryType;
    if (root && s.name == "__schema") return &kSchema;
    if (root && s.name == "__type") return &kType;
    return nullptr;
  }

  void fieldSelection(const Selection& s, const Type* parent, Scope& scope) {
    const Field* def = nullptr;
    if (parent) {
      // Names beginning "__" go to metaField, the rest to the index.
      def = s.name.starts_with("__") ? metaField(s, *parent) : ix_.field(*parent, s.name);
      if (!def) add("Cannot query field " + quoted(s.name) + " on type " + quoted(parent->Name) + ".", s.at);
    }
    // With no definition, from a missing parent or an unknown field, the walk only collects
    // variables from arguments and subfields.
    if (!def) {
      for (const Argument& a : s.arguments) literal(a.value, "", scope);
      return selections(s.selections, nullptr, scope);
    }
    // E.g. field "Query.user", used in unknown-argument messages.
    std::string where = "field " + quoted(parent->Name + "." + s.name);
    arguments(s.arguments, def->Args, where, "Field " + quoted(s.name), s.at, scope);
    const Type* t = ix_.type(namedOf(def->Type));
    if (!t) return selections(s.selections, nullptr, scope);  // a schema naming a type it lacks
    // Composite result types need subfields and leaf ones must have none; e.g. "user" of type
    // "User!" without braces gets the hint "user { ... }".
    if (isComposite(*t) && s.selections.empty())
      add("Field " + quoted(s.name) + " of type " + quoted(def->Type) +
              " must have a selection of subfields. Did you mean " + quoted(s.name + " { ... }") + "?",
          s.at);
    if (!isComposite(*t) && !s.selections.empty())
      add("Field " + quoted(s.name) + " must not have a selection since type " + quoted(def->Type) +
              " has no subfields.",
          s.at);
    selections(s.selections, isComposite(*t) ? t : nullptr, scope);
  }

  void arguments(const std::vector<Argument>& given, const std::vector<InputValue>& defs, const std::string& where,
                 const std::string& owner, Location at, Scope& scope) {
    // Each given argument is matched by name; unknown ones still have their value walked for
    // variables.
    for (const Argument& a : given) {
      auto def = std::find_if(defs.begin(), defs.end(), [&](const InputValue& d) { return d.Name == a.name; });
      if (def == defs.end()) {
        add("Unknown argument " + quoted(a.name) + " on " + where + ".", a.at);
        literal(a.value, "", scope);
        continue;
      }
      // The definition's default lets a nullable variable stand in a non-null argument.
      literal(a.value, def->Type, scope, def->DefaultValue.has_value());
    }
    for (const InputValue& d : defs) {
      // An argument is required only when non-null and without a default; missing ones are
      // reported at the field or directive.
      if (!nonNull(d.Type) || d.DefaultValue) continue;
      bool present = std::any_of(given.begin(), given.end(), [&](const Argument& a) { return a.name == d.Name; });
      if (!present)
        add(owner + " argument " + quoted(d.Name) + " of type " + quoted(d.Type) +
                " is required, but it was not provided.",
            at);
    }
  }

  void directives(const std::vector<DirectiveUse>& uses, Scope& scope) {
    for (const DirectiveUse& d : uses) {
      const Directive* def = ix_.directive(d.name);
      // An unknown directive only has its arguments walked for variables.
      if (!def) {
        add("Unknown directive \"@" + d.name + "\".", d.at);
        for (const Argument& a : d.arguments) literal(a.value, "", scope);
        continue;
      }
      arguments(d.arguments, def->Args, "directive \"@" + d.name + "\"", "Directive \"@" + d.name + "\"", d.at, scope);
    }
  }

  // ---- values ----

  void badValue(const Value& v, std::string_view type, std::string_view detail) {
    // The message reads "Expected value of type T, found V; detail", the detail bringing its own
    // final period if any; without a detail it is "Expected value of type T, found V.".
    std::string m = "Expected value of type " + quoted(type) + ", found " + printValue(v);
    if (!detail.empty()) m.append("; ").append(detail);
    add(m + (detail.empty() ? "." : ""), v.at);
  }

  // Checks a literal against the type expected where it stands (empty:
  // unknown) and notes the variables in it.
  void literal(const Value& v, std::string_view type, Scope& scope, bool locationHasDefault = false) {
    // Variables are not checked here: their usage is recorded with the expected type, and
    // variableUsages compares it with the variable's definition.
    if (v.kind == Value::Kind::Variable) {
      scope.usages.push_back({v.text, std::string(type), locationHasDefault, v.at});
      return;
    }
    // An unknown expected type only walks nested values for variables.
    if (type.empty()) {
      for (const Value& item : v.items) literal(item, "", scope);
      return;
    }
    if (v.kind == Value::Kind::Null) {
      // Null is fine for nullable types.
      if (nonNull(type)) add("Expected value of type " + quoted(type) + ", found null.", v.at);
      return;
    }
    std::string_view inner = nullable(type);
    // A non-list value where a list is expected is checked as a single item, e.g. 5 for [Int] is
    // checked as Int.
    if (isList(inner)) {
      if (v.kind != Value::Kind::List) return literal(v, itemOf(inner), scope);
      for (const Value& item : v.items) literal(item, itemOf(inner), scope);
      return;
    }
    const Type* t = ix_.type(inner);
    // An unknown named type is left alone.
    if (!t) return;
    if (t->Kind == "INPUT_OBJECT") return inputObject(v, *t, type, scope);
    if (t->Kind == "ENUM") return enumLiteral(v, *t, type);
    // Custom scalars accept any literal; nested values are still walked for variables.
    scalarLiteral(v, *t, type);
    for (const Value& item : v.items) literal(item, "", scope);
  }

  void inputObject(const Value& v, const Type& t, std::string_view type, Scope& scope) {
    // Anything but an object literal gets the message without a detail.
    if (v.kind != Value::Kind::Object) return badValue(v, type, "");
    const auto& fields = t.InputFields ? *t.InputFields : std::vector<InputValue>{};
    for (size_t i = 0; i < v.keys.size(); ++i) {
      auto def = std::find_if(fields.begin(), fields.end(), [&](const InputValue& f) { return f.Name == v.keys[i]; });
      if (def == fields.end()) {
        // Unknown fields are reported at their value, which is still walked for variables.
        add("Field " + quoted(v.keys[i]) + " is not defined by type " + quoted(t.Name) + ".", v.items[i].at);
        literal(v.items[i], "", scope);
        continue;
      }
      literal(v.items[i], def->Type, scope, def->DefaultValue.has_value());
    }
    // Required fields are non-null and without a default; missing ones are reported at the object.
    for (const InputValue& f : fields)
      if (nonNull(f.Type) && !f.DefaultValue && std::find(v.keys.begin(), v.keys.end(), f.Name) == v.keys.end())
        add("Field " + quoted(t.Name + "." + f.Name) + " of required type " + quoted(f.Type) + " was not provided.",
            v.at);
  }

  void enumLiteral(const Value& v, const Type& t, std::string_view type) {
    // Strings are not enum values in a literal: a quoted "RED" fails while RED passes.
    if (v.kind != Value::Kind::Enum)
      return badValue(v, type, "Enum " + quoted(t.Name) + " cannot represent non-enum value: " + printValue(v) + ".");
    const auto& values = t.EnumValues ? *t.EnumValues : std::vector<EnumValue>{};
    if (std::none_of(values.begin(), values.end(), [&](const EnumValue& e) { return e.Name == v.text; }))
      add("Value " + quoted(v.text) + " does not exist in " + quoted(t.Name) + " enum.", v.at);
  }

  void scalarLiteral(const Value& v, const Type& t, std::string_view type) {
    using K = Value::Kind;
    const std::string& n = t.Name;
    std::string shown = printValue(v);
    // Only the five standard scalar names are checked; any other scalar accepts everything.
    if (n == "Int") {
      if (v.kind != K::Int) return badValue(v, type, "Int cannot represent non-integer value: " + shown);
      // Range via strtod: 2147483648 exceeds 2^31-1 and is rejected, while -2147483648 passes.
      double d = std::strtod(v.text.c_str(), nullptr);
      if (d > 2147483647.0 || d < -2147483648.0)
        badValue(v, type, "Int cannot represent non 32-bit signed integer value: " + shown);
    } else if (n == "Float") {
      // Int literals are valid Floats.
      if (v.kind != K::Int && v.kind != K::Float)
        badValue(v, type, "Float cannot represent non numeric value: " + shown);
    } else if (n == "String") {
      if (v.kind != K::String) badValue(v, type, "String cannot represent a non string value: " + shown);
    } else if (n == "Boolean") {
      if (v.kind != K::Boolean) badValue(v, type, "Boolean cannot represent a non boolean value: " + shown);
    } else if (n == "ID") {
      // IDs accept strings and integers.
      if (v.kind != K::String && v.kind != K::Int)
        badValue(v, type, "ID cannot represent a non-string and non-integer value: " + shown);
    }
  }

  // ---- variables ----

  void fragmentCycles(const std::unordered_map<std::string_view, Scope>& scopes) {
    // Each fragment starts its own search, so every fragment on a cycle reports it.
    for (const Fragment& f : doc_.fragments) {
      // Depth-first over spreads with an explicit stack: a path back to f is a cycle.
      std::vector<std::pair<std::string_view, std::vector<std::string_view>>> stack{{f.name, {}}};
      std::unordered_set<std::string_view> seen;
      while (!stack.empty()) {
        // path holds the fragments from f to the one before name; path[0] is f itself.
        auto [name, path] = std::move(stack.back());
        stack.pop_back();
        auto it = scopes.find(name);
        // Spreads of unknown fragments have no scope and end the branch.
        if (it == scopes.end()) continue;
        for (const std::string& next : it->second.spreads) {
          if (next == f.name) {
            std::string via;
            // Skips path[0] and lists the rest, then name. E.g. A spreads B, B spreads C, C
            // spreads A: at C, path is {A, B}, giving " via "B", "C""; A spreading A directly
            // gives no via.
            for (size_t i = 1; i < path.size() + 1; ++i)
              via.append(i == 1 ? " via " : ", ").append(quoted(i < path.size() ? path[i] : name));
            if (name == f.name) via.clear();
            add("Cannot spread fragment " + quoted(f.name) + " within itself" + via + ".", f.at);
            // The first cycle back to f ends the search for f.
            stack.clear();
            break;
          }
          // Each fragment is pushed at most once per start, which bounds the search even on
          // cycles.
          if (!seen.insert(next).second) continue;
          auto p = path;
          p.push_back(name);
          stack.emplace_back(next, std::move(p));
        }
      }
    }
  }

  void variableUsages(const Operation& op, const Scope& own, const std::unordered_map<std::string_view, Scope>& frags,
                      std::unordered_set<std::string_view>& usedFragments) {
    // Usages from the operation and from every fragment it reaches, each fragment counted once
    // however often it is spread; the pointers stay valid since no scope changes here.
    std::vector<const Usage*> usages;
    for (const Usage& u : own.usages) usages.push_back(&u);
    std::vector<std::string_view> todo(own.spreads.begin(), own.spreads.end());
    std::unordered_set<std::string_view> seen;
    while (!todo.empty()) {
      std::string_view name = todo.back();
      todo.pop_back();
      if (!seen.insert(name).second) continue;
      // Names of unknown fragments are marked too; they have no scope to add.
      usedFragments.insert(name);
      auto it = frags.find(name);
      if (it == frags.end()) continue;
      for (const Usage& u : it->second.usages) usages.push_back(&u);
      todo.insert(todo.end(), it->second.spreads.begin(), it->second.spreads.end());
    }
    // Suffixes only for named operations, e.g. ' by operation "Q"'.
    std::string inOp = op.name.empty() ? "" : " by operation " + quoted(op.name);
    std::unordered_set<std::string_view> used;
    for (const Usage* u : usages) {
      used.insert(u->name);
      auto def = std::find_if(op.variables.begin(), op.variables.end(),
                              [&](const VariableDefinition& v) { return v.name == u->name; });
      if (def == op.variables.end()) {
        add("Variable \"$" + u->name + "\" is not defined" + inOp + ".", u->at);
        continue;
      }
      // No type check where the position's type is unknown or the variable's type is not in the
      // schema; the latter was reported in operation().
      if (u->expected.empty() || !ix_.type(namedOf(def->type.text))) continue;
      std::string_view varType = def->type.text;
      std::string_view loc = u->expected;
      // A default other than null, on the variable or at the position, relaxes a non-null
      // position: $n: Int = 5 may stand where Int! is expected, $n: Int = null may not.
      bool defaulted = (def->defaultValue && def->defaultValue->kind != Value::Kind::Null) || u->locationHasDefault;
      if (nonNull(loc) && !nonNull(varType) && defaulted) loc = nullable(loc);
      // The message names the position's type as written, before any relaxing.
      if (!fits(varType, loc))
        add("Variable \"$" + u->name + "\" of type " + quoted(varType) + " used in position expecting type " +
                quoted(u->expected) + ".",
            u->at);
    }
    std::string ofOp = op.name.empty() ? "" : " in operation " + quoted(op.name);
    // Used means used by this operation or by a fragment it reaches.
    for (const VariableDefinition& v : op.variables)
      if (!used.contains(v.name)) add("Variable \"$" + v.name + "\" is never used" + ofOp + ".", v.at);
  }

  // A given name picks the first operation of that name; an empty name picks the only operation,
  // and none when there are several.
  const Operation* chosen(std::string_view operationName) const {
    for (const Operation& op : doc_.operations)
      if (!operationName.empty() && op.name == operationName) return &op;
    if (operationName.empty() && doc_.operations.size() == 1) return &doc_.operations[0];
    return nullptr;
  }

  void givenVariables(const json::Value& given, std::string_view operationName) {
    const Operation* op = chosen(operationName);
    if (!op) {
      // Without a name, an ambiguous or empty document leaves nothing to check and nothing is
      // reported; an unknown name is reported at 1:1.
      if (!operationName.empty()) add("Unknown operation named " + quoted(operationName) + ".", {1, 1});
      return;
    }
    if (given.kind != json::Kind::Object) return add("Variables must be provided as an object.", op->at);
    for (const VariableDefinition& v : op->variables) {
      const json::Value* value = nullptr;
      // With repeated keys the last one wins.
      for (size_t i = 0; i < given.keys().size(); ++i)
        if (given.keys()[i] == v.name) value = &given.items()[i];
      std::string var = "Variable \"$" + v.name + "\"";
      if (!value) {
        // Missing is fine for nullable variables and for those with a default.
        if (nonNull(v.type.text) && !v.defaultValue)
          add(var + " of required type " + quoted(v.type.text) + " was not provided.", v.at);
        continue;
      }
      if (value->kind == json::Kind::Null && nonNull(v.type.text)) {
        add(var + " of non-null type " + quoted(v.type.text) + " must not be null.", v.at);
        continue;
      }
      // Unknown variable types were reported by operation(); their values are not checked.
      if (!ix_.type(namedOf(v.type.text))) continue;
      std::string problem = coerce(*value, v.type.text, v.name);
      if (!problem.empty()) add(var + " got invalid value " + problem, v.at);
    }
  }

  // Empty when value is of type; else "<value>[ at "path"]; reason".
  std::string coerce(const json::Value& value, std::string_view type, const std::string& path) {
    // Only the first problem found, depth-first, is returned.
    auto bad = [&](const std::string& reason) {
      std::string shown = json::writeSorted(value, false);
      // path starts as the variable's name, so " at" appears only for nested values, e.g.
      // "input.tags[1]".
      std::string at = path.find_first_of(".[") == std::string::npos ? "" : " at " + quoted(path);
      return shown + at + "; " + reason;
    };
    if (value.kind == json::Kind::Null)
      return nonNull(type) ? bad("Expected non-nullable type " + quoted(type) + " not to be null.") : "";
    std::string_view inner = nullable(type);
    if (isList(inner)) {
      // A non-array value for a list type is checked as its item, with the same path.
      if (value.kind != json::Kind::Array) return coerce(value, itemOf(inner), path);
      for (size_t i = 0; i < value.items().size(); ++i) {
        std::string p = coerce(value.items()[i], itemOf(inner), path + "[" + std::to_string(i) + "]");
        if (!p.empty()) return p;
      }
      return "";
    }
    const Type* t = ix_.type(inner);
    if (!t) return "";
    using K = json::Kind;
    const std::string& n = t->Name;
    std::string shown = json::writeSorted(value, false);
    if (t->Kind == "INPUT_OBJECT") {
      if (value.kind != K::Object) return bad("Expected type " + quoted(n) + " to be an object.");
      const auto& fields = t->InputFields ? *t->InputFields : std::vector<InputValue>{};
      for (size_t i = 0; i < value.keys().size(); ++i) {
        auto def =
            std::find_if(fields.begin(), fields.end(), [&](const InputValue& f) { return f.Name == value.keys()[i]; });
        // Unknown keys fail at the object's path, before required fields are checked.
        if (def == fields.end())
          return bad("Field " + quoted(value.keys()[i]) + " is not defined by type " + quoted(n) + ".");
        std::string p = coerce(value.items()[i], def->Type, path + "." + value.keys()[i].str());
        if (!p.empty()) return p;
      }
      for (const InputValue& f : fields)
        if (nonNull(f.Type) && !f.DefaultValue &&
            std::find(value.keys().begin(), value.keys().end(), f.Name) == value.keys().end())
          return bad("Field " + quoted(f.Name) + " of required type " + quoted(f.Type) + " was not provided.");
      return "";
    }
    if (t->Kind == "ENUM") {
      // Enum values come as JSON strings, unlike literals.
      if (value.kind != K::String)
        return bad("Enum " + quoted(n) + " cannot represent non-string value: " + shown + ".");
      const auto& values = t->EnumValues ? *t->EnumValues : std::vector<EnumValue>{};
      if (std::none_of(values.begin(), values.end(), [&](const EnumValue& e) { return e.Name == value.text(); }))
        return bad("Value " + quoted(value.text()) + " does not exist in " + quoted(n) + " enum.");
      return "";
    }
    // Integral means a JSON number without a fraction: 3.0 counts, 3.5 does not.
    bool integral = value.kind == K::Number && std::trunc(value.number()) == value.number();
    if (n == "Int" && !integral) return bad("Int cannot represent non-integer value: " + shown);
    if (n == "Int" && (value.number() > 2147483647.0 || value.number() < -2147483648.0))
      return bad("Int cannot represent non 32-bit signed integer value: " + shown);
    if (n == "Float" && value.kind != K::Number) return bad("Float cannot represent non numeric value: " + shown);
    if (n == "String" && value.kind != K::String) return bad("String cannot represent a non string value: " + shown);
    if (n == "Boolean" && value.kind != K::Bool) return bad("Boolean cannot represent a non boolean value: " + shown);
    // ID takes strings or integral numbers; scalars with other names accept any value.
    if (n == "ID" && value.kind != K::String && !integral) return bad("ID cannot represent value: " + shown);
    return "";
  }

  const Index& ix_;
  const Document& doc_;
  // Keys are views of names inside doc_.
  std::unordered_map<std::string_view, const Fragment*> fragments_;
  std::vector<ValidationError> errors_;
};

}  // namespace

Index::Index(std::shared_ptr<const Schema> schema) : schema_(std::move(schema)) {
  // Pointers into schema_->Types stay valid as long as the shared schema lives; for duplicate
  // names the first type wins.
  types_.reserve(schema_->Types.size());
  for (const Type& t : schema_->Types) {
    types_.emplace(t.Name, &t);
    // Types without fields get no entry, so field() returns nullptr for them.
    if (!t.Fields) continue;
    auto& fields = fields_[&t];
    fields.reserve(t.Fields->size());
    for (const Field& f : *t.Fields) fields.emplace(f.Name, &f);
  }
  // graphql-js schemas always have String and Boolean (introspection uses them).
  for (std::string_view name : {"String", "Boolean"})
    if (!types_.contains(name)) builtinTypes_.push_back({"SCALAR", std::string(name), {}, {}, {}, {}, {}, {}, {}});
  // Pointers into builtinTypes_ are taken only after every push, since push_back may move
  // elements.
  for (const Type& t : builtinTypes_) types_.emplace(t.Name, &t);
  // The schema's own directives go in first, so its include or skip wins over the built-in one.
  for (const Directive& d : schema_->Directives) directives_.emplace(d.Name, &d);
  // A schema read from SDL lists only its own directives.
  for (std::string_view name : {"include", "skip"}) {
    if (directives_.contains(name)) continue;
    builtins_.push_back({std::string(name),
                         {},
                         false,
                         {"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"},
                         {{"if", {}, "Boolean!", {}, false, {}}}});
  }
  // As with types, pointers are taken once builtins_ is complete.
  for (const Directive& d : builtins_) directives_.emplace(d.Name, &d);
}

const Type* Index::type(std::string_view name) const {
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second;
}

const Field* Index::field(const Type& parent, std::string_view name) const {
  auto it = fields_.find(&parent);
  if (it == fields_.end()) return nullptr;
  auto f = it->second.find(name);
  return f == it->second.end() ? nullptr : f->second;
}

const Directive* Index::directive(std::string_view name) const {
  auto it = directives_.find(name);
  return it == directives_.end() ? nullptr : it->second;
}

std::vector<ValidationError> validate(const Index& schema, std::string_view query, const json::Value* variables,
                                      std::string_view operationName) {
  auto doc = parse(query);
  // A parse error is the only error returned, at its own line and column.
  if (!doc) return {{doc.error().message, doc.error().at.line, doc.error().at.column}};
  // Any type system definition rejects the whole query with one error at 1:1.
  if (!doc->types.empty() || !doc->directives.empty() || doc->schema)
    return {{"The query has type system definitions, which a request cannot carry.", 1, 1}};
  return Validator(schema, *doc).run(variables, operationName);
}

}  // namespace quorbel::graphql
