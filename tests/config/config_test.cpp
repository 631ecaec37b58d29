// The configuration record: decoding, Validate, Version, Endpoint, the proxy
// identity per environment, WriteConfigFile and the log form.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/config/config.hpp"
#include "config_test_util.hpp"
#include "utils/log/marshal.hpp"

namespace norvane::agent {
namespace {

using testing::FileMode;
using testing::ReadFile;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::TempDir;
using testing::TestData;
using testing::WriteFile;

constexpr const char* kFakeKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";

// A record that passes Validate, rooted at root.
Config Valid(const std::string& root) {
  Config c;
  c.root = root;
  c.permission_set = "read_only";
  c.subdomain = "acme";
  c.private_key_str = kFakeKey;
  c.config_loaded_path = "/etc/norvane/config.toml";
  return c;
}

bool IsValidationError(const utils::Error& e) { return e.As<ConfigValidationError>() != nullptr; }

TEST(ConfigDecode, EnvironmentNumbersFollowTheName) {
  struct Case {
    const char* json;
    Environment env;
  };
  const std::vector<Case> cases = {
      {R"({"environment":"production"})", Environment::kProduction},
      {R"({"environment":"staging"})", Environment::kStaging},
      {R"({"environment":"development"})", Environment::kDevelopment},
      {R"({"environment":"Staging"})", Environment::kProduction},
      {R"({"environment":""})", Environment::kProduction},
      {R"({})", Environment::kProduction},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    Config c;
    c.environment = Environment::kDevelopment;
    ASSERT_TRUE(c.UnmarshalJSON(std::string_view(tc.json)));
    EXPECT_EQ(c.environment, tc.env);
  }
  EXPECT_EQ(static_cast<int>(Environment::kProduction), 0);
  EXPECT_EQ(static_cast<int>(Environment::kStaging), 1);
  EXPECT_EQ(static_cast<int>(Environment::kDevelopment), 2);
  EXPECT_EQ(EnvironmentName(Environment::kStaging), "staging");
}

TEST(ConfigDecode, TopLevelObjectCarriesDevelopmentKeysAndIgnoresUnknownOnes) {
  Config c;
  c.log_level = "warn";  // absent keys leave fields as they are
  auto r = c.UnmarshalJSON(std::string_view(R"({
    "id": 7, "root": "/data", "follow_links": true, "permission_set": "read_write",
    "private_key": "k", "dns": "doh", "endpoint_override": "localhost:8080",
    "installed_at": "2024-03-05T10:20:30.5Z", "graceful_shutdown_timeout": 3,
    "environment": "development", "allow_public_listeners": true, "public_listener_port": 4001,
    "custom_addrinfo": [
      {"id": "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7", "addrs": ["/ip4/127.0.0.1/tcp/8801"]},
      {"ID": "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7"},
      "/ip4/127.0.0.1/udp/8801/quic-v1/p2p/12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7"
    ],
    "no_such_key": {"deep": [1, 2]}
  })"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.id, 7);
  EXPECT_EQ(c.root, "/data");
  EXPECT_TRUE(c.follow_links);
  EXPECT_EQ(c.private_key_str, "k");
  EXPECT_EQ(c.endpoint_override, "localhost:8080");
  EXPECT_EQ(c.log_level, "warn");
  EXPECT_EQ(c.graceful_shutdown_timeout, 3);
  ASSERT_TRUE(c.installed_at.time);
  EXPECT_EQ(c.installed_at, Timestamp::FromJSON(boost::json::value("2024-03-05T10:20:30.5Z")).value());
  EXPECT_EQ(c.environment, Environment::kDevelopment);
  EXPECT_TRUE(c.development.allow_public_listeners);
  EXPECT_EQ(c.development.public_listener_port, 4001);
  ASSERT_EQ(c.development.custom_addrinfo.size(), 3u);
  EXPECT_EQ(c.development.custom_addrinfo[0].id.ToString(), "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7");
  ASSERT_EQ(c.development.custom_addrinfo[0].addrs.size(), 1u);
  EXPECT_EQ(c.development.custom_addrinfo[0].addrs[0].ToString(), "/ip4/127.0.0.1/tcp/8801");
  EXPECT_TRUE(c.development.custom_addrinfo[1].addrs.empty());
  ASSERT_EQ(c.development.custom_addrinfo[2].addrs.size(), 1u);
  EXPECT_EQ(c.development.custom_addrinfo[2].addrs[0].ToString(), "/ip4/127.0.0.1/udp/8801/quic-v1");
  EXPECT_EQ(c.development.custom_addrinfo[2].id, c.development.custom_addrinfo[0].id);
}

TEST(ConfigDecode, BadValuesAreErrorsNotCrashes) {
  const std::vector<const char*> cases = {
      R"({"id": "seven"})",
      R"({"root": 5})",
      R"({"follow_links": "yes"})",
      R"({"log_rotate_num": 1.5})",
      R"({"log_rotate_num": 99999999999})",
      R"({"installed_at": "yesterday"})",
      R"({"installed_at": "9999-01-01T00:00:00Z"})",
      R"({"installed_at": 5})",
      R"({"custom_addrinfo": [{"addrs": []}]})",
      R"({"custom_addrinfo": [{"id": "not-a-peer"}]})",
      R"({"custom_addrinfo": [{"id": "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7", "addrs": ["/nope"]}]})",
      R"({"custom_addrinfo": ["/ip4/127.0.0.1/tcp/1"]})",
      R"({"custom_addrinfo": "x"})",
      R"([1, 2])",
      R"({"root": )",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Config c;
    auto r = c.UnmarshalJSON(std::string_view(json));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Message().empty());
  }
  Config c;
  auto r = c.UnmarshalJSON(std::string_view(R"({"dns": 1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal number into field dns of type string");
}

TEST(ConfigValidate, FailuresInOrderWithTheirMessages) {
  TempDir dir;
  const std::string root = dir.Path();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"root missing", [](Config& c) { c.root.clear(); },
       R"(root is missing from config. {"root": "/path/to/root"} - /etc/norvane/config.toml)"},
      {"root absent beats everything else",
       [&](Config& c) {
         c.root = root + "/nope/../nope";
         c.permission_set.clear();
         c.subdomain.clear();
         c.private_key_str.clear();
       },
       "root path '" + root + "/nope' does not exist\nstat " + root + "/nope: no such file or directory"},
      {"root below a file", [&](Config& c) { c.root = root + "/file/sub"; },
       "unable to access root path '" + root + "/file/sub'\nstat " + root + "/file/sub: not a directory"},
      {"permission set", [](Config& c) { c.permission_set.clear(); },
       "permission_set is missing from config (e.g., read_only, read_write, write_only) - /etc/norvane/config.toml"},
      // A misspelt set would reach the job gate as a set nobody chose.
      {"permission set misspelt", [](Config& c) { c.permission_set = "readonly"; },
       "permission_set 'readonly' is not one of read_only, read_write, write_only - /etc/norvane/config.toml"},
      {"permission set in capitals", [](Config& c) { c.permission_set = "Read_Only"; },
       "permission_set 'Read_Only' is not one of read_only, read_write, write_only - /etc/norvane/config.toml"},
      {"subdomain and override",
       [](Config& c) {
         c.subdomain.clear();
         c.endpoint_override.clear();
       },
       "subdomain/endpoint_overide is missing from config - /etc/norvane/config.toml"},
      {"private key", [](Config& c) { c.private_key_str.clear(); },
       "private_key is missing from config - /etc/norvane/config.toml"},
      {"dns", [](Config& c) { c.dns = "dot"; }, "dns is invalid from config - /etc/norvane/config.toml"},
      {"listener mode outside development",
       [](Config& c) {
         c.development.allow_public_listeners = true;
         c.environment = Environment::kProduction;
       },
       "allow_public_listeners is for development only: set environment to \"development\" or remove it - "
       "/etc/norvane/config.toml"},
  };
  WriteFile(dir / "file", "x");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Valid(root);
    tc.change(c);
    auto r = c.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.message);
    EXPECT_TRUE(IsValidationError(r.error()));
  }
}

// What start refuses beyond Validate, with the setting named and the fix.
TEST(ConfigCheckStartable, RefusesWhatStartCannotUse) {
  TempDir dir;
  const std::string root = dir.Path();
  const std::string key = ReadFile(TestData("ed25519_seed07_openssh.key"));
  ASSERT_TRUE(testing::Shell("ssh-keygen -q -t rsa -b 1024 -N '' -f " + (dir / "rsa")));
  ASSERT_TRUE(testing::Shell("ssh-keygen -q -t ed25519 -N 'secret' -f " + (dir / "locked")));
  WriteFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "closed");
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
  const std::string kKeyText =
      "private_key: must hold an unencrypted OpenSSH Ed25519 private key's text, not a path (";
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string message_part;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"rsa key", [&](Config& c) { c.private_key_str = ReadFile(dir / "rsa"); },
       kKeyText + "can't convert *rsa.PrivateKey to ed25519.PrivateKey)"},
      {"key path", [&](Config& c) { c.private_key_str = dir / "rsa"; }, "(this looks like a file path"},
      {"public key", [&](Config& c) { c.private_key_str = ReadFile(dir / "rsa.pub"); }, "(this is a public key"},
      {"passphrase", [&](Config& c) { c.private_key_str = ReadFile(dir / "locked"); }, "remove the passphrase"},
      {"root is a file", [&](Config& c) { c.root = dir / "file"; },
       "root: '" + (dir / "file") + "' is not a directory; root must name the folder to share - /etc/norvane/config.toml"},
      {"log level fatal", [](Config& c) { c.log_level = "fatal"; },
       "log_level: unrecognized level: \"fatal\" (choose debug, info, warn or error) - /etc/norvane/config.toml"},
      {"log level any case", [](Config& c) { c.log_level = "DEBUG"; }, ""},
  };
  if (::geteuid() != 0)
    cases.push_back({"unreadable root", [&](Config& c) { c.root = dir / "closed"; },
                     "root: the folder '" + (dir / "closed") + "' cannot be read by this user"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Valid(root);
    c.private_key_str = key;
    tc.change(c);
    ASSERT_TRUE(c.Validate()) << "Validate accepts every case; the check comes after it";
    auto r = c.CheckStartable();
    if (tc.message_part.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(tc.message_part), std::string::npos) << r.error().Message();
    EXPECT_TRUE(IsValidationError(r.error()));
    EXPECT_EQ(r.error().Message().find("PRIVATE KEY-----"), std::string::npos);
  }
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_all);
}

// A rewrite of the file drops the development keys (they are never
// written); the warning names them and the dns chosen because of them.
TEST(ConfigWrite, WarnsAboutDevelopmentKeysItDrops) {
  TempDir dir;
  Config c = Valid(dir.Path());
  c.config_loaded_path = dir / "c.toml";
  EXPECT_EQ(c.UnwrittenDevelopmentWarning(), "");
  ASSERT_TRUE(c.UnmarshalJSON(std::string_view(
      R"({"environment": "development", "custom_addrinfo": [{"id": "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7"}]})")));
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.dns, "system");
  EXPECT_EQ(c.UnwrittenDevelopmentKeys(), (std::vector<std::string>{"environment", "custom_addrinfo"}));
  const std::string w = c.UnwrittenDevelopmentWarning();
  EXPECT_TRUE(w.starts_with("warning: " + (dir / "c.toml") + " is written without environment, custom_addrinfo")) << w;
  EXPECT_NE(w.find("dns 'system'"), std::string::npos) << w;
}

TEST(ConfigValidate, PermissionDeniedOnTheRoot) {
  TempDir dir;
  std::filesystem::create_directory(dir / "locked");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  const std::string inside = dir / "locked/inside";
  const std::string want =
      "permission denied for accessing root path '" + inside + "'\nstat " + inside + ": permission denied";
  auto check = [&] {
    Config c = Valid(inside);
    auto r = c.Validate();
    return !r && r.error().Message() == want && IsValidationError(r.error());
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // The superuser is never denied: look as an unprivileged user instead.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConfigValidate, NormalisesRootDnsAndLogFile) {
  TempDir dir;
  ScopedCwd cwd(dir.Path());
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    Environment env;
    std::string dns_in, dns_out;
  };
  const std::vector<Case> cases = {
      {Environment::kProduction, "", "auto"},       {Environment::kProduction, "auto", "auto"},
      {Environment::kStaging, "", "system"},        {Environment::kDevelopment, "auto", "system"},
      {Environment::kStaging, "doh", "doh"},        {Environment::kProduction, "system", "system"},
  };
  for (const auto& tc : cases) {
    Config c = Valid(dir.Path() + "//./");
    c.environment = tc.env;
    c.dns = tc.dns_in;
    ASSERT_TRUE(c.Validate());
    EXPECT_EQ(c.dns, tc.dns_out) << static_cast<int>(tc.env) << " " << tc.dns_in;
    EXPECT_EQ(c.root, dir.Path());
  }

  struct LogCase {
    std::string in, out;
  };
  const std::vector<LogCase> logs = {
      {"stdout", "stdout"},
      {"", here + "/norvane-agent.log"},
      {"logs/../agent.log", here + "/agent.log"},
      {"/var/log/x.log", "/var/log/x.log"},
      {"./stdout", here + "/stdout"},
  };
  for (const auto& tc : logs) {
    Config c = Valid(dir.Path());
    c.log_file = tc.in;
    ASSERT_TRUE(c.Validate());
    EXPECT_EQ(c.log_file, tc.out);
  }

  // Normalisation done before a failing step stays.
  Config c = Valid(dir.Path() + "/");
  c.dns = "";
  c.private_key_str.clear();
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.root, dir.Path());
  EXPECT_EQ(c.dns, "");  // the DNS step comes after the key check
}

TEST(ConfigValidate, ConvertsJsonFileToCommentedToml) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string json_path = dir / "config.json";
  const std::string json_text = R"({"root": ")" + dir.Path() + R"(", "permission_set": "read_only"})";
  WriteFile(json_path, json_text);

  Config c = Valid(dir.Path());
  c.config_loaded_path = json_path;
  c.convert_config_json_to_toml = true;
  auto r = c.Validate();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(c.config_loaded_path, dir / "config.toml");
  EXPECT_FALSE(c.update_config_file);
  EXPECT_EQ(ReadFile(json_path), json_text);
  std::string toml = ReadFile(dir / "config.toml");
  EXPECT_TRUE(toml.starts_with("# The remote server ID of the agent\nid = 0\n")) << toml;
  EXPECT_NE(toml.find("private_key = '''\n" + std::string(kFakeKey) + "'''\n"), std::string::npos) << toml;
  EXPECT_EQ(FileMode(dir / "config.toml"), 0600u);

  // Only a ".json" path is converted.
  Config t = Valid(dir.Path());
  t.config_loaded_path = dir / "other.toml.bak";
  t.convert_config_json_to_toml = true;
  ASSERT_TRUE(t.Validate());
  EXPECT_EQ(t.config_loaded_path, dir / "other.toml.bak");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.toml.bak"));
}

TEST(ConfigValidate, UpdateWritesTheFileAndReportsItsErrors) {
  TempDir dir;
  Config c = Valid(dir.Path());
  c.config_loaded_path = dir / "missing-dir/config.toml";
  c.update_config_file = true;
  auto r = c.Validate();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsValidationError(r.error()));
  EXPECT_EQ(r.error().Message(), "unable to write config to file '" + (dir / "missing-dir/config.toml") +
                                     "'\nopen " + (dir / "missing-dir/config.toml") +
                                     ": no such file or directory");
}

TEST(ConfigVersion, StampsMissingParts) {
  struct Case {
    const char* major_minor;
    const char* patch;
    const char* want;
  };
  for (const auto& tc : std::vector<Case>{{"", "", "2.0.0"}, {"2.0", "1846", "2.0.1846"}, {"3.1", "", "3.1.0"}}) {
    Config c;
    c.major_minor_version = tc.major_minor;
    c.patch_version = tc.patch;
    EXPECT_EQ(c.Version(), tc.want);
  }
}

TEST(ConfigEndpoint, OverrideOrEnvironmentTemplate) {
  struct Case {
    const char* override_url;
    const char* subdomain;
    Environment env;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"localhost:8443", "", Environment::kProduction, "https://localhost:8443"},
      {"http://10.0.0.1:80/x", "acme", Environment::kProduction, "http://10.0.0.1:80/x"},
      {"https://files.example.com", "acme", Environment::kStaging, "https://files.example.com"},
      {"", "acme", Environment::kProduction, "https://acme.norvane.example"},
      {"", "", Environment::kProduction, "https://app.norvane.example"},
      {"", "acme", Environment::kStaging, "https://acme.staging.norvane.example"},
      {"", "acme", Environment::kDevelopment, "https://acme.dev.norvane.example"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.endpoint_override = tc.override_url;
    c.subdomain = tc.subdomain;
    c.environment = tc.env;
    EXPECT_EQ(c.Endpoint(), tc.want);
  }
}

TEST(ConfigEndpoint, ProxyPeerIdPerEnvironment) {
  std::vector<std::string> seen;
  for (auto env : {Environment::kProduction, Environment::kStaging, Environment::kDevelopment}) {
    Config c;
    c.environment = env;
    auto id = c.DownstreamPeerID();
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->ToString(), SettingsFor(env).proxy_peer_id);
    EXPECT_TRUE(id->ExtractPublicKey());  // an Ed25519 identity
    seen.push_back(id->ToString());
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
}

Config FixtureRecord() {
  Config c;
  c.id = 42;
  c.root = "/srv/files";
  c.follow_links = true;
  c.permission_set = "read_write";
  c.private_key_str = kFakeKey;
  c.prefer_protocol = "tcp";
  c.dns = "system";
  c.subdomain = "acme";
  c.log_level = "debug";
  c.log_file = "/var/log/norvane-agent.log";
  c.log_rotate_num = 3;
  c.graceful_shutdown_timeout = 30;
  c.update_config_file = true;
  c.patch_version = "1846";
  c.major_minor_version = "2.0";
  c.development.environment_str = "staging";
  c.development.libp2p_logging = true;
  c.development.public_listener = "/ip4/0.0.0.0";
  return c;
}

TEST(ConfigWrite, JsonMatchesTheHandWrittenFile) {
  TempDir dir;
  ScopedUmask mask(022);
  Config c = FixtureRecord();
  c.config_loaded_path = dir / "config.json";
  auto r = c.WriteConfigFile();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(dir / "config.json"), ReadFile(TestData("written_config.json")));
  EXPECT_FALSE(c.update_config_file);  // cleared on the live record
  EXPECT_EQ(c.development.environment_str, "staging");  // the live record keeps its development part
  EXPECT_EQ(FileMode(dir / "config.json"), 0600u);

  // Without a key the file is an ordinary one, and an existing file is replaced.
  c.private_key_str.clear();
  c.config_loaded_path = dir / "nokey.json";
  ASSERT_TRUE(c.WriteConfigFile());
  EXPECT_EQ(FileMode(dir / "nokey.json"), 0644u);
  WriteFile(dir / "nokey.json", std::string(10000, 'x'));
  ASSERT_TRUE(c.WriteConfigFile());
  auto back = boost::json::parse(ReadFile(dir / "nokey.json"));
  EXPECT_FALSE(back.as_object().contains("update_config_file"));  // cleared by the first write
  EXPECT_FALSE(back.as_object().contains("private_key"));
}

TEST(ConfigWrite, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string old = "{\"private_key\": \"the only copy\"}\n";
  WriteFile(path, old);
  // A file size limit makes the write fail part-way, as a full disk would.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    Config c = FixtureRecord();
    c.config_loaded_path = path;
    ::_exit(c.WriteConfigFile() ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(ReadFile(path), old);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << "a temporary file was left behind";

  // Through a symbolic link the link stays and its target is replaced.
  std::filesystem::create_symlink("config.json", dir / "link.json");
  Config c = FixtureRecord();
  c.config_loaded_path = dir / "link.json";
  ASSERT_TRUE(c.WriteConfigFile());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(ReadFile(path), ReadFile(TestData("written_config.json")));
  EXPECT_EQ(FileMode(path), 0600u);
}

TEST(ConfigWrite, SetTimesAreRfc3339WithTheLocalOffset) {
  ScopedEnv tz("TZ", "UTC-2");
  auto t = Timestamp::FromJSON(boost::json::value("2024-03-05T10:20:30.25Z"));
  ASSERT_TRUE(t);
  EXPECT_EQ(boost::json::value_to<std::string>(t->ToJSON()), "2024-03-05T12:20:30.25+02:00");
  auto same = Timestamp::FromJSON(t->ToJSON());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *t);
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000+00:00"}) {
    auto z = Timestamp::FromJSON(boost::json::value(zero));
    ASSERT_TRUE(z) << zero;
    EXPECT_TRUE(z->IsZero());
  }
}

TEST(ConfigWrite, RefusesWhatItCannotWrite) {
  TempDir dir;
  Config c = FixtureRecord();
  c.config_loaded_path = "";
  auto r = c.WriteConfigFile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "original_config_path is missing from config - ");
  EXPECT_TRUE(IsValidationError(r.error()));

  WriteFile(dir / "config.yaml", "keep: me\n");
  c.config_loaded_path = dir / "config.yaml";
  r = c.WriteConfigFile();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsValidationError(r.error()));
  EXPECT_EQ(r.error().Message(), "unable to write config to file '" + (dir / "config.yaml") +
                                     "'\nconfig file must be in .json or .toml format");
  EXPECT_EQ(ReadFile(dir / "config.yaml"), "keep: me\n");

  c.config_loaded_path = dir.Path() + "/";  // a directory, no extension
  EXPECT_FALSE(c.WriteConfigFile());
  std::filesystem::create_directory(dir / "d.json");
  c.config_loaded_path = dir / "d.json";
  r = c.WriteConfigFile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to write config to file '" + (dir / "d.json") + "'\nopen " +
                                     (dir / "d.json") + ": is a directory");
}

TEST(ConfigLogs, PrivateKeyNeverReachesTheLogForm) {
  Config c = FixtureRecord();
  auto m = utils::log::MarshalLogs(c);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_FALSE(m->contains("private_key"));
  EXPECT_EQ(m->at("root"), "/srv/files");
  EXPECT_EQ(m->at("environment"), "staging");  // development keys sit at the top level
  EXPECT_EQ(boost::json::serialize(*m).find("OPENSSH"), std::string::npos);
}

}  // namespace
}  // namespace norvane::agent
