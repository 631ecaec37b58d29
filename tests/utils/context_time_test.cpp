/*
 * Tests how contexts end, how errors chain, and how instants and durations turn into text and
 * back. The context cases build small parent and child trees, end them at one point and check what
 * the descendants report and how many deadline entries remain. The time cases compare with fixed
 * literals or with the C library; the zone test changes TZ for the whole process and puts it back
 * after the last zone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/time.hpp"

namespace nu = norvane::utils;
using namespace std::chrono_literals;

TEST(Context, CancelPropagatesCauseToChildren) {
  auto [parent, cancel] = nu::Context::WithCancelCause(nu::Context::Background());
  // The value context sits between two cancelable ones, so the lookup has to climb and the
  // cancellation has to pass down through it.
  auto child = nu::Context::WithValue(parent, "k", std::string("v"));
  auto [grand, gcancel] = nu::Context::WithCancel(child);
  EXPECT_FALSE(grand.Done());
  EXPECT_EQ(grand.ValueAs<std::string>("k"), "v");
  auto cause = nu::Error::New("stop now");
  cancel(cause);
  EXPECT_TRUE(grand.Done());
  EXPECT_TRUE(grand.Err().Is(nu::Canceled()));
  EXPECT_EQ(grand.Err().Message(), "context canceled");
  EXPECT_TRUE(grand.Cause().Is(cause));
  cancel(nu::Error::New("second"));  // the first cause stays
  EXPECT_TRUE(parent.Cause().Is(cause));
  gcancel();
  // A child made after the parent ended is ended at once.
  auto [late, lc] = nu::Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  lc();
}

TEST(Context, DeadlineIsATimeoutNotACancel) {
  auto [ctx, cancel] = nu::Context::WithTimeout(nu::Context::Background(), 50ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(nu::DeadlineExceeded()));
  EXPECT_FALSE(ctx.Err().Is(nu::Canceled()));
  cancel();
  // A negative timeout puts the deadline in the past, so the context is done without any wait.
  auto [past, pc] = nu::Context::WithTimeout(nu::Context::Background(), -1ns);
  EXPECT_TRUE(past.Done());
  pc();
}

// A context that ends or goes away before its deadline takes its entry out
// of the deadline timer at once, in every way it can end; one whose deadline
// passes leaves none behind either.
TEST(Context, EarlyEndReleasesItsDeadline) {
  // Later counts are relative to this one, so deadlines still pending from elsewhere do not
  // matter.
  const auto before = nu::detail::PendingDeadlines();
  auto [parent, cancel_parent] = nu::Context::WithCancel(nu::Context::Background());
  auto [canceled, cancel] = nu::Context::WithTimeout(parent, 1h);
  auto [by_parent, by_parent_cancel] = nu::Context::WithTimeout(parent, 1h);
  auto [dropped, dropped_cancel] = nu::Context::WithTimeout(nu::Context::Background(), 1h);
  // A later deadline than its parent's needs no entry of its own.
  auto [inner, inner_cancel] = nu::Context::WithTimeout(canceled, 2h);
  // The three entries are those of canceled, by_parent and dropped; inner is bound by the 1h of
  // canceled, which comes before its own 2h.
  EXPECT_EQ(nu::detail::PendingDeadlines(), before + 3);

  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_EQ(nu::detail::PendingDeadlines(), before + 2);
  cancel_parent();
  EXPECT_TRUE(by_parent.Done());
  EXPECT_TRUE(by_parent.Err().Is(nu::Canceled()));
  EXPECT_EQ(nu::detail::PendingDeadlines(), before + 1);
  {
    // Moving the context into this block and clearing its cancel function gives up both handles
    // without cancelling, so the entry has to go with the context itself.
    auto gone = std::move(dropped);
    dropped_cancel = nullptr;
  }
  EXPECT_EQ(nu::detail::PendingDeadlines(), before);

  // Made under an ended parent: ended at once, no entry.
  auto [late, late_cancel] = nu::Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(nu::detail::PendingDeadlines(), before);

  auto [soon, soon_cancel] = nu::Context::WithTimeout(nu::Context::Background(), 1ms);
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(soon.Err().Is(nu::DeadlineExceeded()));
  EXPECT_EQ(nu::detail::PendingDeadlines(), before);
}

TEST(Context, OnDoneFiresOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = nu::Context::WithCancel(nu::Context::Background());
  int fired = 0, removed = 0;
  // The registration has to be held: when gone leaves its block below, its callback is
  // unregistered, and removed stays 0.
  auto reg = ctx.OnDone([&] { ++fired; });
  {
    auto gone = ctx.OnDone([&] { ++removed; });
  }
  // Ending the context from another thread and then again here must still run the callback once;
  // the join orders its write to fired before the read.
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  int immediate = 0;
  auto r2 = ctx.OnDone([&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
  EXPECT_FALSE(nu::Context::Background().Done());
  EXPECT_FALSE(nu::Context::Background().WaitFor(1ms));
}

TEST(Errors, ChainsJoinsAndIdentity) {
  auto sentinel = nu::Error::New("sentinel");
  auto wrapped = nu::Error::Wrap(nu::Error::Wrap(sentinel, "mid"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: mid: sentinel");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(nu::Error::New("sentinel")));  // same text, other error
  // Empty errors add no line to the joined text, and a join of nothing but empty ones is itself
  // empty.
  auto joined = nu::Join({nu::Error(), nu::Error::New("a"), wrapped});
  EXPECT_EQ(joined.Message(), "a\nouter: mid: sentinel");
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_FALSE(nu::Join({nu::Error(), nu::Error()}));
  auto st = nu::Stacktrace::Capture();
  EXPECT_FALSE(st.Empty());
  EXPECT_LE(st.Frames().size(), nu::Stacktrace::kMaxFrames);
}

TEST(Times, RFC3339FormatAndParse) {
  struct Case {
    const char* in;
    std::int64_t unix_ns;
  } cases[] = {
      {"2026-12-15T12:00:00Z", 1797336000000000000LL},
      {"2026-12-15T12:00:00.5Z", 1797336000500000000LL},
      {"2026-12-15T13:30:00.000000001+01:30", 1797336000000000001LL},
      {"1970-01-01T00:00:00Z", 0},
  };
  // The third case reads 13:30 at an offset of +01:30, which is 12:00 UTC, and its last digit is
  // one nanosecond, so it equals the first case plus 1.
  for (const auto& c : cases) {
    auto t = nu::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(), c.unix_ns) << c.in;
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15T12:00:00", "2026-13-15T12:00:00Z", "2026-12-15T12:00:00.Z",
                          "2026-12-15T12:00:00Zjunk"})
    EXPECT_FALSE(nu::ParseRFC3339(bad)) << bad;
  nu::TimePoint t{std::chrono::nanoseconds(1797336000120000000LL)};
  EXPECT_EQ(nu::FormatRFC3339NanoUTC(t), "2026-12-15T12:00:00.12Z");
  EXPECT_EQ(nu::FormatRFC3339NanoUTC(nu::TimePoint{}), "1970-01-01T00:00:00Z");
  // Local form round-trips whatever the machine's zone.
  EXPECT_EQ(*nu::ParseRFC3339(nu::FormatRFC3339Nano(t)), t);
}

// The C library's rendering of an instant, as the independent reference.
std::string ReferenceRFC3339(std::int64_t unix_ns, bool utc) {
  // Division truncates toward zero, so an instant before 1970 needs a borrow: -1 gives 0 s and -1
  // ns, which becomes -1 s and 999999999 ns, or 23:59:59.999999999 on the last day of 1969.
  std::int64_t secs = unix_ns / 1000000000, nanos = unix_ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) gmtime_r(&tt, &tm); else localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    // Nine padded digits keep the place value: 120000000 becomes .12 and 5 becomes .000000005. As
    // nanos is not zero, the trimming stops at a digit before it reaches the dot.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off so that division and remainder work on a positive value: 20700 gives
  // +05:45 and -18000 gives -05:00.
  long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return out + buf;
}

TEST(Times, RFC3339FormatMatchesTheCLibraryInEveryZone) {
  // Instants around DST changes in New York (2026-03-08 07:00Z, 2026-11-01
  // 06:00Z), before 1970, at whole seconds and at both ends of the range.
  std::vector<std::int64_t> instants{0,
                                     -1,
                                     -1000000000LL,
                                     1772953200000000000LL - 1,
                                     1772953200000000000LL,
                                     1793512800000000000LL - 1,
                                     1793512800000000000LL,
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min()};
  // A fixed seed makes each run test the same instants; it must not be zero, as the xorshift steps
  // would then stay at zero.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // 1900 to 2100, with and without fractions.
    std::int64_t ns = static_cast<std::int64_t>(x % 6311433600ULL) * 1000000000LL - 2208988800LL * 1000000000LL;
    if (i % 2) ns += static_cast<std::int64_t>(x % 1000000000ULL);
    instants.push_back(ns);
  }
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv below can invalidate the pointer from getenv.
  std::string saved = old_tz ? old_tz : "";
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kathmandu", "Australia/Lord_Howe"}) {
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ on its own, so without this call the reference could keep the
    // previous zone.
    tzset();
    // Same thread for every zone: a change of TZ must not reuse the offset
    // cached for the previous zone.
    for (auto ns : instants) {
      nu::TimePoint t{std::chrono::nanoseconds(ns)};
      ASSERT_EQ(nu::FormatRFC3339Nano(t), ReferenceRFC3339(ns, false)) << zone << " " << ns;
      ASSERT_EQ(nu::FormatRFC3339NanoUTC(t), ReferenceRFC3339(ns, true)) << ns;
    }
  }
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Times, DurationText) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {250000000, "250ms"},
      {90000000000LL, "1m30s"},
      {3600000000000LL, "1h0m0s"},
      {3723500000000LL, "1h2m3.5s"},
      {-2000000000LL, "-2s"},
  };
  // Each text is checked in both directions. 3723.5 s splits into 1h, 2m and 3.5s, and lower units
  // stay even when they are zero, as in 1h0m0s.
  for (const auto& c : cases) {
    EXPECT_EQ(nu::FormatDuration(std::chrono::nanoseconds(c.ns)), c.text);
    auto back = nu::ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->count(), c.ns) << c.text;
  }
  for (const char* bad : {"", "5", "1x", "h", "1.s5"}) EXPECT_FALSE(nu::ParseDuration(bad)) << bad;
  EXPECT_EQ(nu::ParseDuration("1.5h")->count(), 5400000000000LL);
}
