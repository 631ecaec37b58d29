#pragma once
// Two helpers that keep transfer routes off the network threads' toes:
// - Blocking runs one blocking call (a file read or write of one chunk) on
//   the file thread pool and resumes the caller on its own executor;
// - AsyncMutex is a lock whose waiters are suspended coroutines, never
//   blocked threads, so an upload part waiting for the one before it holds
//   no network thread.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace norvane::files::transfers {

template <typename R, typename F>
boost::asio::awaitable<R> Blocking(boost::asio::thread_pool& pool, F fn) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&pool](auto handler, F f) {
        asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable {
          R r = f();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

class AsyncMutex {
 public:
  // Resumes once the lock is ours (in arrival order).
  boost::asio::awaitable<void> Lock() {
    namespace asio = boost::asio;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            resume();
            return;
          }
          waiters_.emplace_back(std::move(resume));
        },
        asio::use_awaitable);
  }

  // Hands the lock to the next waiter, or frees it.
  void Unlock() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Unlocks when it goes out of scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  ~AsyncLockGuard() {
    if (m_) m_->Unlock();
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex* m_;
};

}  // namespace norvane::files::transfers
