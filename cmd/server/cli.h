#pragma once
// The sub-commands of the binary. Each takes the words after its own name
// and returns the process's exit status: 0 done, 1 failed, 2 for a usage or
// input error (one line on standard error).

#include <string>
#include <vector>

namespace quorbel::cli {

using Args = std::vector<std::string>;

// import FILE [--format F] [--save] [--workspace DIR]
int runImport(const Args& args);
// export curl REQUEST-FILE
int runExport(const Args& args);

}  // namespace quorbel::cli
