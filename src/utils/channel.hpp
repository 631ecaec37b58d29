#pragma once
// A channel between threads, in the manner of Go's channels. Unbuffered (the
// default): Send hands one item to one receiver and returns only once a
// receiver has taken it; Receive waits for a sender. Buffered (capacity n):
// Send returns as soon as the item is in the buffer, and waits only while the
// buffer is full. Close wakes everyone: later and still-waiting sends give up
// (their items are dropped and Send returns false); receives first drain what
// the buffer holds, then return nothing.
//
// Both ends may also give up when a Context ends, so a blocked sender never
// keeps a shutting-down owner waiting for a receiver that has gone away.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/context.hpp"

namespace norvane::utils {

template <typename T>
class Channel {
 public:
  Channel() : core_(std::make_shared<Core>()) {}
  explicit Channel(std::size_t capacity) : core_(std::make_shared<Core>()) { core_->capacity = capacity; }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver took item (true) or the channel is closed (false).
  bool Send(T item) { return SendImpl(std::move(item), nullptr); }
  // The same, also giving up (false) when ctx ends first.
  bool Send(T item, const Context& ctx) { return SendImpl(std::move(item), &ctx); }

  // Blocks until a sender hands over an item; nothing once the channel is
  // closed.
  std::optional<T> Receive() { return ReceiveImpl(nullptr); }
  // The same, also giving up (nothing) when ctx ends first.
  std::optional<T> Receive(const Context& ctx) { return ReceiveImpl(&ctx); }

  // Idempotent.
  void Close() {
    {
      std::lock_guard lk(core_->mu);
      core_->closed = true;
    }
    core_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }

 private:
  struct Pending {
    T* item;
    bool taken = false;
  };
  // Kept in a shared block so that a context callback that fires late (after
  // the waiting call returned, or the channel was destroyed) stays harmless.
  struct Core {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending*> senders;
    std::deque<T> buffer;
    std::size_t capacity = 0;
    bool closed = false;
  };

  static Context::Registration WakeOnDone(const std::shared_ptr<Core>& core, const Context* ctx) {
    if (!ctx) return {};
    std::weak_ptr<Core> weak = core;
    return ctx->OnDone([weak] {
      if (auto c = weak.lock()) {
        // Taking the lock orders the wake-up after the waiter's check.
        { std::lock_guard lk(c->mu); }
        c->cv.notify_all();
      }
    });
  }

  bool SendImpl(T item, const Context* ctx) {
    auto core = core_;
    if (core->capacity > 0) return SendBuffered(core, std::move(item), ctx);
    auto reg = WakeOnDone(core, ctx);
    std::unique_lock lk(core->mu);
    if (core->closed || (ctx && ctx->Done())) return false;
    Pending p{&item};
    core->senders.push_back(&p);
    core->cv.notify_all();
    core->cv.wait(lk, [&] { return p.taken || core->closed || (ctx && ctx->Done()); });
    if (!p.taken) {
      std::erase(core->senders, &p);
      return false;
    }
    return true;
  }

  static bool SendBuffered(const std::shared_ptr<Core>& core, T item, const Context* ctx) {
    std::unique_lock lk(core->mu);
    if (core->closed || (ctx && ctx->Done())) return false;
    if (core->buffer.size() >= core->capacity) {
      // Full: wait for room (the registration is only paid for here).
      lk.unlock();
      auto reg = WakeOnDone(core, ctx);
      lk.lock();
      core->cv.wait(lk, [&] { return core->buffer.size() < core->capacity || core->closed || (ctx && ctx->Done()); });
      if (core->closed || core->buffer.size() >= core->capacity) return false;
    }
    core->buffer.push_back(std::move(item));
    lk.unlock();
    core->cv.notify_all();
    return true;
  }

  std::optional<T> ReceiveImpl(const Context* ctx) {
    auto core = core_;
    std::unique_lock lk(core->mu);
    auto ready = [&] { return !core->buffer.empty() || !core->senders.empty() || core->closed || (ctx && ctx->Done()); };
    if (!ready()) {
      lk.unlock();
      auto reg = WakeOnDone(core, ctx);
      lk.lock();
      core->cv.wait(lk, ready);
    }
    std::optional<T> out;
    if (!core->buffer.empty()) {
      out.emplace(std::move(core->buffer.front()));
      core->buffer.pop_front();
    } else if (!core->senders.empty()) {
      Pending* p = core->senders.front();
      core->senders.pop_front();
      out.emplace(std::move(*p->item));
      p->taken = true;
    } else {
      return std::nullopt;
    }
    lk.unlock();
    core->cv.notify_all();
    return out;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace norvane::utils
