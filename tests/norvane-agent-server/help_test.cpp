// Help and version texts, against fixtures written out by hand.
#include <gtest/gtest.h>

#include "cli_test_util.hpp"
#include "norvane-agent-server/service.hpp"

namespace norvane::agent_server::testing {
namespace {

std::string Fixture(const std::string& name) {
  return ReadFile(agent::testing::SourceDir() + "/tests/norvane-agent-server/testdata/" + name);
}

struct HelpCase {
  std::vector<std::string> args;
  const char* internal_flags;  // INTERNAL_FLAGS while the commands are built
  std::string fixture;
};

TEST(Help, MatchesFixtures) {
  const std::vector<HelpCase> cases = {
      {{"--help"}, nullptr, "root_help.txt"},
      // A command with subcommands but none named shows its help.
      {{}, nullptr, "root_help.txt"},
      {{"service"}, nullptr, "service_help.txt"},
      {{"service", "--help"}, nullptr, "service_help.txt"},
      {{"service", "status", "-h"}, nullptr, "service_status_help.txt"},
      {{"service", "start", "--help"}, nullptr, "service_start_help.txt"},
      // Internal flags are hidden unless INTERNAL_FLAGS is set...
      {{"service", "install", "--help"}, nullptr, "install_help.txt"},
      {{"service", "install", "--help"}, "", "install_help.txt"},
      // ...and then shown with the development settings.
      {{"start", "--help"}, "1", "start_help_internal.txt"},
  };
  for (const auto& c : cases) {
    ScopedEnv internal("INTERNAL_FLAGS", c.internal_flags);
    Harness h;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(h.Run(c.args), 0) << joined;
    EXPECT_EQ(h.out.str(), Fixture(c.fixture)) << joined;
    EXPECT_EQ(h.err.str(), "") << joined;
  }
}

TEST(Help, VersionAndHiddenRun) {
  Harness h;
  EXPECT_EQ(h.Run({"--version"}), 0);
  EXPECT_EQ(h.out.str(), "norvane-agent version 2.0.1846\n");

  // `service run` is left out of the list but has its own help.
  Harness run;
  EXPECT_EQ(run.Run({"service", "run", "--help"}), 0);
  EXPECT_NE(run.out.str().find("use:\n\n$ norvane-agent run\n\n"), std::string::npos);
  EXPECT_NE(run.out.str().find("  --installer_dir TEXT        installer directory\n"), std::string::npos);
  EXPECT_NE(run.out.str().find("  --installed_data_path TEXT  installed data path\n"), std::string::npos);
}

TEST(Help, HiddenFlagsAreAcceptedEverywhere) {
  ScopedEnv internal("INTERNAL_FLAGS", nullptr);
  for (const auto& cmd : {std::vector<std::string>{"start"}, {"service", "install"}, {"service", "run"}}) {
    Harness h;
    std::vector<std::string> args = cmd;
    for (std::string a : {"--environment=staging", "--generate-jwt", "--installed_at=2025-01-01T00:00:00Z",
                          "--config=/nonexistent/x.toml"})
      args.push_back(a);
    EXPECT_EQ(h.Run(args), 78) << cmd.back();  // parsed; the missing file is a configuration error
    EXPECT_NE(h.err.str().find("failed to load config - /nonexistent/x.toml"), std::string::npos) << h.err.str();
    auto* info = h.cli.Registry().Find("environment");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->storage->s, "staging");
    EXPECT_TRUE(h.cli.Registry().Find("generate_jwt")->storage->b);
  }
}

TEST(Help, UnknownFlagIsAnError) {
  Harness h;
  EXPECT_EQ(h.Run({"start", "--no_such_flag"}), 1);
  EXPECT_NE(h.err.str().find("no_such_flag"), std::string::npos) << h.err.str();
  EXPECT_TRUE(h.started.empty());
}

TEST(Help, HelpCommandAndNearestCommandForATypo) {
  for (const std::vector<std::string>& path :
       {std::vector<std::string>{}, {"start"}, {"service"}, {"service", "install"}, {"service", "status"}}) {
    Harness by_flag, by_command;
    std::vector<std::string> flag_args = path, command_args{"help"};
    flag_args.push_back("--help");
    command_args.insert(command_args.end(), path.begin(), path.end());
    EXPECT_EQ(by_flag.Run(flag_args), 0);
    EXPECT_EQ(by_command.Run(command_args), 0) << by_command.err.str();
    EXPECT_EQ(by_command.out.str(), by_flag.out.str());
  }

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"strat", "--config", "x.toml"},
       "Error: unknown command \"strat\" for \"norvane-agent\"\n\nDid you mean this?\n\tstart\n\n"
       "Run 'norvane-agent --help' for usage.\n"},
      {{"service", "instal"},
       "Error: unknown command \"instal\" for \"norvane-agent service\"\n\nDid you mean this?\n\tinstall\n\n"
       "Run 'norvane-agent service --help' for usage.\n"},
      {{"help", "servic"},
       "Error: unknown command \"servic\" for \"norvane-agent\"\n\nDid you mean this?\n\tservice\n\n"
       "Run 'norvane-agent --help' for usage.\n"},
      {{"frobnicate"}, "Error: unknown command \"frobnicate\" for \"norvane-agent\"\n\n"
                       "Run 'norvane-agent --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.Run(c.args), 1) << c.args[0];
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_TRUE(h.started.empty());
  }
}

// The completion script, run by bash itself on typed command lines.
TEST(Help, CompletionScriptsCompleteCommandsAndFlags) {
  Harness h;
  ASSERT_EQ(h.Run({"completion", "bash"}), 0) << h.err.str();
  TempDir tmp;
  WriteFile(tmp / "complete.bash", h.out.str());
  struct Case {
    std::string line;  // the words typed, the last one being completed
    std::string want;
  };
  const std::vector<Case> cases = {
      {"norvane-agent ser", "service"},
      {"norvane-agent service in", "install"},
      {"norvane-agent service st", "start status stop"},
      {"norvane-agent start --log_l", "--log_level"},
      {"norvane-agent --config x.toml start --permission", "--permission_set"},
      {"norvane-agent service install --confi", "--config"},
      {"norvane-agent service ru", ""},  // hidden
  };
  for (const auto& c : cases) {
    const std::string script = "source " + (tmp / "complete.bash") + "; COMP_WORDS=(" + c.line +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _norvane_agent; "
                               "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
    auto out = RunCommand({"bash", "-c", script});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0) << out->output;
    std::string got = out->output;
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, c.want) << c.line;
  }

  Harness zsh;
  ASSERT_EQ(zsh.Run({"completion", "zsh"}), 0);
  EXPECT_TRUE(zsh.out.str().starts_with("#compdef norvane-agent\nautoload -U +X bashcompinit && bashcompinit\n"));
  Harness bad;
  EXPECT_EQ(bad.Run({"completion", "fish"}), 1);
  EXPECT_EQ(bad.err.str(), "Error: completion: unknown shell \"fish\": choose bash or zsh\n");
}

}  // namespace
}  // namespace norvane::agent_server::testing
