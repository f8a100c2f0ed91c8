#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "store/workspace.h"
#include "support/tempdir.h"

using namespace quorbel;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readText(const std::string& path) {
  auto r = store::readFile(path);
  return r ? *r : "<unreadable>";
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FileFor, KeepsIdsInsideTheDirectory) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"my id", "d/my_id.json"},
      {"../etc/passwd", "d/_etc_passwd.json"},
      {"..a.b..", "d/a.b.json"},
      {"\xC3\xA4\xC3\xB6", "d/__.json"},
      {"a\xff"
       "b",
       "d/a_b.json"},
      {"ok-1_2.x", "d/ok-1_2.x.json"},
      {"a/b\\c", "d/a_b_c.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = store::fileFor("d", c.id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.want);
  }
  for (std::string bad : {"", "...", "."}) {
    auto p = store::fileFor("d", bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "invalid id " + quote(bad));
  }
}

TEST(Workspace, OpensAndCreatesItsLayout) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp / "a/b");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->Root, tmp / "a/b");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/collections"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/environments"));
  EXPECT_FALSE(fs::exists(tmp / "a/b/uploads"));
  EXPECT_FALSE(fs::exists(tmp / "a/b/settings.json"));

  writeText(tmp / "file", "x");
  auto bad = store::OpenWorkspace(tmp / "file/ws");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("create " + (tmp / "file/ws") + ": ", 0), 0u) << bad.error().message;

  setenv("HOME", tmp.path().c_str(), 1);
  auto def = store::OpenWorkspace("");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Root, tmp / ".quorbel");
}

TEST(Settings, DefaultsAndPartialFiles) {
  TempDir tmp;
  store::Workspace ws{tmp.path()};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    bool fails;
    store::AppSettings want;
  } cases[] = {
      {"missing", std::nullopt, false, store::DefaultSettings()},
      {"partial", R"({"theme":"light","language":"de"})", false, {"", "light", "de", 5000, 0, 0}},
      {"zero limit", R"({"historyLimit":0,"windowWidth":800})", false, {"", "dark", "", 5000, 800, 0}},
      {"negative limit", R"({"historyLimit":-3})", false, store::DefaultSettings()},
      {"null", "null", false, store::DefaultSettings()},
      {"case-insensitive keys", R"({"ACTIVEENVID":"e","HistoryLimit":7})", false, {"e", "dark", "", 7, 0, 0}},
      {"empty", "", true, store::DefaultSettings()},
      {"invalid", "{not json", true, store::DefaultSettings()},
      {"wrong type after a good key", R"({"theme":"light","historyLimit":"10"})", true, store::DefaultSettings()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ws.SettingsFile());
    if (c.file) writeText(ws.SettingsFile(), *c.file);
    auto loaded = ws.LoadSettings();
    EXPECT_EQ(loaded.status.has_value(), !c.fails);
    EXPECT_EQ(loaded.settings, c.want);
    if (c.file) {
      EXPECT_EQ(readText(ws.SettingsFile()), *c.file);  // never touched by reading
    }
  }
}

TEST(Settings, SaveWritesAllKeysPretty) {
  TempDir tmp;
  store::Workspace ws{tmp.path()};
  ASSERT_TRUE(ws.SaveSettings({"env1", "dark", "", 1, 1024, 768}));
  EXPECT_EQ(readText(ws.SettingsFile()),
            "{\n  \"activeEnvId\": \"env1\",\n  \"theme\": \"dark\",\n  \"language\": \"\",\n"
            "  \"historyLimit\": 1,\n  \"windowWidth\": 1024,\n  \"windowHeight\": 768\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(ws.SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ws.LoadSettings().settings, (store::AppSettings{"env1", "dark", "", 1, 1024, 768}));
}

TEST(AtomicWrite, AFailedSaveLeavesThePreviousDocumentAndNoTempFile) {
  TempDir tmp;
  std::string path = tmp / "doc.json";
  ASSERT_TRUE(store::writeFileAtomic(path, "old\n"));

  // The write itself fails: the file size limit stops it part way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  auto st = store::writeFileAtomic(path, std::string(5000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("write " + tmp.path() + "/.tmp-", 0), 0u) << st.error().message;
  EXPECT_EQ(readText(path), "old\n");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"doc.json"});

  // The rename fails: a directory stands where the document should go.
  fs::create_directory(tmp / "dir.json");
  fs::create_directory(tmp / "dir.json/inner");
  st = store::writeFileAtomic(tmp / "dir.json", "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"dir.json", "doc.json"}));

  // The directory does not exist: nothing is created anywhere.
  st = store::writeFileAtomic(tmp / "nowhere/doc.json", "new");
  ASSERT_FALSE(st.has_value());
}

TEST(Documents, ListingSkipsWhatIsNotADocument) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp.path());
  ASSERT_TRUE(ws.has_value());
  std::string dir = ws->CollectionsDir();
  fs::create_directory(dir + "/sub.json");
  writeText(dir + "/notes.txt", R"({"id":"t","name":"t"})");
  writeText(dir + "/.tmp-123", R"({"id":"tmp","name":"tmp"})");
  writeText(dir + "/broken.json", "{");
  writeText(dir + "/wrongtype.json", R"({"name":5})");
  writeText(dir + "/noid.json", R"({"name":"beta"})");
  writeText(dir + "/x.json", R"({"id":"inner","name":"alpha"})");
  writeText(dir + "/y.json", R"({"id":"y","name":"Alpha"})");
  writeText(dir + "/.json", R"({"id":"dot","name":"zz"})");

  auto list = ws->ListCollections();
  ASSERT_TRUE(list.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : *list) got.emplace_back(c.ID, c.Name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"y", "Alpha"}, {"inner", "alpha"}, {"noid", "beta"}, {"dot", "zz"}}));

  auto envs = ws->ListEnvironments();
  ASSERT_TRUE(envs.has_value());
  EXPECT_TRUE(envs->empty());
  EXPECT_EQ(json::encode(*envs), "[]");

  fs::remove_all(dir);
  EXPECT_FALSE(ws->ListCollections().has_value());
}

TEST(Documents, SaveNormalisesTheListAndReplacesByFileName) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp.path());
  ASSERT_TRUE(ws.has_value());

  model::Collection c;
  c.ID = "my col";
  c.Name = "first";
  ASSERT_TRUE(ws->SaveCollection(c));
  std::string text = readText(ws->CollectionsDir() + "/my_col.json");
  EXPECT_NE(text.find("\"requests\": []"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"headers\""), std::string::npos);
  EXPECT_EQ(text.find("\"auth\""), std::string::npos);

  c.ID = "my_col";
  c.Name = "second";
  ASSERT_TRUE(ws->SaveCollection(c));
  auto list = ws->ListCollections();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "second");

  model::Environment e;
  e.ID = "dev";
  ASSERT_TRUE(ws->SaveEnvironment(e));
  EXPECT_NE(readText(ws->EnvironmentsDir() + "/dev.json").find("\"vars\": []"), std::string::npos);

  auto bad = ws->SaveCollection(model::Collection{"..", "", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid id \"..\"");

  EXPECT_TRUE(ws->DeleteCollection("never-saved"));
  EXPECT_TRUE(ws->DeleteEnvironment("dev"));
  EXPECT_TRUE(ws->ListEnvironments()->empty());
  EXPECT_FALSE(ws->DeleteEnvironment("...").has_value());
}
