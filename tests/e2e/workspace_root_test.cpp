// Which workspace a sub-command uses: the --workspace flag, else
// QUORBEL_DATA_DIR, else ~/.quorbel, the same for every command.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/servers.h"
#include "support/tempdir.h"

using namespace testing_support;

// Each case runs `run` and `import --save` with the same flag and environment, so both commands
// must resolve the same root.
TEST(WorkspaceRoot, OneRuleForEveryCommand) {
  TempDir tmp;
  writeText(tmp / "one.curl", "curl http://127.0.0.1:9/x\n");
  struct Case {
    std::string name;
    bool flag, env;
    std::string want;  // relative to tmp
  } cases[] = {
      {"flag over all", true, true, "flag"},
      {"environment over home", false, true, "env"},
      {"home last", false, false, "home/.quorbel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME always points inside tmp, so the home fallback resolves to tmp/home/.quorbel and never
    // touches the real home directory.
    std::vector<std::string> env = {"HOME=" + tmp / "home"};
    if (c.env) env.push_back("QUORBEL_DATA_DIR=" + tmp / "env");
    std::vector<std::string> flag;
    if (c.flag) flag = {"--workspace", tmp / "flag"};

    std::vector<std::string> run = {"run", "Nope"};
    run.insert(run.end(), flag.begin(), flag.end());
    // `run` goes before `import` because the chosen root does not exist yet. The exit status 2 and
    // the path in its message show which root was picked. Earlier cases only created roots of
    // their own.
    auto r = runBinary(run, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the workspace " + tmp / c.want + " cannot be read"), std::string::npos) << r.err;

    std::vector<std::string> import = {"import", tmp / "one.curl", "--save"};
    import.insert(import.end(), flag.begin(), flag.end());
    r = runBinary(import, env);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // The collections directory must appear under the same root that `run` named.
    EXPECT_EQ(::stat((tmp / c.want + "/collections").c_str(), &st), 0) << r.out << r.err;
  }
  for (const char* command : {"run", "import", "export"}) {
    SCOPED_TRACE(command);
    // `--help` must succeed and print a usage line for each sub-command.
    auto r = runBinary({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: quorbel " + std::string(command)), std::string::npos) << r.out;
  }
}
