/*
 * Tests the placeholder resolver through its public calls. Each test fills a Resolver, either with
 * Set or from environments, then calls String or Request and checks the output. Most tests then
 * compare the recorded names, sorted by unresolved(), against listOf(), which turns an empty
 * expectation into nullopt because the resolver reports no names as an absent list. The cases
 * cover white space inside the braces, legal name characters, nesting, the limit of ten passes,
 * the output size bound, how environments override one another, and which Request fields are
 * resolved.
 */
#include "vars/vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "model/model.h"

namespace quorbel::vars {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// l1 = {{l2}}, l2 = {{l3}}, ..., l<n> = last.
Values chain(int n, std::string last) {
  // For n = 3 and last = "end" this gives l1 = {{l2}}, l2 = {{l3}}, l3 = end, so resolving {{l1}}
  // takes exactly n passes.
  Values v;
  for (int i = 1; i < n; ++i)
    v.emplace_back(std::string("l").append(std::to_string(i)),
                   std::string("{{l").append(std::to_string(i + 1)).append("}}"));
  v.emplace_back(std::string("l").append(std::to_string(n)), std::move(last));
  return v;
}

// The order of the names is not part of the contract.
model::List<std::string> unresolved(const Resolver& r) {
  // Sorting in place is done only when a list came back; nullopt passes through unchanged.
  auto names = r.UnresolvedNames();
  if (names) std::sort(names->begin(), names->end());
  return names;
}

model::List<std::string> listOf(std::vector<std::string> names) {
  // Lets a case write {} for "nothing recorded" and still compare equal to the resolver's nullopt.
  if (names.empty()) return std::nullopt;
  return names;
}

TEST(Resolver, String) {
  struct Case {
    std::string name;
    Values values;
    std::string text;
    std::string want;
    std::vector<std::string> unresolved;
  };
  const Values a1 = {{"a", "1"}};
  // Each case starts from a fresh Resolver, so names recorded by one case never leak into the
  // next.
  const std::vector<Case> cases = {
      {"bare", a1, "{{a}}", "1", {}},
      {"blanks", a1, "{{ a }}", "1", {}},
      {"blank after name", a1, "{{a }}", "1", {}},
      {"tab", a1, "{{\ta}}", "1", {}},
      {"every white space", a1, "{{ \t\n\f\r a \r\f\n\t }}", "1", {}},
      {"vertical tab is no white space", a1, "{{\va}}", "{{\va}}", {}},
      {"in text", a1, "x{{a}}y{{ a}}z", "x1y1z", {}},
      {"no opening pair", a1, "{a} }} { {a}}", "{a} }} { {a}}", {}},
      {"name characters", {{"api.token-2_B", "t"}}, "{{api.token-2_B}}", "t", {}},
      {"unresolved", a1, "{{b}}", "{{b}}", {"b"}},
      {"unresolved keeps its blanks", a1, "<{{ b\t}}>", "<{{ b\t}}>", {"b"}},
      {"resolved and unresolved", a1, "{{a}}/{{b}}/{{c}}/{{b}}", "1/{{b}}/{{c}}/{{b}}", {"b", "c"}},
      {"blank in name", a1, "{{my var}}", "{{my var}}", {}},
      {"empty name", a1, "{{}}{{ }}", "{{}}{{ }}", {}},
      {"non-ASCII name", a1, "{{ä}}", "{{ä}}", {}},
      {"colon in name", a1, "{{a:b}}", "{{a:b}}", {}},
      {"unclosed", a1, "{{a} {{a", "{{a} {{a", {}},
      {"names are case-sensitive", a1, "{{A}}", "{{A}}", {"A"}},
      {"match starts at a later brace", a1, "{{{a}}}", "{1}", {}},
      {"match ends at the first closing pair", a1, "{{a}}}}", "1}}", {}},
      {"nested", {{"a", "{{b}}"}, {"b", "2"}}, "{{a}}", "2", {}},
      {"nested unresolved", {{"a", "{{c}}"}}, "{{a}}", "{{c}}", {"c"}},
      {"value completes a placeholder", {{"a", "{"}, {"b", "2"}}, "{{a}}{b}}", "2", {}},
      {"value is its own placeholder", {{"a", "{{a}}"}}, "{{a}}", "{{a}}", {}},
      {"self-reference stops after ten passes", {{"a", "x{{a}}"}}, "{{a}}", "xxxxxxxxxx{{a}}", {}},
      {"chain of ten resolves", chain(10, "end"), "{{l1}}", "end", {}},
      // The tenth pass's output is not scanned again, so l11 is not recorded.
      {"chain of eleven stops", chain(10, "{{l11}}"), "{{l1}}", "{{l11}}", {}},
      {"values are literal", {{"a", R"($1 \1 \\ ${a} $$)"}}, "<{{a}}>", R"(<$1 \1 \\ ${a} $$>)", {}},
  };
  // SCOPED_TRACE puts the case name on every failure, since all cases share the two EXPECT lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolver r;
    for (const auto& [name, value] : c.values) r.Set(name, value);
    EXPECT_EQ(r.String(c.text), c.want);
    EXPECT_EQ(unresolved(r), listOf(c.unresolved));
  }
}

// a holds its own placeholder 100 times: each pass multiplies the text by
// 100, and the pass that would write 500 MB is not done.
TEST(Resolver, SelfMultiplyingValueStopsAtTheSizeBound) {
  // hundred is 100 placeholders, 500 bytes. Pass one gives 100 placeholders, pass two 10,000 and
  // pass three 1,000,000 (5 MB). Pass four would give 100,000,000 placeholders (500 MB), which is
  // over the bound, so the output stays at 5 MB.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "{{a}}";
  model::Environment env{"e", "e", std::vector<model::KV>{{true, "a", hundred}}};
  const model::Environment* envs[] = {&env};
  Resolver r(envs);
  std::string out = r.String("{{a}}");
  ASSERT_LE(out.size(), kMaxResolvedBytes);
  std::string want;
  for (int i = 0; i < 10000; ++i) want += hundred;  // three passes: 100 x 100 x 100 placeholders
  EXPECT_EQ(out, want);
  // The leftover placeholders name a, which has a value, so nothing is recorded as unresolved.
  EXPECT_EQ(unresolved(r), std::nullopt);
}

TEST(Resolver, ValuesFromEnvironments) {
  model::Environment first, second, noVars, third;
  // Disabled rows and the empty key are skipped. Of the two dup rows, the later one wins.
  first.Vars = std::vector<model::KV>{
      {true, "v", "1"},       {false, "off", "x"},   {true, "", "empty key"},
      {true, "dup", "early"}, {true, "dup", "late"}, {true, " s ", "spaced"},
  };
  second.Vars = std::vector<model::KV>{{true, "w", "2"}, {false, "v", "disabled"}};
  third.Vars = std::vector<model::KV>{{true, "w", "3"}};
  // The null pointer is skipped, and noVars has no list at all. w = 3 shows that a later
  // environment overrides an earlier one; second's disabled v does not override first's v.
  const std::vector<const model::Environment*> envs = {&first, nullptr, &second, &noVars, &third};

  Resolver r(envs);
  EXPECT_TRUE(r.Has(" s "));  // keys are kept as written, blanks included
  EXPECT_FALSE(r.Has("s"));
  EXPECT_FALSE(r.Has(""));
  EXPECT_EQ(r.UnresolvedNames(), std::nullopt);
  // {{ s }} looks up the trimmed name s, not the key " s ", so it stays as written and s is
  // recorded.
  EXPECT_EQ(r.String("{{v}} {{dup}} {{w}} {{off}} {{ s }}"), "1 late 3 {{off}} {{ s }}");
  EXPECT_EQ(unresolved(r), listOf({"off", "s"}));
}

TEST(Resolver, NoEnvironment) {
  Resolver r;
  EXPECT_EQ(r.String("{{a}}"), "{{a}}");
  EXPECT_EQ(unresolved(r), listOf({"a"}));
  r.Set("a", "1");
  EXPECT_TRUE(r.Has("a"));
  EXPECT_EQ(r.String("{{a}}"), "1");
  // Setting a value later does not remove a name that was already recorded.
  EXPECT_EQ(unresolved(r), listOf({"a"}));  // met once without a value: stays recorded
}

// ID, Name, notes, saved responses, body mode, auth type and the descriptor source must come back
// untouched. The URL, headers (disabled rows too), body text, credentials, settings paths, proxy
// and gRPC fields must be resolved.
TEST(Resolver, Request) {
  // Fields that are not user-written text carry placeholders that would show
  // both as a change ({{v}}) and as a recorded name ({{kept}}) if touched.
  const std::string copied = "{{v}}{{kept}}";
  model::Request in;
  in.ID = copied;
  in.Name = copied;
  in.Protocol = copied;
  in.Notes = copied;
  model::SavedResponse saved;
  saved.Name = copied;
  saved.Response.URL = copied;
  in.SavedResponses = std::vector<model::SavedResponse>{saved};
  in.URL = "{{host}}/x";
  in.Method = "{{v}}";
  in.Headers = std::vector<model::KV>{{false, "X-{{k}}", "{{v}}"}, {true, "Y", "{{ v }}!"}};
  // An empty Query must stay an empty list and not become null, which the JSON comparison can tell
  // apart.
  in.Query = std::vector<model::KV>{};
  in.Body.Mode = copied;
  in.Body.RawLang = copied;
  in.Body.Raw = in.Body.GraphQLVariables = in.Body.BinaryPath = "{{v}}";
  in.Body.Form = std::vector<model::FormField>{{false, "{{k}}", "{{v}}", copied}};
  in.Auth.Type = in.Auth.APIKeyIn = copied;
  in.Auth.BearerToken = in.Auth.BasicUser = in.Auth.BasicPass = in.Auth.APIKeyValue = "{{v}}";
  in.Auth.APIKeyName = "{{k}}";
  // The fifth field is the proxy, which want expects as h.
  in.Settings = {5, true, 3, true, "{{host}}"};
  in.Settings.CACertPath = in.Settings.ClientCertPath = in.Settings.ClientKeyPath = "{{k}}.pem";
  in.Settings.ClientKeyPassphrase = "{{v}}";
  in.Settings.HostOverrides = std::vector<model::KV>{{true, "{{host}}:443", "{{v}}"}};
  in.Settings.ProxyAuth = model::ProxyAuth{copied, "{{k}}", "{{v}}"};
  in.GRPC.Target = "{{host}}";
  in.GRPC.Service = in.GRPC.Method = in.GRPC.Message = "{{v}}";
  in.GRPC.Plaintext = true;
  in.GRPC.Metadata = std::vector<model::KV>{{false, "{{off}}", "{{v}}"}};
  in.GRPC.Messages = std::vector<std::string>{"{{v}}", "{{k}}"};
  in.GRPC.DescriptorSource = copied;
  in.GRPC.ProtoFiles = std::vector<std::string>{copied};
  in.WS.Subprotocols = std::vector<std::string>{copied};
  in.WS.PingIntervalMs = 7;
  const model::Request before = in;

  model::Request want = in;
  want.URL = "h/x";
  want.Method = "V";
  want.Headers = std::vector<model::KV>{{false, "X-K", "V"}, {true, "Y", "V!"}};
  want.Body.Raw = want.Body.GraphQLVariables = want.Body.BinaryPath = "V";
  // The form row's fourth field stays copied, while its name and value are resolved.
  want.Body.Form = std::vector<model::FormField>{{false, "K", "V", copied}};
  want.Auth.BearerToken = want.Auth.BasicUser = want.Auth.BasicPass = want.Auth.APIKeyValue = "V";
  want.Auth.APIKeyName = "K";
  want.Settings.Proxy = "h";
  want.Settings.CACertPath = want.Settings.ClientCertPath = want.Settings.ClientKeyPath = "K.pem";
  want.Settings.ClientKeyPassphrase = "V";
  want.Settings.HostOverrides = std::vector<model::KV>{{true, "h:443", "V"}};
  want.Settings.ProxyAuth = model::ProxyAuth{copied, "K", "V"};
  want.GRPC.Target = "h";
  want.GRPC.Service = want.GRPC.Method = want.GRPC.Message = "V";
  // The value is resolved, and the key keeps {{off}} only because off has no value.
  want.GRPC.Metadata = std::vector<model::KV>{{false, "{{off}}", "V"}};
  want.GRPC.Messages = std::vector<std::string>{"V", "K"};

  Resolver r;
  r.Set("v", "V");
  r.Set("k", "K");
  r.Set("host", "h");
  model::Request got = r.Request(in);

  // The JSON form tells an absent list (null) from an empty one ([]).
  EXPECT_EQ(json::encode(got), json::encode(want));
  // Request must leave its input as it was.
  EXPECT_EQ(json::encode(in), json::encode(before));
  EXPECT_EQ(unresolved(r), listOf({"off"}));  // from a disabled metadata row
}

}  // namespace
}  // namespace quorbel::vars
