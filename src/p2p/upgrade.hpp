#pragma once
// Turning a raw connection into a libp2p connection:
//   multistream-select "/noise" -> Noise XX -> multistream-select
//   "/yamux/1.0.0" -> yamux session.
// The initiator side is the yamux client and the Noise initiator.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "p2p/yamux.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

struct UpgradedConnection {
  std::shared_ptr<YamuxSession> session;  // started
  PeerId remote_peer;
  PublicKey remote_key;
  std::string security;  // "/noise"
  std::string muxer;     // "/yamux/1.0.0"
};

struct UpgradeOptions {
  // Outbound: the peer we mean to reach (any other identity is refused).
  std::optional<PeerId> expected_remote;
  YamuxConfig yamux;  // local/remote addresses are filled in with peer ids
  // The whole upgrade must finish within this time (a stalled peer would
  // otherwise hold the connection forever); zero disables.
  std::chrono::milliseconds timeout{30000};
};

// Options are taken by reference and there are no defaulted arguments on
// purpose: g++ 12 destroys braced temporaries passed by value inside a
// co_await expression twice.
boost::asio::awaitable<utils::Result<UpgradedConnection>> UpgradeOutbound(utils::ByteStreamPtr raw,
                                                                          const Ed25519PrivateKey& identity,
                                                                          const UpgradeOptions& opts);
boost::asio::awaitable<utils::Result<UpgradedConnection>> UpgradeInbound(utils::ByteStreamPtr raw,
                                                                         const Ed25519PrivateKey& identity,
                                                                         const UpgradeOptions& opts);
// With default options.
boost::asio::awaitable<utils::Result<UpgradedConnection>> UpgradeInbound(utils::ByteStreamPtr raw,
                                                                         const Ed25519PrivateKey& identity);

}  // namespace norvane::p2p
