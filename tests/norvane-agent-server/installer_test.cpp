// `service run` as an installer starts it: the installed configuration, or
// the installer's one completed and written to both places.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/config/toml.hpp"
#include "cli_test_util.hpp"
#include "norvane-agent-server/site_lookup.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent_server::testing {
namespace {

struct InstallerFixture {
  TempDir tmp;
  std::string installer = tmp / "installer";
  std::string data = tmp / "data";
  std::string root = tmp / "root";
  std::vector<std::string> lookups;

  InstallerFixture() {
    for (const auto& d : {installer, data, root}) std::filesystem::create_directories(d);
  }

  // A site lookup that finds DNS-over-HTTPS working.
  CommandDeps Deps(bool lookup_works = true) {
    CommandDeps d;
    d.site_lookup = [this, lookup_works](const utils::Context&, agent::Config& cfg,
                                         const utils::log::Logger&) -> utils::Result<std::vector<std::string>> {
      lookups.push_back(cfg.dns);
      if (!lookup_works) return utils::Fail("no route to the resolver");
      if (cfg.dns == "auto") cfg.dns = "doh";
      return std::vector<std::string>{"192.0.2.1"};
    };
    return d;
  }

  std::vector<std::string> RunArgs(const std::string& installer_dir) const {
    return {"service", "run", "--config", tmp / "nowhere/norvane_agent_config.toml", "--installer-dir", installer_dir,
            "--installed-data-path", data};
  }
};

TEST(Installer, CompletesAndWritesBothCopiesPrivately) {
  InstallerFixture f;
  agent::testing::ScopedUmask umask(0);  // the mode is not left to the umask
  WriteFile(f.installer + "/norvane_agent_config.toml", ValidTOML(f.root));
  WriteFile(f.installer + "/setup.exe", "");
  Harness h(f.Deps());
  // The installer dir given as a file inside it: its folder is used.
  ASSERT_EQ(h.Run(f.RunArgs(f.installer + "/setup.exe")), 0) << h.err.str() << h.out.str();

  const std::string installer_copy = f.installer + "/norvane_agent_config.toml";
  const std::string installed_copy = f.data + "/norvane_agent_config.toml";
  EXPECT_EQ(h.started, std::vector<std::string>{installed_copy});
  EXPECT_EQ(f.lookups, std::vector<std::string>{"auto"});
  EXPECT_EQ(h.out.str(), "Running as an MSI\ninstalledConfigAlternativePath " + f.data +
                             "/config.json\ninstalledConfigPath " + installed_copy + "\n");

  for (const auto& path : {installer_copy, installed_copy}) {
    EXPECT_EQ(FileMode(path), 0600u) << path;
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("# DNS lookup method\n# Default: auto\n# Options: auto, doh, system\ndns = 'doh'\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("installed_at = 2025-12-16T"), std::string::npos) << text;
    EXPECT_NE(text.find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
    // Read back as the agent reads it.
    auto parsed = agent::ParseTOMLToJSON(text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->at("dns").as_string(), "doh");
    EXPECT_EQ(parsed->at("root").as_string(), f.root);
    // And by an independent TOML reader: a date-time, not a text.
    EXPECT_TRUE(agent::testing::Shell(
        "python3 -c \"import sys, tomllib, datetime; d = tomllib.load(open(sys.argv[1], 'rb')); "
        "assert d['dns'] == 'doh' and isinstance(d['installed_at'], datetime.datetime) and "
        "d['private_key'].startswith('-----BEGIN OPENSSH PRIVATE KEY-----')\" '" +
        path + "'"))
        << path;
  }
  EXPECT_EQ(ReadFile(installer_copy), ReadFile(installed_copy));
  // Nothing failed: no installer log.
  EXPECT_FALSE(std::filesystem::exists(f.installer + "/norvane-agent-install.log"));
  // No temporary files left beside the copies.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.data), {}), 1);
}

TEST(Installer, FailedLookupStillWritesTheConfiguredMethod) {
  InstallerFixture f;
  WriteFile(f.installer + "/norvane_agent_config.toml", ValidTOML(f.root, "dns = 'auto'\n"));
  Harness h(f.Deps(false));
  ASSERT_EQ(h.Run(f.RunArgs(f.installer)), 0) << h.err.str();
  EXPECT_NE(ReadFile(f.data + "/norvane_agent_config.toml").find("dns = 'auto'\n"), std::string::npos);
}

TEST(Installer, AnInstalledConfigIsUsedAsItIs) {
  InstallerFixture f;
  // Only the alternative name exists in the installed data path.
  WriteFile(f.data + "/config.json",
            R"({"root": ")" + f.root + R"(", "permission_set": "read_only", "subdomain": "acme", "private_key": "k"})");
  WriteFile(f.installer + "/norvane_agent_config.toml", "this is not read");
  Harness h(f.Deps());
  ASSERT_EQ(h.Run(f.RunArgs(f.installer)), 0) << h.err.str();
  EXPECT_EQ(h.started, std::vector<std::string>{f.data + "/config.json"});
  EXPECT_TRUE(f.lookups.empty());
  EXPECT_EQ(ReadFile(f.installer + "/norvane_agent_config.toml"), "this is not read");
  EXPECT_FALSE(std::filesystem::exists(f.data + "/norvane_agent_config.toml"));
}

TEST(Installer, AFailedFirstWriteMeansNoSecond) {
  InstallerFixture f;
  // The installer's file is found under its hyphenated name; the underscore
  // name, where the completed copy goes, is a folder and cannot be replaced.
  WriteFile(f.installer + "/norvane-agent-config.toml", ValidTOML(f.root));
  std::filesystem::create_directories(f.installer + "/norvane_agent_config.toml/keep");
  Harness h(f.Deps());
  // A configuration file that cannot be written is the administrator's to
  // mend, as any configuration error: status 78, no restart for it.
  EXPECT_EQ(h.Run(f.RunArgs(f.installer)), 78);
  EXPECT_NE(h.err.str().find("Error: failed to write config file\nunable to write config to file '" + f.installer +
                             "/norvane_agent_config.toml'"),
            std::string::npos)
      << h.err.str();
  EXPECT_FALSE(std::filesystem::exists(f.data + "/norvane_agent_config.toml"));
  EXPECT_TRUE(h.started.empty());
  // The set-up's log is shown and kept in the installer log.
  const std::string log = ReadFile(f.installer + "/norvane-agent-install.log");
  EXPECT_NE(log.find(R"("msg":"Failed to save formatted agent config to installer folder")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Installer Config Setup Error")"), std::string::npos) << log;
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(h.out.str().find(log), std::string::npos);
  EXPECT_EQ(FileMode(f.installer + "/norvane-agent-install.log"), 0644u);
}

TEST(Installer, WithoutTheInstallerFlagsAMissingConfigIsAConfigurationError) {
  InstallerFixture f;
  Harness h(f.Deps());
  EXPECT_EQ(h.Run({"service", "run", "--config", f.tmp / "nowhere.toml", "--installer_dir", f.installer}), 78);
  EXPECT_NE(h.err.str().find("failed to load config - " + (f.tmp / "nowhere.toml")), std::string::npos);
  EXPECT_TRUE(h.started.empty());
  EXPECT_EQ(h.out.str(), "");
}

TEST(Installer, RunStartsWithAConfigThatLoads) {
  InstallerFixture f;
  WriteFile(f.tmp / "agent.toml", ValidTOML(f.root));
  Harness h(f.Deps());
  h.start_status = 1;
  EXPECT_EQ(h.Run({"service", "run", "--config", f.tmp / "agent.toml"}), 1);
  EXPECT_EQ(h.started, std::vector<std::string>{f.tmp / "agent.toml"});

  // An invalid configuration stops before the agent.
  WriteFile(f.tmp / "bad.toml", "root = '" + f.root + "'\n");
  Harness bad(f.Deps());
  EXPECT_EQ(bad.Run({"service", "run", "--config", f.tmp / "bad.toml"}), 78);
  EXPECT_NE(bad.err.str().find("permission_set is missing from config"), std::string::npos) << bad.err.str();
  EXPECT_TRUE(bad.started.empty());
}

}  // namespace
}  // namespace norvane::agent_server::testing

namespace norvane::agent_server::testing {
namespace {

// The lookup the program uses, against this machine's own resolver: "auto"
// with no DNS-over-HTTPS server reachable settles on the system resolver.
TEST(InstallerSiteLookup, SettlesTheDNSMethod) {
  struct Case {
    std::string dns, want_dns;
  };
  for (const auto& c : std::vector<Case>{{"auto", "system"}, {"system", "system"}, {"", "system"}}) {
    agent::Config cfg;
    cfg.endpoint_override = "http://localhost:8443";
    cfg.dns = c.dns;
    auto buffer = std::make_shared<utils::log::SafeBuffer>();
    utils::log::Logger logger(std::make_shared<utils::log::JSONHandler>(buffer, utils::log::LevelDebug));
    auto lookup = NewSiteLookup("http://127.0.0.1:1/dns-query");
    auto ips = lookup(utils::Context::Background(), cfg, logger);
    ASSERT_TRUE(ips) << ips.error().Message();
    EXPECT_EQ(*ips, std::vector<std::string>{"127.0.0.1"}) << c.dns;
    EXPECT_EQ(cfg.dns, c.want_dns);
    EXPECT_EQ(buffer->String().find("DoH query failed - switching to UseDefaultDNS") != std::string::npos,
              c.dns != "system")
        << buffer->String();
  }
  // "doh" does not fall back: the failure is the lookup's, the method stays.
  agent::Config cfg;
  cfg.endpoint_override = "localhost";
  cfg.dns = "doh";
  auto ips = NewSiteLookup("http://127.0.0.1:1/dns-query")(utils::Context::Background(), cfg, utils::log::Logger());
  EXPECT_FALSE(ips);
  EXPECT_EQ(cfg.dns, "doh");
}

}  // namespace
}  // namespace norvane::agent_server::testing
