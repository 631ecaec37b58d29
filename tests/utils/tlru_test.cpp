/*
 * Drives the TLRU cache through its two eviction policies, its time to live, state export and
 * import, shutdown and use from several threads. Entries are kept most recent first: under LRA a
 * Get brings an entry to the front, under LRI a repeated Set does. Removed entries are sent as
 * notices into a channel whose sender waits for a receiver, so tests that watch them attach a
 * Collector, which drains the channel on its own thread. A FakeClock sets entry ages where exact
 * times matter, while the background sweep is paced by real time.
 */
#include "utils/tlru/tlru.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <variant>

namespace norvane::utils::tlru {
namespace {

using namespace std::chrono_literals;
using Cache = TLRU<std::string>;
using Notice = EvictedEntry<std::string>;
using Cfg = Config<std::string>;

// 2024-03-05T07:08:09Z
const TimePoint kStart = TimePoint(std::chrono::seconds(1709622489));

// A wall clock that only moves when told.
class FakeClock {
 public:
  TimePoint Now() const { return kStart + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  // The returned function points back at this object, so the clock has to outlive each cache that
  // uses it. The tests ensure this by declaring the clock first.
  std::function<TimePoint()> Fn() {
    return [this] { return Now(); };
  }

 private:
  // Atomic because a cache's sweep may read the time on its own thread while the test moves it.
  std::atomic<std::int64_t> offset_{0};
};

// Drains a notification channel on its own thread, as the caches' users do.
class Collector {
 public:
  explicit Collector(std::function<void(const Notice&)> on_notice = nullptr)
      : ch_(std::make_shared<EvictionChannel<std::string>>()), on_notice_(std::move(on_notice)) {
    // Started in the constructor body, when the mutex, the condition variable and the vector it
    // uses have all been built.
    thread_ = std::thread([this] {
      // Receive comes back empty once the channel is closed, and that ends the thread.
      while (auto n = ch_->Receive()) {
        // Runs before the lock is taken, so a slow callback does not hold up WaitFor or Got. It
        // also runs before the notice is stored, so a notice seen through WaitFor has had its
        // callback finished.
        if (on_notice_) on_notice_(*n);
        std::lock_guard lk(mu_);
        got_.push_back(std::move(*n));
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  // Without the Close the thread would stay in Receive and the join would not return. A cache that
  // was shut down has closed the channel already, so this may be the second Close.
  ~Collector() {
    ch_->Close();
    thread_.join();
  }

  const std::shared_ptr<EvictionChannel<std::string>>& Channel() const { return ch_; }

  // Waits (up to a few seconds) until at least n notices arrived.
  std::vector<Notice> WaitFor(std::size_t n) {
    // A timeout is not reported: the caller gets whatever has arrived and has to check the size.
    // The result may also hold more than n notices, and n of 0 returns at once.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Notice> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // True means the receiving loop has ended, so after it Got returns the final list.
  bool WaitClosed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return closed_; });
  }

 private:
  std::shared_ptr<EvictionChannel<std::string>> ch_;
  std::function<void(const Notice&)> on_notice_;
  // Guards got_ and closed_, which the collecting thread writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notice> got_;
  bool closed_ = false;
  std::thread thread_;
};

// Gives each notice the form the tables use, such as "a:Dropped", and keeps the order of arrival.
std::vector<std::string> Describe(const std::vector<Notice>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n.key + ":" + ReasonText(n.reason));
  return out;
}

// ---- capacity and policies ----------------------------------------------

struct SetOp {
  std::string key;
  std::string value = "v";
};
struct GetOp {
  std::string key;
};
struct DeleteOp {
  std::string key;
};
using Op = std::variant<SetOp, GetOp, DeleteOp>;

// One scripted run on a new cache: the operations to apply, then the contents and notices expected
// at the end.
struct OrderCase {
  const char* name;
  EvictionPolicy policy;
  // 0 means no bound.
  std::size_t max_size;
  std::vector<Op> ops;
  std::vector<std::string> keys;       // most recent first
  std::vector<std::string> notices;    // "key:Reason"
  std::vector<std::int64_t> counters;  // per key in `keys`
};

// The counters differ by policy. Under LRI the first Set gives 1 and a repeated Set 2, while a Get
// adds nothing; under LRA an entry starts at 0 and a Get adds 1. The order differs too: after Set
// a, Set b, Get a, Set c with room for two, LRA drops b because the Get moved a forward, while LRI
// drops a.
TEST(TLRU, CapacityAndRecencyFollowThePolicy) {
  const OrderCase cases[] = {
      {"LRI drops the least recent at capacity",
       EvictionPolicy::LRI,
       2,
       {SetOp{"a"}, SetOp{"b"}, SetOp{"c"}},
       {"c", "b"},
       {"a:Dropped"},
       {1, 1}},
      {"LRI setting a present key refreshes it without evicting",
       EvictionPolicy::LRI,
       2,
       {SetOp{"a"}, SetOp{"b"}, SetOp{"c"}, SetOp{"b", "v2"}},
       {"b", "c"},
       {"a:Dropped"},
       {2, 1}},
      {"LRA Get moves a key to the front",
       EvictionPolicy::LRA,
       2,
       {SetOp{"a"}, SetOp{"b"}, GetOp{"a"}, SetOp{"c"}},
       {"c", "a"},
       {"b:Dropped"},
       {0, 1}},
      {"LRI Get leaves the order alone",
       EvictionPolicy::LRI,
       2,
       {SetOp{"a"}, SetOp{"b"}, GetOp{"a"}, SetOp{"c"}},
       {"c", "b"},
       {"a:Dropped"},
       {1, 1}},
      {"no bound without max size",
       EvictionPolicy::LRA,
       0,
       {SetOp{"a"}, SetOp{"b"}, SetOp{"c"}, GetOp{"a"}},
       {"a", "c", "b"},
       {},
       {1, 0, 0}},
      {"Delete notifies, an absent key does nothing",
       EvictionPolicy::LRA,
       3,
       {SetOp{"a"}, SetOp{"b"}, DeleteOp{"a"}, DeleteOp{"zz"}, DeleteOp{"a"}},
       {"b"},
       {"a:Deleted"},
       {0}},
      {"a deleted slot is reused without dropping",
       EvictionPolicy::LRI,
       2,
       {SetOp{"a"}, SetOp{"b"}, DeleteOp{"b"}, SetOp{"c"}},
       {"c", "a"},
       {"b:Deleted"},
       {1, 1}},
      {"missing Get changes nothing",
       EvictionPolicy::LRA,
       2,
       {SetOp{"a"}, GetOp{"x"}, SetOp{"b"}},
       {"b", "a"},
       {},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Collector col;
    auto cache = Cache::New(Cfg()
                                .WithMaxSize(c.max_size)
                                .WithTTL(1h)
                                .WithEvictionChannel(col.Channel())
                                .WithEvictionPolicy(c.policy)
                                .WithClock(clock.Fn()));
    for (const auto& op : c.ops) {
      // Gives each operation its own time. The longest script takes five seconds, far below the
      // TTL of one hour, so nothing expires here.
      clock.Advance(1s);
      // The variant has three alternatives, so what is neither a SetOp nor a GetOp must be a
      // DeleteOp and std::get cannot throw.
      if (auto* s = std::get_if<SetOp>(&op))
        ASSERT_TRUE(cache->Set(s->key, s->value).has_value());
      else if (auto* g = std::get_if<GetOp>(&op))
        (void)cache->Get(g->key);
      else
        cache->Delete(std::get<DeleteOp>(op).key);
    }
    EXPECT_EQ(cache->Len(), c.keys.size());
    auto state = cache->GetState();
    std::vector<std::string> keys;
    std::vector<std::int64_t> counters;
    for (const auto& e : state.entries) {
      keys.push_back(e.key);
      counters.push_back(e.counter);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(counters, c.counters);
    // Keys must agree with the exported state, in the same order from most to least recent.
    EXPECT_EQ(cache->Keys(), c.keys);
    EXPECT_EQ(Describe(col.WaitFor(c.notices.size())), c.notices);
  }
}

TEST(TLRU, LRARefusesToReplaceAPresentKey) {
  FakeClock clock;
  // No policy is set, so this also relies on LRA being the default.
  auto cache = Cache::New(Cfg().WithTTL(1h).WithClock(clock.Fn()));
  ASSERT_TRUE(cache->Set("k", "first").has_value());
  // Moves the time so that a refresh by the refused Set would show: last_used_at would then be one
  // second past kStart.
  clock.Advance(1s);
  auto r = cache->Set("k", "second");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "TLRU.Set: Key 'k' already exists. Entry replacement is not allowed in LRA EvictionPolicy");
  auto st = cache->GetState();
  ASSERT_EQ(st.entries.size(), 1u);
  EXPECT_EQ(st.entries[0].value, "first");
  EXPECT_EQ(st.entries[0].counter, 0);
  EXPECT_EQ(st.entries[0].last_used_at, kStart);
}

TEST(TLRU, GetReturnsACopyWithCounterAndTimes) {
  FakeClock clock;
  auto lri = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(EvictionPolicy::LRI).WithClock(clock.Fn()));
  ASSERT_TRUE(lri->Set("k", "v1").has_value());
  clock.Advance(10s);
  ASSERT_TRUE(lri->Set("k", "v2").has_value());
  clock.Advance(5s);
  auto e = lri->Get("k");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->value, "v2");
  // Both Sets count and the Get does not.
  EXPECT_EQ(e->counter, 2);
  // Replacing the value keeps the creation time of the first Set.
  EXPECT_EQ(e->created_at, kStart);
  EXPECT_EQ(e->last_used_at, kStart + 10s);  // Get does not refresh under LRI

  auto lra = Cache::New(Cfg().WithTTL(1h).WithClock(clock.Fn()));
  ASSERT_TRUE(lra->Set("k", "v").has_value());
  clock.Advance(7s);
  e = lra->Get("k");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->counter, 1);
  EXPECT_EQ(e->last_used_at, clock.Now());  // refreshed by the Get
  EXPECT_FALSE(lra->Get("absent").has_value());
}

TEST(TLRU, ClearSendsNoNotices) {
  Collector col;
  auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionChannel(col.Channel()));
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(cache->Set(k, "v").has_value());
  cache->Clear();
  EXPECT_EQ(cache->Len(), 0u);
  EXPECT_FALSE(cache->Has("a"));
  cache->Delete("a");
  // A marker that closes the sequence. Had Clear sent notices for a, b or c, they would have
  // arrived ahead of this one and the list would not be d alone.
  ASSERT_TRUE(cache->Set("d", "v").has_value());
  cache->Delete("d");
  EXPECT_EQ(Describe(col.WaitFor(1)), std::vector<std::string>{"d:Deleted"});
}

// ---- time to live ---------------------------------------------------------

TEST(TLRU, ExpiredEntryIsGoneOnLookupWithANoticeRightAway) {
  for (auto policy : {EvictionPolicy::LRA, EvictionPolicy::LRI}) {
    SCOPED_TRACE(PolicyText(policy));
    FakeClock clock;
    Collector col;
    auto cache = Cache::New(
        Cfg().WithTTL(1h).WithEvictionChannel(col.Channel()).WithEvictionPolicy(policy).WithClock(clock.Fn()));
    ASSERT_TRUE(cache->Set("k", "v").has_value());
    clock.Advance(2h);
    EXPECT_TRUE(cache->Has("k"));  // not swept yet
    // The lookup itself finds the entry two hours old against a TTL of one, removes it and sends
    // the notice. Has, by contrast, only reports presence and does not look at the age.
    EXPECT_FALSE(cache->Get("k").has_value());
    EXPECT_FALSE(cache->Has("k"));
    auto got = col.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "k");
    EXPECT_EQ(got[0].reason, EvictionReason::Expired);
    // The notice carries the time of removal, not the moment when the TTL ran out an hour earlier.
    EXPECT_EQ(got[0].evicted_at, clock.Now());
  }
}

TEST(TLRU, BoundaryOfTheTTL) {
  FakeClock clock;
  // LRI matters here: under LRA the first Get would refresh the entry, and the extra nanosecond
  // would no longer carry it past the TTL.
  auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(EvictionPolicy::LRI).WithClock(clock.Fn()));
  ASSERT_TRUE(cache->Set("k", "v").has_value());
  clock.Advance(1h);
  // An age equal to the TTL still counts as alive; one nanosecond more does not.
  EXPECT_TRUE(cache->Get("k").has_value());
  clock.Advance(1ns);
  EXPECT_FALSE(cache->Get("k").has_value());
  EXPECT_FALSE(cache->Has("k"));

  // TTL 0: an entry lives until the clock moves at all.
  auto zero = Cache::New(Cfg().WithClock(clock.Fn()));
  ASSERT_TRUE(zero->Set("k", "v").has_value());
  EXPECT_EQ(zero->Keys(), std::vector<std::string>{"k"});
  clock.Advance(1ns);
  // Keys leaves out expired entries without a Get before it, unlike Has.
  EXPECT_TRUE(zero->Keys().empty());
}

TEST(TLRU, TimestampInThePastAgesTheEntryFromThatTime) {
  FakeClock clock;
  auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(EvictionPolicy::LRI).WithClock(clock.Fn()));
  // The third field is the time of last use. It sets the age, while created_at still takes the
  // clock's time at the Set.
  ASSERT_TRUE(cache->Set(Entry<std::string>{"past", "v", clock.Now() - 50min}).has_value());
  ASSERT_TRUE(cache->Set("now", "v").has_value());
  auto e = cache->Get("past");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->last_used_at, kStart - 50min);
  EXPECT_EQ(e->created_at, kStart);
  // The entry is now 50 + 11 = 61 minutes old, past the TTL of 60, while the one stored without a
  // time is only 11 minutes old.
  clock.Advance(11min);
  EXPECT_FALSE(cache->Get("past").has_value());
  EXPECT_TRUE(cache->Get("now").has_value());
}

TEST(TLRU, RefreshCountsOnlyWhileNotExpired) {
  FakeClock clock;
  // Lookups skip eviction, so an expired entry can still be refreshed.
  auto lra = Cache::New(Cfg().WithTTL(1h).WithSkipEvictionOnLookup(true).WithClock(clock.Fn()));
  ASSERT_TRUE(lra->Set("k", "v").has_value());
  clock.Advance(30min);
  EXPECT_EQ(lra->Get("k")->counter, 1);
  // The Get above refreshed the entry at 30 minutes, so its age is now two hours.
  clock.Advance(2h);
  auto e = lra->Get("k");  // expired at this moment: refreshed, not counted
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->counter, 1);
  EXPECT_EQ(e->last_used_at, clock.Now());

  auto lri = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(EvictionPolicy::LRI).WithClock(clock.Fn()));
  ASSERT_TRUE(lri->Set("k", "v").has_value());
  clock.Advance(2h);
  ASSERT_TRUE(lri->Set("k", "v2").has_value());  // not yet swept: replaced, not counted
  // A repeated Set on a live entry would have made this 2.
  EXPECT_EQ(lri->GetState().entries[0].counter, 1);
}

TEST(TLRU, SweepExpiresOldEntriesLeastRecentFirst) {
  FakeClock clock;
  Collector col;
  auto cache = Cache::New(Cfg()
                              .WithTTL(1h)
                              .WithEvictionChannel(col.Channel())
                              .WithEvictionPolicy(EvictionPolicy::LRI)
                              .WithGarbageCollectionInterval(5ms)
                              .WithSkipEvictionOnLookup(true)
                              .WithClock(clock.Fn()));
  // The clock stands still in this test, so the entries are given ages of three and two hours,
  // already beyond the TTL. Storing the older one first puts it at the least recent end, where the
  // notices are expected to begin.
  ASSERT_TRUE(cache->Set(Entry<std::string>{"older", "v", clock.Now() - 3h}).has_value());
  ASSERT_TRUE(cache->Set(Entry<std::string>{"old", "v", clock.Now() - 2h}).has_value());
  ASSERT_TRUE(cache->Set("fresh", "v").has_value());
  // With lookups skipping eviction, Get still answers for an expired entry.
  EXPECT_TRUE(cache->Get("old").has_value());
  EXPECT_EQ(cache->Keys().size(), 3u);
  // The sweep works in the background, so the test has to wait for its two notices before it
  // checks the remaining keys.
  auto got = col.WaitFor(2);
  EXPECT_EQ(Describe(got), (std::vector<std::string>{"older:Expired", "old:Expired"}));
  EXPECT_EQ(cache->Keys(), std::vector<std::string>{"fresh"});
}

// ---- state export and import -------------------------------------------

TEST(TLRU, StateRoundTripsThroughJSON) {
  FakeClock clock;
  auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(EvictionPolicy::LRI).WithClock(clock.Fn()));
  ASSERT_TRUE(cache->Set("a", "va").has_value());
  clock.Advance(1500ms);
  ASSERT_TRUE(cache->Set("b", "vb").has_value());
  clock.Advance(1s);
  ASSERT_TRUE(cache->Set("a", "va2").has_value());
  clock.Advance(250ms);

  // The expected times follow from the steps above: a is set at 09, b at 10.5, a again at 11.5,
  // and the export happens at 11.75. The second Set puts a in front with a counter of 2.
  State<std::string> st = cache->GetState();
  const char* fixture =
      R"({"entries":[)"
      R"({"key":"a","value":"va2","counter":2,"last_used_at":"2024-03-05T07:08:11.5Z","created_at":"2024-03-05T07:08:09Z"},)"
      R"({"key":"b","value":"vb","counter":1,"last_used_at":"2024-03-05T07:08:10.5Z","created_at":"2024-03-05T07:08:10.5Z"}],)"
      R"("eviction_policy":1,"extracted_at":"2024-03-05T07:08:11.75Z"})";
  // Compared as text, so the order of the fields and the time format are fixed as well: fractions
  // lose their trailing zeros and whole seconds have none.
  EXPECT_EQ(json::Serialize(st.ToJSON()), fixture);

  auto parsed = State<std::string>::FromJSON(boost::json::parse(fixture));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  auto fresh = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(EvictionPolicy::LRI).WithClock(clock.Fn()));
  // Shows that SetState replaces the contents instead of merging into them.
  ASSERT_TRUE(fresh->Set("gone", "x").has_value());
  ASSERT_TRUE(fresh->SetState(*parsed).has_value());
  EXPECT_FALSE(fresh->Has("gone"));
  // Can match in full, extracted_at included, because the clock has not moved since the first
  // export.
  EXPECT_EQ(json::Serialize(fresh->GetState().ToJSON()), fixture);
}

TEST(TLRU, SetStateRefusesTheOtherPolicyAndChangesNothing) {
  struct Case {
    EvictionPolicy cache;
    int state;
    const char* error;
  };
  const Case cases[] = {
      {EvictionPolicy::LRI, 0, "TLRU.SetState: Incompatible EvictionPolicy in state: LRA"},
      {EvictionPolicy::LRA, 1, "TLRU.SetState: Incompatible EvictionPolicy in state: LRI"},
      {EvictionPolicy::LRA, 7, "TLRU.SetState: Incompatible EvictionPolicy in state: EvictionPolicy(7)"},
  };
  for (const auto& c : cases) {
    auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionPolicy(c.cache));
    ASSERT_TRUE(cache->Set("keep", "v").has_value());
    State<std::string> st;
    // The cast allows 7, which names no policy; the error message then shows the bare number.
    st.eviction_policy = static_cast<EvictionPolicy>(c.state);
    st.entries.push_back({"other", "v", 1, kStart, kStart});
    auto r = cache->SetState(st);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    // The refusal must come before anything is cleared or imported: the old key remains and the
    // state's entry is absent.
    EXPECT_EQ(cache->Keys(), std::vector<std::string>{"keep"});
  }
}

TEST(TLRU, RestoredStateAboveTheBoundShrinksAsNewKeysArrive) {
  Collector col;
  auto cache = Cache::New(Cfg().WithMaxSize(2).WithTTL(1h).WithEvictionChannel(col.Channel()));
  State<std::string> st;
  auto now = Clock::now();
  for (const char* k : {"a", "b", "c", "d"}) st.entries.push_back({k, "v", 0, now, now});
  // A second entry for a key already imported is ignored: the length stays 4 and a keeps its first
  // value.
  st.entries.push_back({"a", "duplicate", 0, now, now});
  ASSERT_TRUE(cache->SetState(st).has_value());
  EXPECT_EQ(cache->Len(), 4u);  // the bound is not applied on import
  // One Set brings the cache from four entries down to its bound of two. The state lists the most
  // recent first, so d goes first, then c and b, which leaves e and a.
  ASSERT_TRUE(cache->Set("e", "v").has_value());
  EXPECT_EQ(cache->Keys(), (std::vector<std::string>{"e", "a"}));
  EXPECT_EQ(Describe(col.WaitFor(3)), (std::vector<std::string>{"d:Dropped", "c:Dropped", "b:Dropped"}));
  EXPECT_EQ(cache->Get("a")->value, "v");
}

TEST(TLRU, StateFromBadJSONIsAnError) {
  // These all parse as JSON, so the failures come from FromJSON: a value that is not an object, a
  // field of the wrong type, or a time it cannot read.
  const char* bad[] = {
      "[]",
      R"({"entries":{}})",
      R"({"entries":[{"key":1}]})",
      R"({"entries":[{"key":"a","last_used_at":"yesterday"}]})",
      R"({"entries":[{"key":"a","counter":"1"}]})",
      R"({"eviction_policy":"LRI"})",
  };
  for (const char* text : bad) EXPECT_FALSE(State<std::string>::FromJSON(boost::json::parse(text)).has_value()) << text;
  // Absent fields are no error; they take their defaults, an empty list and LRA.
  auto empty = State<std::string>::FromJSON(boost::json::parse("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(empty->eviction_policy, EvictionPolicy::LRA);
}

TEST(TLRU, NoticesCarryTheEntry) {
  FakeClock clock;
  Collector col;
  auto cache = Cache::New(Cfg()
                              .WithMaxSize(1)
                              .WithTTL(1h)
                              .WithEvictionChannel(col.Channel())
                              .WithEvictionPolicy(EvictionPolicy::LRI)
                              .WithClock(clock.Fn()));
  ASSERT_TRUE(cache->Set("a", "va").has_value());
  clock.Advance(2s);
  ASSERT_TRUE(cache->Set("a", "va2").has_value());
  clock.Advance(3s);
  // The bound is one entry, so storing b drops a. The notice shows a as it was last stored:
  // created at 0 s, used at 2 s with a counter of 2, evicted at 5 s.
  ASSERT_TRUE(cache->Set("b", "vb").has_value());
  auto got = col.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "a");
  EXPECT_EQ(got[0].value, "va2");
  EXPECT_EQ(got[0].counter, 2);
  EXPECT_EQ(got[0].created_at, kStart);
  EXPECT_EQ(got[0].last_used_at, kStart + 2s);
  EXPECT_EQ(got[0].evicted_at, kStart + 5s);
  EXPECT_EQ(json::Serialize(got[0].ToJSON()),
            R"({"key":"a","value":"va2","counter":2,"last_used_at":"2024-03-05T07:08:11Z",)"
            R"("created_at":"2024-03-05T07:08:09Z","evicted_at":"2024-03-05T07:08:14Z","reason":0})");
  EXPECT_EQ(ReasonText(EvictionReason::Expired), "Expired");
  EXPECT_EQ(ReasonText(EvictionReason::Deleted), "Deleted");
  // A value outside the enumeration is printed as its number.
  EXPECT_EQ(ReasonText(static_cast<EvictionReason>(9)), "EvictionReason(9)");
}

// ---- shutdown --------------------------------------------------------------

TEST(TLRU, ShutdownRefusesSetClosesTheChannelAndKeepsReads) {
  // Both ways of stopping the cache must have the same effect.
  for (bool via_parent : {false, true}) {
    SCOPED_TRACE(via_parent ? "parent context canceled" : "Shutdown");
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    Collector col;
    auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionChannel(col.Channel()).WithContext(parent));
    ASSERT_TRUE(cache->Set("a", "v").has_value());
    if (via_parent)
      cancel();
    else
      cache->Shutdown();
    // Waits for the collecting thread to see the close, which makes the check for an empty list at
    // the end final.
    EXPECT_TRUE(col.WaitClosed());
    EXPECT_TRUE(cache->Ctx().Done());

    auto r = cache->Set("b", "v");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "TLRU.start: TLRU instance has been shutdown");
    EXPECT_FALSE(cache->Has("b"));
    // Only storing is refused: Get still answers, and the Delete below still removes the entry.
    EXPECT_TRUE(cache->Get("a").has_value());
    cache->Delete("a");  // its notice has nowhere to go and is dropped
    EXPECT_EQ(cache->Len(), 0u);
    EXPECT_TRUE(col.Got().empty());
  }
}

TEST(TLRU, ShutdownBeforeAnySetStillClosesTheChannel) {
  Collector col;
  auto cache = Cache::New(Cfg().WithEvictionChannel(col.Channel()));
  // No Set has run, yet the channel still has to be closed, or its receiver would wait on.
  cache->Shutdown();
  EXPECT_TRUE(col.WaitClosed());
}

TEST(TLRU, ShutdownReleasesSendersNobodyReceivesFrom) {
  auto ch = std::make_shared<EvictionChannel<std::string>>();  // never drained
  auto cache = Cache::New(Cfg().WithTTL(1h).WithEvictionChannel(ch).WithGarbageCollectionInterval(1ms));
  // Two hours old against a TTL of one, so the sweep finds it on its first pass and tries to send
  // a notice.
  ASSERT_TRUE(cache->Set(Entry<std::string>{"old", "v", Clock::now() - 2h}).has_value());
  ASSERT_TRUE(cache->Set("k", "v").has_value());
  std::thread deleter([&] { cache->Delete("k"); });  // blocks in its send
  std::this_thread::sleep_for(20ms);                 // the sweep blocks too
  // Has to release both blocked senders, or neither the join nor the reset below would return.
  cache->Shutdown();
  deleter.join();
  // Comes after the join because the deleting thread uses the cache through this pointer.
  cache.reset();  // joins the sweep
  EXPECT_TRUE(ch->Closed());
}

// ---- concurrency -------------------------------------------------------------

TEST(TLRU, ReceiverMayCallBackIntoTheCache) {
  // Declared before the Collector because the callback uses it on the collecting thread. It is
  // null until the assignment below, but no notice can arrive before the cache exists.
  std::shared_ptr<Cache> cache;
  std::atomic<int> callbacks{0};
  Collector col([&](const Notice& n) {
    // Runs while the evicting call is still waiting for this receiver.
    (void)cache->Has(n.key);
    (void)cache->Len();
    (void)cache->Keys();
    (void)cache->Get("k0");
    (void)cache->GetState();
    ++callbacks;
  });
  // LRI because the threads store the same keys again and again; LRA would refuse a Set of a
  // present key and fail the assertion.
  cache = Cache::New(
      Cfg().WithMaxSize(8).WithTTL(1h).WithEvictionChannel(col.Channel()).WithEvictionPolicy(EvictionPolicy::LRI));
  constexpr int kThreads = 4, kOps = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // The 40 names are shared between threads: thread 0 and thread 2 both begin at k0, since
        // 600 % 40 is 0. The Sets reach 20 of them against a bound of 8, so entries keep being
        // dropped.
        std::string key = "k" + std::to_string((t * kOps + i) % 40);
        switch (i % 4) {
          case 0:
          case 1:
            ASSERT_TRUE(cache->Set(key, "v").has_value());
            break;
          case 2:
            (void)cache->Get(key);
            break;
          case 3:
            cache->Delete(key);
            break;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache->Len(), 8u);
  EXPECT_GT(callbacks.load(), 0);
  // Done while the Collector still runs. Once the channel is seen closed, no callback is using the
  // cache any more, and both can be destroyed.
  cache->Shutdown();
  EXPECT_TRUE(col.WaitClosed());
}

TEST(TLRU, EveryEvictionIsNotifiedOnce) {
  Collector col;
  auto cache = Cache::New(Cfg().WithMaxSize(16).WithTTL(1h).WithEvictionChannel(col.Channel()));
  constexpr int kThreads = 4, kKeys = 500;
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        // The thread number makes each key unique and it is stored once, so LRA has no present key
        // to refuse and a name seen twice among the notices means a double notice.
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        if (cache->Set(key, "v")) ++stored;
        if (i % 3 == 0) (void)cache->Get(key);
        // The key may already have been dropped to make room; the Delete then finds nothing and
        // sends no second notice.
        if (i % 5 == 0) cache->Delete(key);
      }
    });
  for (auto& th : threads) th.join();
  // What was stored and is no longer there must have been evicted. Nothing reaches the TTL of one
  // hour and Clear is not called, so each missing entry was dropped or deleted and owes one
  // notice.
  std::size_t evicted = static_cast<std::size_t>(stored.load()) - cache->Len();
  auto got = col.WaitFor(evicted);
  // WaitFor returns at least this many unless it times out, so the equality catches both a lost
  // notice and a surplus one that has arrived.
  EXPECT_EQ(got.size(), evicted);
  std::set<std::string> unique;
  for (const auto& n : got) unique.insert(n.key);
  EXPECT_EQ(unique.size(), got.size());
}

}  // namespace
}  // namespace norvane::utils::tlru
