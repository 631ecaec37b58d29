#pragma once
// Setting the agent up when an installer launches `service run`: an already
// installed configuration is used as it is; otherwise the installer's own
// configuration is completed (installation time, the DNS method that works
// on this network) and written to the installer folder and to the installed
// data path, both readable by the owner only since they hold the key.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/flags.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/log/logger.hpp"
#include "utils/time.hpp"

namespace norvane::agent_server {

inline constexpr std::string_view kConfigFileName = "norvane_agent_config.toml";
inline constexpr std::string_view kAlternativeConfigFileName = "config.json";
inline constexpr std::string_view kInstallerLogFileName = "norvane-agent-install.log";

// Resolves the site's proxy addresses; with the DNS method "auto" it leaves
// cfg.dns at the method that worked ("doh" or "system").
using SiteLookupFn = std::function<utils::Result<std::vector<std::string>>(
    const utils::Context& ctx, agent::Config& cfg, const utils::log::Logger& logger)>;

struct SetupEnv {
  const CLI::App& cmd;
  const agent::FlagRegistry& registry;
  agent::Config& cfg;
  utils::log::Logger logger;
  std::ostream& out;
  std::function<utils::TimePoint()> now;
  utils::Context ctx;
};

// Loads the configuration already installed under installed_data_path (the
// TOML file, else config.json) and validates it. Not found is no error.
utils::Result<bool> InstalledDirSetup(SetupEnv& env, std::string_view installed_data_path);

// Loads the installer folder's configuration, completes it and writes it to
// the installer folder, then to installed_data_path; cfg then names the
// installed copy. installer_log_path receives the installer log's path as
// soon as the folder is known.
utils::Result<void> InstallerConfigSetup(SetupEnv& env, std::string_view installer_dir,
                                         std::string_view installed_data_path, const SiteLookupFn& site_lookup,
                                         std::string& installer_log_path);

// Writes cfg as commented TOML to path (which cfg then names as its loaded
// path), 0600 through a temporary file and a rename. Errors are
// ConfigValidationErrors, worded as WriteConfigFile's.
utils::Result<void> WriteConfigPrivately(agent::Config& cfg, const std::string& path);

}  // namespace norvane::agent_server
