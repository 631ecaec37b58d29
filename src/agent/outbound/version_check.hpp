#pragma once
// The start-up check for a newer published version: a small text file
// "<version> <RFC 3339 release date>" at a settings URL. Every failure only
// logs "Unable to check for latest version"; a different version logs
// "Newer version available".

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http/client.hpp"
#include "utils/log/logger.hpp"

namespace norvane::agent {

struct VersionCheckOptions {
  std::string url;
  std::string current_version;
  // A plain client straight to the internet (not the routing transport).
  std::shared_ptr<http::Doer> client;
  // The whole exchange; start-up never waits longer.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  utils::log::Logger logger;
};

// The version file is read up to this size.
inline constexpr std::size_t kMaxVersionFile = 4096;

boost::asio::awaitable<void> VersionCheck(VersionCheckOptions opts);

}  // namespace norvane::agent
