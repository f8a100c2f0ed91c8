/*
 * Tests the on-disk workspace store through its public functions: mapping ids to file names,
 * opening a workspace and its directory layout, loading and saving settings, atomic writes,
 * listing, saving and deleting collection and environment documents, and removing leftover temp
 * files. Each test works in its own TempDir. Several tests change process-wide state: HOME, the
 * umask, the file size limit and the SIGXFSZ handler. The helpers read and write raw bytes and
 * list sorted names, so assertions compare exact file contents and exact directory listings.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "store/workspace.h"
#include "support/tempdir.h"

using namespace quorbel;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Binary mode writes the text byte for byte. A failed write is not checked, so it only shows up
// through later assertions.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readText(const std::string& path) {
  auto r = store::readFile(path);
  // A sentinel instead of an error lets a missing file fail EXPECT_EQ as an ordinary string
  // mismatch.
  return r ? *r : "<unreadable>";
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator order is unspecified, so the names are sorted to keep vector comparisons
  // stable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FileFor, KeepsIdsInsideTheDirectory) {
  // Every byte outside letters, digits, '.', '-' and '_' becomes '_', and leading and trailing
  // dots are dropped. For example, "..a.b.." becomes "a.b", and "../etc/passwd" loses its dots and
  // then maps '/' to '_'. The four-byte case yields two underscores, so replacement is per
  // character rather than per byte. The "a\xff" "b" split stops the hex escape from absorbing the
  // 'b'.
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
  // Ids that are empty or made only of dots leave no name after stripping, so they are rejected.
  for (std::string bad : {"", "...", "."}) {
    auto p = store::fileFor("d", bad);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "invalid id " + quote(bad));
  }
}

// Opening creates the root with its missing parents plus collections and environments. It creates
// neither uploads nor settings.json.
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
  // A regular file in the path makes directory creation fail.
  auto bad = store::OpenWorkspace(tmp / "file/ws");
  ASSERT_FALSE(bad.has_value());
  // rfind(prefix, 0) == 0 checks that the message starts with "create <path>: ".
  EXPECT_EQ(bad.error().message.rfind("create " + (tmp / "file/ws") + ": ", 0), 0u) << bad.error().message;

  // An empty path falls back to $HOME/.quorbel, and HOME is pointed at the temp dir so that root
  // lands inside it.
  setenv("HOME", tmp.path().c_str(), 1);
  auto def = store::OpenWorkspace("");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->Root, tmp / ".quorbel");
}

TEST(Settings, DefaultsAndPartialFiles) {
  TempDir tmp;
  store::Workspace ws{tmp.path()};
  // Field order is activeEnvId, theme, language, historyLimit, windowWidth, windowHeight. Keys
  // that are missing keep their defaults, and a historyLimit of zero or below keeps 5000. A JSON
  // null counts as success with defaults. Any parse or type error returns the defaults as a whole,
  // even after a good key such as theme.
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
    // The file is removed before each case so the "missing" case really has no file. fs::remove on
    // a missing path returns false rather than throwing.
    fs::remove(ws.SettingsFile());
    if (c.file) writeText(ws.SettingsFile(), *c.file);
    auto loaded = ws.LoadSettings();
    // status holds a value only on success, and settings are filled in either way.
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
  // All six keys are written in fixed order with two-space indent and a trailing newline, even
  // when empty.
  EXPECT_EQ(readText(ws.SettingsFile()),
            "{\n  \"activeEnvId\": \"env1\",\n  \"theme\": \"dark\",\n  \"language\": \"\",\n"
            "  \"historyLimit\": 1,\n  \"windowWidth\": 1024,\n  \"windowHeight\": 768\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(ws.SettingsFile().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ws.LoadSettings().settings, (store::AppSettings{"env1", "dark", "", 1, 1024, 768}));
}

TEST(AtomicWrite, AFailedSaveLeavesThePreviousDocumentAndNoTempFile) {
  TempDir tmp;
  std::string path = tmp / "doc.json";
  ASSERT_TRUE(store::writeFileAtomic(path, "old\n"));

  // The write itself fails: the file size limit stops it part way.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored because exceeding RLIMIT_FSIZE otherwise terminates the process; while
  // ignored, the write just returns an error. The old limit is saved so it can be restored right
  // after the call.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // A 1000-byte soft limit against a 5000-byte payload stops the temp file part way through.
  small.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &small);
  auto st = store::writeFileAtomic(path, std::string(5000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st.has_value());
  // The error names a ".tmp-" file in the target's own directory, so the data goes to a sibling
  // temp file first.
  EXPECT_EQ(st.error().message.rfind("write " + tmp.path() + "/.tmp-", 0), 0u) << st.error().message;
  EXPECT_EQ(readText(path), "old\n");
  // Only doc.json remains, so the partial temp file was deleted after the failure.
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"doc.json"});

  // The rename fails: a directory stands where the document should go.
  fs::create_directory(tmp / "dir.json");
  // A non-empty directory at the target makes the final rename fail. The listing afterwards shows
  // no temp file left behind.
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

  // Subdirectories, non-.json names, temp files, unparsable files and files with wrongly typed
  // fields are skipped. An inner id wins over the file name ("inner" from x.json). Without one,
  // the name minus ".json" is used: "noid", and "dot" is inner. Results are ordered by Name, Alpha
  // before alpha.
  auto list = ws->ListCollections();
  ASSERT_TRUE(list.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : *list) got.emplace_back(c.ID, c.Name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"y", "Alpha"}, {"inner", "alpha"}, {"noid", "beta"}, {"dot", "zz"}}));

  auto envs = ws->ListEnvironments();
  ASSERT_TRUE(envs.has_value());
  EXPECT_TRUE(envs->empty());
  // An empty list encodes as "[]", not null.
  EXPECT_EQ(json::encode(*envs), "[]");

  fs::remove_all(dir);
  // A missing collections directory is an error, not an empty list.
  EXPECT_FALSE(ws->ListCollections().has_value());
}

TEST(Documents, SaveNormalisesTheListAndReplacesItsOwnDocument) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp.path());
  ASSERT_TRUE(ws.has_value());

  model::Collection c;
  c.ID = "my col";
  c.Name = "first";
  ASSERT_TRUE(ws->SaveCollection(c));
  std::string text = readText(ws->CollectionsDir() + "/my_col.json");
  // Requests are always written as an array, while unset optional headers and auth are left out.
  EXPECT_NE(text.find("\"requests\": []"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"headers\""), std::string::npos);
  EXPECT_EQ(text.find("\"auth\""), std::string::npos);

  c.Name = "second";
  // Saving the same id again replaces its own file, so one document remains.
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
  // idTaken separates a clash with another id from other failures such as an invalid id.
  EXPECT_FALSE(bad.error().idTaken);
  EXPECT_EQ(bad.error().error.message, "invalid id \"..\"");

  // Deleting an id that has no file succeeds, while an invalid id fails.
  EXPECT_TRUE(ws->DeleteCollection("never-saved"));
  EXPECT_TRUE(ws->DeleteEnvironment("dev"));
  EXPECT_TRUE(ws->ListEnvironments()->empty());
  EXPECT_FALSE(ws->DeleteEnvironment("...").has_value());
}

namespace {

// Saves and deletes one kind of document by id alone.
struct Kind {
  std::string dir;
  std::function<store::SaveStatus(const std::string& id)> save;
  std::function<Status(const std::string& id)> remove;
};

// The lambdas capture ws by reference, so the returned Kinds must not outlive ws.
std::vector<Kind> kindsOf(const store::Workspace& ws) {
  return {
      {ws.CollectionsDir(),
       [&ws](const std::string& id) {
         return ws.SaveCollection({id, "n " + id, {}, {}, {}});
       },
       [&ws](const std::string& id) { return ws.DeleteCollection(id); }},
      {ws.EnvironmentsDir(),
       [&ws](const std::string& id) {
         return ws.SaveEnvironment({id, "n " + id, {}});
       },
       [&ws](const std::string& id) { return ws.DeleteEnvironment(id); }},
  };
}

}  // namespace

TEST(Documents, AnIDNeverReplacesOrRemovesAnotherIDsDocument) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp.path());
  ASSERT_TRUE(ws.has_value());
  struct Case {
    size_t kind;
    std::string stored, other, file;
  } cases[] = {
      {0, "team/api", "team_api", "team_api.json"},
      {0, "team/api", "team api", "team_api.json"},
      {1, "prod:env", "prod env", "prod_env.json"},
      {1, "prod env", "prod:env", "prod_env.json"},
  };
  auto kinds = kindsOf(*ws);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.other);
    const Kind& k = kinds[c.kind];
    const std::string file = k.dir + "/" + c.file;
    ASSERT_TRUE(k.save(c.stored));
    const std::string before = readText(file);

    auto st = k.save(c.other);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().idTaken);
    EXPECT_EQ(st.error().error.message,
              std::string("id ").append(quote(c.other)).append(" is already used by ").append(quote(c.stored)));
    EXPECT_TRUE(k.remove(c.other));  // no document of that id exists
    EXPECT_EQ(readText(file), before);

    EXPECT_TRUE(k.remove(c.stored));
    EXPECT_FALSE(fs::exists(file));
  }

  // A file written by hand without an inner id belongs to the id that maps to it.
  for (const Kind& k : kinds) {
    writeText(k.dir + "/by_hand.json", R"({"name":"edited"})");
    EXPECT_TRUE(k.save("by hand"));
    EXPECT_NE(readText(k.dir + "/by_hand.json").find("\"id\": \"by hand\""), std::string::npos);
    // The inner id is removed again, so "by:hand", a different id mapping to the same file, may
    // now delete it.
    writeText(k.dir + "/by_hand.json", R"({"name":"edited"})");
    EXPECT_TRUE(k.remove("by:hand"));
    EXPECT_FALSE(fs::exists(k.dir + "/by_hand.json"));
  }
}

TEST(Documents, ConcurrentSavesOfIDsSharingAFileLetOneWin) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp.path());
  ASSERT_TRUE(ws.has_value());
  // fileFor maps every one of these characters to '_', so all eight ids in a round share one file.
  // A new round number gives each round a fresh file.
  const std::string seps = " _:/?*#+";
  for (int round = 0; round < 10; ++round) {
    // ready acts as a spin barrier so all savers call SaveCollection at about the same moment.
    std::atomic<int> ready = 0, won = 0;
    std::vector<std::thread> savers;
    for (char sep : seps) {
      std::string id = std::to_string(round);
      id.push_back(sep);
      id.push_back('x');
      // id is captured by value because it changes each iteration; everything else is captured by
      // reference and outlives the joined threads.
      savers.emplace_back([&, id] {
        ++ready;
        while (ready.load() < static_cast<int>(seps.size())) std::this_thread::yield();
        auto st = ws->SaveCollection({id, id, {}, {}, {}});
        if (st)
          ++won;
        else
          EXPECT_TRUE(st.error().idTaken) << st.error().error.message;
      });
    }
    for (auto& t : savers) t.join();
    // Exactly one save per round may claim the file; every loser must report idTaken.
    EXPECT_EQ(won.load(), 1) << "round " << round;
  }
}

TEST(Workspace, OpeningRemovesOnlyOurLeftoverTempFiles) {
  TempDir tmp;
  auto ws = store::OpenWorkspace(tmp.path());
  ASSERT_TRUE(ws.has_value());
  writeText(tmp / "outside", "keep");
  // Regular files named ".tmp-" plus digits only are planted in all three directories; reopening
  // must remove them, including a value as large as 4294967295.
  for (const std::string& dir : {ws->Root, ws->CollectionsDir(), ws->EnvironmentsDir()}) {
    writeText(dir + "/.tmp-4294967295", "{");
    writeText(dir + "/.tmp-7", "{");
  }
  const std::string cols = ws->CollectionsDir();
  // None of these match ".tmp-" followed only by digits, so all must survive.
  for (const char* kept : {".tmp-", ".tmp-12a", "x.tmp-1", ".tmp--1", "a.json"}) writeText(cols + "/" + kept, "{}");
  fs::create_directory(cols + "/.tmp-5");
  // A directory and a symlink with matching names are kept too, and the symlink's target stays
  // unchanged.
  fs::create_symlink(tmp / "outside", cols + "/.tmp-6");

  ASSERT_TRUE(store::OpenWorkspace(tmp.path()).has_value());
  EXPECT_EQ(namesIn(cols),
            (std::vector<std::string>{".tmp-", ".tmp--1", ".tmp-12a", ".tmp-5", ".tmp-6", "a.json", "x.tmp-1"}));
  EXPECT_TRUE(namesIn(ws->EnvironmentsDir()).empty());
  EXPECT_EQ(namesIn(ws->Root), (std::vector<std::string>{"collections", "environments", "outside"}));
  EXPECT_EQ(readText(tmp / "outside"), "keep");
}

TEST(Workspace, DirectoriesItCreatesAreOwnerOnly) {
  // Setting umask to 022 would normally let new directories be 0755. The destructor restores the
  // previous umask even when an assertion returns early.
  struct Umask {
    mode_t saved = ::umask(022);
    ~Umask() { ::umask(saved); }
  } umask;
  TempDir tmp;
  auto mode = [](const std::string& path) {
    struct stat st {};
    // -1 on a failed stat makes a missing directory fail the comparison instead of reading an
    // unset mode.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  ASSERT_TRUE(store::OpenWorkspace(tmp / "new/ws").has_value());
  for (const char* dir : {"new", "new/ws", "new/ws/collections", "new/ws/environments"}) {
    EXPECT_EQ(mode(tmp / dir), 0700) << dir;
  }
  // The uploads directory is made as the missing parent of the first
  // upload's own, whatever mode that one asks for.
  ASSERT_TRUE(store::makeDirs(tmp / "new/ws/uploads/0123456789abcdef", 0755));
  EXPECT_EQ(mode(tmp / "new/ws/uploads"), 0700);

  fs::create_directory(tmp / "old");
  ASSERT_EQ(::chmod((tmp / "old").c_str(), 0755), 0);
  ASSERT_TRUE(store::OpenWorkspace(tmp / "old").has_value());
  // An existing root keeps its mode; only the subdirectories created inside it get 0700.
  EXPECT_EQ(mode(tmp / "old"), 0755);
  EXPECT_EQ(mode(tmp / "old/collections"), 0700);
}
