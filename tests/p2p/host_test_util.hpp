#pragma once
// Helpers for tests that run hosts on a real io_context: a runner that waits
// for a coroutine with a time limit, deterministic test bytes (the same
// xorshift32 sequence as tools/testpeer/pattern.mjs) and SHA-256.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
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
#include <thread>
#include <vector>

#include "p2p/multibase.hpp"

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

}  // namespace norvane::p2p::testing
