#include <gtest/gtest.h>

#include "utils/log/marshal.hpp"

namespace norvane::utils::log {
namespace {

struct Credentials {
  std::string user;
  std::string token;
  static constexpr auto Fields() {
    return std::make_tuple(Field("user", &Credentials::user), Field("token", &Credentials::token, {.log_hidden = true}));
  }
};

struct Settings {
  std::string private_key;
  std::string dns = "auto";
  std::int64_t port = 8801;
  Credentials proxy;
  std::optional<Credentials> fallback;
  std::vector<Credentials> mirrors;
  boost::json::object extra;
  static constexpr auto Fields() {
    return std::make_tuple(Field("private_key", &Settings::private_key, {.log_hidden = true, .omit_empty = true}),
                           Field("dns", &Settings::dns), Field("port", &Settings::port),
                           Field("proxy", &Settings::proxy), Field("fallback", &Settings::fallback),
                           Field("mirrors", &Settings::mirrors), Field("extra", &Settings::extra));
  }
};

// A record embedding another one: the embedded fields sit in the parent's
// object, so their hidden keys go from there.
struct JobParams {
  Credentials source;
  std::string path;
  static constexpr auto Fields() {
    return std::make_tuple(Field("", &JobParams::source), Field("path", &JobParams::path));
  }
};

Settings Sample() {
  Settings s;
  s.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n-----END OPENSSH PRIVATE KEY-----\n";
  s.proxy = {"p", "proxy-secret"};
  s.fallback = Credentials{"f", "fallback-secret"};
  s.mirrors = {{"m1", "mirror-secret-1"}, {"m2", "mirror-secret-2"}};
  s.extra = boost::json::parse(R"({"a":1,"b":"<x>"})").as_object();
  return s;
}

TEST(MarshalLogs, DropsHiddenFieldsAtEveryLevel) {
  Settings s = Sample();
  auto m = MarshalLogs(s);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  boost::json::value want = boost::json::parse(
      R"({"dns":"auto","port":8801,"proxy":{"user":"p"},"fallback":{"user":"f"},)"
      R"("mirrors":[{"user":"m1"},{"user":"m2"}],"extra":{"a":1,"b":"<x>"}})");
  EXPECT_EQ(boost::json::value(*m), want) << boost::json::serialize(*m);
  EXPECT_FALSE(m->contains("private_key"));
  // Nothing secret anywhere in the text.
  std::string text = boost::json::serialize(*m);
  for (const char* secret : {"secret", "token"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(MarshalLogs, EmbeddedRecordsLoseTheirHiddenKeysFromTheParent) {
  JobParams p{{"u", "embedded-secret"}, "/docs"};
  auto full = StructToMap(p);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(full->contains("token"));  // embedded: encoded at the top level
  auto m = MarshalLogs(p);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(boost::json::value(*m), boost::json::parse(R"({"user":"u","path":"/docs"})"));
}

TEST(MarshalLogs, AcceptsNonNullPointersOnly) {
  Settings s = Sample();
  auto by_ptr = MarshalLogs(&s);
  ASSERT_TRUE(by_ptr.has_value());
  EXPECT_FALSE(by_ptr->contains("private_key"));
  auto shared = MarshalLogs(std::make_shared<Settings>(s));
  ASSERT_TRUE(shared.has_value());
  EXPECT_FALSE(shared->contains("private_key"));

  const Settings* null = nullptr;
  auto r = MarshalLogs(null);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind(
                "extracting-log-tags: provided parameter is not a struct or a non-nil struct pointer - ", 0),
            0u);
  EXPECT_NE(r.error().Message().find("Settings"), std::string::npos) << r.error().Message();
}

TEST(ExtractLogTag, RefusesWhatIsNotARecord) {
  boost::json::object m{{"a", 1}};
  auto r = ExtractLogTag(42, m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "extracting-log-tags: provided parameter is not a struct or a non-nil struct pointer - int");
  EXPECT_EQ(m.size(), 1u);

  // Removal by key works on any map, also one that lacks some keys.
  boost::json::object partial{{"private_key", "k"}, {"dns", "doh"}};
  ASSERT_TRUE(ExtractLogTag(Settings{}, partial).has_value());
  EXPECT_EQ(boost::json::value(partial), boost::json::parse(R"({"dns":"doh"})"));
}

TEST(MarshalFlattenLogs, ObjectsBecomeTheirJSONText) {
  Settings s = Sample();
  s.fallback.reset();
  auto m = MarshalFlattenLogs(s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("proxy"), R"({"user":"p"})");
  // The text is written like the service writes JSON (HTML characters escaped).
  EXPECT_EQ(m->at("extra"), R"({"a":1,"b":"\u003cx\u003e"})");
  EXPECT_EQ(m->at("dns"), "auto");
  EXPECT_EQ(m->at("port"), 8801);
  EXPECT_TRUE(m->at("fallback").is_null());
  EXPECT_TRUE(m->at("mirrors").is_array());
  EXPECT_FALSE(m->contains("private_key"));
}

}  // namespace
}  // namespace norvane::utils::log
