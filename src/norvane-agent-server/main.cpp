// norvane-agent start --config FILE [flags of the configuration record]
//
// Runs the agent in the foreground. The other commands come with the full
// command line.

#include <CLI/CLI.hpp>

#include <cstdio>

#include "agent/flags.hpp"
#include "agent/load_config.hpp"
#include "norvane-agent-server/start.hpp"

int main(int argc, char** argv) {
  namespace agent = norvane::agent;
  CLI::App app{"norvane agent"};
  app.require_subcommand(1);
  auto* start = app.add_subcommand("start", "run the agent in the foreground");
  std::string config_path = "./norvane_agent_config.toml";
  start->add_option("--config,-c", config_path, "configuration file (JSON or TOML)");
  agent::FlagRegistry registry;
  agent::Config cfg;
  if (auto r = agent::CommandFlagFromStructTags(cfg, *start, registry); !r) {
    std::fprintf(stderr, "norvane-agent: %s\n", r.error().Message().c_str());
    return 2;
  }
  CLI11_PARSE(app, argc, argv);
  if (auto r = agent::LoadConfig(*start, registry, config_path, cfg); !r) {
    std::fprintf(stderr, "norvane-agent: %s\n", r.error().Message().c_str());
    return 1;
  }
  return norvane::server::RunAgentForeground(std::move(cfg));
}
