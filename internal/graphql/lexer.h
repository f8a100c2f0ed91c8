#pragma once
// The GraphQL lexer: the source text as tokens, each with its line and
// column, comments, commas and white space skipped, string values decoded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "graphql/document.h"

namespace quorbel::graphql {

enum class Tok { End, Punct, Name, Int, Float, String, BlockString };

struct Token {
  Tok kind = Tok::End;
  std::string_view raw;  // the source text of the token
  std::string value;     // strings: the value
  Location at;
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token; one of kind End at the end of the text.
  std::expected<Token, Problem> next();

 private:
  Location here() const { return {line_, static_cast<uint32_t>(column_)}; }

  static std::unexpected<Problem> problem(std::string message, Location at);

  // The character at pos_ (a UTF-8 sequence).
  std::string_view character() const;

  // Moves n bytes on, none of them a line terminator; continuation bytes of
  // UTF-8 do not count as columns.
  void advance(size_t n);
  void newLine();

  void skipIgnored();

  Token punct(Token& t, size_t start);

  std::expected<Token, Problem> number(Token& t, size_t start);

  std::expected<uint32_t, Problem> hex(size_t from, size_t n);

  // \uXXXX (a surrogate pair joined) or \u{X...}, at pos_ (on the u).
  std::expected<uint32_t, Problem> unicodeEscape();

  std::expected<Token, Problem> string(Token& t);

  std::expected<Token, Problem> blockString(Token& t);

  std::string_view s_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t column_ = 1;
};

}  // namespace quorbel::graphql
