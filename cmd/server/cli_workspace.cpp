// The one rule for the workspace of a sub-command.

#include <cstdlib>

#include "server/cli.h"
#include "store/workspace.h"

namespace quorbel::cli {

const char* const kWorkspaceRule = "DIR: --workspace, else QUORBEL_DATA_DIR, else ~/.quorbel.\n";

Result<std::string> workspaceRoot(const std::string& flag) {
  if (!flag.empty()) return flag;
  const char* env = std::getenv("QUORBEL_DATA_DIR");
  if (env && *env) return std::string(env);
  return store::DefaultRoot();
}

}  // namespace quorbel::cli
