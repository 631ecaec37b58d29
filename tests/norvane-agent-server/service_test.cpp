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
  std::optional<ScopedEnv> path, home, xdg, log_env, fail_env, active_env;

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

  void Answers(const char* is_active, const char* fail_on) {
    active_env.reset();
    fail_env.reset();
    active_env.emplace("FAKE_IS_ACTIVE", is_active);
    fail_env.emplace("FAKE_SYSTEMCTL_FAIL", fail_on);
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
  EXPECT_EQ(h.out.str(),
            "norvane-agent service installed\r\n"
            "To keep the service running while you are logged out, run: loginctl enable-linger alice\r\n");
  EXPECT_EQ(f.Calls(), "--user daemon-reload\n--user enable norvane-agent.service\n");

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

  // Installing over an installed service is refused, the unit kept.
  f.ClearCalls();
  Harness again(f.Deps());
  EXPECT_EQ(again.Run({"service", "install"}), 1);
  EXPECT_NE(again.err.str().find("already installed"), std::string::npos) << again.err.str();
  EXPECT_EQ(f.Calls(), "");
  EXPECT_EQ(ReadFile(f.unit_path), unit);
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
      {{"service", "status"}, true, "active", "", 0, "--user is-active norvane-agent.service\n",
       "norvane-agent service running\r\n", ""},
      {{"service", "status"}, true, "inactive", "", 0, "--user is-active norvane-agent.service\n",
       "norvane-agent service stopped\r\n", ""},
      {{"service", "status"}, true, "failed", "", 0, "--user is-active norvane-agent.service\n",
       "norvane-agent service stopped\r\n", ""},
      {{"service", "status"}, true, "activating", "", 0, "--user is-active norvane-agent.service\n",
       "norvane-agent service status unknown\r\n", ""},
      {{"service", "status"}, false, "inactive", "", 1, "", "", "the norvane-agent service is not installed"},
      {{"service", "uninstall"}, true, "active", "", 0,
       "--user disable norvane-agent.service\n--user daemon-reload\n", "norvane-agent service uninstalled\r\n", ""},
      {{"service", "uninstall"}, false, "active", "", 1, "", "", "the norvane-agent service is not installed"},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    f.Answers(c.is_active, c.fail_on);
    if (c.installed) {
      std::filesystem::create_directories(std::filesystem::path(f.unit_path).parent_path());
      WriteFile(f.unit_path, "[Unit]\n");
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
