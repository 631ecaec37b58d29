#pragma once
// A command line wired to test doubles: captured output, a recorded start,
// a fake clock, and process exits turned into exceptions.

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../config/config_test_util.hpp"
#include "norvane-agent-server/commands.hpp"

namespace norvane::agent_server::testing {

using agent::testing::FileMode;
using agent::testing::ReadFile;
using agent::testing::ScopedCwd;
using agent::testing::ScopedEnv;
using agent::testing::TempDir;
using agent::testing::WriteFile;

struct ProcessExit : std::runtime_error {
  explicit ProcessExit(int c) : std::runtime_error("exit"), code(c) {}
  int code;
};

inline std::string TestKey() { return ReadFile(agent::testing::TestData("ed25519_seed07_openssh.key")); }

// A minimal valid configuration as TOML, rooted at root.
inline std::string ValidTOML(const std::string& root, const std::string& extra = "") {
  return "root = '" + root + "'\npermission_set = 'read_write'\nsubdomain = 'acme'\nprivate_key = '''\n" + TestKey() +
         "'''\n" + extra;
}

struct Harness {
  std::ostringstream out, err;
  std::vector<std::string> started;  // config_loaded_path of each start
  int start_status = 0;
  std::vector<std::string> site_lookups;
  CommandLine cli;

  explicit Harness(CommandDeps deps = {}) : cli(Wire(std::move(deps))) {
    auto r = cli.Build();
    if (!r) throw std::runtime_error(r.error().Message());
  }

  CommandDeps Wire(CommandDeps deps) {
    if (!deps.start)
      deps.start = [this](agent::Config& cfg) {
        started.push_back(cfg.config_loaded_path);
        return start_status;
      };
    deps.out = &out;
    deps.err = &err;
    deps.fatal.err_out = &err;
    deps.fatal.exit_process = [](int code) { throw ProcessExit(code); };
    deps.now = [] { return utils::TimePoint(std::chrono::seconds(1765843200)); };  // 2025-12-16T00:00:00Z
    return deps;
  }

  int Run(const std::vector<std::string>& args) { return cli.Execute(args); }
};

}  // namespace norvane::agent_server::testing
