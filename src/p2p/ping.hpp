#pragma once
// Ping (/ipfs/ping/1.0.0): the dialer sends 32 random bytes, the listener
// echoes them; repeated on the same stream until the dialer closes its write
// side.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "p2p/host.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingSize = 32;

// The listener side (the host installs it unless HostOptions::ping is off).
boost::asio::awaitable<void> ServePing(StreamPtr s);

// One round on an open ping stream: the round-trip time.
boost::asio::awaitable<utils::Result<std::chrono::nanoseconds>> PingOnce(utils::ByteStream& s);

// Opens a ping stream to the peer, runs `rounds` rounds (at least one) and
// returns the mean round-trip time.
boost::asio::awaitable<utils::Result<std::chrono::nanoseconds>> Ping(Host& host, PeerId peer, int rounds = 1,
                                                                     utils::Context ctx = {});

}  // namespace norvane::p2p
