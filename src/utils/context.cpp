#include "utils/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace norvane::utils {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Kinded("context.deadlineExceededError", "context deadline exceeded");
  return e;
}

namespace detail {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  // Nearest state that can end (this one for cancelable nodes); null when the
  // context can never end.
  ContextState* cancel_node = nullptr;

  std::string key;
  std::any value;
  bool has_value = false;
  std::optional<Context::Clock::time_point> deadline;
  // Our entry in the deadline timer while it waits for us (under mu).
  std::uint64_t timer_id = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  Error cause;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  // Our callback on the parent's cancel node, removed when we go away first.
  std::weak_ptr<ContextState> link_owner;
  ContextState* link_node = nullptr;
  std::uint64_t link_id = 0;

  ~ContextState();

  void UnlinkFromParent() {
    if (link_node) {
      // link_owner keeps the node's memory valid while we unregister.
      if (auto owner = link_owner.lock()) link_node->Unregister(link_id);
    }
  }

  void End(Error e, Error c);

  // Registers fn; when already ended returns 0 and does not keep fn.
  std::uint64_t Register(std::function<void()>& fn) {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return 0;
    auto id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Unregister(std::uint64_t id) {
    std::lock_guard lk(mu);
    callbacks.erase(id);
  }
};

}  // namespace detail

using detail::ContextState;

namespace {

// The state that owns a cancel node: walk up from s to the node.
std::shared_ptr<ContextState> OwnerOf(const std::shared_ptr<ContextState>& s) {
  auto cur = s;
  while (cur && cur.get() != s->cancel_node) cur = cur->parent;
  return cur;
}

// One thread ends contexts whose deadline has passed. A context that ends
// or goes away before its deadline takes its entry out at once, so neither
// the entry nor the context's memory (the weak reference pins the block
// make_shared allocated) lingers until the deadline: a dial timeout of 30 s
// on every request would otherwise keep each request's state that long.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  static DeadlineTimer& Instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }

  // Returns the entry's id for Remove.
  std::uint64_t Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::uint64_t id;
    bool sooner;
    {
      std::lock_guard lk(mu_);
      id = next_id_++;
      items_.emplace(Key{when, id}, std::move(s));
      sooner = when < wake_at_;
    }
    // The thread needs waking only when it would sleep past this deadline
    // (it looks again whenever it wakes); with requests that each add and
    // then remove a deadline of the same length, that is almost never.
    if (sooner) cv_.notify_one();
    return id;
  }

  // Drops the entry, if the thread has not taken it yet. The thread is not
  // woken: at worst it wakes at the removed deadline and finds it gone.
  void Remove(Context::Clock::time_point when, std::uint64_t id) {
    std::weak_ptr<ContextState> gone;  // released after the lock
    std::lock_guard lk(mu_);
    auto it = items_.find(Key{when, id});
    if (it == items_.end()) return;
    gone = std::move(it->second);
    items_.erase(it);
  }

  std::size_t Pending() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        wake_at_ = Context::Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto when = items_.begin()->first.first;
      if (Context::Clock::now() < when) {
        wake_at_ = when;
        cv_.wait_until(lk, when);
        continue;
      }
      wake_at_ = Context::Clock::time_point::min();  // busy: no wake-ups needed
      auto state = std::move(items_.begin()->second);
      items_.erase(items_.begin());
      lk.unlock();
      // Ending or releasing the context may call Remove: not under our lock.
      if (auto s = state.lock()) s->End(DeadlineExceeded(), {});
      state.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  std::map<Key, std::weak_ptr<ContextState>> items_;
  // When the thread wakes next by itself (max: not at all; min: it is
  // awake and will look at the entries before sleeping again).
  Context::Clock::time_point wake_at_ = Context::Clock::time_point::min();
};

}  // namespace

namespace detail {

ContextState::~ContextState() {
  if (timer_id != 0) DeadlineTimer::Instance().Remove(*deadline, timer_id);
  UnlinkFromParent();
}

void ContextState::End(Error e, Error c) {
  std::map<std::uint64_t, std::function<void()>> cbs;
  std::uint64_t timer = 0;
  {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    done.store(true, std::memory_order_release);
    cbs.swap(callbacks);
    timer = std::exchange(timer_id, 0);
  }
  cv.notify_all();
  if (timer != 0) DeadlineTimer::Instance().Remove(*deadline, timer);
  for (auto& [id, fn] : cbs) fn();
}

std::size_t PendingDeadlines() { return DeadlineTimer::Instance().Pending(); }

}  // namespace detail

namespace {

std::shared_ptr<ContextState> NewCancelable(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.State();
  s->cancel_node = s.get();
  // End together with the parent, taking over its error and cause.
  if (auto owner = s->parent ? OwnerOf(s->parent) : nullptr) {
    ContextState* pn = owner.get();
    std::weak_ptr<ContextState> weak = s;
    std::function<void()> fn = [weak, pn] {
      if (auto c = weak.lock()) c->End(pn->err, pn->cause);
    };
    auto id = pn->Register(fn);
    if (id == 0) {
      s->End(pn->err, pn->cause);
    } else {
      s->link_owner = owner;
      s->link_node = pn;
      s->link_id = id;
    }
  }
  return s;
}

}  // namespace

Context::Context() {
  static const auto background = std::make_shared<ContextState>();
  state_ = background;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewCancelable(parent);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(Canceled(), {});
          }};
}

std::pair<Context, CancelCauseFunc> Context::WithCancelCause(const Context& parent) {
  auto s = NewCancelable(parent);
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak](Error cause) {
            if (auto c = weak.lock()) c->End(Canceled(), std::move(cause));
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewCancelable(parent);
  auto parent_deadline = parent.Deadline();
  s->deadline = parent_deadline && *parent_deadline < deadline ? *parent_deadline : deadline;
  if (Clock::now() >= deadline) {
    s->End(DeadlineExceeded(), {});
  } else if (!parent_deadline || deadline < *parent_deadline) {
    auto id = DeadlineTimer::Instance().Add(deadline, s);
    bool ended;
    {
      std::lock_guard lk(s->mu);
      ended = s->done.load(std::memory_order_relaxed);
      if (!ended) s->timer_id = id;
    }
    // Ended meanwhile (by the parent, or the deadline came): End did not know
    // the entry, so take it out here.
    if (ended) DeadlineTimer::Instance().Remove(deadline, id);
  }
  std::weak_ptr<ContextState> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(Canceled(), {});
          }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.State();
  s->cancel_node = s->parent ? s->parent->cancel_node : nullptr;
  s->deadline = parent.Deadline();
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

Context Context::WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.State();
  s->cancel_node = nullptr;
  return Context(s);
}

bool Context::Done() const {
  auto* n = state_->cancel_node;
  return n && n->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  auto* n = state_->cancel_node;
  if (!n) return {};
  std::lock_guard lk(n->mu);
  return n->err;
}

Error Context::Cause() const {
  auto* n = state_->cancel_node;
  if (!n) return {};
  std::lock_guard lk(n->mu);
  return n->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  for (auto* s = state_.get(); s; s = s->parent.get())
    if (s->deadline) return s->deadline;
  return std::nullopt;
}

std::any Context::Value(std::string_view key) const {
  for (auto* s = state_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return s->value;
  return {};
}

void Context::Wait() const {
  auto* n = state_->cancel_node;
  if (!n) {
    // Never ends: block for good, as a receive on a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(n->mu);
  n->cv.wait(lk, [n] { return n->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto* n = state_->cancel_node;
  if (!n) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(n->mu);
  return n->cv.wait_for(lk, d, [n] { return n->done.load(std::memory_order_relaxed); });
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  auto owner = OwnerOf(state_);
  if (!state_->cancel_node || !owner) return reg;  // never ends
  auto id = owner->Register(fn);
  if (id == 0) {
    fn();
    return reg;
  }
  reg.state_ = owner;
  reg.id_ = id;
  return reg;
}

}  // namespace norvane::utils
