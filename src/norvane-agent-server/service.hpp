#pragma once
// Controlling the agent's per-user OS service. On Linux this is the systemd
// user instance, driven through `systemctl --user`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvane-agent-server/unit.hpp"
#include "utils/error.hpp"

namespace norvane::agent_server {

// kFailed: stopped after a failure; kRestarting: waiting to be started
// again after a failure.
enum class ServiceStatus { kUnknown, kRunning, kStopped, kFailed, kRestarting };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual utils::Result<void> Install(const UnitSpec& unit) = 0;
  virtual utils::Result<void> Uninstall() = 0;
  virtual utils::Result<void> Start() = 0;
  virtual utils::Result<void> Stop() = 0;
  virtual utils::Result<void> Restart() = 0;
  // Fails when the service is not installed.
  virtual utils::Result<ServiceStatus> Status() = 0;
  // Whether a service definition is in place (install refuses a second one
  // before it changes anything).
  virtual utils::Result<bool> Installed() { return false; }
  // The installed definition as read back (its stored command line names
  // the configuration and the log file).
  virtual utils::Result<UnitSpec> InstalledUnit() { return utils::Fail("the service definition cannot be read"); }
  // Where the definition lives ("" when not a file).
  virtual std::string DefinitionPath() const { return ""; }
};

// What a program printed (standard output and error together, bounded) and
// how it ended.
struct CommandOutput {
  int exit_code = 0;
  std::string output;
};
// Runs argv[0], looked up on PATH, with the rest as its arguments (no shell).
using CommandRunner = std::function<utils::Result<CommandOutput>(const std::vector<std::string>& argv)>;
utils::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv);

// $XDG_CONFIG_HOME/systemd/user, or ~/.config/systemd/user.
utils::Result<std::string> DefaultUserUnitDir();

class SystemdUserService final : public ServiceManager {
 public:
  SystemdUserService(std::string unit_dir, CommandRunner runner = RunCommand);

  std::string UnitPath() const;

  utils::Result<void> Install(const UnitSpec& unit) override;
  utils::Result<void> Uninstall() override;
  utils::Result<void> Start() override;
  utils::Result<void> Stop() override;
  utils::Result<void> Restart() override;
  utils::Result<ServiceStatus> Status() override;
  utils::Result<bool> Installed() override;
  utils::Result<UnitSpec> InstalledUnit() override;
  std::string DefinitionPath() const override { return UnitPath(); }

 private:
  utils::Result<CommandOutput> Systemctl(std::vector<std::string> args, bool check);
  utils::Result<void> RequireInstalled() const;

  std::string unit_dir_;
  CommandRunner runner_;
};

// Writes data to path through a temporary file in the same folder and a
// rename (agent::paths::ReplaceFile: the folder synced, a link written
// through), so readers see the old or the new content and the file never has
// wider permissions than mode.
utils::Result<void> WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode);

}  // namespace norvane::agent_server
