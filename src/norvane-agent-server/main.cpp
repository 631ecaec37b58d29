// norvane-agent: `start` runs the agent in the foreground; `service ...`
// installs and controls it as a per-user OS service.

#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "norvane-agent-server/commands.hpp"
#include "norvane-agent-server/site_lookup.hpp"
#include "norvane-agent-server/start.hpp"

// jemalloc's settings (read at its start; unused without it). The agent idles
// between bursts of transfers: a background thread gives the pages freed by a
// burst back to the system within about a second (by default they stay until
// later allocations happen to purge them, which an idle agent never makes).
extern "C" {
[[gnu::used]] const char* malloc_conf = "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

int main(int argc, char** argv) {
  namespace as = norvane::agent_server;
  as::CommandDeps deps;
  deps.logger_setup = [](const norvane::agent::Config& cfg) {
    norvane::agent::Agent agent(cfg);
    return agent.LoggerSetup();
  };
  deps.site_lookup = as::NewSiteLookup();
  // Reports go out once the agent has set error reporting up (it needs the
  // configuration's environment); earlier failures end with their cause on
  // standard error only.
  deps.fatal.reporter = std::make_shared<as::HubReporter>();
  const as::FatalReporting fatal = deps.fatal;
  deps.start = [fatal](norvane::agent::Config& cfg) {
    norvane::server::StartOptions opts;
    opts.report = [fatal](const norvane::utils::Error& e) { fatal.Report(e); };
    return norvane::server::RunAgentForeground(cfg, std::move(opts));
  };

  as::CommandLine cli(std::move(deps));
  if (auto r = cli.Build(); !r) {
    fatal.ExitReportToSentry(r.error());
    return 1;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return fatal.RunWithPanicRecovery([&] { return cli.Execute(args); });
}
