#include "norvane-agent-server/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <sstream>

#include "agent/load_config.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/value.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent_server {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;
namespace log = utils::log;

constexpr std::string_view kStartLong =
    "use:\n\n$ norvane-agent start --config {path-to/config.json}\n\n"
    "Either use the config file or the flags below to customize options";
constexpr std::string_view kInstallLong =
    "use:\n\n$ norvane-agent service install --config {path-to/config.toml}\n\n"
    "Please take a look at the usage below to customize the serving parameters";
constexpr std::string_view kServiceStartLong =
    "use:\n\n$ norvane-agent start\n\nPlease take a look at the usage below to customize the serving parameters";
constexpr std::string_view kRunLong =
    "use:\n\n$ norvane-agent run\n\nPlease take a look at the usage below to customize the serving parameters";

Error Joined(std::string text, Error cause) { return utils::Join({Error::New(std::move(text)), std::move(cause)}); }

// Help shows a command's long text on top and its short text in its parent's
// list of commands.
class CommandHelpFormatter final : public agent::FlagHelpFormatter {
 public:
  explicit CommandHelpFormatter(const std::map<const CLI::App*, std::string>* long_help) : long_help_(long_help) {}

  std::string make_description(const CLI::App* app) const override {
    auto it = long_help_->find(app);
    const std::string& text = it != long_help_->end() ? it->second : app->get_description();
    return text.empty() ? std::string() : text + "\n\n";
  }

  // CLI11 separates the visible flags from the hidden ones' (empty) group
  // with a blank line of its own; help ends the same either way.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string text = agent::FlagHelpFormatter::make_help(app, std::move(name), mode);
    while (text.ends_with("\n\n\n")) text.pop_back();
    return text;
  }

 private:
  const std::map<const CLI::App*, std::string>* long_help_;
};

// The value of a flag as the service's command line gives it back.
std::string FlagValueText(const agent::FlagStorage& st) {
  if (st.kind != agent::FlagKind::kStringList) return st.Text();
  // A list flag splits its value at commas, so the items go back joined by
  // commas alone.
  std::string out;
  for (std::size_t i = 0; i < st.list.size(); ++i) {
    if (i) out += ',';
    out += st.list[i];
  }
  return out;
}

const char* StatusLine(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::kRunning:
      return "norvane-agent service running\r\n";
    case ServiceStatus::kStopped:
      return "norvane-agent service stopped\r\n";
    case ServiceStatus::kUnknown:
      break;
  }
  return "norvane-agent service status unknown\r\n";
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return Fail("cannot find executable path");
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> WorkingDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(fmt::format("cannot find the working directory: {}", std::strerror(errno)));
  return std::string(buf);
}

Result<std::shared_ptr<ServiceManager>> DefaultServiceManager() {
  auto dir = DefaultUserUnitDir();
  if (!dir) return Fail(dir.error());
  return std::make_shared<SystemdUserService>(*dir);
}

CommandLine::CommandLine(CommandDeps deps) : deps_(std::move(deps)), root_("", std::string(kProgramName)) {
  if (!deps_.service) deps_.service = DefaultServiceManager;
}

CLI::App* CommandLine::AddCommand(CLI::App& parent, std::string name, std::string short_help, std::string long_help) {
  CLI::App* cmd = parent.add_subcommand(std::move(name), std::move(short_help));
  if (!long_help.empty()) long_help_[cmd] = std::move(long_help);
  cmd->set_help_flag("-h,--help", "help for " + cmd->get_name());
  cmd->formatter(root_.get_formatter());
  return cmd;
}

Result<void> CommandLine::AddConfigFlags(CLI::App& cmd) {
  auto r = agent::CommandFlagFromStructTags(cfg_, cmd, registry_);
  // The development settings sit at the configuration's top level, so their
  // flags are registered from a record of their own.
  if (r) r = agent::CommandFlagFromStructTags(agent::DevelopmentConfig{}, cmd, registry_);
  if (!r) return Fail(Joined("failed to load config flags", r.error()));
  cmd.add_option(agent::FlagNames("config"), config_path_, "path to config file")
      ->default_str(std::string(kDefaultConfigPath));
  // The formatter keeps flags in one spelling and shows the long help.
  cmd.formatter(root_.get_formatter());
  return {};
}

Result<void> CommandLine::Build() {
  root_.formatter(std::make_shared<CommandHelpFormatter>(&long_help_));
  root_.set_version_flag("--version",
                         fmt::format("{} version {}.{}", kProgramName, agent::kMajorMinorVersion, agent::kPatchVersion),
                         "version for norvane-agent");
  root_.set_help_flag("-h,--help", "help for norvane-agent");

  start_ = AddCommand(root_, "start", "Start Norvane Agent Server", std::string(kStartLong));
  service_ = AddCommand(root_, "service", "Norvane Agent OS Service", "");
  install_ = AddCommand(*service_, "install", "Install Norvane Agent OS Service", std::string(kInstallLong));
  CLI::App* uninstall = AddCommand(*service_, "uninstall", "Uninstall Norvane Agent OS Service", "");
  CLI::App* svc_start =
      AddCommand(*service_, "start", "Start Norvane Agent OS Service", std::string(kServiceStartLong));
  CLI::App* stop = AddCommand(*service_, "stop", "Stop Norvane Agent OS Service", "");
  CLI::App* restart = AddCommand(*service_, "restart", "Restart Norvane Agent OS Service", "");
  CLI::App* status = AddCommand(*service_, "status", "Status of Norvane Agent OS Service", "");
  run_ = AddCommand(*service_, "run", "Entrypoint for OS to start service", std::string(kRunLong));
  run_->group("");  // hidden

  for (CLI::App* cmd : {start_, install_, run_})
    if (auto r = AddConfigFlags(*cmd); !r) return r;
  run_->add_option(agent::FlagNames("installer-dir"), installer_dir_, "installer directory");
  run_->add_option(agent::FlagNames("installed-data-path"), installed_data_path_, "installed data path");

  // Commands that take no further words accept stray ones and ignore them
  // (unknown flags stay errors, see Execute).
  for (CLI::App* cmd : {start_, install_, uninstall, svc_start, stop, restart, status, run_}) cmd->allow_extras();

  start_->callback([this] { action_ = [this] { return RunStart(); }; });
  install_->callback([this] { action_ = [this] { return RunInstall(); }; });
  uninstall->callback([this] { action_ = [this] { return RunServiceOp("uninstall"); }; });
  svc_start->callback([this] { action_ = [this] { return RunServiceOp("start"); }; });
  stop->callback([this] { action_ = [this] { return RunServiceOp("stop"); }; });
  restart->callback([this] { action_ = [this] { return RunServiceOp("restart"); }; });
  status->callback([this] { action_ = [this] { return RunStatus(); }; });
  run_->callback([this] { action_ = [this] { return RunRun(); }; });
  return {};
}

CLI::App* CommandLine::Command(const std::vector<std::string>& path) {
  CLI::App* app = &root_;
  for (const auto& name : path) app = app->get_subcommand(name);
  return app;
}

std::string CommandLine::Help(const std::vector<std::string>& path) {
  CLI::App* app = Command(path);
  std::string name = std::string(kProgramName);
  for (const auto& p : path) name += " " + p;
  return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

int CommandLine::Execute(const std::vector<std::string>& args) {
  std::vector<const char*> argv{kProgramName.data()};
  for (const auto& a : args) argv.push_back(a.c_str());
  action_ = nullptr;
  std::ostream& out = *deps_.out;
  std::ostream& err = *deps_.err;
  try {
    root_.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return root_.exit(e, out, err) == 0 ? 0 : 1;
  }
  for (const std::string& extra : root_.remaining(true)) {
    if (extra.size() > 1 && extra.front() == '-') {
      err << "Error: unknown flag: " << extra << "\n";
      return 1;
    }
  }
  if (!action_) {
    // A command with subcommands but none named: its help.
    const CLI::App* shown = service_->parsed() ? service_ : &root_;
    out << Help(shown == service_ ? std::vector<std::string>{"service"} : std::vector<std::string>{});
    return 0;
  }
  auto result = action_();
  if (!result) {
    err << "Error: " << result.error().Message() << "\n";
    return 1;
  }
  return *result;
}

Result<std::vector<std::string>> CommandLine::ServiceArgs(const CLI::App& cmd) const {
  std::map<std::string, std::string> pairs;
  std::map<std::string, std::string> bools;
  pairs["--config"] = cfg_.config_loaded_path;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (opt->count() == 0 || opt->get_lnames().empty()) continue;
    const std::string& name = opt->get_lnames().front();
    if (name == "config") {
      pairs["--config"] = config_path_;
      continue;
    }
    const agent::FlagInfo* info = registry_.Find(name);
    if (!info) continue;
    if (name == "private_key")
      return Fail(
          "the private key cannot be given as a flag to a service: the service definition is readable by every "
          "local user. Put private_key in the configuration file instead (it is written readable by its owner "
          "only)");
    if (info->kind == agent::FlagKind::kBool)
      bools["--" + name] = info->storage->Text();
    else
      pairs["--" + name] = FlagValueText(*info->storage);
  }
  pairs["--log_file"] = cfg_.log_file;

  std::vector<std::string> args{"start"};
  for (const auto& [name, value] : pairs) {
    args.push_back(name);
    args.push_back(value);
  }
  for (const auto& [name, value] : bools) args.push_back(name + "=" + value);
  return args;
}

Result<int> CommandLine::RunStart() {
  if (auto r = agent::LoadConfig(*start_, registry_, config_path_, cfg_); !r) {
    deps_.fatal.ExitReportToSentry(r.error());
    return Fail(r.error());
  }
  if (!deps_.start) return Fail("the agent cannot be started by this build");
  return deps_.start(cfg_);
}

Result<int> CommandLine::RunInstall() {
  // Refused before anything is loaded or written.
  if (agent::FlagChanged(*install_, "private_key")) {
    auto refused = ServiceArgs(*install_);
    if (!refused) return Fail(refused.error());
  }
  if (auto r = agent::LoadConfig(*install_, registry_, config_path_, cfg_); !r) {
    deps_.fatal.ExitReportToSentry(r.error());
    return Fail(r.error());
  }
  if (auto v = cfg_.Validate(); !v) return Fail(v.error());
  if (deps_.logger_setup) {
    if (auto r = deps_.logger_setup(cfg_); !r) {
      deps_.fatal.ExitReportToSentry(r.error());
      return Fail(r.error());
    }
  }
  auto exe = deps_.executable_path();
  if (!exe) return Fail("cannot find executable path");
  auto args = ServiceArgs(*install_);
  if (!args) return Fail(args.error());
  auto cwd = deps_.working_directory();
  if (!cwd) return Fail(cwd.error());

  UnitSpec unit;
  unit.exec.push_back(*exe);
  unit.exec.insert(unit.exec.end(), args->begin(), args->end());
  unit.working_directory = *cwd;
  unit.graceful_shutdown_seconds = cfg_.graceful_shutdown_timeout;

  auto svc = deps_.service();
  if (!svc) return Fail(svc.error());
  if (auto r = (*svc)->Install(unit); !r) return Fail(r.error());
  std::ostream& out = *deps_.out;
  out << "norvane-agent service installed\r\n";
  const char* user = std::getenv("USER");
  out << "To keep the service running while you are logged out, run: loginctl enable-linger "
      << (user && *user ? user : "$USER") << "\r\n";
  return 0;
}

Result<int> CommandLine::RunServiceOp(std::string_view op) {
  auto svc = deps_.service();
  if (!svc) return Fail(svc.error());
  Result<void> r;
  const char* line = "";
  if (op == "start") {
    r = (*svc)->Start();
    line = "norvane-agent service started\r\n";
  } else if (op == "stop") {
    r = (*svc)->Stop();
    line = "norvane-agent service stopped\r\n";
  } else if (op == "restart") {
    r = (*svc)->Restart();
    line = "norvane-agent service restarted\r\n";
  } else {
    r = (*svc)->Uninstall();
    line = "norvane-agent service uninstalled\r\n";
  }
  if (!r) return Fail(r.error());
  *deps_.out << line;
  return 0;
}

Result<int> CommandLine::RunStatus() {
  auto svc = deps_.service();
  if (!svc) return Fail(svc.error());
  auto status = (*svc)->Status();
  if (!status) return Fail(status.error());
  *deps_.out << StatusLine(*status);
  return 0;
}

Result<int> CommandLine::RunRun() {
  logger_ = log::Logger();  // discards everything until set-up needs a record
  auto loaded = agent::LoadConfig(*run_, registry_, config_path_, cfg_);
  if (!loaded) {
    auto r = RunSetup(loaded.error());
    if (!r) return r;
  }
  if (auto v = cfg_.Validate(); !v) {
    logger_.Error("Config Validation Error", log::Err("error", v.error()));
    return Fail(v.error());
  }
  logger_.Info("Agent Run", log::String("status", "running"));
  if (!deps_.start) return Fail("the agent cannot be started by this build");
  int code = deps_.start(cfg_);
  if (code != 0) {
    Error e = Error::New(fmt::format("the agent ended with exit status {}", code));
    logger_.Error("Agent Run", log::String("status", "error"), log::Err("error", e));
  }
  return code;
}

Result<int> CommandLine::RunSetup(const Error& load_error) {
  // Set-up steps log into memory; the text is shown and kept in the
  // installer log only when a step fails.
  auto buffer = std::make_shared<log::SafeBuffer>();
  logger_ = log::Logger(std::make_shared<log::JSONHandler>(buffer, log::LevelDebug));
  std::ostream& out = *deps_.out;
  auto failed = [&](const Error& e) -> Result<int> {
    const std::string text = buffer->String();
    out << text;
    if (!installer_log_path_.empty()) {
      int fd = ::open(installer_log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        std::size_t done = 0;
        while (done < text.size()) {
          ssize_t n = ::write(fd, text.data() + done, text.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      } else {
        *deps_.err << fmt::format("cannot open the installer log {}: {}\n", installer_log_path_, std::strerror(errno));
      }
    }
    return Fail(e);
  };

  const bool from_installer = agent::FlagChanged(*run_, "installer_dir") && agent::FlagChanged(*run_, "installed_data_path");
  if (!from_installer) {
    deps_.fatal.ExitReportToSentry(load_error);
    return Fail(load_error);
  }
  out << "Running as an MSI\n";

  SetupEnv env{*run_, registry_, cfg_, logger_, out, deps_.now, utils::Context::Background()};
  auto found = InstalledDirSetup(env, installed_data_path_);
  if (!found) {
    logger_.Error("Installed Config Setup Error", log::Err("error", found.error()));
    return failed(found.error());
  }
  if (!*found) {
    auto r = InstallerConfigSetup(env, installer_dir_, installed_data_path_, deps_.site_lookup, installer_log_path_);
    if (!r) {
      logger_.Error("Installer Config Setup Error", log::Err("error", r.error()));
      return failed(r.error());
    }
  }
  return 0;
}

}  // namespace norvane::agent_server
