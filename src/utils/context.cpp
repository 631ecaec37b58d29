#include "utils/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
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

  ~ContextState() {
    if (link_node) {
      // link_owner keeps the node's memory valid while we unregister.
      if (auto owner = link_owner.lock()) link_node->Unregister(link_id);
    }
  }

  void End(Error e, Error c) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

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

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      queue_.push(Item{when, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto item = queue_.top();
      queue_.pop();
      lk.unlock();
      if (auto s = item.state.lock()) s->End(DeadlineExceeded(), {});
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
};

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
    DeadlineTimer::Instance().Add(deadline, s);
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
