#pragma once
// The norvane-agent command line: `start` runs the agent in the foreground;
// `service install|uninstall|start|stop|restart|status` manage it as a
// per-user OS service; the hidden `service run` is what an installer starts.
//
// One configuration record and one flag registry serve every command, so the
// command that runs leaves its flag values where the configuration loader
// reads them.

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/flags.hpp"
#include "norvane-agent-server/doctor.hpp"
#include "norvane-agent-server/installer.hpp"
#include "norvane-agent-server/reporting.hpp"
#include "norvane-agent-server/service.hpp"
#include "utils/error.hpp"
#include "utils/log/logger.hpp"
#include "utils/time.hpp"

namespace norvane::agent_server {

inline constexpr std::string_view kProgramName = "norvane-agent";
inline constexpr std::string_view kDefaultConfigPath = "./norvane_agent_config.toml";

// Runs the agent with the loaded configuration in the foreground until it is
// told to stop; the process's exit status (non-zero when it failed).
using StartFn = std::function<int(agent::Config& cfg)>;

// The absolute path of the running program (/proc/self/exe).
utils::Result<std::string> ExecutablePath();
// The current working directory.
utils::Result<std::string> WorkingDirectory();

struct CommandDeps {
  StartFn start;
  // The OS service, made when a service command runs.
  std::function<utils::Result<std::shared_ptr<ServiceManager>>()> service;
  SiteLookupFn site_lookup;
  // Sets the agent's logging up as start would (checks the level and the
  // log file before a service is installed that would fail on them).
  std::function<utils::Result<void>(const agent::Config& cfg)> logger_setup;
  FatalReporting fatal;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::function<utils::Result<std::string>()> executable_path = ExecutablePath;
  std::function<utils::Result<std::string>()> working_directory = WorkingDirectory;
  std::function<utils::TimePoint()> now = [] { return utils::Clock::now(); };
  // Where `status` finds the running agent ($XDG_RUNTIME_DIR/norvane-agent/status.sock).
  std::function<utils::Result<std::string>()> status_socket_path;
  // The pause between two `status --watch` readings (one second).
  std::function<void()> watch_pause;
  // Whether standard output is a terminal (`status --watch` redraws there).
  std::function<bool()> out_is_terminal;
  // Where doctor asks (the deployment's resolver and version file).
  std::string doh_url;
  std::string version_check_url;
};

// The systemd user service under ~/.config/systemd/user.
utils::Result<std::shared_ptr<ServiceManager>> DefaultServiceManager();

class CommandLine {
 public:
  explicit CommandLine(CommandDeps deps);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Builds the command tree; fails when a flag cannot be registered.
  utils::Result<void> Build();

  // Parses args (without the program name) and runs the command they name;
  // the process's exit status.
  int Execute(const std::vector<std::string>& args);

  // The help text of the command at path ({} for the root, {"service",
  // "install"}, ...).
  std::string Help(const std::vector<std::string>& path);

  // The completion script for shell ("bash" or "zsh"): commands and flags of
  // the visible command tree.
  utils::Result<std::string> CompletionScript(std::string_view shell);

  // The arguments the service definition stores for cmd's command line:
  // "start", then "--config" and the loaded (or given) path, the flags given
  // on cmd, and "--log_file" with the validated log file. Booleans are one
  // argument "--name=true|false". Fails when the private key was given as a
  // flag: the unit file is readable by every local user.
  utils::Result<std::vector<std::string>> ServiceArgs(const CLI::App& cmd) const;

  CLI::App& Root() { return root_; }
  CLI::App* Command(const std::vector<std::string>& path);
  agent::Config& Config() { return cfg_; }
  const agent::FlagRegistry& Registry() const { return registry_; }
  const std::string& InstallerLogPath() const { return installer_log_path_; }

 private:
  utils::Result<void> AddConfigFlags(CLI::App& cmd);
  CLI::App* AddCommand(CLI::App& parent, std::string name, std::string short_help, std::string long_help);

  utils::Result<int> RunStart();
  utils::Result<int> RunInstall();
  utils::Result<int> RunServiceOp(std::string_view op);
  utils::Result<int> RunStatus();
  utils::Result<int> RunRun();
  utils::Result<int> RunSetup(const utils::Error& load_error);
  utils::Result<int> RunStatusCommand();
  utils::Result<int> RunDoctor();
  utils::Result<int> RunHelp(const std::vector<std::string>& words);
  utils::Result<int> RunCompletion(const std::vector<std::string>& words);
  // A command word that names no command below parent: the error with the
  // nearest command's name, or "" when word is a known command.
  std::string UnknownCommand(const CLI::App& parent, const std::string& word) const;

  CommandDeps deps_;
  CLI::App root_;
  agent::Config cfg_;
  agent::FlagRegistry registry_;
  std::string config_path_{kDefaultConfigPath};
  std::string installer_dir_;
  std::string installed_data_path_;
  std::string installer_log_path_;
  utils::log::Logger logger_;
  std::map<const CLI::App*, std::string> long_help_;

  CLI::App* start_ = nullptr;
  CLI::App* service_ = nullptr;
  CLI::App* install_ = nullptr;
  CLI::App* run_ = nullptr;
  CLI::App* help_ = nullptr;
  CLI::App* status_ = nullptr;
  CLI::App* doctor_ = nullptr;
  bool doctor_json_ = false;
  int doctor_timeout_ = 10;
  bool status_json_ = false;
  bool status_watch_ = false;
  CLI::App* completion_ = nullptr;
  std::function<utils::Result<int>()> action_;
};

}  // namespace norvane::agent_server
