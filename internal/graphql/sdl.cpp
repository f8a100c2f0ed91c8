// SDL text: the schema a text defines, and the text of a schema as
// graphql-js printSchema writes it (its layout of descriptions, arguments
// and deprecations is what the interface shows next to a server's own).

#include <algorithm>
#include <unordered_map>

#include "graphql/document.h"
#include "graphql/schema.h"

namespace quorbel::graphql {

namespace {

// Both directions use this text: reading turns an argument-less @deprecated into it, and printing
// writes a reason equal to it as a bare @deprecated, so `@deprecated` comes back unchanged after a
// round trip.
constexpr std::string_view kDefaultDeprecation = "No longer supported";

// printSDL leaves out SCALAR types with these names, and addStandardScalars adds them back when
// read SDL uses them.
bool isStandardScalar(std::string_view n) {
  return n == "String" || n == "Int" || n == "Float" || n == "Boolean" || n == "ID";
}
// printSDL leaves out directives with these names, whatever their definitions say.
bool isStandardDirective(std::string_view n) {
  return n == "include" || n == "skip" || n == "deprecated" || n == "specifiedBy" || n == "oneOf";
}

// ---- printing ----------------------------------------------------------------------

// Whether a description reads back the same from a block string (no
// characters a block string cannot hold, no leading blank line, no trailing
// one, no indentation common to every line).
bool printableAsBlock(std::string_view v) {
  // An empty description passes and prints as six quotes.
  if (v.empty()) return true;
  // seenNonEmpty turns true at the first line feed, so it means "past the first line"; hasIndent
  // says whether the current line began with a space or tab; commonIndent stays true only while
  // every other character sits on such an indented line.
  bool emptyLine = true, hasIndent = false, commonIndent = true, seenNonEmpty = false;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // Control characters other than line feed and tab, carriage return among them, rule the block
    // form out, and appendDescription then uses printString.
    if (c < 0x20 && c != '\n' && c != '\t') return false;
    if (c == '\n') {
      // A first line that is empty or only white space fails, since white space never clears
      // emptyLine.
      if (emptyLine && !seenNonEmpty) return false;
      seenNonEmpty = true;
      emptyLine = true;
      hasIndent = false;
    } else if (c == '\t' || c == ' ') {
      hasIndent = hasIndent || emptyLine;
    } else {
      commonIndent = commonIndent && hasIndent;
      emptyLine = false;
    }
  }
  // A last line that is empty or white, as in a text ending in a line feed, also rules the block
  // form out.
  if (emptyLine) return false;
  // E.g. "  a\n  b" is rejected, while a single indented line such as "  a" still passes.
  if (commonIndent && seenNonEmpty) return false;
  return true;
}

// Copies s with every non-overlapping occurrence of from, found left to right, replaced by to;
// e.g. ("a\nb", "\n", "\n  ") gives "a\n  b".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size())
    out.append(s.substr(start, at - start)).append(to);
  return out.append(s.substr(start));
}

bool isWhite(char c) { return c == ' ' || c == '\t'; }

std::string blockString(std::string_view value) {
  // Each """ in the text becomes \""" so the content cannot close the block string early.
  std::string escaped = replaceAll(value, "\"\"\"", "\\\"\"\"");
  std::vector<std::string_view> lines;
  std::string_view rest = escaped;
  // A text ending in a line feed yields a last empty line here.
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
    lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);
  bool singleLine = lines.size() == 1;
  // Set when every line after the first is empty or begins with a space or tab, e.g. "a\n  b".
  bool forceLeadingNewLine = lines.size() > 1 && std::all_of(lines.begin() + 1, lines.end(), [](std::string_view l) {
                               return l.empty() || isWhite(l[0]);
                             });
  // Checked on the escaped text: a description ending in """ ends in \""" after escaping.
  bool trailingTripleQuotes = escaped.ends_with("\\\"\"\"");
  bool trailingQuote = value.ends_with('"') && !trailingTripleQuotes;
  bool trailingSlash = value.ends_with('\\');
  // A final quote or backslash would run into the closing quotes, so such texts get a line feed
  // before them.
  bool forceTrailingNewLine = trailingQuote || trailingSlash;
  // graphql-js counts UTF-16 units; descriptions past 70 characters go on lines of their own.
  size_t units = 0;
  // Lead bytes count once and continuation bytes (10xxxxxx) not at all, except four-byte lead
  // bytes (0xF0 and up), which count twice: "é" counts 1, a four-byte emoji 2.
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  // E.g. a single line of 71 units prints as """, line feed, text, line feed, """.
  bool multipleLines = !singleLine || units > 70 || forceTrailingNewLine || forceLeadingNewLine || trailingTripleQuotes;
  std::string out = "\"\"\"";
  // A single line that begins with a space or tab is never moved below the opening quotes; only
  // the closing quotes move.
  bool skipLeadingNewLine = singleLine && !value.empty() && isWhite(value[0]);
  // For multi-line text skipLeadingNewLine is false, so the text always starts on the line after
  // the opening quotes.
  if ((multipleLines && !skipLeadingNewLine) || forceLeadingNewLine) out.push_back('\n');
  out.append(escaped);
  if (multipleLines || forceTrailingNewLine) out.push_back('\n');
  return out.append("\"\"\"");
}

// An absent description writes nothing, while an empty one prints as six quotes.
void appendDescription(std::string& out, const std::optional<std::string>& d, std::string_view indent = "",
                       bool firstInBlock = true) {
  if (!d) return;
  // The block form when it reads back the same, else printString's quoted form.
  std::string text = printableAsBlock(*d) ? blockString(*d) : printString(*d);
  // Inside a block, a description on any item but the first gets a line feed first; with the line
  // feed the caller puts between items, that leaves one empty line before it.
  if (!indent.empty() && !firstInBlock)
    out.append("\n").append(indent);
  else
    out.append(indent);
  // Each line of the printed text, block lines included, gets the indent, and a line feed ends the
  // description so the definition begins below it.
  out.append(replaceAll(text, "\n", "\n" + std::string(indent))).push_back('\n');
}

void appendDeprecated(std::string& out, const std::optional<std::string>& reason) {
  // Deprecation is taken from the reason alone; IsDeprecated is not read here.
  if (!reason) return;
  if (*reason == kDefaultDeprecation) {
    out.append(" @deprecated");
    return;
  }
  out.append(" @deprecated(reason: ").append(printString(*reason)).push_back(')');
}

void appendInputValue(std::string& out, const InputValue& v) {
  out.append(v.Name).append(": ").append(v.Type);
  // DefaultValue is already literal text and is appended as it stands.
  if (v.DefaultValue) out.append(" = ").append(*v.DefaultValue);
  appendDeprecated(out, v.DeprecationReason);
}

void appendArgs(std::string& out, const std::vector<InputValue>& args, std::string_view indent) {
  // No arguments print nothing, not "()".
  if (args.empty()) return;
  // Without any non-empty description, arguments stay on one line, e.g. (id: ID!, first: Int =
  // 10).
  if (std::none_of(args.begin(), args.end(),
                   [](const InputValue& a) { return a.Description && !a.Description->empty(); })) {
    out.push_back('(');
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) out.append(", ");
      appendInputValue(out, args[i]);
    }
    out.push_back(')');
    return;
  }
  // Otherwise each argument takes its own line two spaces deeper than indent, and the closing
  // parenthesis returns to indent; under a field (indent "  ") arguments sit at four spaces. An
  // empty description does not choose this layout, but once it is chosen, appendDescription prints
  // it as six quotes.
  std::string inner = "  " + std::string(indent);
  out.append("(\n");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back('\n');
    appendDescription(out, args[i].Description, inner, i == 0);
    out.append(inner);
    appendInputValue(out, args[i]);
  }
  out.append("\n").append(indent).push_back(')');
}

// ' {\n' items '\n}', nothing when there are none.
template <class T, class Fn>
void appendBlock(std::string& out, const std::vector<T>& items, Fn&& one) {
  // An empty list prints nothing, so a type or enum without members has no braces; items are
  // separated by one line feed, and one learns whether its item is the first.
  if (items.empty()) return;
  out.append(" {\n");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back('\n');
    one(items[i], i == 0);
  }
  out.append("\n}");
}

void appendFields(std::string& out, const std::optional<std::vector<Field>>& fields) {
  if (!fields) return;
  appendBlock(out, *fields, [&](const Field& f, bool first) {
    appendDescription(out, f.Description, "  ", first);
    out.append("  ").append(f.Name);
    appendArgs(out, f.Args, "  ");
    out.append(": ").append(f.Type);
    appendDeprecated(out, f.DeprecationReason);
  });
}

// E.g. ["Node", "Entity"] gives " implements Node & Entity"; an empty list prints nothing.
void appendInterfaces(std::string& out, const std::optional<std::vector<std::string>>& interfaces) {
  if (!interfaces || interfaces->empty()) return;
  out.append(" implements ");
  for (size_t i = 0; i < interfaces->size(); ++i) out.append(i ? " & " : "").append((*interfaces)[i]);
}

void appendType(std::string& out, const Type& t) {
  // Top-level descriptions have no indent.
  appendDescription(out, t.Description);
  // Any other Kind prints only the description.
  if (t.Kind == "SCALAR") {
    out.append("scalar ").append(t.Name);
    if (t.SpecifiedByURL) out.append(" @specifiedBy(url: ").append(printString(*t.SpecifiedByURL)).push_back(')');
  } else if (t.Kind == "OBJECT" || t.Kind == "INTERFACE") {
    out.append(t.Kind == "OBJECT" ? "type " : "interface ").append(t.Name);
    appendInterfaces(out, t.Interfaces);
    appendFields(out, t.Fields);
  } else if (t.Kind == "UNION") {
    out.append("union ").append(t.Name);
    // A union without members prints as a bare "union U"; otherwise " = A | B".
    if (t.PossibleTypes && !t.PossibleTypes->empty())
      for (size_t i = 0; i < t.PossibleTypes->size(); ++i) out.append(i ? " | " : " = ").append((*t.PossibleTypes)[i]);
  } else if (t.Kind == "ENUM") {
    out.append("enum ").append(t.Name);
    if (t.EnumValues)
      appendBlock(out, *t.EnumValues, [&](const EnumValue& v, bool first) {
        appendDescription(out, v.Description, "  ", first);
        out.append("  ").append(v.Name);
        appendDeprecated(out, v.DeprecationReason);
      });
  } else if (t.Kind == "INPUT_OBJECT") {
    out.append("input ").append(t.Name);
    if (t.InputFields)
      appendBlock(out, *t.InputFields, [&](const InputValue& v, bool first) {
        appendDescription(out, v.Description, "  ", first);
        out.append("  ");
        appendInputValue(out, v);
      });
  }
}

void appendDirective(std::string& out, const Directive& d) {
  // E.g. "directive @auth(role: String) repeatable on FIELD_DEFINITION | OBJECT"; arguments with
  // descriptions go on lines of their own at two spaces.
  appendDescription(out, d.Description);
  out.append("directive @").append(d.Name);
  appendArgs(out, d.Args, "");
  if (d.IsRepeatable) out.append(" repeatable");
  out.append(" on ");
  for (size_t i = 0; i < d.Locations.size(); ++i) out.append(i ? " | " : "").append(d.Locations[i]);
}

bool commonRootNames(const Schema& s) {
  // Absent roots count as usual names, so a schema with only QueryType "Query" qualifies.
  return (!s.QueryType || *s.QueryType == "Query") && (!s.MutationType || *s.MutationType == "Mutation") &&
         (!s.SubscriptionType || *s.SubscriptionType == "Subscription");
}

void appendSchemaDefinition(std::string& out, const Schema& s) {
  // Left out when a reader would find the roots by their usual names anyway, as schemaFromSDL
  // does; QueryType "Root" or any schema description forces "schema {\n  query: Root\n}".
  if (!s.Description && commonRootNames(s)) return;
  appendDescription(out, s.Description);
  out.append("schema {");
  if (s.QueryType) out.append("\n  query: ").append(*s.QueryType);
  if (s.MutationType) out.append("\n  mutation: ").append(*s.MutationType);
  if (s.SubscriptionType) out.append("\n  subscription: ").append(*s.SubscriptionType);
  out.append("\n}");
}

// ---- reading -------------------------------------------------------------------------

// The string argument arg of the directive name among ds, when there.
std::optional<std::string> directiveArg(const std::vector<DirectiveUse>& ds, std::string_view name,
                                        std::string_view arg) {
  // Only the first use with this name is looked at, even when a later one has the argument.
  for (const auto& d : ds) {
    if (d.name != name) continue;
    for (const auto& a : d.arguments)
      if (a.name == arg && a.value.kind == Value::Kind::String) return a.value.text;
    // The directive is there but the argument is missing or not a string: an empty string, which
    // callers cannot tell from an explicit "".
    return std::string{};
  }
  return std::nullopt;
}

std::optional<std::string> deprecation(const std::vector<DirectiveUse>& ds) {
  auto reason = directiveArg(ds, "deprecated", "reason");
  // An explicit reason: "" keeps the empty reason, since that use has an argument; only a bare
  // @deprecated gets the default.
  if (reason && reason->empty()) {
    // @deprecated without a reason has the default one.
    for (const auto& d : ds)
      if (d.name == "deprecated" && d.arguments.empty()) return std::string(kDefaultDeprecation);
  }
  return reason;
}

std::vector<InputValue> inputValuesOf(const std::vector<InputValueDefinition>& defs) {
  std::vector<InputValue> out;
  for (const auto& d : defs) {
    InputValue v{d.name, d.description, d.type.text, std::nullopt, false, deprecation(d.directives)};
    // The parsed default literal is stored as printValue's text, the form appendInputValue prints.
    if (d.defaultValue) v.DefaultValue = printValue(*d.defaultValue);
    // IsDeprecated follows from a reason being present, as for fields and enum values.
    v.IsDeprecated = v.DeprecationReason.has_value();
    out.push_back(std::move(v));
  }
  return out;
}

std::string namedType(std::string_view text) {
  // Strips list brackets and non-null marks: "[[User!]]!" gives "User".
  size_t start = text.find_first_not_of('[');
  size_t end = text.find_first_of("!]", start);
  return std::string(text.substr(start, end == std::string_view::npos ? text.size() - start : end - start));
}

Type typeOf(const TypeDefinition& def) {
  Type t;
  t.Kind = def.kind;
  t.Name = def.name;
  t.Description = def.description;
  if (def.kind == "SCALAR") {
    auto url = directiveArg(def.directives, "specifiedBy", "url");
    // A @specifiedBy without a non-empty string url leaves SpecifiedByURL absent.
    if (url && !url->empty()) t.SpecifiedByURL = url;
  }
  if (def.kind == "OBJECT" || def.kind == "INTERFACE") {
    // Objects and interfaces always get a Fields list, even an empty one, so only other kinds have
    // it absent.
    t.Interfaces = def.interfaces;
    t.Fields.emplace();
    for (const auto& f : def.fields) {
      Field out{f.name, f.description, inputValuesOf(f.arguments), f.type.text, false, deprecation(f.directives)};
      out.IsDeprecated = out.DeprecationReason.has_value();
      t.Fields->push_back(std::move(out));
    }
  }
  if (def.kind == "UNION") t.PossibleTypes = def.members;
  if (def.kind == "ENUM") {
    t.EnumValues.emplace();
    for (const auto& v : def.values) {
      EnumValue out{v.name, v.description, false, deprecation(v.directives)};
      out.IsDeprecated = out.DeprecationReason.has_value();
      t.EnumValues->push_back(std::move(out));
    }
  }
  if (def.kind == "INPUT_OBJECT") t.InputFields = inputValuesOf(def.inputFields);
  return t;
}

// Objects and interfaces list among their possible types those that
// implement them, in the order the types are defined.
void fillPossibleTypes(Schema& s) {
  // The pointers stay valid because nothing is added to s.Types while this runs; with duplicate
  // names the first type wins.
  std::unordered_map<std::string, Type*> byName;
  for (Type& t : s.Types) {
    byName.emplace(t.Name, &t);
    // Each interface gets a list, empty when nothing implements it.
    if (t.Kind == "INTERFACE") t.PossibleTypes.emplace();
  }
  for (Type& t : s.Types) {
    // Only objects add themselves; an interface that implements another is not listed among its
    // possible types.
    if (!t.Interfaces || t.Kind != "OBJECT") continue;
    for (const std::string& i : *t.Interfaces) {
      auto it = byName.find(i);
      // Names of unknown types or of non-interfaces are skipped.
      if (it != byName.end() && it->second->PossibleTypes && it->second->Kind == "INTERFACE")
        it->second->PossibleTypes->push_back(t.Name);
    }
  }
}

// Standard scalars the schema's fields, arguments and input fields name.
void addStandardScalars(Schema& s) {
  // Names in order of first use, appended after every defined type; e.g. fields "id: ID!" then
  // "name: String" append ID before String.
  std::vector<std::string> used;
  auto note = [&](std::string_view type) {
    std::string n = namedType(type);
    // A name is skipped when the schema already has a type of that name, of any kind, or when it
    // is already noted.
    if (isStandardScalar(n) && !s.find(n) && std::find(used.begin(), used.end(), n) == used.end()) used.push_back(n);
  };
  for (const Type& t : s.Types) {
    if (t.Fields)
      for (const Field& f : *t.Fields) {
        note(f.Type);
        for (const InputValue& a : f.Args) note(a.Type);
      }
    if (t.InputFields)
      for (const InputValue& v : *t.InputFields) note(v.Type);
  }
  for (const Directive& d : s.Directives)
    for (const InputValue& a : d.Args) note(a.Type);
  // The added scalar has only kind and name.
  for (std::string& n : used) s.Types.push_back({"SCALAR", std::move(n), {}, {}, {}, {}, {}, {}, {}});
}

}  // namespace

std::string printSDL(const Schema& schema) {
  // Parts go in the order schema definition, directives, types in schema order, joined by one
  // empty line with no final line feed.
  std::vector<std::string> parts;
  std::string part;
  appendSchemaDefinition(part, schema);
  if (!part.empty()) parts.push_back(std::move(part));
  for (const Directive& d : schema.Directives) {
    if (isStandardDirective(d.Name)) continue;
    // part was moved from, so it is cleared before reuse.
    part.clear();
    appendDirective(part, d);
    parts.push_back(std::move(part));
  }
  for (const Type& t : schema.Types) {
    // Introspection types (names beginning "__") and standard scalars are skipped; a non-scalar
    // named like a standard scalar still prints.
    if (t.Name.starts_with("__") || (t.Kind == "SCALAR" && isStandardScalar(t.Name))) continue;
    part.clear();
    appendType(part, t);
    parts.push_back(std::move(part));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append("\n\n");
    out.append(parts[i]);
  }
  return out;
}

Result<Schema> schemaFromSDL(std::string_view text) {
  auto doc = parse(text);
  if (!doc)
    return fail(doc.error().message + " at line " + std::to_string(doc.error().at.line) + ", column " +
                std::to_string(doc.error().at.column));
  // Only type system definitions are accepted.
  if (!doc->operations.empty() || !doc->fragments.empty()) return fail("sdl text has operations or fragments");
  Schema s;
  for (const auto& def : doc->types) s.Types.push_back(typeOf(def));
  for (const auto& d : doc->directives)
    s.Directives.push_back({d.name, d.description, d.repeatable, d.locations, inputValuesOf(d.arguments)});
  if (doc->schema) {
    s.Description = doc->schema->description;
    // When an operation kind repeats, the last root named wins.
    for (const auto& [op, type] : doc->schema->roots) {
      if (op == "query") s.QueryType = type;
      if (op == "mutation") s.MutationType = type;
      if (op == "subscription") s.SubscriptionType = type;
    }
  } else {
    // Without a schema definition, types named Query, Mutation or Subscription become roots
    // whatever their kind.
    if (s.find("Query")) s.QueryType = "Query";
    if (s.find("Mutation")) s.MutationType = "Mutation";
    if (s.find("Subscription")) s.SubscriptionType = "Subscription";
  }
  // Interfaces need their possible types for validation's overlap check; addStandardScalars runs
  // after, and fillPossibleTypes's pointer map is local, so the scalars it appends cannot leave it
  // dangling.
  fillPossibleTypes(s);
  addStandardScalars(s);
  return s;
}

}  // namespace quorbel::graphql
