/*
 * Tests how Engine::Describe builds a service schema, either from .proto files compiled on disk or
 * from a server's reflection service, and how relativeTo maps a file path to the name it is
 * compiled under. The FileSource fixture writes a fresh tree of .proto files in SetUp and builds
 * specs that point at them. The Reflection fixture starts one LabServer per way of offering
 * reflection, once for the whole suite, and every test shares them. Each test calls Describe with
 * a spec and settings, then checks either the JSON-encoded schema or the start and end of the
 * error message.
 */
#include "grpcx/proto_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "grpcx/fixture.h"
#include "grpcx/grpcx.h"
#include "grpcx/template.h"
#include "json/json.h"
#include "support/lab_server.h"
#include "support/tempdir.h"

namespace quorbel::grpcx {
namespace {

using testing_support::LabServer;

// Expected tail of reflection failures that could mean the server lacks reflection. Failures and
// TargetForms match it with ends_with, so it must equal the engine's wording exactly.
const std::string kHint =
    "\n\nThe server may not expose the reflection service. Switch the descriptor source to .proto files to call it "
    "anyway.";

// relativeTo picks the longest import path that contains the file and returns the rest of the
// path. In the first case both "/w" and "/w/one" hold "/w/one/a.proto", and the longer one wins,
// giving "a.proto". When no path holds the file, as in the third to fifth cases, only the base
// name is expected. A backslash separator comes back as "/".
TEST(RelativeTo, LongestContainingImportPathWins) {
  struct Case {
    std::vector<std::string> importPaths;
    std::string file;
    std::string want;
  };
  // The second case lists the shorter path last, so the choice cannot depend on list order: only
  // "/w" holds "/w/two/b.proto", which leaves "two/b.proto".
  const std::vector<Case> cases = {
      {{"/w", "/w/one"}, "/w/one/a.proto", "a.proto"},
      {{"/w/one", "/w"}, "/w/two/b.proto", "two/b.proto"},
      {{"/elsewhere"}, "/w/a.proto", "a.proto"},
      {{"w"}, "/w/a.proto", "a.proto"},      // relative against absolute
      {{"w"}, "w/../x/a.proto", "a.proto"},  // only reachable by climbing out
      {{"."}, "./sub/a.proto", "sub/a.proto"},
      {{"/w"}, "/w/dir\\a.proto", "dir/a.proto"},
  };
  // SCOPED_TRACE labels a failing EXPECT with the file under test, because all cases share one
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(relativeTo(c.importPaths, c.file), c.want);
  }
}

// .proto files on disk: sibling directories under one import path, a shared
// import, the standard timestamp type with no copy anywhere, and broken ones.
class FileSource : public ::testing::Test {
 protected:
  // Both service files resolve "common/types.proto" through the single import path, dir_. Nothing
  // writes timestamp.proto, so one/a.proto compiles only if the well-known types are supplied
  // without a copy on disk.
  void SetUp() override {
    write("common/types.proto", R"(syntax = "proto3"; package common; message Id { string value = 1; })");
    write("one/a.proto", R"(syntax = "proto3"; package one;
      import "common/types.proto";
      import "google/protobuf/timestamp.proto";
      service Alpha { rpc Get(Req) returns (common.Id); }
      message Req { common.Id id = 1; google.protobuf.Timestamp at = 2; })");
    // The method names z, Y and a are deliberately out of order, z is server-streaming and Y is
    // client-streaming. Empty has no methods at all. Schema checks the sorting, the streaming
    // flags and the null method list against these.
    write("two/b.proto", R"(syntax = "proto3"; package two;
      service Beta { rpc z(Msg) returns (stream Msg); rpc Y(stream Msg) returns (Msg); rpc a(Msg) returns (Msg); }
      service Empty {}
      message Msg {})");
    write("plain.proto", R"(syntax = "proto3"; package plain; message Only { int32 x = 1; })");
    write("one/bad.proto", "syntax = \"proto3\";\nmessage Broken {\n  int32 = 1;\n}\n");
    // This file imports a name that no import path holds.
    write("missing.proto", R"(syntax = "proto3"; import "nowhere.proto";)");
    // A FIFO without a writer would block the open for good.
    ::mkfifo((dir_ / "fifo.proto").c_str(), 0600);
    // Reaches the FIFO only through an import, so the regular-file check must apply to imported
    // files too.
    write("imports-fifo.proto", R"(syntax = "proto3"; import "fifo.proto";)");
  }

  // Creates the parent directories first: an ofstream does not create them, and it fails silently,
  // so "one/a.proto" would simply not exist.
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }

  // Builds a spec with the temp dir as the only import path and the files as full paths under it.
  // An empty argument still gives an engaged, empty ProtoFiles. Failures contrasts that with a
  // reset one.
  model::GRPCSpec spec(std::vector<std::string> files) {
    model::GRPCSpec s;
    s.Target = "  ";  // never read by this source
    s.DescriptorSource = "proto";
    s.ProtoImportPaths = std::vector<std::string>{dir_.path()};
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(dir_ / f);
    s.ProtoFiles = paths;
    return s;
  }

  testing_support::TempDir dir_;
  Engine engine_;
};

// Services and methods come out sorted by byte value, so "Y" comes before "a" and "a" before "z".
// The streaming flags follow the stream keywords. A service with no methods gives null, not [].
// The Timestamp in the input template appears with zeroed seconds and nanos.
TEST_F(FileSource, Schema) {
  auto schema = engine_.Describe(spec({"one/a.proto", "two/b.proto"}), {});
  ASSERT_TRUE(schema) << schema.error().message;
  EXPECT_EQ(
      json::encode(*schema),
      R"({"services":[)"
      R"({"name":"one.Alpha","methods":[{"name":"Get","fullName":"/one.Alpha/Get","clientStreaming":false,)"
      R"("serverStreaming":false,"inputType":"one.Req","outputType":"common.Id","inputTemplate":)"
      R"("{\n  \"at\": {\n    \"nanos\": 0,\n    \"seconds\": 0\n  },\n  \"id\": {\n    \"value\": \"\"\n  }\n}"}]},)"
      R"({"name":"two.Beta","methods":[)"
      R"({"name":"Y","fullName":"/two.Beta/Y","clientStreaming":true,"serverStreaming":false,)"
      R"("inputType":"two.Msg","outputType":"two.Msg","inputTemplate":"{}"},)"
      R"({"name":"a","fullName":"/two.Beta/a","clientStreaming":false,"serverStreaming":false,)"
      R"("inputType":"two.Msg","outputType":"two.Msg","inputTemplate":"{}"},)"
      R"({"name":"z","fullName":"/two.Beta/z","clientStreaming":false,"serverStreaming":true,)"
      R"("inputType":"two.Msg","outputType":"two.Msg","inputTemplate":"{}"}]},)"
      R"({"name":"two.Empty","methods":null}],"source":"proto"})");
}

// Only the start of each message is checked, so the text after it may vary without failing the
// test.
TEST_F(FileSource, Failures) {
  struct Case {
    std::string name;
    model::GRPCSpec spec;
    std::string wantPrefix;
  };
  // ProtoFiles is absent here, while "empty list" below holds an engaged empty vector. Both must
  // give the same message.
  model::GRPCSpec none = spec({});
  none.ProtoFiles.reset();
  const std::vector<Case> cases = {
      {"no files", none, "no .proto files selected"},
      {"empty list", spec({}), "no .proto files selected"},
      {"no services", spec({"plain.proto"}), "the selected .proto files define no services"},
      // Compiled under its base name, its own directory being the longest
      // import path that holds it.
      {"syntax error", spec({"one/bad.proto"}), "compile proto: bad.proto:3:9: "},
      {"import no path supplies", spec({"missing.proto"}), "compile proto: nowhere.proto: "},
      {"a FIFO", spec({"fifo.proto"}),
       "compile proto: fifo.proto: read " + dir_ / "fifo.proto" + ": not a regular file"},
      {"an import that is a FIFO", spec({"imports-fifo.proto"}),
       "compile proto: fifo.proto: read " + dir_ / "fifo.proto" + ": not a regular file"},
      {"the same file twice", spec({"plain.proto", "plain.proto"}),
       R"(register plain.proto: file "plain.proto" is already registered)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = engine_.Describe(c.spec, {});
    ASSERT_FALSE(schema);
    EXPECT_TRUE(schema.error().message.starts_with(c.wantPrefix)) << schema.error().message;
  }
}

// One server per way of offering reflection.
class Reflection : public ::testing::Test {
 protected:
  // Each server is created once per suite and deleted in TearDownTestSuite. both_ keeps its
  // defaults, and the others switch off one flag each: v1alpha reflection, v1 reflection, the lab
  // service, or both reflection versions. tls_ turns TLS on.
  static void SetUpTestSuite() {
    both_ = new LabServer();
    v1_ = new LabServer({.v1alpha = false});
    v1alpha_ = new LabServer({.v1 = false});
    reflectionOnly_ = new LabServer({.lab = false});
    none_ = new LabServer({.v1 = false, .v1alpha = false});
    tls_ = new LabServer({.tls = true});
  }
  static void TearDownTestSuite() {
    for (LabServer* s : {both_, v1_, v1alpha_, reflectionOnly_, none_, tls_}) delete s;
  }

  // DescriptorSource keeps its default, so Describe goes through reflection.
  // OnlyExactProtoSelectsFiles shows that anything other than "proto" does.
  static model::GRPCSpec spec(const std::string& target) {
    model::GRPCSpec s;
    s.Target = target;
    s.Plaintext = true;
    return s;
  }

  static model::Settings settings(int64_t timeoutMs, bool skipVerify) {
    model::Settings s;
    s.TimeoutMs = timeoutMs;
    s.InsecureSkipVerify = skipVerify;
    return s;
  }

  static LabServer *both_, *v1_, *v1alpha_, *reflectionOnly_, *none_, *tls_;
  Engine engine_;
};
LabServer *Reflection::both_, *Reflection::v1_, *Reflection::v1alpha_, *Reflection::reflectionOnly_, *Reflection::none_,
    *Reflection::tls_;

// Describe must succeed whether the server offers v1, v1alpha or both. Only lab.Lab is listed, so
// the reflection services are left out of the schema. The method names are sorted by byte value,
// which puts "lower" last.
TEST_F(Reflection, EitherVersion) {
  const std::vector<std::pair<std::string, LabServer*>> servers = {
      {"v1 and v1alpha", both_}, {"v1 only", v1_}, {"v1alpha only", v1alpha_}};
  for (const auto& [name, server] : servers) {
    SCOPED_TRACE(name);
    auto schema = engine_.Describe(spec(server->target()), {});
    ASSERT_TRUE(schema) << schema.error().message;
    EXPECT_EQ(schema->Source, "reflection");
    ASSERT_TRUE(schema->Services);
    ASSERT_EQ(schema->Services->size(), 1u);
    const Service& lab = schema->Services->front();
    EXPECT_EQ(lab.Name, "lab.Lab");
    std::vector<std::string> names;
    for (const Method& m : *lab.Methods) names.push_back(m.Name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Chat", "Collect", "Echo", "Fail", "Headers", "Repeat", "Slow", "lower"}));
    const Method& chat = lab.Methods->front();
    EXPECT_EQ(chat.FullName, "/lab.Lab/Chat");
    EXPECT_TRUE(chat.ClientStreaming && chat.ServerStreaming);
    // Built from the descriptors the server sent, imports included.
    const Method& echo = (*lab.Methods)[2];
    EXPECT_EQ(echo.InputType, "lab.Sample");
    // The template built from the descriptors the server sent must equal the one built from the
    // compiled-in lab::Sample descriptor.
    EXPECT_EQ(echo.InputTemplate, templateJSON(*lab::Sample::descriptor()));
  }
}

// A server that offers only reflection yields null services, not an empty array.
TEST_F(Reflection, OnlyReflectionServices) {
  auto schema = engine_.Describe(spec(reflectionOnly_->target()), {});
  ASSERT_TRUE(schema) << schema.error().message;
  EXPECT_EQ(json::encode(*schema), R"({"services":null,"source":"reflection"})");
}

// The blank-target case uses the same text as prefix and suffix, so its message must not end with
// kHint. The silent peer completes the TCP connection but never answers, so the 200 ms timeout
// ends the listing with DeadlineExceeded.
TEST_F(Reflection, Failures) {
  testing_support::SilentPeer silent;
  struct Case {
    std::string name;
    model::GRPCSpec spec;
    model::Settings settings;
    std::string wantPrefix;
    std::string wantSuffix;
  };
  const std::vector<Case> cases = {
      {"no reflection service", spec(none_->target()), settings(0, false), "list services: Unimplemented", kHint},
      {"silent server", spec(silent.target()), settings(200, false), "list services: DeadlineExceeded", kHint},
      {"blank target", spec(" \t\n"), settings(0, false), "target is empty", "target is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = engine_.Describe(c.spec, c.settings);
    ASSERT_FALSE(schema);
    EXPECT_TRUE(schema.error().message.starts_with(c.wantPrefix)) << schema.error().message;
    EXPECT_TRUE(schema.error().message.ends_with(c.wantSuffix)) << schema.error().message;
  }
}

// The source name is compared exactly. "Proto", "proto " with a trailing space, "" and
// "reflection" all fall back to reflection on both_. Only "proto" reads plain.proto, which has no
// service and so fails.
TEST_F(Reflection, OnlyExactProtoSelectsFiles) {
  testing_support::TempDir dir;
  std::ofstream(dir / "plain.proto") << R"(syntax = "proto3"; message Only {})";
  for (const std::string source : {"Proto", "proto ", "", "reflection", "proto"}) {
    SCOPED_TRACE(source);
    model::GRPCSpec s = spec(both_->target());
    s.DescriptorSource = source;
    s.ProtoFiles = std::vector<std::string>{dir / "plain.proto"};
    auto schema = engine_.Describe(s, {});
    if (source == "proto") {
      ASSERT_FALSE(schema);
      EXPECT_EQ(schema.error().message, "the selected .proto files define no services");
    } else {
      ASSERT_TRUE(schema) << schema.error().message;
      EXPECT_EQ(schema->Source, "reflection");
    }
  }
}

// A scheme prefix, a trailing "/" and surrounding whitespace are all tolerated. Only the Plaintext
// flag chooses TLS, and InsecureSkipVerify decides whether tls_'s self-signed certificate is
// accepted.
TEST_F(Reflection, TargetForms) {
  struct Case {
    std::string target;
    bool plaintext;
    bool skipVerify;
    bool ok;
  };
  const std::string plain = both_->target(), tls = tls_->target();
  const std::vector<Case> cases = {
      {"grpcs://" + plain + "/", true, false, true},  // a scheme chooses nothing
      {"https://" + plain, true, false, true},
      {" \tgrpc://" + plain + "/ ", true, false, true},
      {"http://" + plain, true, false, true},
      {plain, false, true, false},  // TLS to a plaintext server
      {tls, false, true, true},
      {"grpc://" + tls + "/", false, true, true},
      {tls, false, false, false},  // self-signed, verified
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.plaintext ? " plaintext" : " tls") + (c.skipVerify ? " unverified" : ""));
    model::GRPCSpec s = spec(c.target);
    s.Plaintext = c.plaintext;
    auto schema = engine_.Describe(s, settings(0, c.skipVerify));
    EXPECT_EQ(schema.has_value(), c.ok) << (schema ? "" : schema.error().message);
    // The error is read only when the call failed, so an unexpected success does not touch an
    // error that is not there.
    if (!c.ok && !schema) {
      EXPECT_TRUE(schema.error().message.ends_with(kHint));
    }
  }
}

}  // namespace
}  // namespace quorbel::grpcx
