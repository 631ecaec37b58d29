// start, the service arguments and fatal error reporting.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_test_util.hpp"
#include "utils/context.hpp"
#include "utils/sentry/sentry.hpp"

namespace norvane::agent_server::testing {
namespace {

// Keeps the unit it is asked to install.
class RecordingService final : public ServiceManager {
 public:
  // Stays empty until Install is called, so a test can tell that nothing was installed.
  std::optional<UnitSpec> installed;
  utils::Result<void> Install(const UnitSpec& unit) override {
    installed = unit;
    return {};
  }
  // The remaining operations succeed without leaving a record.
  utils::Result<void> Uninstall() override { return {}; }
  utils::Result<void> Start() override { return {}; }
  utils::Result<void> Stop() override { return {}; }
  utils::Result<void> Restart() override { return {}; }
  utils::Result<ServiceStatus> Status() override { return ServiceStatus::kUnknown; }
};

// Keeps errors, panics and the number of flushes in memory, so tests can check what would have
// been reported.
class RecordingReporter final : public ErrorReporter {
 public:
  std::vector<std::pair<std::string, boost::json::object>> errors;
  std::vector<std::string> panics;
  int flushes = 0;
  void CaptureError(const utils::Error& err, const boost::json::object& extra) override {
    errors.emplace_back(err.Message(), extra);
  }
  void CapturePanic(const std::string& what) override { panics.push_back(what); }
  void Flush(std::chrono::milliseconds timeout) override {
    // Fails the running test if a caller flushes with a limit other than two seconds.
    EXPECT_EQ(timeout, std::chrono::milliseconds(2000));
    ++flushes;
  }
};

constexpr const char* kProxyAddr = "/ip4/127.0.0.1/tcp/8801/p2p/12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1";
// Differs from the first address only in the IP, so the joined list shows both its order and that
// neither was dropped.
constexpr const char* kProxyAddr2 = "/ip4/127.0.0.2/tcp/8801/p2p/12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1";

// Runs "service install" with different flags and compares the unit's command line word by word.
// Then it feeds one stored command line back to "start" to show that the two agree.
TEST(ServiceArgs, Table) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "work/conf");
  std::filesystem::create_directories(tmp / "root");
  const std::string work = tmp / "work";
  WriteFile(work + "/conf/agent.toml", ValidTOML(tmp / "root"));
  // The first file is reached by a relative --config, this one by the default lookup when no
  // --config is given.
  WriteFile(work + "/norvane-agent-config.toml", ValidTOML(tmp / "root"));
  // Relative paths, the default log file and the unit's working directory all come out under this
  // folder.
  ScopedCwd cwd(work);

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> want;  // after the program path
  };
  const std::string default_log = work + "/norvane-agent.log";
  // The expected words stand in the order the command writes them, not the order typed:
  // --log_compliance is typed after --proxy_all_outbound but comes out before it. Names come out
  // with underscores, and --config=conf/agent.toml becomes two words.
  const std::vector<Case> cases = {
      // No --config: the file found from the default path, absolute (the
      // hyphenated spelling is what exists here).
      {"default config", {}, {"start", "--config", work + "/norvane-agent-config.toml", "--log_file", default_log}},
      // A relative --config is kept as typed; the unit runs in this folder.
      {"relative config",
       {"--config", "conf/agent.toml", "--log_level", "debug"},
       {"start", "--config", "conf/agent.toml", "--log_file", default_log, "--log_level", "debug"}},
      {"hyphen spelling and relative log file",
       {"--config=conf/agent.toml", "--log-file", "logs/agent.log", "--max_concurrent_jobs", "8"},
       {"start", "--config", "conf/agent.toml", "--log_file", work + "/logs/agent.log", "--max_concurrent_jobs",
        "8"}},
      {"stdout log", {"--log_file", "stdout"}, {"start", "--config", work + "/norvane-agent-config.toml", "--log_file", "stdout"}},
      // Booleans are one word each, so an explicit false reaches the service.
      {"booleans",
       {"--follow_links", "--proxy_all_outbound=false", "--log_compliance=true"},
       {"start", "--config", work + "/norvane-agent-config.toml", "--log_file", default_log,
        "--follow_links=true", "--log_compliance=true", "--proxy_all_outbound=false"}},
      // Lists go back as the comma-separated form the flag reads.
      {"list",
       {"--custom_addrinfo", kProxyAddr, "--custom_addrinfo", kProxyAddr2},
       {"start", "--config", work + "/norvane-agent-config.toml", "--custom_addrinfo",
        std::string(kProxyAddr) + "," + kProxyAddr2, "--log_file", default_log}},
  };
  for (const auto& c : cases) {
    // A new service and harness for each case, so flags and an installed unit from one case cannot
    // leak into the next.
    auto svc = std::make_shared<RecordingService>();
    CommandDeps deps;
    deps.service = [svc]() -> utils::Result<std::shared_ptr<ServiceManager>> { return svc; };
    // A fixed program path makes the first word of the unit's command line predictable.
    deps.executable_path = []() -> utils::Result<std::string> { return std::string("/opt/norvane/norvane-agent"); };
    Harness h(deps);
    std::vector<std::string> args{"service", "install"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(h.Run(args), 0) << c.name << ": " << h.err.str();
    // Asserted, because the lines below dereference the optional.
    ASSERT_TRUE(svc->installed) << c.name;
    std::vector<std::string> want{"/opt/norvane/norvane-agent"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(svc->installed->exec, want) << c.name;
    EXPECT_EQ(svc->installed->working_directory, work) << c.name;
  }

  // The stored arguments read back by start give the same configuration.
  auto svc = std::make_shared<RecordingService>();
  CommandDeps deps;
  deps.service = [svc]() -> utils::Result<std::shared_ptr<ServiceManager>> { return svc; };
  Harness install(deps);
  // The program path is left at its default here, since the first word is dropped before the
  // arguments are used again.
  ASSERT_EQ(install.Run({"service", "install", "--config", "conf/agent.toml", "--follow_links=true",
                         "--proxy_all_outbound=false", "--dns", "system"}),
            0);
  Harness start;
  // Run takes the arguments without the program name, so the first word is skipped.
  std::vector<std::string> stored(svc->installed->exec.begin() + 1, svc->installed->exec.end());
  ASSERT_EQ(start.Run(stored), 0) << start.err.str();
  // The unit stores the relative path as typed. It resolves to this absolute one because the
  // current folder is still the unit's working directory.
  EXPECT_EQ(start.started, std::vector<std::string>{work + "/conf/agent.toml"});
  EXPECT_TRUE(start.cli.Config().follow_links);
  // Shows that the explicit false came through the stored arguments and was not lost on the way.
  EXPECT_FALSE(start.cli.Config().proxy_all_outbound);
  EXPECT_EQ(start.cli.Config().dns, "system");
}

// A private key given as a flag must not end up in the unit's command line, so the install fails
// before the service manager is asked for anything.
TEST(ServiceArgs, PrivateKeyFlagIsRefused) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "root");
  // A valid configuration is in place, so the failure below cannot come from a missing file.
  WriteFile(tmp / "norvane_agent_config.toml", ValidTOML(tmp / "root"));
  ScopedCwd cwd(tmp.Path());
  auto svc = std::make_shared<RecordingService>();
  CommandDeps deps;
  deps.service = [svc]() -> utils::Result<std::shared_ptr<ServiceManager>> { return svc; };
  Harness h(deps);
  // Status 1, not the 78 that stands for a configuration that cannot be loaded.
  EXPECT_EQ(h.Run({"service", "install", "--private-key", "x"}), 1);
  EXPECT_FALSE(svc->installed);
  // Directly too: a command line that carries the key gives no arguments.
  auto args = h.cli.ServiceArgs(*h.cli.Command({"service", "install"}));
  ASSERT_FALSE(args);
  // The message has to point to the place where the key belongs.
  EXPECT_NE(args.error().Message().find("configuration file"), std::string::npos);
}

TEST(Start, LoadsTheDefaultConfigAndReturnsTheAgentsStatus) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "root");
  WriteFile(tmp / "norvane-agent-config.toml", ValidTOML(tmp / "root"));
  ScopedCwd cwd(tmp.Path());
  // Both values are tried, so a fixed return value of either kind would fail.
  for (int status : {0, 1}) {
    Harness h;
    h.start_status = status;
    // Extra words after the command are accepted and do not change which configuration is loaded.
    EXPECT_EQ(h.Run({"start", "stray", "words"}), status);
    // Comparing the whole vector also shows that the agent was started exactly once.
    EXPECT_EQ(h.started, std::vector<std::string>{tmp / "norvane-agent-config.toml"});
  }
}

// A configuration that cannot be loaded is the administrator's to mend: exit
// status 78 (the unit does not restart for it), nothing reported, and the
// message says that flags alone never make a configuration.
TEST(Start, UnreadableConfigIsAConfigurationErrorNotAReport) {
  TempDir tmp;
  // All three commands load the configuration, so each must fail in the same way.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"start"}, {"service", "install"}, {"service", "run"}}) {
    // Names the failing command by its last word: start, install or run.
    SCOPED_TRACE(cmd.back());
    auto reporter = std::make_shared<RecordingReporter>();
    CommandDeps deps;
    deps.fatal.reporter = reporter;
    auto svc = std::make_shared<RecordingService>();
    deps.service = [svc]() -> utils::Result<std::shared_ptr<ServiceManager>> { return svc; };
    Harness h(deps);
    std::vector<std::string> args = cmd;
    // The flags after --config supply settings of their own, to show that they do not stand in for
    // the file.
    for (const std::string& a : std::vector<std::string>{"--config", tmp / "missing.json", "--root", tmp.Path(),
                                                         "--permission_set", "read_only", "--subdomain", "acme"})
      args.push_back(a);
    EXPECT_EQ(h.Run(args), 78);
    // The command line names missing.json, yet the message speaks of missing.toml: the lookup goes
    // to the .toml name.
    const std::string msg = "failed to load config - " + (tmp / "missing.toml") + "\nopen " +
                            (tmp / "missing.toml") + ": no such file or directory";
    // Compared in full, so the prefix, the cause and the advice each have to appear once and in
    // this order.
    EXPECT_EQ(h.err.str(), "Error: " + msg +
                               "\na configuration file is required, even when every setting is given as a flag: "
                               "create one (an empty file will do) and name it with --config\n");
    EXPECT_TRUE(reporter->errors.empty());
    EXPECT_TRUE(h.started.empty());
    // The load fails before anything is installed, so no unit is left behind that could not start.
    EXPECT_FALSE(svc->installed);
  }
}

TEST(Reporting, CancellationIsNotFatalAndPanicsAreReportedThenRethrown) {
  auto reporter = std::make_shared<RecordingReporter>();
  std::ostringstream err;
  // The exit callback throws, so an exit that should not happen shows up as a ProcessExit in the
  // test.
  FatalReporting fatal{reporter, &err, [](int code) { throw ProcessExit(code); }};

  // Cancellation counts even when joined with another error: the call returns normally, with
  // nothing reported and nothing printed.
  fatal.ExitReportToSentry(utils::Join({utils::Error::New("while serving"), utils::Canceled()}));
  EXPECT_TRUE(reporter->errors.empty());
  EXPECT_EQ(err.str(), "");

  // Without an exception the callback's own result is passed through.
  EXPECT_EQ(fatal.RunWithPanicRecovery([] { return 7; }), 7);
  EXPECT_THROW(fatal.RunWithPanicRecovery([]() -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_EQ(reporter->panics, std::vector<std::string>{"boom"});
  // One flush in total, so neither the cancellation nor the normal return above flushed; the panic
  // did, before it was thrown on.
  EXPECT_EQ(reporter->flushes, 1);
}

// Through the process-wide hub to the error-reporting client: the report
// leaves (its envelope carries the structured error) before the process ends.
TEST(Reporting, FatalErrorsReachTheErrorReportingClient) {
  // Guards bodies, since the client may call the send function from another thread.
  std::mutex mu;
  std::vector<std::string> bodies;
  utils::sentry::Options opts;
  opts.dsn = "https://public@errors.example/7";
  // The send function stands in for the network: it keeps each body and answers 200, so nothing
  // leaves the process.
  auto client = utils::sentry::Client::New(
      opts,
      [&](const std::string&, const std::vector<std::pair<std::string, std::string>>&,
          const std::string& body) -> utils::Result<utils::sentry::SendResult> {
        std::lock_guard lock(mu);
        bodies.push_back(body);
        utils::sentry::SendResult sent;
        sent.status = 200;
        return sent;
      });
  // Both the result and the pointer inside it are checked before use.
  ASSERT_TRUE(client && *client);
  // The hub is shared by the whole process, and HubReporter is given no client of its own, so the
  // client has to be installed here first.
  utils::sentry::SetCurrentHub(utils::sentry::Hub(*client));
  std::ostringstream err;
  FatalReporting fatal{std::make_shared<HubReporter>(), &err, [](int code) { throw ProcessExit(code); }};
  EXPECT_THROW(fatal.ExitReportToSentry(utils::Error::New("failed to load config - x.toml")), ProcessExit);
  EXPECT_THROW(fatal.RunWithPanicRecovery([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // Puts an empty hub back, so later tests do not report to a client whose send function refers to
  // this test's locals.
  utils::sentry::SetCurrentHub(utils::sentry::Hub());
  (*client)->Close();
  // Only the fatal error is printed; the recovered panic leaves nothing on this stream.
  EXPECT_EQ(err.str(), "Error: failed to load config - x.toml\n");
  std::lock_guard lock(mu);
  // One envelope for each of the two failures, in the order they happened; asserted because both
  // are indexed below.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("failed to load config - x.toml"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("error-details"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find("boom"), std::string::npos) << bodies[1];
}

// Every failure starts with the same prefix, and a flag given twice takes its
// last value as the configuration loader would.
TEST(CommandLine, OneErrorPrefixAndTheLastValueOfARepeatedFlag) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "root");
  WriteFile(tmp / "norvane_agent_config.toml", ValidTOML(tmp / "root"));
  ScopedCwd cwd(tmp.Path());

  // Repeats flags in both spellings and both value forms. --log_level and --log-level are one
  // flag, so "warn" replaces "debug" although the names are written differently.
  Harness repeated;
  EXPECT_EQ(repeated.Run({"start", "--log_level", "debug", "--log-level", "warn", "--dns=doh", "--dns", "system",
                          "--max_concurrent_jobs", "3", "--max_concurrent_jobs", "5", "--follow_links",
                          "--follow_links=false", "--config", "nope.toml", "--config", "norvane_agent_config.toml"}),
            0)
      << repeated.err.str();
  // The first --config names a file that does not exist, so the status 0 above already shows that
  // just the last one was opened.
  EXPECT_EQ(repeated.cli.Config().log_level, "warn");
  EXPECT_EQ(repeated.cli.Config().dns, "system");
  EXPECT_EQ(repeated.cli.Config().max_concurrent_jobs, 5);
  // The bare --follow_links sets true and the later --follow_links=false takes it back.
  EXPECT_FALSE(repeated.cli.Config().follow_links);

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Mistakes on the command line give 1, while a configuration that cannot be loaded gives 78, for
  // start and for install alike.
  const std::vector<Case> cases = {
      {{"start", "--max_concurrent_jobs", "many"}, 1},  // the parser's own error
      {{"start", "--no_such_flag"}, 1},
      {{"start", "--config", "missing.toml"}, 78},
      {{"service", "install", "--config", "missing.toml"}, 78},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps flags and captured output apart.
    Harness h;
    const std::string name = c.args.back();
    EXPECT_EQ(h.Run(c.args), c.status) << name << ": " << h.err.str();
    EXPECT_TRUE(h.err.str().starts_with("Error: ")) << name << ": " << h.err.str();
    // Guards against two layers each adding the prefix.
    EXPECT_EQ(h.err.str().find("Error: Error"), std::string::npos) << h.err.str();
  }
}

}  // namespace
}  // namespace norvane::agent_server::testing
