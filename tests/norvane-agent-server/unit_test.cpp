// The systemd unit, checked by systemd's own parser (systemd-analyze verify).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "cli_test_util.hpp"
#include "norvane-agent-server/service.hpp"
#include "norvane-agent-server/unit.hpp"

namespace norvane::agent_server::testing {
namespace {

TEST(Unit, QuotesEveryWordForSystemd) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"start", R"("start")"},
      {"", R"("")"},
      {"/opt/my dir/prog", R"("/opt/my dir/prog")"},
      {"100%", R"("100%%")"},
      {"$HOME", R"("$$HOME")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\x)", R"("C:\\x")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {std::string("a\x01z"), R"("a\x01z")"},
      {";", R"(";")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArg(c.in), c.want) << c.in;
}

TEST(Unit, RendersTheServiceDefinition) {
  UnitSpec spec;
  spec.exec = {"/usr/bin/norvane-agent", "start", "--config", "norvane_agent_config.toml", "--log_file",
               "/home/u/norvane-agent.log", "--follow_links=true"};
  spec.working_directory = "/home/u";
  spec.graceful_shutdown_seconds = 20;
  auto unit = RenderUnit(spec);
  ASSERT_TRUE(unit) << unit.error().Message();
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Norvane Agent v2\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "WorkingDirectory=/home/u\n"
            "ExecStart=\"/usr/bin/norvane-agent\" \"start\" \"--config\" \"norvane_agent_config.toml\" \"--log_file\" "
            "\"/home/u/norvane-agent.log\" \"--follow_links=true\"\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "TimeoutStopSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // No graceful shutdown time given: the agent's default of 15 s.
  spec.graceful_shutdown_seconds = 0;
  EXPECT_NE(RenderUnit(spec)->find("TimeoutStopSec=25\n"), std::string::npos);
}

TEST(Unit, RefusesWhatSystemdCannotHold) {
  UnitSpec relative;
  relative.exec = {"norvane-agent", "start"};
  EXPECT_FALSE(RenderUnit(relative));
  UnitSpec workdir;
  workdir.exec = {"/usr/bin/norvane-agent"};
  for (std::string wd : {"relative/dir", "/a\nb", "/ends\\"}) {
    workdir.working_directory = wd;
    EXPECT_FALSE(RenderUnit(workdir)) << wd;
  }
}

// systemd-analyze --user verify <unit>: exit status and everything it said.
CommandOutput Verify(const TempDir& tmp, const std::string& unit_text) {
  const std::string runtime = tmp / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv home("HOME", tmp.Path().c_str());
  const std::string path = tmp / "norvane-agent.service";
  WriteFile(path, unit_text);
  auto out = RunCommand({"systemd-analyze", "--user", "verify", path});
  if (!out) throw std::runtime_error(out.error().Message());
  return *out;
}

TEST(Unit, SystemdAcceptsAwkwardPathsAndValues) {
  TempDir tmp;
  // A program path with a space and a percent sign, as an installer may pick.
  const std::string dir = tmp / "Norvane Agent 100%";
  std::filesystem::create_directories(dir);
  const std::string prog = dir + "/norvane agent";
  std::filesystem::copy_file("/bin/true", prog);
  ::chmod(prog.c_str(), 0755);

  UnitSpec spec;
  spec.exec = {prog,         "start",       "--config",   "my configs/agent $HOME.toml",
               "--log_file", dir + "/a.log", "--subdomain", "quote\" back\\slash %i ${X} ;",
               "--transfer_rate_limit", "line\nbreak\ttab", "--follow_links=false", ""};
  spec.working_directory = dir;
  auto unit = RenderUnit(spec);
  ASSERT_TRUE(unit) << unit.error().Message();
  auto ok = Verify(tmp, *unit);
  EXPECT_EQ(ok.exit_code, 0) << *unit << ok.output;
  EXPECT_EQ(ok.output, "") << *unit;  // not even a warning about escapes

  // The checker does catch the plain form: unquoted, the path splits at the
  // space and the "%" reads as a specifier.
  std::string naive = *unit;
  const std::string quoted = QuoteExecArg(prog);
  naive.replace(naive.find(quoted), quoted.size(), prog);
  auto bad = Verify(tmp, naive);
  EXPECT_NE(bad.exit_code, 0) << naive;
}

}  // namespace
}  // namespace norvane::agent_server::testing
