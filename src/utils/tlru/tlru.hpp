#pragma once
// A thread-safe key/value cache bounded by count (least recently used goes
// first) and by age (a time to live counted from each entry's last use),
// with optional eviction notices.
//
// Two policies decide what counts as a use:
//   LRA (least recently accessed): Get refreshes an entry; setting an
//       existing key is refused.
//   LRI (least recently inserted): Set refreshes (and replaces) an entry;
//       Get does not change the order.
//
// Every operation is constant time (an intrusive recency list indexed by a
// hash map) except the expiry sweep, Keys, Entries, GetState and SetState.
// Evicted entries go to the notification channel, when one is configured,
// always after the cache's lock has been released, so a receiver may call
// back into the cache. Sending waits for the receiver: a configured channel
// must always be drained, and its receiver must not itself cause an eviction
// (a Delete, a new key at capacity, a lookup of an expired entry), since that
// notice would wait for the receiver that is busy sending it.
//
//   auto notices = std::make_shared<utils::Channel<tlru::EvictedEntry<JobPtr>>>();
//   auto cache = tlru::TLRU<JobPtr>::New(tlru::Config<JobPtr>{}
//                                            .WithMaxSize(100)
//                                            .WithTTL(std::chrono::hours(1))
//                                            .WithEvictionChannel(notices)
//                                            .WithEvictionPolicy(tlru::EvictionPolicy::LRI));

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/channel.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/fields.hpp"
#include "utils/time.hpp"

namespace norvane::utils::tlru {

enum class EvictionPolicy : int { LRA = 0, LRI = 1 };
enum class EvictionReason : int { Dropped = 0, Expired = 1, Deleted = 2 };

// "LRA", "LRI"; any other value as "EvictionPolicy(7)".
std::string PolicyText(EvictionPolicy p);
// "Dropped", "Expired", "Deleted"; any other value as "EvictionReason(7)".
std::string ReasonText(EvictionReason r);

namespace detail {

Result<TimePoint> TimeField(const boost::json::object& o, std::string_view key);
Result<std::int64_t> IntField(const boost::json::object& o, std::string_view key);
Result<std::string> StringField(const boost::json::object& o, std::string_view key);

template <typename V>
Result<V> ValueField(const boost::json::object& o, std::string_view key) {
  V out{};
  if (auto* v = o.if_contains(key))
    if (auto r = FromJSONValue(*v, out, key); !r) return Fail(r.error());
  return out;
}

}  // namespace detail

template <typename V>
struct Entry {
  std::string key;
  V value{};
  // Used as the last-use time instead of now when set.
  std::optional<TimePoint> timestamp;

  boost::json::value ToJSON() const {
    return boost::json::object{{"key", key},
                               {"value", ToJSONValue(value)},
                               {"timestamp", timestamp ? boost::json::value(FormatRFC3339NanoUTC(*timestamp))
                                                       : boost::json::value(nullptr)}};
  }
};

template <typename V>
struct CacheEntry {
  V value{};
  std::int64_t counter = 0;
  TimePoint last_used_at{};
  TimePoint created_at{};

  boost::json::value ToJSON() const {
    return boost::json::object{{"value", ToJSONValue(value)},
                               {"counter", counter},
                               {"last_used_at", FormatRFC3339NanoUTC(last_used_at)},
                               {"created_at", FormatRFC3339NanoUTC(created_at)}};
  }
};

template <typename V>
struct EvictedEntry {
  std::string key;
  V value{};
  std::int64_t counter = 0;
  TimePoint last_used_at{};
  TimePoint created_at{};
  TimePoint evicted_at{};
  EvictionReason reason = EvictionReason::Dropped;

  boost::json::value ToJSON() const {
    return boost::json::object{{"key", key},
                               {"value", ToJSONValue(value)},
                               {"counter", counter},
                               {"last_used_at", FormatRFC3339NanoUTC(last_used_at)},
                               {"created_at", FormatRFC3339NanoUTC(created_at)},
                               {"evicted_at", FormatRFC3339NanoUTC(evicted_at)},
                               {"reason", static_cast<int>(reason)}};
  }
};

template <typename V>
struct StateEntry {
  std::string key;
  V value{};
  std::int64_t counter = 0;
  TimePoint last_used_at{};
  TimePoint created_at{};

  boost::json::value ToJSON() const {
    return boost::json::object{{"key", key},
                               {"value", ToJSONValue(value)},
                               {"counter", counter},
                               {"last_used_at", FormatRFC3339NanoUTC(last_used_at)},
                               {"created_at", FormatRFC3339NanoUTC(created_at)}};
  }
  static Result<StateEntry> FromJSON(const boost::json::value& v) {
    if (!v.is_object()) return Fail(fmt::format("TLRU state entry: expected an object, got {}", json::KindName(v)));
    const auto& o = v.get_object();
    StateEntry e;
    auto key = detail::StringField(o, "key");
    if (!key) return Fail(key.error());
    auto value = detail::ValueField<V>(o, "value");
    if (!value) return Fail(value.error());
    auto counter = detail::IntField(o, "counter");
    if (!counter) return Fail(counter.error());
    auto last = detail::TimeField(o, "last_used_at");
    if (!last) return Fail(last.error());
    auto created = detail::TimeField(o, "created_at");
    if (!created) return Fail(created.error());
    e.key = std::move(*key);
    e.value = std::move(*value);
    e.counter = *counter;
    e.last_used_at = *last;
    e.created_at = *created;
    return e;
  }
};

template <typename V>
struct State {
  std::vector<StateEntry<V>> entries;  // most recent first
  EvictionPolicy eviction_policy = EvictionPolicy::LRA;
  TimePoint extracted_at{};

  boost::json::value ToJSON() const {
    boost::json::array arr;
    arr.reserve(entries.size());
    for (const auto& e : entries) arr.push_back(e.ToJSON());
    return boost::json::object{{"entries", std::move(arr)},
                               {"eviction_policy", static_cast<int>(eviction_policy)},
                               {"extracted_at", FormatRFC3339NanoUTC(extracted_at)}};
  }
  static Result<State> FromJSON(const boost::json::value& v) {
    if (!v.is_object()) return Fail(fmt::format("TLRU state: expected an object, got {}", json::KindName(v)));
    const auto& o = v.get_object();
    State s;
    if (auto* arr = o.if_contains("entries"); arr && !arr->is_null()) {
      if (!arr->is_array()) return Fail(fmt::format("TLRU state: entries: expected an array, got {}", json::KindName(*arr)));
      for (const auto& item : arr->get_array()) {
        auto e = StateEntry<V>::FromJSON(item);
        if (!e) return Fail(e.error());
        s.entries.push_back(std::move(*e));
      }
    }
    auto policy = detail::IntField(o, "eviction_policy");
    if (!policy) return Fail(policy.error());
    s.eviction_policy = static_cast<EvictionPolicy>(*policy);
    auto at = detail::TimeField(o, "extracted_at");
    if (!at) return Fail(at.error());
    s.extracted_at = *at;
    return s;
  }
};

template <typename V>
using EvictionChannel = Channel<EvictedEntry<V>>;

// Built with chained setters, all optional:
//   tlru::Config<V>{}.WithMaxSize(100).WithTTL(1h).WithEvictionPolicy(tlru::EvictionPolicy::LRI)
template <typename V>
struct Config {
  // Maximum number of entries; 0 for no bound.
  std::size_t max_size = 0;
  // Time to live after the last refresh. An entry is expired once the time
  // since its last refresh is greater than this (with 0, at the next sweep).
  std::chrono::nanoseconds ttl{0};
  // Receives a notice for every eviction; must be drained.
  std::shared_ptr<EvictionChannel<V>> eviction_channel;
  EvictionPolicy eviction_policy = EvictionPolicy::LRA;
  // Period of the expiry sweep.
  std::chrono::nanoseconds garbage_collection_interval = std::chrono::seconds(10);
  // The cache shuts down when this context ends.
  Context context;
  // Lookups never expire entries; only the sweep does.
  bool skip_eviction_on_lookup = false;
  // The wall clock; replaceable for tests.
  std::function<TimePoint()> now;

  Config& WithMaxSize(std::size_t n) {
    max_size = n;
    return *this;
  }
  Config& WithTTL(std::chrono::nanoseconds d) {
    ttl = d;
    return *this;
  }
  Config& WithEvictionChannel(std::shared_ptr<EvictionChannel<V>> ch) {
    eviction_channel = std::move(ch);
    return *this;
  }
  Config& WithEvictionPolicy(EvictionPolicy p) {
    eviction_policy = p;
    return *this;
  }
  Config& WithGarbageCollectionInterval(std::chrono::nanoseconds d) {
    garbage_collection_interval = d;
    return *this;
  }
  Config& WithContext(Context ctx) {
    context = std::move(ctx);
    return *this;
  }
  Config& WithSkipEvictionOnLookup(bool skip = true) {
    skip_eviction_on_lookup = skip;
    return *this;
  }
  Config& WithClock(std::function<TimePoint()> fn) {
    now = std::move(fn);
    return *this;
  }
};

template <typename V>
class TLRU {
 public:
  static std::shared_ptr<TLRU> New(Config<V> cfg = {}) { return std::shared_ptr<TLRU>(new TLRU(std::move(cfg))); }

  ~TLRU() {
    Shutdown();
    if (sweeper_.joinable()) sweeper_.join();
  }
  TLRU(const TLRU&) = delete;
  TLRU& operator=(const TLRU&) = delete;

  Result<void> Set(Entry<V> entry) {
    if (ctx_.Done()) return Fail("TLRU.start: TLRU instance has been shutdown");
    StartSweep();
    Notices notices;
    bool refused = false;
    {
      std::unique_lock lock(mu_);
      auto it = map_.find(std::string_view(entry.key));
      bool is_new = it == map_.end();
      if (is_new && cfg_.max_size != 0) {
        // A restored state may hold more than max_size entries; each new key
        // brings the count back down to the bound.
        while (map_.size() >= cfg_.max_size && head_.next != &tail_)
          Evict(static_cast<Node*>(tail_.prev), EvictionReason::Dropped, notices);
      }
      if (is_new || cfg_.eviction_policy == EvictionPolicy::LRI) {
        Store(std::move(entry), is_new ? nullptr : &it->second);
      } else {
        refused = true;
      }
    }
    Send(notices);
    if (refused)
      return Fail(fmt::format(
          "TLRU.Set: Key '{}' already exists. Entry replacement is not allowed in LRA EvictionPolicy", entry.key));
    return {};
  }

  Result<void> Set(std::string key, V value) { return Set(Entry<V>{std::move(key), std::move(value), std::nullopt}); }

  std::optional<CacheEntry<V>> Get(std::string_view key) {
    if (cfg_.eviction_policy == EvictionPolicy::LRA) return GetRefreshing(key);
    std::uint64_t id;
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end()) return std::nullopt;
      const Node& n = it->second;
      if (cfg_.skip_eviction_on_lookup || !Expired(n, Now())) return Copy(n);
      id = n.id;
    }
    Notices notices;
    {
      std::unique_lock lock(mu_);
      auto it = map_.find(key);
      // Only the entry seen above, and only if nobody refreshed it meanwhile.
      if (it != map_.end() && it->second.id == id && Expired(it->second, Now()))
        Evict(&it->second, EvictionReason::Expired, notices);
    }
    Send(notices);
    return std::nullopt;
  }

  void Delete(std::string_view key) {
    Notices notices;
    {
      std::unique_lock lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end()) return;
      Evict(&it->second, EvictionReason::Deleted, notices);
    }
    Send(notices);
  }

  // Whether the key is present, expired or not.
  bool Has(std::string_view key) const {
    std::shared_lock lock(mu_);
    return map_.find(key) != map_.end();
  }

  std::size_t Len() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

  // Every key, most recent first (expired ones swept first unless lookups
  // skip eviction).
  std::vector<std::string> Keys() {
    if (!cfg_.skip_eviction_on_lookup) ExpireNow();
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const Link* l = head_.next; l != &tail_; l = l->next) out.push_back(*static_cast<const Node*>(l)->key);
    return out;
  }

  // Every entry, most recent first (expired ones swept first unless lookups
  // skip eviction).
  std::vector<CacheEntry<V>> Entries() {
    if (!cfg_.skip_eviction_on_lookup) ExpireNow();
    std::shared_lock lock(mu_);
    std::vector<CacheEntry<V>> out;
    out.reserve(map_.size());
    for (const Link* l = head_.next; l != &tail_; l = l->next) out.push_back(Copy(*static_cast<const Node*>(l)));
    return out;
  }

  // Drops every entry without notices.
  void Clear() {
    std::unique_lock lock(mu_);
    ClearLocked();
  }

  // The whole cache, most recent first; no expiry is applied.
  State<V> GetState() const {
    std::shared_lock lock(mu_);
    State<V> s;
    s.entries.reserve(map_.size());
    for (const Link* l = head_.next; l != &tail_; l = l->next) {
      const Node& n = *static_cast<const Node*>(l);
      s.entries.push_back(StateEntry<V>{*n.key, n.value, n.counter, n.last_used_at, n.created_at});
    }
    s.eviction_policy = cfg_.eviction_policy;
    s.extracted_at = Now();
    return s;
  }

  // Replaces the whole cache by a state of the same policy, in its order
  // (the first entry becomes the most recent). The size bound and the TTL
  // are not applied here. A key listed twice keeps its first (most recent)
  // occurrence.
  Result<void> SetState(const State<V>& s) {
    std::unique_lock lock(mu_);
    if (s.eviction_policy != cfg_.eviction_policy)
      return Fail(fmt::format("TLRU.SetState: Incompatible EvictionPolicy in state: {}", PolicyText(s.eviction_policy)));
    ClearLocked();
    for (const auto& e : s.entries) {
      auto [it, inserted] = map_.try_emplace(e.key, e.value);
      if (!inserted) continue;
      Node& n = it->second;
      n.key = &it->first;
      n.counter = e.counter;
      n.last_used_at = e.last_used_at;
      n.created_at = e.created_at;
      n.id = ++next_id_;
      LinkBefore(&n, &tail_);
    }
    return {};
  }

  // Ends the cache's context: Set refuses from now on, the sweep stops and
  // the notification channel is closed. Reads and deletions keep working.
  void Shutdown() { cancel_(); }

  const Context& Ctx() const { return ctx_; }
  EvictionPolicy Policy() const { return cfg_.eviction_policy; }

 private:
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
  };
  struct Node : Link {
    explicit Node(V v) : value(std::move(v)) {}
    const std::string* key = nullptr;  // the map's own key
    V value;
    std::int64_t counter = 0;
    TimePoint last_used_at{};
    TimePoint created_at{};
    std::uint64_t id = 0;  // tells a node from a later one under the same key
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Notices = std::vector<EvictedEntry<V>>;

  explicit TLRU(Config<V> cfg) : cfg_(std::move(cfg)) {
    head_.next = &tail_;
    tail_.prev = &head_;
    auto [ctx, cancel] = Context::WithCancel(cfg_.context);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    // The channel closes as soon as the cache's context ends, whether or not
    // the sweep ever ran, so receivers always see the end.
    if (auto ch = cfg_.eviction_channel) on_done_ = ctx_.OnDone([ch] { ch->Close(); });
  }

  TimePoint Now() const { return cfg_.now ? cfg_.now() : Clock::now(); }
  bool Expired(const Node& n, TimePoint now) const { return now - n.last_used_at > cfg_.ttl; }

  static CacheEntry<V> Copy(const Node& n) { return CacheEntry<V>{n.value, n.counter, n.last_used_at, n.created_at}; }

  static void Unlink(Link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = nullptr;
  }
  static void LinkBefore(Link* l, Link* at) {
    l->prev = at->prev;
    l->next = at;
    at->prev->next = l;
    at->prev = l;
  }
  void LinkFront(Link* l) { LinkBefore(l, head_.next); }

  // Under the exclusive lock. existing: the node of entry.key, if any.
  void Store(Entry<V> entry, Node* existing) {
    TimePoint now = Now();
    TimePoint last = entry.timestamp.value_or(now);
    if (existing) {
      if (!Expired(*existing, now)) ++existing->counter;
      existing->value = std::move(entry.value);
      existing->last_used_at = last;
      Unlink(existing);
      LinkFront(existing);
      return;
    }
    auto [it, inserted] = map_.try_emplace(std::move(entry.key), std::move(entry.value));
    Node& n = it->second;
    n.key = &it->first;
    n.counter = cfg_.eviction_policy == EvictionPolicy::LRI ? 1 : 0;
    n.last_used_at = last;
    n.created_at = now;
    n.id = ++next_id_;
    LinkFront(&n);
  }

  std::optional<CacheEntry<V>> GetRefreshing(std::string_view key) {
    // Under LRA every hit changes the list, so the exclusive lock is taken
    // at once rather than upgraded.
    Notices notices;
    {
      std::unique_lock lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end()) return std::nullopt;
      Node& n = it->second;
      TimePoint now = Now();
      if (cfg_.skip_eviction_on_lookup || !Expired(n, now)) {
        if (!Expired(n, now)) ++n.counter;
        n.last_used_at = now;
        Unlink(&n);
        LinkFront(&n);
        return Copy(n);
      }
      Evict(&n, EvictionReason::Expired, notices);
    }
    Send(notices);
    return std::nullopt;
  }

  // Under the exclusive lock: unlinks and forgets n, keeping its notice when
  // a channel is configured.
  void Evict(Node* n, EvictionReason reason, Notices& notices) {
    Unlink(n);
    auto it = map_.find(std::string_view(*n->key));
    if (cfg_.eviction_channel) {
      notices.push_back(EvictedEntry<V>{it->first, std::move(n->value), n->counter, n->last_used_at, n->created_at,
                                        Now(), reason});
    }
    map_.erase(it);
  }

  void ClearLocked() {
    map_.clear();
    head_.next = &tail_;
    tail_.prev = &head_;
  }

  // Evicts every expired entry, least recent first, then sends the notices
  // in that order.
  void ExpireNow() {
    Notices notices;
    {
      std::unique_lock lock(mu_);
      TimePoint now = Now();
      for (Link* l = tail_.prev; l != &head_;) {
        Link* prev = l->prev;
        auto* n = static_cast<Node*>(l);
        if (Expired(*n, now)) Evict(n, EvictionReason::Expired, notices);
        l = prev;
      }
    }
    Send(notices);
  }

  // Never called with the lock held. A notice for an eviction after shutdown
  // (the channel is closed by then) is dropped silently: its receiver has
  // been told the stream of notices ended. A blocked send also gives up when
  // the cache shuts down, so shutdown never waits for a receiver.
  void Send(Notices& notices) {
    if (!cfg_.eviction_channel) return;
    for (auto& n : notices)
      if (!cfg_.eviction_channel->Send(std::move(n), ctx_)) return;
  }

  void StartSweep() {
    std::call_once(sweep_once_, [this] {
      sweeper_ = std::thread([this] {
        while (!ctx_.WaitFor(cfg_.garbage_collection_interval)) ExpireNow();
      });
    });
  }

  const Config<V> cfg_;
  Context ctx_;
  CancelFunc cancel_;
  Context::Registration on_done_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Node, Hash, std::equal_to<>> map_;
  Link head_;  // most recent next to it
  Link tail_;  // least recent next to it
  std::uint64_t next_id_ = 0;

  std::once_flag sweep_once_;
  std::thread sweeper_;
};

}  // namespace norvane::utils::tlru
