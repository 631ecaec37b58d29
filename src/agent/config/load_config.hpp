#pragma once
// Loading the configuration for a command: the file (JSON or TOML, found
// among hyphen/underscore and .json/.toml variants of the given path), the
// flags given on the command line over it, flag defaults for keys the file
// lacks, all decoded through the record's JSON keys.

#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/flags.hpp"
#include "utils/error.hpp"

namespace norvane::agent {

// The files tried for a configuration path, in order (duplicates kept): for a
// ".json" path first its ".toml" twin and that twin's hyphen and underscore
// spellings, then the path itself and its hyphen and underscore spellings.
std::vector<std::string> ConfigCandidates(std::string_view path);

// Fills cfg from the first readable candidate of path and from the flags of
// cmd, then stamps the build version and the loaded file's absolute path.
// cfg keeps whatever was decoded into it when a step fails.
utils::Result<void> LoadConfig(const CLI::App& cmd, const FlagRegistry& registry, std::string_view path,
                               Config& cfg);

}  // namespace norvane::agent
