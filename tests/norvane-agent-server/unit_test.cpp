// The systemd unit, checked by systemd's own parser (systemd-analyze verify).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "cli_test_util.hpp"
#include "norvane-agent-server/service.hpp"
#include "norvane-agent-server/unit.hpp"

namespace norvane::agent_server::testing {
namespace {

// Each word is wrapped in quotes, even an empty one, which would otherwise vanish from the command
// line. "%" and "$" are doubled because systemd expands specifiers and variables inside quotes
// too.
TEST(Unit, QuotesEveryWordForSystemd) {
  struct Case {
    std::string in, want;
  };
  // The expected values are raw strings: \n there is a backslash and a letter, so a real line
  // break in the input must come out as two characters that keep the unit's line whole.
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
  // The stop time-out is this value plus 10 s: 20 gives TimeoutStopSec=30, so systemd waits longer
  // than the agent's own shutdown takes before it kills it.
  spec.graceful_shutdown_seconds = 20;
  auto unit = RenderUnit(spec);
  ASSERT_TRUE(unit) << unit.error().Message();
  // The whole text is compared, so any change to the unit has to be made here as well. Status 78
  // is what the agent exits with on a configuration error: Restart=always would otherwise start it
  // again every 5 s only to fail the same way.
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
            "RestartPreventExitStatus=78\n"
            "TimeoutStopSec=30\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // No graceful shutdown time given: the agent's default of 15 s.
  spec.graceful_shutdown_seconds = 0;
  // Zero stands for "not given": 15 + 10 = 25.
  EXPECT_NE(RenderUnit(spec)->find("TimeoutStopSec=25\n"), std::string::npos);

  // A huge graceful shutdown time neither wraps nor goes past a year.
  spec.graceful_shutdown_seconds = std::numeric_limits<int>::max();
  // Adding 10 to the largest int would overflow, so the result is capped at 31536000 s, which is
  // 365 x 24 x 3600.
  EXPECT_NE(RenderUnit(spec)->find("TimeoutStopSec=31536000\n"), std::string::npos) << *RenderUnit(spec);
  // Five below the largest int still overflows once 10 is added, so a check for the maximum alone
  // would not pass.
  spec.graceful_shutdown_seconds = std::numeric_limits<int>::max() - 5;
  EXPECT_NE(RenderUnit(spec)->find("TimeoutStopSec=31536000\n"), std::string::npos) << *RenderUnit(spec);
}

TEST(Unit, ReadsBackWhatItWrote) {
  UnitSpec spec;
  // The words hold what the quoting must carry both ways: spaces, "%", "$", quotes, a backslash,
  // control characters and a last empty word, which must not be lost.
  spec.exec = {"/opt/Norvane 100%/norvane-agent", "start", "--config", "my configs/agent $HOME.toml",
               "--subdomain", std::string("quote\" back\\slash %i ${X} ;\n\t\x01"), ""};
  // WorkingDirectory is written without quotes, but its "%" still has to come back as a single
  // one.
  spec.working_directory = "/home/u/100% dir";
  auto text = RenderUnit(spec);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = ParseUnit(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->exec, spec.exec);
  EXPECT_EQ(back->working_directory, spec.working_directory);
  EXPECT_EQ(StoredArg(back->exec, "--config"), "my configs/agent $HOME.toml");
  // A flag that is not on the command line gives an empty string, not an error.
  EXPECT_EQ(StoredArg(back->exec, "--log_file"), "");
  // In order: no ExecStart at all, a word without quotes, a quote that is not closed, and \x
  // followed by something other than hex digits. ParseUnit takes only the quoted form that
  // RenderUnit writes.
  for (const char* bad : {"[Service]\n", "ExecStart=/bin/x\n", "ExecStart=\"/bin/x\n", "ExecStart=\"a\\xZZ\"\n"})
    EXPECT_FALSE(ParseUnit(bad)) << bad;
}

TEST(Unit, RefusesWhatSystemdCannotHold) {
  UnitSpec relative;
  relative.exec = {"norvane-agent", "start"};
  EXPECT_FALSE(RenderUnit(relative));
  UnitSpec workdir;
  workdir.exec = {"/usr/bin/norvane-agent"};
  // A relative folder is refused, a line break would start a new line in the unit, and a backslash
  // at the end would join the next line to this one.
  for (std::string wd : {"relative/dir", "/a\nb", "/ends\\"}) {
    workdir.working_directory = wd;
    EXPECT_FALSE(RenderUnit(workdir)) << wd;
  }
}

// systemd-analyze --user verify <unit>: exit status and everything it said.
CommandOutput Verify(const TempDir& tmp, const std::string& unit_text) {
  // A runtime folder and a home of the test's own keep the real user's units and settings out of
  // the result.
  const std::string runtime = tmp / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv home("HOME", tmp.Path().c_str());
  // The .service ending is needed, as systemd takes the unit's type from the file name.
  const std::string path = tmp / "norvane-agent.service";
  WriteFile(path, unit_text);
  auto out = RunCommand({"systemd-analyze", "--user", "verify", path});
  // Throws because the ASSERT macros work only in functions that return void.
  if (!out) throw std::runtime_error(out.error().Message());
  return *out;
}

TEST(Unit, SystemdAcceptsAwkwardPathsAndValues) {
  TempDir tmp;
  // A program path with a space and a percent sign, as an installer may pick.
  const std::string dir = tmp / "Norvane Agent 100%";
  std::filesystem::create_directories(dir);
  const std::string prog = dir + "/norvane agent";
  // The verifier also checks that the program exists and can be executed, so a real binary is
  // copied to the awkward path.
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
  // Only the program's word is replaced and the other arguments stay quoted, so a failure can come
  // only from the bare path.
  naive.replace(naive.find(quoted), quoted.size(), prog);
  auto bad = Verify(tmp, naive);
  EXPECT_NE(bad.exit_code, 0) << naive;
}

// systemd's own exposure rating of the unit (offline: no running manager
// needed). The unit without UMask= and NoNewPrivileges= rated 9.8.
TEST(Unit, SystemdRatesItsExposureBelowTheBareUnit) {
  TempDir tmp;
  UnitSpec spec;
  // /bin/true exists on the machine, so the rating does not depend on an installed agent.
  spec.exec = {"/bin/true", "start"};
  auto unit = RenderUnit(spec);
  ASSERT_TRUE(unit);
  const std::string path = tmp / "norvane-agent.service";
  WriteFile(path, *unit);
  const std::string runtime = tmp / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str());
  ScopedEnv home("HOME", tmp.Path().c_str());
  auto out = RunCommand({"systemd-analyze", "--user", "security", "--offline=yes", "--no-pager", path});
  ASSERT_TRUE(out) << out.error().Message();
  const std::string key = "Overall exposure level for norvane-agent.service: ";
  auto at = out->output.find(key);
  // Checked before at is used: npos plus the key's length would wrap round to a small, wrong
  // offset.
  ASSERT_NE(at, std::string::npos) << out->output;
  // stod reads the number right after the key and ignores the text behind it.
  const double level = std::stod(out->output.substr(at + key.size()));
  EXPECT_LT(level, 9.8) << out->output.substr(at);
}

}  // namespace
}  // namespace norvane::agent_server::testing
