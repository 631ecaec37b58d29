// Commented TOML from field descriptors, and TOML read back into JSON.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/toml.hpp"
#include "config_test_util.hpp"

namespace norvane::agent {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestData;

Timestamp At(const char* rfc3339) { return Timestamp::FromJSON(boost::json::value(rfc3339)).value(); }

// Reads TOML the way the loader does: through JSON into a fresh record.
Config ReadBack(const std::string& toml) {
  auto map = ParseTOMLToJSON(toml);
  EXPECT_TRUE(map) << map.error().Message() << "\n" << toml;
  Config c;
  auto r = c.UnmarshalJSON(boost::json::value(map ? *map : boost::json::object{}));
  EXPECT_TRUE(r) << r.error().Message();
  return c;
}

TEST(CommentedToml, ConfigMatchesTheHandWrittenFile) {
  // Times are written with the local offset; the file was written in UTC.
  ScopedEnv tz("TZ", "UTC");
  Config c;
  c.id = 42;
  c.root = "/srv/files";
  c.follow_links = true;
  c.permission_set = "read_write";
  c.private_key_str = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  c.subdomain = "acme";
  c.log_rotate_num = 3;
  c.transfer_rate_limit = "5-S";
  c.graceful_shutdown_timeout = 30;
  c.installed_at = At("2024-03-05T10:20:30.25Z");
  // Never written: flags that steer one run, and the development settings.
  c.update_config_file = true;
  c.convert_config_json_to_toml = true;
  c.development.environment_str = "staging";
  c.development.generate_jwt = true;

  auto toml = MarshalTOMLWithComments(c);
  ASSERT_TRUE(toml) << toml.error().Message();
  EXPECT_EQ(*toml, ReadFile(TestData("written_config.toml")));
  EXPECT_EQ(c.MarshalTOMLFile().value(), *toml);

  // Empty texts with a default are written as the default and read back so.
  Config back = ReadBack(*toml);
  EXPECT_EQ(back.prefer_protocol, "udp");
  EXPECT_EQ(back.dns, "auto");
  EXPECT_EQ(back.private_key_str, c.private_key_str);
  EXPECT_EQ(back.installed_at, c.installed_at);
  EXPECT_FALSE(back.update_config_file);
  EXPECT_EQ(back.development.environment_str, "");
}

TEST(CommentedToml, EveryWrittenKeyReadsBackToTheSameValue) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
  };
  auto base = [] {
    Config c;
    c.id = 1;
    c.root = "/r";
    c.follow_links = true;
    c.permission_set = "write_only";
    c.private_key_str = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----";
    c.prefer_protocol = "tcp";
    c.use_security_protocol = "noise";
    c.dns = "doh";
    c.proxy_all_outbound = true;
    c.subdomain = "acme";
    c.endpoint_override = "https://h:1";
    c.log_level = "warn";
    c.log_file = "/l.log";
    c.log_rotate_num = 7;
    c.log_rotate_size = 50;
    c.log_compliance = true;
    c.max_concurrent_jobs = 12;
    c.transfer_rate_limit = "10-M";
    c.installed_at = At("2024-03-05T10:20:30.123456789Z");
    c.graceful_shutdown_timeout = 20;
    return c;
  };
  const std::vector<Case> cases = {
      {"plain", [](Config&) {}},
      {"extreme numbers",
       [](Config& c) {
         c.id = std::numeric_limits<std::int64_t>::max();
         c.log_rotate_num = -5;
         c.max_concurrent_jobs = std::numeric_limits<int>::min();
       }},
      {"quotes and escapes",
       [](Config& c) {
         c.root = R"(C:\Program Files\it's "here")";
         c.subdomain = "tab\there";
         c.log_file = "caf\u00e9 \u2603.log";
         c.endpoint_override = "'";
       }},
      {"multi-line texts that a literal cannot hold",
       [](Config& c) {
         c.private_key_str = "line one\nit has ''' inside\n";
         c.transfer_rate_limit = "ends with a quote\n'";
         c.root = "carriage\r\nreturn";
         c.subdomain = "\nleading newline";
       }},
      {"zero values",
       [](Config& c) {
         c.id = 0;
         c.follow_links = false;
         c.proxy_all_outbound = false;
         c.endpoint_override.clear();
       }},
      {"times",
       [](Config& c) { c.installed_at = At("1999-12-31T23:59:59+05:30"); }},
  };
  ScopedEnv tz("TZ", "UTC-3");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = base();
    tc.set(c);
    auto toml = MarshalTOMLWithComments(c);
    ASSERT_TRUE(toml) << toml.error().Message();
    Config back = ReadBack(*toml);
    // The JSON form covers every key; the two flags for one run are never
    // written and stay unset on both sides.
    EXPECT_EQ(back.MarshalJSONFile().value(), c.MarshalJSONFile().value()) << *toml;
  }
}

TEST(CommentedToml, OmittedEmptyFieldsAndTheFirstBlock) {
  Config c;  // everything empty
  auto toml = MarshalTOMLWithComments(c);
  ASSERT_TRUE(toml);
  for (const char* absent : {"private_key", "subdomain", "use_security_protocol", "log_rotate_num", "log_rotate_size",
                             "log_compliance", "max_concurrent_jobs", "transfer_rate_limit", "installed_at",
                             "graceful_shutdown_timeout", "update_config_file", "environment"})
    EXPECT_EQ(toml->find(std::string("\n") + absent + " ="), std::string::npos) << absent;
  for (const char* present : {"\nroot = ''\n", "\nfollow_links = false\n", "\nendpoint_override = ''\n",
                              "\nlog_level = 'info'\n", "\nprefer_protocol = 'udp'\n"})
    EXPECT_NE(toml->find(present), std::string::npos) << present;
  EXPECT_TRUE(toml->starts_with("# The remote server ID of the agent\nid = 0\n\n# The root"));
  EXPECT_TRUE(toml->ends_with("log_file = 'norvane-agent.log'\n"));
}

struct Small {
  std::string first;
  std::int64_t count = 0;
  std::string note;
  int level = 0;
  std::vector<std::string> tags;
  static constexpr auto Fields() {
    using utils::Field;
    return std::make_tuple(
        Field("first", &Small::first, {.toml = "first,omitempty"}),
        Field("count", &Small::count, {.help = "how many", .def = "8", .toml = "count"}),
        Field("note", &Small::note, {.help = "one\ntwo", .def = "x", .options = "x,y", .toml = "note"}),
        Field("level", &Small::level, {.def = "3", .toml = "level"}),
        Field("tags", &Small::tags, {.toml = "tags,omitempty"}));
  }
};

TEST(CommentedToml, BlockRules) {
  Small s;
  auto toml = MarshalTOMLWithComments(s);
  ASSERT_TRUE(toml);
  // The first field wrote nothing, so the text starts with the separator.
  EXPECT_EQ(*toml,
            "\n# how many\n# Default: 8\ncount = 8\n"
            "\n# one\n# two\n# Default: x\n# Options: x, y\nnote = 'x'\n"
            "\n# Default: 3\nlevel = 0\n");

  s.first = "a";
  s.count = 2;
  s.note = "z";
  s.tags = {"p", "q"};
  toml = MarshalTOMLWithComments(s);
  ASSERT_TRUE(toml);
  EXPECT_TRUE(toml->starts_with("first = 'a'\n\n# how many\n# Default: 8\ncount = 2\n")) << *toml;
  EXPECT_NE(toml->find("note = 'z'\n"), std::string::npos);
  EXPECT_TRUE(toml->ends_with("\ntags = [ 'p', 'q' ]\n")) << *toml;
  auto back = ParseTOMLToJSON(*toml);
  ASSERT_TRUE(back);
  EXPECT_EQ(boost::json::value(*back),
            boost::json::parse(R"({"first":"a","count":2,"note":"z","level":0,"tags":["p","q"]})"));
}

struct OddKeys {
  std::string plain = "a = b";
  std::string lines = "x\ny";
  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("p", &OddKeys::plain, {.toml = "odd key"}),
                           utils::Field("l", &OddKeys::lines, {.toml = "caf\u00e9.k"}));
  }
};

TEST(CommentedToml, KeysThatNeedQuotes) {
  auto toml = MarshalTOMLWithComments(OddKeys{});
  ASSERT_TRUE(toml);
  auto back = ParseTOMLToJSON(*toml);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *toml;
  EXPECT_EQ(boost::json::value(*back), boost::json::parse("{\"odd key\":\"a = b\",\"caf\u00e9.k\":\"x\\ny\"}")) << *toml;
}

TEST(TomlRead, ValuesBecomeTheirJsonForms) {
  auto m = ParseTOMLToJSON(R"(
s = "x"
i = -3
f = 1.5
b = true
odt = 2024-03-05T10:20:30.5+01:00
utc = 2024-03-05 10:20:30Z
ldt = 2024-03-05T10:20:30
ld = 2024-03-05
lt = 07:08:09.25
a = [1, "two", [3]]
[t]
k = "v"
[t.sub]
n = 1
)");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(boost::json::value(*m),
            boost::json::parse(R"({"s":"x","i":-3,"f":1.5,"b":true,"odt":"2024-03-05T10:20:30.5+01:00","utc":"2024-03-05T10:20:30Z",)"
            R"("ldt":"2024-03-05T10:20:30","ld":"2024-03-05","lt":"07:08:09.25","a":[1,"two",[3]],)"
            R"("t":{"k":"v","sub":{"n":1}}})"));
}

TEST(TomlRead, MalformedDocumentsNameTheLine) {
  for (const char* bad : {"a = ", "a = 1\na = 2", "[t\n", "x = 'unterminated", "= 1", "a = \"\\q\""}) {
    auto m = ParseTOMLToJSON(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().Message().starts_with("toml: line ")) << m.error().Message();
  }
  auto m = ParseTOMLToJSON("ok = 1\nbroken = [1,\n");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Message().starts_with("toml: line 2") || m.error().Message().starts_with("toml: line 3"))
      << m.error().Message();
}

}  // namespace
}  // namespace norvane::agent
