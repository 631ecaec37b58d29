// Service installation and control against a fake systemctl placed first on
// PATH, which records its arguments and answers is-active as told.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "cli_test_util.hpp"

namespace norvane::agent_server::testing {
namespace {

constexpr const char* kFakeSystemctl = R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_SYSTEMCTL_LOG"
case " $* " in
  *" $FAKE_SYSTEMCTL_FAIL "*) echo "Failed to connect to bus: No medium found" >&2; exit 1 ;;
esac
case "$*" in
  *is-active*) echo "$FAKE_IS_ACTIVE"; [ "$FAKE_IS_ACTIVE" = active ] || exit 3 ;;
  *SubState*) echo "$FAKE_SUBSTATE" ;;
esac
exit 0
)";

// A home directory, a configuration, a program to install and the fake
// systemctl, all in one scratch folder; PATH and HOME point there.
struct ServiceFixture {
  TempDir tmp;
  std::string bin = tmp / "bin";
  std::string log = tmp / "systemctl.log";
  std::string work = tmp / "work dir";
  std::string prog = tmp / "Norvane Agent 100%/norvane-agent";
  std::string unit_path = tmp / ".config/systemd/user/norvane-agent.service";
  std::optional<ScopedEnv> path, home, xdg, log_env, fail_env, active_env, substate_env;

  ServiceFixture() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(tmp / "root");
    std::filesystem::create_directories(std::filesystem::path(prog).parent_path());
    std::filesystem::copy_file("/bin/true", prog);
    WriteFile(bin + "/systemctl", kFakeSystemctl);
    ::chmod((bin + "/systemctl").c_str(), 0755);
    WriteFile(work + "/norvane_agent_config.toml", ValidTOML(tmp / "root"));
    const std::string new_path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    path.emplace("PATH", new_path.c_str());
    home.emplace("HOME", tmp.Path().c_str());
    xdg.emplace("XDG_CONFIG_HOME", nullptr);
    log_env.emplace("FAKE_SYSTEMCTL_LOG", log.c_str());
    Answers("active", "");
  }

  void Answers(const char* is_active, const char* fail_on, const char* substate = "dead") {
    active_env.reset();
    fail_env.reset();
    substate_env.reset();
    active_env.emplace("FAKE_IS_ACTIVE", is_active);
    fail_env.emplace("FAKE_SYSTEMCTL_FAIL", fail_on);
    substate_env.emplace("FAKE_SUBSTATE", substate);
  }

  std::string Calls() const { return std::filesystem::exists(log) ? ReadFile(log) : ""; }
  void ClearCalls() const { std::filesystem::remove(log); }

  CommandDeps Deps() const {
    CommandDeps d;
    d.executable_path = [p = prog]() -> utils::Result<std::string> { return p; };
    return d;
  }
};

TEST(Service, InstallWritesAUnitSystemdAcceptsAndEnablesIt) {
  ServiceFixture f;
  ScopedCwd cwd(f.work);
  ScopedEnv user("USER", "alice");
  Harness h(f.Deps());
  ASSERT_EQ(h.Run({"service", "install", "--config", "norvane_agent_config.toml", "--log_level", "debug"}), 0)
      << h.err.str();
  // What was installed, what it runs, where it logs and how to start it.
  EXPECT_EQ(h.out.str(),
            "norvane-agent service installed\r\n"
            "Service definition: " + f.unit_path + "\r\n"
            "Stored command line: start --config norvane_agent_config.toml --log_file " + f.work +
            "/norvane-agent.log --log_level debug\r\n"
            "  (these flags override the same settings in " + f.work + "/norvane_agent_config.toml)\r\n"
            "Log file: " + f.work + "/norvane-agent.log\r\n"
            "Start it with: norvane-agent service start\r\n"
            "To keep the service running while you are logged out, run: loginctl enable-linger alice\r\n");
  EXPECT_EQ(f.Calls(), "--user daemon-reload\n--user enable norvane-agent.service\n");
  // The folders made for the unit are the user's alone.
  EXPECT_EQ(FileMode(f.tmp / ".config/systemd/user"), 0700u);
  EXPECT_EQ(FileMode(f.tmp / ".config/systemd"), 0700u);

  const std::string unit = ReadFile(f.unit_path);
  EXPECT_EQ(FileMode(f.unit_path), 0644u);
  EXPECT_NE(unit.find("WorkingDirectory=" + f.work + "\n"), std::string::npos) << unit;
  const std::string exec = "ExecStart=" + QuoteExecArg(f.prog) +
                           R"( "start" "--config" "norvane_agent_config.toml" "--log_file" ")" + f.work +
                           R"(/norvane-agent.log" "--log_level" "debug")" + "\n";
  EXPECT_NE(unit.find(exec), std::string::npos) << unit;
  EXPECT_EQ(unit.find("PRIVATE KEY"), std::string::npos);

  // The unit as installed passes systemd's own check (the program path has
  // a space and a "%").
  const std::string runtime = f.tmp / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime.c_str());
  auto verified = RunCommand({"systemd-analyze", "--user", "verify", f.unit_path});
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->exit_code, 0) << verified->output;
  EXPECT_EQ(verified->output, "");

  // Installing over an installed service is refused before anything
  // changes: the unit and the configuration stay as they were, even when the
  // second install was asked to rewrite the file.
  f.ClearCalls();
  const std::string config_before = ReadFile(f.work + "/norvane_agent_config.toml");
  Harness again(f.Deps());
  EXPECT_EQ(again.Run({"service", "install", "--update_config_file", "--log_level", "warn"}), 1);
  EXPECT_NE(again.err.str().find("the norvane-agent service is already installed (" + f.unit_path +
                                 "); uninstall it first"),
            std::string::npos)
      << again.err.str();
  EXPECT_EQ(f.Calls(), "");
  EXPECT_EQ(ReadFile(f.unit_path), unit);
  EXPECT_EQ(ReadFile(f.work + "/norvane_agent_config.toml"), config_before);

  // Uninstalling stops the running agent and says what it kept.
  f.ClearCalls();
  Harness remove(f.Deps());
  EXPECT_EQ(remove.Run({"service", "uninstall"}), 0) << remove.err.str();
  EXPECT_EQ(f.Calls(), "--user disable --now norvane-agent.service\n--user daemon-reload\n");
  EXPECT_EQ(remove.out.str(), "norvane-agent service uninstalled\r\n"
                              "The agent was stopped. Kept: configuration " + f.work +
                              "/norvane_agent_config.toml, log " + f.work +
                              "/norvane-agent.log; remove them by hand if no longer needed\r\n");
  EXPECT_FALSE(std::filesystem::exists(f.unit_path));
}

// Install refuses what start would refuse, with start's message and exit
// status 78, and changes nothing: no unit, no systemctl call, the file as it
// was (an --update_config_file install included).
TEST(Service, InstallRefusesWhatStartRefusesAndChangesNothing) {
  TempDir keys;
  ASSERT_TRUE(agent::testing::Shell("ssh-keygen -q -t rsa -b 1024 -N '' -f " + (keys / "rsa")));
  struct Case {
    const char* name;
    std::function<std::string(const ServiceFixture&)> config;
    std::string message_part;
  };
  const std::string kKey = "private_key: must hold an unencrypted OpenSSH Ed25519 private key's text, not a path";
  auto with_key = [](const std::string& root, const std::string& key) {
    return "root = '" + root + "'\npermission_set = 'read_write'\nsubdomain = 'acme'\nprivate_key = '''\n" + key +
           "'''\n";
  };
  const std::vector<Case> cases = {
      {"rsa key", [&](auto& f) { return with_key(f.tmp / "root", ReadFile(keys / "rsa")); }, kKey},
      {"key path", [&](auto& f) { return with_key(f.tmp / "root", keys / "rsa"); }, kKey},
      {"public key", [&](auto& f) { return with_key(f.tmp / "root", ReadFile(keys / "rsa.pub")); }, kKey},
      {"root is a file", [](auto& f) { return ValidTOML(f.work + "/norvane_agent_config.toml"); },
       "is not a directory"},
      {"misspelt permission set",
       [](auto& f) {
         std::string t = ValidTOML(f.tmp / "root");
         t.replace(t.find("'read_write'"), 12, "'readonly'");
         return t;
       },
       "permission_set 'readonly' is not one of read_only, read_write, write_only"},
      {"log level", [](auto& f) { return ValidTOML(f.tmp / "root", "log_level = 'fatal'\n"); },
       "log_level: unrecognized level: \"fatal\" (choose debug, info, warn or error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    ScopedCwd cwd(f.work);
    const std::string config = f.work + "/norvane_agent_config.toml";
    WriteFile(config, c.config(f));
    Harness h(f.Deps());
    EXPECT_EQ(h.Run({"service", "install", "--update_config_file"}), 78);
    EXPECT_NE(h.err.str().find(c.message_part), std::string::npos) << h.err.str();
    EXPECT_TRUE(h.err.str().starts_with("Error: ")) << h.err.str();
    EXPECT_EQ(h.err.str().find("PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(h.out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(f.unit_path));
    EXPECT_EQ(f.Calls(), "");
    EXPECT_EQ(ReadFile(config), c.config(f));
  }
}

TEST(Service, InstallRefusesAPrivateKeyFlag) {
  ServiceFixture f;
  ScopedCwd cwd(f.work);
  Harness h(f.Deps());
  EXPECT_EQ(h.Run({"service", "install", "--private_key", TestKey()}), 1);
  EXPECT_NE(h.err.str().find("Put private_key in the configuration file"), std::string::npos) << h.err.str();
  EXPECT_EQ(h.err.str().find("OPENSSH"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.unit_path));
  EXPECT_EQ(f.Calls(), "");
}

// A rewrite of the file drops the development keys (they are never
// written) but keeps the dns settled because of them: the install says so.
TEST(Service, InstallThatRewritesTheFileWarnsAboutDroppedDevelopmentKeys) {
  ServiceFixture f;
  ScopedCwd cwd(f.work);
  Harness h(f.Deps());
  ASSERT_EQ(h.Run({"service", "install", "--update_config_file", "--environment", "development"}), 0) << h.err.str();
  EXPECT_NE(h.err.str().find("warning: " + f.work +
                             "/norvane_agent_config.toml is written without environment (development settings are "
                             "never written to the file); it keeps dns 'system'"),
            std::string::npos)
      << h.err.str();
  const std::string written = ReadFile(f.work + "/norvane_agent_config.toml");
  EXPECT_EQ(written.find("environment"), std::string::npos) << written;
  EXPECT_NE(written.find("dns = 'system'"), std::string::npos) << written;
  EXPECT_EQ(FileMode(f.work + "/norvane_agent_config.toml"), 0600u);
}

TEST(Service, FailedEnableLeavesNothingInstalled) {
  ServiceFixture f;
  ScopedCwd cwd(f.work);
  f.Answers("active", "enable");
  Harness h(f.Deps());
  EXPECT_EQ(h.Run({"service", "install"}), 1);
  EXPECT_NE(h.err.str().find("systemctl --user enable norvane-agent.service failed (exit status 1): Failed to "
                             "connect to bus: No medium found"),
            std::string::npos)
      << h.err.str();
  EXPECT_FALSE(std::filesystem::exists(f.unit_path));
  EXPECT_EQ(f.Calls(), "--user daemon-reload\n--user enable norvane-agent.service\n--user daemon-reload\n");
}

TEST(Service, Operations) {
  struct Case {
    std::vector<std::string> args;
    bool installed;
    const char* is_active;
    const char* fail_on;
    int status;
    std::string calls, out, err_part;
  };
  const std::vector<Case> cases = {
      {{"service", "start"}, true, "active", "", 0, "--user start norvane-agent.service\n",
       "norvane-agent service started\r\n", ""},
      {{"service", "stop"}, true, "active", "", 0, "--user stop norvane-agent.service\n",
       "norvane-agent service stopped\r\n", ""},
      {{"service", "restart", "extra", "words"}, true, "active", "", 0, "--user restart norvane-agent.service\n",
       "norvane-agent service restarted\r\n", ""},
      {{"service", "start"}, true, "active", "start", 1, "--user start norvane-agent.service\n", "",
       "No medium found"},
      // Exit status as init scripts answer: 0 running, 3 not running, 4 unknown.
      {{"service", "status"}, true, "active", "", 0, "--user is-active norvane-agent.service\n",
       "norvane-agent service running\r\n", ""},
      {{"service", "status"}, true, "inactive", "", 3, "--user is-active norvane-agent.service\n",
       "norvane-agent service stopped\r\n", ""},
      {{"service", "status"}, true, "failed", "", 3, "--user is-active norvane-agent.service\n",
       "norvane-agent service stopped\r\nThe agent's last run failed; see why in /var/log/a.log and with: "
       "journalctl --user -u norvane-agent\r\n",
       ""},
      {{"service", "status"}, true, "activating", "", 4,
       "--user is-active norvane-agent.service\n--user show --property=SubState --value norvane-agent.service\n",
       "norvane-agent service status unknown\r\n", ""},
      {{"service", "status"}, true, "activating auto-restart", "", 3,
       "--user is-active norvane-agent.service\n--user show --property=SubState --value norvane-agent.service\n",
       "norvane-agent service stopped\r\nThe agent failed and is restarted every 5 s; see why in /var/log/a.log "
       "and with: journalctl --user -u norvane-agent\r\n",
       ""},
      {{"service", "status"}, false, "inactive", "", 1, "", "", "the norvane-agent service is not installed"},
      // A running agent is stopped with the unit, not left serving the folder.
      {{"service", "uninstall"}, true, "active", "", 0,
       "--user disable --now norvane-agent.service\n--user daemon-reload\n",
       "norvane-agent service uninstalled\r\nThe agent was stopped. Kept: configuration /home/u/c.toml, log "
       "/var/log/a.log; remove them by hand if no longer needed\r\n",
       ""},
      {{"service", "uninstall"}, false, "active", "", 1, "", "", "the norvane-agent service is not installed"},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    const std::string active = c.is_active;
    const auto space = active.find(' ');
    const std::string word = active.substr(0, space);
    const std::string substate = space == std::string::npos ? "start" : active.substr(space + 1);
    f.Answers(word.c_str(), c.fail_on, substate.c_str());
    if (c.installed) {
      std::filesystem::create_directories(std::filesystem::path(f.unit_path).parent_path());
      WriteFile(f.unit_path,
                "[Unit]\n[Service]\nWorkingDirectory=/home/u\nExecStart=\"/usr/bin/norvane-agent\" \"start\" "
                "\"--config\" \"c.toml\" \"--log_file\" \"/var/log/a.log\"\n");
    }
    Harness h(f.Deps());
    const std::string name = c.args[1] + " " + c.is_active + " " + c.fail_on;
    EXPECT_EQ(h.Run(c.args), c.status) << name << h.err.str();
    EXPECT_EQ(f.Calls(), c.calls) << name;
    EXPECT_EQ(h.out.str(), c.out) << name;
    if (c.err_part.empty()) {
      EXPECT_EQ(h.err.str(), "") << name;
    } else {
      EXPECT_NE(h.err.str().find(c.err_part), std::string::npos) << name << ": " << h.err.str();
    }
    if (c.args[1] == "uninstall" && c.status == 0) {
      EXPECT_FALSE(std::filesystem::exists(f.unit_path));
    }
  }
}

}  // namespace
}  // namespace norvane::agent_server::testing
