#pragma once
// Splitting command lines into words. Internal to the package.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorbel::convert {

using Command = std::vector<std::string>;

// The Windows command-prompt form: carets before quotes or line ends.
bool isPromptForm(std::string_view text);

// The commands of text, each as its words. Bash form: quotes, backslash
// escapes, $'...' strings and backslash-newline continuations; an unquoted
// line end, ";", "&" or "|" ends a command. Command-prompt form: caret
// escapes and continuations, then the program's own quoting rules.
Result<std::vector<Command>> splitCommands(std::string_view text);

}  // namespace quorbel::convert
