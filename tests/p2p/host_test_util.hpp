#pragma once
// Helpers for tests that run hosts on a real io_context: a runner that waits
// for a coroutine with a time limit, deterministic test bytes (the same
// xorshift32 sequence as tools/testpeer/pattern.mjs) and SHA-256.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/host.hpp"
#include "p2p/multibase.hpp"
#include "p2p/stream_util.hpp"
#include "utils/error.hpp"

namespace norvane::p2p::testing {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() { Stop(); }
  void Stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  boost::asio::io_context& Io() { return io_; }
  boost::asio::any_io_executor Ex() { return io_.get_executor(); }

  // Runs the coroutine on the io_context and waits for it; a test failure
  // (and a default value) when it takes longer than `limit`.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish within " << limit.count() << "s";
      std::abort();  // the coroutine still references the test's state
    }
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed ? seed : 1;
  std::size_t i = 0;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (; i + 4 <= size; i += 4) {
    std::uint32_t v = next();
    for (int k = 0; k < 4; ++k) out[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  if (i < size) {
    std::uint32_t v = next();
    for (int k = 0; k < 4 && i < size; ++i, ++k) out[i] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

inline std::string Sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

// Collects values from callbacks on other threads and waits for them.
template <typename T>
class Collector {
 public:
  void Add(T v) {
    // Notified under the lock: a waiter that wakes may destroy the collector
    // at once.
    std::lock_guard lk(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits until pred holds for the items seen so far.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(items_); });
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return WaitUntil([n](const std::vector<T>& v) { return v.size() >= n; }, limit);
  }
  std::vector<T> Items() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// An echo protocol for host tests over any transport.
constexpr std::string_view kEcho = "/test/echo/1.0.0";

// Echoes until the dialer half-closes, then half-closes too.
inline boost::asio::awaitable<void> Echo(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) co_return;
    if (*n == 0) break;
    if (!co_await s->WriteAll(std::span(buf.data(), *n))) co_return;
  }
  (void)co_await s->CloseWrite();
}

// Sends data on a new echo stream, half-closes and returns what came back.
// Reads while writing: an echo peer stops reading once its answers fill our
// window.
inline boost::asio::awaitable<utils::Result<std::vector<std::uint8_t>>> EchoRoundTrip(Host& h, PeerId peer,
                                                                                    std::vector<std::uint8_t> data) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::string> protos{"/nothing/here", std::string(kEcho)};
  auto s = co_await h.NewStream(peer, std::move(protos));
  if (!s) co_return utils::Fail(s.error());
  if ((*s)->Protocol() != kEcho) co_return utils::Fail("wrong protocol " + (*s)->Protocol());
  Stream& st = **s;
  auto write = [](Stream& out, std::span<const std::uint8_t> d) -> boost::asio::awaitable<utils::Result<void>> {
    if (auto w = co_await out.WriteAll(d); !w) co_return w;
    co_return co_await out.CloseWrite();
  };
  auto w = write(st, data);
  auto r = ReadToEnd(st, data.size() + 1);
  auto [wrote, read] = co_await (std::move(w) && std::move(r));
  if (!wrote) co_return utils::Fail(wrote.error());
  co_return read;
}

}  // namespace norvane::p2p::testing
