// Loading the configuration: candidate files, JSON and TOML, flags over the
// file, flag defaults under it, and the messages of each failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/config/load_config.hpp"
#include "config_test_util.hpp"

namespace norvane::agent {
namespace {

using testing::ReadFile;
using testing::ScopedCwd;
using testing::TempDir;
using testing::WriteFile;

// The "start" command with the configuration flags.
struct Start {
  CLI::App app{"start"};
  FlagRegistry registry;
  Start() {
    EXPECT_TRUE(CommandFlagFromStructTags(Config{}, app, registry));
    EXPECT_TRUE(CommandFlagFromStructTags(DevelopmentConfig{}, app, registry));
  }
  void Parse(std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());
    app.parse(args);
  }
  utils::Result<void> Load(const std::string& path, Config& cfg) { return LoadConfig(app, registry, path, cfg); }
};

TEST(ConfigCandidates, NameVariantsInOrder) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"./norvane_agent_config.toml",
       {"./norvane_agent_config.toml", "norvane-agent-config.toml", "norvane_agent_config.toml"}},
      {"/etc/x/my_conf-file.json",
       {"/etc/x/my_conf-file.toml", "/etc/x/my-conf-file.toml", "/etc/x/my_conf_file.toml",
        "/etc/x/my_conf-file.json", "/etc/x/my-conf-file.json", "/etc/x/my_conf_file.json"}},
      {"a_b//c_d.yaml", {"a_b//c_d.yaml", "a_b/c-d.yaml", "a_b/c_d.yaml"}},
      {"conf", {"conf", "conf", "conf"}},
      {"dir_x/../.json", {"dir_x/../.toml", ".toml", ".toml", "dir_x/../.json", ".json", ".json"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(ConfigCandidates(tc.path), tc.want) << tc.path;
}

TEST(LoadConfig, FindsHyphenatedFileAndPrefersTomlTwin) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  const std::string here = std::filesystem::current_path().string();
  WriteFile(dir / "norvane-agent-config.toml", "root = '/from-toml-hyphen'\n");
  {
    Start s;
    Config c;
    auto r = s.Load("./norvane_agent_config.toml", c);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c.root, "/from-toml-hyphen");
    EXPECT_EQ(c.config_loaded_path, here + "/norvane-agent-config.toml");
  }
  WriteFile(dir / "conf.json", R"({"root": "/from-json"})");
  {
    Start s;
    Config c;
    ASSERT_TRUE(s.Load("conf.json", c));
    EXPECT_EQ(c.root, "/from-json");
    EXPECT_EQ(c.config_loaded_path, here + "/conf.json");
  }
  WriteFile(dir / "conf.toml", "root = '/from-toml-twin'\n");
  {
    Start s;
    Config c;
    ASSERT_TRUE(s.Load(dir / "conf.json", c));
    EXPECT_EQ(c.root, "/from-toml-twin");
    EXPECT_EQ(c.config_loaded_path, dir / "conf.toml");
  }
}

TEST(LoadConfig, FailureMessages) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  const std::string here = std::filesystem::current_path().string();
  WriteFile(dir / "bad.json", R"({"root": )");
  WriteFile(dir / "bad.toml.d.toml", "root = \n");
  WriteFile(dir / "bad2.json", "{\n  \"root\": \"/x\",\n  \"dns\": auto\n}\n");
  WriteFile(dir / "twin.toml", "root = \n");
  WriteFile(dir / "twin.json", "{}");
  WriteFile(dir / "list.json", "[1]");
  WriteFile(dir / "types.json", R"({"follow_links": "yes"})");
  WriteFile(dir / "nan.toml", "not_a_number = nan\n");
  WriteFile(dir / "config.yaml", "root: /x\n");
  std::filesystem::create_directory(dir / "folder.toml");
  struct Case {
    std::string path;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"missing.json",
       "failed to load config - missing.toml\nopen " + here + "/missing.toml: no such file or directory"},
      {"folder.toml", "failed to load config - folder.toml\nread " + here + "/folder.toml: is a directory"},
      // Past the loading, every message names the file read, with the place
      // of a syntax error and a word when it is a twin of the one named.
      {"bad.json", "failed to load config (json) - " + here + "/bad.json\njson: line 1, column 10: invalid JSON"},
      {"bad2.json", "failed to load config (json) - " + here + "/bad2.json\njson: line 3, column 10: invalid JSON"},
      {"list.json", "failed to load config (json) - " + here +
                        "/list.json\njson: cannot unmarshal array into the configuration object"},
      {"bad.toml.d.toml", "failed to load config (toml) - " + here + "/bad.toml.d.toml\ntoml: line 1"},
      {"twin.json", "failed to load config (toml) - " + here +
                        "/twin.toml (read in place of twin.json, which was named)\ntoml: line 1"},
      {"types.json", "failed to load flags - " + here +
                         "/types.json\njson: cannot unmarshal string into field follow_links of type bool"},
      {"nan.toml", "failed to config/flags - " + here + "/nan.toml\njson: unsupported value: NaN"},
      {"config.yaml", "config file must be in .json or .toml format - " + here + "/config.yaml"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Start s;
    Config c;
    auto r = s.Load(tc.path, c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(tc.starts_with)) << r.error().Message();
    EXPECT_FALSE(r.error().As<ConfigValidationError>());
  }
}

TEST(LoadConfig, FlagsOverFileAndDefaultsUnderIt) {
  TempDir dir;
  WriteFile(dir / "c.toml", R"(
root = '/data'
log_level = 'debug'
dns = 'system'
graceful_shutdown_timeout = 5
unknown_key = { nested = [1, 2] }
installed_at = 2024-03-05T10:20:30Z
environment = 'staging'
)");
  Start s;
  s.Parse({"--log_level", "info", "--max-concurrent-jobs", "6", "--custom_addrinfo",
           "/ip4/127.0.0.1/tcp/8801/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7"});
  Config c;
  c.log_rotate_num = 99;  // a key the file lacks gets the flag's zero value
  auto r = s.Load(dir / "c.toml", c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.log_level, "info");  // given on the line, wins even when equal to the default
  EXPECT_EQ(c.max_concurrent_jobs, 6);
  EXPECT_EQ(c.dns, "system");       // from the file
  EXPECT_EQ(c.graceful_shutdown_timeout, 5);
  EXPECT_EQ(c.prefer_protocol, "udp");  // defaults fill the gaps
  EXPECT_EQ(c.log_file, "norvane-agent.log");
  EXPECT_EQ(c.log_rotate_num, 0);
  EXPECT_EQ(c.subdomain, "");
  EXPECT_EQ(c.environment, Environment::kStaging);
  ASSERT_EQ(c.development.custom_addrinfo.size(), 1u);
  EXPECT_EQ(c.development.custom_addrinfo[0].addrs[0].ToString(), "/ip4/127.0.0.1/tcp/8801");
  EXPECT_EQ(c.installed_at, Timestamp::FromJSON(boost::json::value("2024-03-05T10:20:30Z")).value());
  EXPECT_EQ(c.major_minor_version, "2.0");
  EXPECT_EQ(c.patch_version, "1846");
  EXPECT_EQ(c.Version(), "2.0.1846");
  EXPECT_EQ(c.config_loaded_path, dir / "c.toml");

  // With no flags at all, missing text keys take their defaults.
  WriteFile(dir / "empty.json", "{}");
  Start bare;
  Config d;
  ASSERT_TRUE(bare.Load(dir / "empty.json", d));
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.dns, "auto");
  EXPECT_EQ(d.development.environment_str, "production");
  EXPECT_EQ(d.use_security_protocol, "noise");
}

TEST(LoadConfig, WrittenTomlLoadsBackToTheSameRecord) {
  TempDir dir;
  std::filesystem::create_directory(dir / "root");
  const std::string key = ReadFile(testing::TestData("ed25519_seed07_openssh.key"));
  WriteFile(dir / "config.json", R"({"root": ")" + (dir / "root") +
                                     R"(", "permission_set": "read_only", "subdomain": "acme",
      "private_key": )" + boost::json::serialize(boost::json::value(key)) +
                                     R"(, "transfer_rate_limit": "5-S", "log_file": "stdout"})");
  Start s;
  s.Parse({"--convert_config_json_to_toml"});
  Config c;
  ASSERT_TRUE(s.Load(dir / "config.json", c));
  auto v = c.Validate();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(c.config_loaded_path, dir / "config.toml");

  Start again;
  Config back;
  ASSERT_TRUE(again.Load(dir / "config.json", back));  // the TOML twin now wins
  EXPECT_EQ(back.config_loaded_path, dir / "config.toml");
  c.convert_config_json_to_toml = false;  // a flag for one run, not written
  EXPECT_EQ(back.MarshalJSONFile().value(), c.MarshalJSONFile().value());
  EXPECT_EQ(back.PeerID().value().ToString(), "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7");
}

}  // namespace
}  // namespace norvane::agent
