/*
 * Fills the one Config that SetupEnv refers to, either from a copy already installed or from the
 * installer's own folder. InstalledDirSetup returns false when neither installed file loads, which
 * leaves the caller free to go on to InstallerConfigSetup. That one loads, stamps, validates, runs
 * the site lookup and then saves twice through WriteConfigPrivately. Each step changes the shared
 * Config in place, so what is written depends on their order.
 */
#include "norvane-agent-server/installer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "agent/config/config_path.hpp"
#include "agent/config/load_config.hpp"
#include "norvane-agent-server/service.hpp"
#include "utils/log/value.hpp"

namespace norvane::agent_server {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;
namespace paths = agent::paths;
namespace log = utils::log;

Error Joined(std::string text, Error cause) { return utils::Join({Error::New(std::move(text)), std::move(cause)}); }

}  // namespace

// Changes cfg before marshalling it, and the changes stay if marshalling or writing fails, so
// after an error cfg can name a file that was not written.
Result<void> WriteConfigPrivately(agent::Config& cfg, const std::string& path) {
  cfg.config_loaded_path = path;
  cfg.update_config_file = false;
  auto bytes = cfg.MarshalTOMLFile();
  if (!bytes)
    return Fail(agent::ConfigValidationError::Wrap(Joined("unable to marshal config to TOML", bytes.error())));
  if (auto w = WriteFileAtomically(path, *bytes, 0600); !w)
    return Fail(
        agent::ConfigValidationError::Wrap(Joined(fmt::format("unable to write config to file '{}'", path), w.error())));
  return {};
}

Result<bool> InstalledDirSetup(SetupEnv& env, std::string_view installed_data_path) {
  const std::string dir = paths::Clean(installed_data_path);
  const std::string main_path = paths::Join(dir, kConfigFileName);
  const std::string alt_path = paths::Join(dir, kAlternativeConfigFileName);
  env.out << "installedConfigAlternativePath " << alt_path << "\n";
  env.out << "installedConfigPath " << main_path << "\n";

  auto loaded = agent::LoadConfig(env.cmd, env.registry, main_path, env.cfg);
  if (!loaded) loaded = agent::LoadConfig(env.cmd, env.registry, alt_path, env.cfg);
  if (!loaded) {
    env.logger.Warn("Failed to load installed config", log::Err("error", loaded.error()));
    return false;
  }
  // A file that loads but does not validate is an error rather than false, so the caller can tell
  // it from having no usable installation.
  if (auto v = env.cfg.Validate(); !v) return Fail(Joined("failed to validate installed config", v.error()));
  return true;
}

Result<void> InstallerConfigSetup(SetupEnv& env, std::string_view installer_dir, std::string_view installed_data_path,
                                  const SiteLookupFn& site_lookup, std::string& installer_log_path) {
  std::string dir = paths::Clean(installer_dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Fail(Joined("failed to get installer directory", paths::SystemError("stat", dir, errno)));
  // A path to a file inside the folder is accepted too and is cut back to the folder holding it.
  if (!S_ISDIR(st.st_mode)) dir = paths::Clean(paths::Split(dir).first);

  installer_log_path = paths::Join(dir, kInstallerLogFileName);

  if (auto r = agent::LoadConfig(env.cmd, env.registry, paths::Join(dir, kConfigFileName), env.cfg); !r)
    return Fail(Joined("failed to load installer config", r.error()));

  env.cfg.installed_at.time = env.now();
  if (auto v = env.cfg.Validate(); !v) return v;

  auto ips = site_lookup ? site_lookup(env.ctx, env.cfg, env.logger)
                         : Result<std::vector<std::string>>(Fail("site lookup is not available in this build"));
  // A failed lookup does not stop the setup. It runs before the writes because it may change
  // cfg.dns, and the files must carry that choice.
  if (!ips) env.logger.Warn("Failed to look up proxy", log::Err("error", ips.error()));
  // Replaces the time set before validation, so the files carry the moment after the lookup.
  env.cfg.installed_at.time = env.now();

  if (std::string warning = env.cfg.UnwrittenDevelopmentWarning(); !warning.empty()) {
    env.logger.Warn("Development settings are not written", log::String("warning", warning));
    env.out << warning << "\n";
  }
  if (auto w = WriteConfigPrivately(env.cfg, paths::Join(dir, kConfigFileName)); !w) {
    env.logger.Warn("Failed to save formatted agent config to installer folder", log::Err("error", w.error()));
    return Fail(Joined("failed to write config file", w.error()));
  }
  const std::string installed = paths::Join(paths::Clean(installed_data_path), kConfigFileName);
  // Written last because each write sets config_loaded_path, so cfg ends up naming the installed
  // copy.
  if (auto w = WriteConfigPrivately(env.cfg, installed); !w) {
    env.logger.Warn("Failed to save formatted agent config to installed data path", log::Err("error", w.error()));
    return Fail(Joined("failed to write config file", w.error()));
  }
  return {};
}

}  // namespace norvane::agent_server
