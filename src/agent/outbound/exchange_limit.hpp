#pragma once
// A time limit for one outbound exchange, kept on a timer of the calling
// coroutine's executor (Context::WithTimeout would use a thread of its own).
// The limit's context ends with a "deadline exceeded" cause once the time is
// up; destroying the limit stops the timer and ends the context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "utils/context.hpp"

namespace norvane::agent {

class ExchangeLimit {
 public:
  ExchangeLimit(boost::asio::any_io_executor ex, const utils::Context& parent, std::chrono::nanoseconds limit,
                std::string what)
      : timer_(ex, limit) {
    auto child = utils::Context::WithCancelCause(parent);
    ctx_ = child.first;
    cancel_ = child.second;
    timer_.async_wait([cancel = cancel_, what = std::move(what)](boost::system::error_code ec) {
      if (!ec) cancel(utils::Error::Wrap(utils::DeadlineExceeded(), what + " timed out"));
    });
  }
  ~ExchangeLimit() {
    timer_.cancel();
    cancel_({});
  }
  ExchangeLimit(const ExchangeLimit&) = delete;
  ExchangeLimit& operator=(const ExchangeLimit&) = delete;

  const utils::Context& Ctx() const { return ctx_; }
  // The cause when the context has ended (the time-out, or the parent's).
  utils::Error Cause() const { return ctx_.Cause(); }

 private:
  boost::asio::steady_timer timer_;
  utils::Context ctx_;
  utils::CancelCauseFunc cancel_;
};

}  // namespace norvane::agent
