// quorbel import / quorbel export: the converters on the command line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/convert.h"
#include "server/cli.h"
#include "store/workspace.h"

namespace quorbel::cli {

namespace {

constexpr const char* kImportUsage = "usage: quorbel import FILE [--format F] [--save] [--workspace DIR]";
constexpr const char* kExportUsage = "usage: quorbel export curl REQUEST-FILE";

// Exit status 2 marks a usage or input error.
int usage(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  return 2;
}

// An input error of one command, said on one line with the command's name.
int inputError(const char* command, const std::string& message) {
  return usage(std::string("quorbel ").append(command).append(": ").append(message));
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

struct ImportOptions {
  std::string file, format = std::string(convert::kAutoFormat), workspace;
  bool save = false;
};

Result<ImportOptions> importOptions(const std::vector<std::string>& args) {
  ImportOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--save") {
      o.save = true;
    } else if (a == "--format" || a == "--workspace") {
      // A value flag given as the last word has no value and fails.
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      (a == "--format" ? o.format : o.workspace) = args[++i];
    } else if (a.starts_with("--")) {
      return fail("unknown option " + a);
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      // A second file word fails with the usage text itself as the message; runImport tells this
      // case apart by comparing that text.
      return fail(kImportUsage);
    }
  }
  if (o.file.empty()) return fail(kImportUsage);
  return o;
}

int save(convert::Imported& in, const std::string& root) {
  auto ws = store::OpenWorkspace(root);
  // The comma operator prints the error, then returns 1.
  if (!ws) return std::fprintf(stderr, "open workspace: %s\n", ws.error().message.c_str()), 1;
  // IDs are replaced before saving.
  if (auto st = convert::giveFreshIDs(in); !st) return std::fprintf(stderr, "%s\n", st.error().message.c_str()), 1;
  if (in.Collection) {
    // The collection is saved before the environment, so if the environment's save fails, the
    // collection stays saved and the exit status is still 1.
    if (auto st = ws->SaveCollection(*in.Collection); !st)
      return std::fprintf(stderr, "save collection: %s\n", st.error().error.message.c_str()), 1;
    print("collection " + in.Collection->ID);
  }
  if (in.Environment) {
    if (auto st = ws->SaveEnvironment(*in.Environment); !st)
      return std::fprintf(stderr, "save environment: %s\n", st.error().error.message.c_str()), 1;
    print("environment " + in.Environment->ID);
  }
  // Warnings are printed only when every save succeeded.
  for (const auto& w : in.Warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  return 0;
}

// A help word anywhere wins, even after a file name or beside an unknown option.
bool asksForHelp(Args words) {
  for (std::string_view w : words)
    if (w == "--help" || w == "-h") return true;
  return false;
}

}  // namespace

int runImport(Args words) {
  if (asksForHelp(words)) {
    std::printf("%s\n%s", kImportUsage, kWorkspaceRule);
    return 0;
  }
  auto o = importOptions(std::vector<std::string>(words.begin(), words.end()));
  // An error that is exactly the usage text prints as plain usage. Any other error gets the
  // "quorbel import:" prefix.
  if (!o) return o.error().message == kImportUsage ? usage(kImportUsage) : inputError("import", o.error().message);
  auto text = store::readFile(o->file);
  if (!text) return inputError("import", text.error().message);
  auto in = convert::importText(*text, o->format);
  // Conversion errors are prefixed with the file name, as in "quorbel import: a.json: message".
  if (!in) return inputError("import", o->file + ": " + in.error().message);
  if (o->save) {
    // The workspace is resolved only with --save, so a bad workspace setting does not affect a
    // plain import.
    auto root = workspaceRoot(o->workspace);
    if (!root) return inputError("import", root.error().message);
    return save(*in, *root);
  }
  // Without --save, the whole import result is written to standard output as pretty JSON.
  print(json::encodePretty(*in));
  return 0;
}

int runExport(Args args) {
  if (asksForHelp(args)) {
    std::printf("%s\n", kExportUsage);
    return 0;
  }
  // It takes exactly two words, "curl" and a file; anything else is a usage error.
  if (args.size() != 2 || std::string_view(args[0]) != "curl") return usage(kExportUsage);
  std::string file = args[1];
  auto text = store::readFile(file);
  if (!text) return inputError("export", text.error().message);
  model::Request r;
  // The file must decode as a JSON model::Request.
  if (auto st = json::decode(*text, r); !st) return inputError("export", file + ": " + st.error().message);
  auto command = convert::exportCurl(r);
  if (!command) return inputError("export", file + ": " + command.error().message);
  print(*command);
  return 0;
}

}  // namespace quorbel::cli
