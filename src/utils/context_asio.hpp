#pragma once
// Waiting for a Context from asio coroutines without blocking a network thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <memory>

#include "utils/context.hpp"

namespace norvane::utils {

// Completes when ctx ends (at once if it has ended already).
inline boost::asio::awaitable<void> AsyncWait(Context ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (ctx.Done()) co_return;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  auto reg = ctx.OnDone([weak, ex] {
    boost::asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  while (!ctx.Done()) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace norvane::utils
