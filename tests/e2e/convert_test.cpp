/*
 * Runs the built binary's import and export commands on files written into a temporary directory
 * and checks stdout, stderr and the exit status exactly. write() saves the text in binary mode and
 * returns its path, so each case can pass that path as an argument. Import either prints the
 * parsed document as JSON or, with --save, stores it under the workspace and prints its kind and
 * new id; export turns a request file into a curl command. Usage and input errors must exit 2 with
 * one line on stderr and nothing on stdout.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"
#include "support/tempdir.h"

using testing_support::runBinary;
using testing_support::TempDir;

namespace {

std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace

TEST(ConvertCommands, ImportPrintsOrSavesAndExportWritesCurl) {
  TempDir dir;
  std::string env = write(dir, "env.json", R"({"name":"E","values":[{"key":"k","value":"v"}]})");
  auto printed = runBinary({"import", env});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out,
            "{\n  \"format\": \"environment\",\n  \"environment\": {\n    \"id\": \"\",\n    \"name\": \"E\",\n"
            "    \"vars\": [\n      {\n        \"enabled\": true,\n        \"key\": \"k\",\n        \"value\": \"v\"\n"
            "      }\n    ]\n  },\n  \"warnings\": []\n}\n");

  std::string ws = dir / "ws";
  std::string cmd = write(dir, "cmd.sh", "curl -v https://h.test/x\n");
  auto saved = runBinary({"import", cmd, "--format", "curl", "--save", "--workspace", ws});
  EXPECT_EQ(saved.status, 0) << saved.err;
  // The output is "collection ", a 32-character id and a newline; substr(11, 32) skips the 11
  // characters of "collection ".
  ASSERT_EQ(saved.out.size(), std::string("collection \n").size() + 32) << saved.out;
  std::string id = saved.out.substr(11, 32);
  std::ifstream doc(ws + "/collections/" + id + ".json");
  EXPECT_TRUE(doc.good());
  // The unsupported -v is ignored with a warning, and the status is still 0.
  EXPECT_EQ(saved.err, "warning: option -v has no counterpart and was ignored\n");

  std::string req =
      write(dir, "req.json", R"({"method":"POST","url":"https://h.test/","body":{"mode":"raw","raw":"a"}})");
  auto exported = runBinary({"export", "curl", req});
  EXPECT_EQ(exported.status, 0);
  // The raw body has no type of its own, so export adds a text/plain Content-Type.
  EXPECT_EQ(exported.out,
            "curl 'https://h.test/' \\\n  -X 'POST' \\\n  -H 'Content-Type: text/plain' \\\n  --data-raw 'a'\n");
}

TEST(ConvertCommands, UsageAndInputErrorsExitTwoWithOneLine) {
  TempDir dir;
  std::string junk = write(dir, "junk.txt", "not a format");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"import"}, "usage: quorbel import FILE [--format F] [--save] [--workspace DIR]\n"},
      {{"import", junk, "--bogus"}, "quorbel import: unknown option --bogus\n"},
      {{"import", junk, "--format"}, "quorbel import: --format needs a value\n"},
      {{"import", junk}, "quorbel import: " + junk + ": unrecognised import format\n"},
      {{"import", dir / "missing"}, "quorbel import: open " + (dir / "missing") + ": no such file or directory\n"},
      {{"export", "wget", junk}, "usage: quorbel export curl REQUEST-FILE\n"},
      {{"export", "curl", junk},
       "quorbel export: " + junk + ": invalid character 'o' in literal null (expecting 'u')\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args.front());
    auto r = runBinary(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
}
