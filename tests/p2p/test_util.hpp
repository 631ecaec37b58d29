#pragma once
// Small helpers shared by the p2p tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multibase.hpp"

namespace norvane::p2p::testing {

inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  auto v = HexDecode(hex);
  if (!v) return {};
  return *v;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string Str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace norvane::p2p::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <gtest/gtest.h>

namespace norvane::p2p::testing {

// Runs a test coroutine on io until it finishes (other coroutines, such as
// yamux sessions, may go on running); fails the test after `limit`.
inline void RunTest(boost::asio::io_context& io, boost::asio::awaitable<void> body,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  bool done = false;
  std::exception_ptr ex;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    ex = e;
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (!done) ADD_FAILURE() << "test coroutine did not finish in time";
  if (ex) std::rethrow_exception(ex);
  // Let whatever the test set in motion (closes, resets) settle.
  for (int i = 0; i < 1000 && io.poll() > 0; ++i) io.restart();
}

}  // namespace norvane::p2p::testing

// ASSERT_* cannot be used inside coroutines (they `return`).
#define CO_ASSERT(cond)                                  \
  do {                                                   \
    if (!(cond)) {                                       \
      ADD_FAILURE() << "assertion failed: " << #cond;    \
      co_return;                                         \
    }                                                    \
  } while (0)

namespace norvane::p2p::testing {

// Spawns a coroutine lambda, keeping the lambda (and its captures) alive for
// as long as the coroutine runs; a coroutine lambda's captures live in the
// closure object, not in the coroutine frame.
template <typename F>
boost::asio::awaitable<void> InvokeHeld(std::shared_ptr<F> f) {
  co_await (*f)();
}
template <typename F>
void Spawn(boost::asio::io_context& io, F f) {
  boost::asio::co_spawn(io, InvokeHeld(std::make_shared<F>(std::move(f))), boost::asio::detached);
}

}  // namespace norvane::p2p::testing

// g++ 12 destroys temporaries twice when a co_await sits inside a function
// argument (as in EXPECT_*(co_await ...)), so awaits in tests go through
// these, which await into a named variable first.
#define CO_ASSERT_OK(aw)                                                      \
  do {                                                                        \
    auto co_result_ = co_await aw;                                            \
    if (!co_result_) {                                                        \
      ADD_FAILURE() << #aw << ": " << co_result_.error().Message();           \
      co_return;                                                              \
    }                                                                         \
  } while (0)
#define CO_EXPECT_OK(aw)                                                              \
  do {                                                                                \
    auto co_result_ = co_await aw;                                                    \
    if (!co_result_) ADD_FAILURE() << #aw << ": " << co_result_.error().Message();    \
  } while (0)
#define CO_EXPECT_ERR(aw)                                   \
  do {                                                      \
    auto co_result_ = co_await aw;                          \
    if (co_result_) ADD_FAILURE() << #aw << " succeeded";   \
  } while (0)
