#include "grpcx/template.h"

#include <google/protobuf/compiler/parser.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorbel::grpcx {
namespace {

namespace pb = google::protobuf;

// Builds the messages of one .proto text into pool.
const pb::FileDescriptor* build(pb::DescriptorPool& pool, const std::string& text) {
  pb::io::ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  pb::io::Tokenizer tokens(&in, nullptr);
  pb::compiler::Parser parser;
  pb::FileDescriptorProto proto;
  proto.set_name("t.proto");
  if (!parser.Parse(&tokens, &proto)) return nullptr;
  return pool.BuildFile(proto);
}

TEST(Template, EmptyMessage) { EXPECT_EQ(templateJSON(*pb::Empty::descriptor()), "{}"); }

TEST(Template, Shapes) {
  struct Case {
    std::string name;
    std::string proto;  // messages of package t
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"field of its own type", "message Self { string name = 1; Self next = 2; }", "Self",
       R"({
  "name": "",
  "next": {}
})"},
      {"mutual recursion", "message A { B b = 1; int32 x = 2; } message B { A a = 1; string y = 2; }", "A",
       R"({
  "b": {
    "a": {},
    "y": ""
  },
  "x": 0
})"},
      {"sibling fields of one type are both expanded",
       "message P { Q one = 1; Q two = 2; } message Q { string v = 1; }", "P",
       R"({
  "one": {
    "v": ""
  },
  "two": {
    "v": ""
  }
})"},
      {"six-deep chain stops at the sixth",
       "message T1 { T2 t = 1; } message T2 { T3 t = 1; } message T3 { T4 t = 1; } "
       "message T4 { T5 t = 1; } message T5 { T6 t = 1; } message T6 { int32 leaf = 1; }",
       "T1",
       R"({
  "t": {
    "t": {
      "t": {
        "t": {
          "t": {}
        }
      }
    }
  }
})"},
      {"lists hold one element, maps none",
       "enum E { E_ZERO = 0; E_ONE = 1; } message Q { string v = 1; } "
       "message R { repeated Q items = 1; repeated E kinds = 2; map<string, Q> by_name = 3; }",
       "R",
       R"({
  "byName": {},
  "items": [
    {
      "v": ""
    }
  ],
  "kinds": [
    "E_ZERO"
  ]
})"},
      {"every oneof member, optional fields, 64-bit as plain 0",
       "message O { oneof choice { string a = 1; int64 b = 2; } optional bool c = 3; uint64 d = 4; "
       "double e = 5; bytes f = 6; }",
       "O",
       R"({
  "a": "",
  "b": 0,
  "c": false,
  "d": 0,
  "e": 0,
  "f": ""
})"},
      {"keys in byte order, not declaration order",
       R"(message K { string zeta = 1; string alpha = 2; string upper = 3 [json_name = "Upper"]; })", "K",
       R"({
  "Upper": "",
  "alpha": "",
  "zeta": ""
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::DescriptorPool pool;
    const pb::FileDescriptor* file = build(pool, "syntax = \"proto3\"; package t; " + c.proto);
    ASSERT_NE(file, nullptr);
    const pb::Descriptor* d = pool.FindMessageTypeByName("t." + c.message);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(templateJSON(*d), c.want);
  }
}

}  // namespace
}  // namespace quorbel::grpcx
