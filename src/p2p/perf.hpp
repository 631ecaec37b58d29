#pragma once
// Perf (/perf/1.0.0), for measuring throughput: the client sends the number
// of bytes it wants back (big-endian u64), uploads its bytes and closes its
// write side; the server then sends the requested bytes and closes.
// Not installed by default: it lets a peer ask us for unbounded work.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "p2p/host.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kPerfProtocol = "/perf/1.0.0";

struct PerfResult {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::chrono::nanoseconds upload_time{0};  // stream open to our write side closed
  std::chrono::nanoseconds total_time{0};   // stream open to the last byte received
};

boost::asio::awaitable<void> ServePerf(StreamPtr s);
void EnablePerf(Host& host);

boost::asio::awaitable<utils::Result<PerfResult>> RunPerf(Host& host, PeerId peer, std::uint64_t upload,
                                                          std::uint64_t download, utils::Context ctx = {});

}  // namespace norvane::p2p
