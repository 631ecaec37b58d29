// Help and version texts, against fixtures written out by hand.
#include <gtest/gtest.h>

#include "cli_test_util.hpp"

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
    EXPECT_THROW(h.Run(args), ProcessExit) << cmd.back();  // parsed; the missing file is fatal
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

}  // namespace
}  // namespace norvane::agent_server::testing
