/*
 * Checks a typed channel between threads, both unbuffered, where a send waits for a receiver, and
 * with a fixed capacity. The blocking cases start a peer thread, sleep so that it can reach its
 * blocking call, then receive, close or cancel, and join. A peer that is never released therefore
 * shows up as a hang in join rather than as a failed expectation.
 */
#include "utils/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

namespace norvane::utils {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendReturnsOnlyOnceAReceiverTookTheItem) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // A sender that starts late still leaves sent false, so a slow machine cannot fail this check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // nobody received yet
  auto v = ch.Receive();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
  // The value can arrive here before the sender thread stores true, so sent is read only after the
  // join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CloseReleasesWaitingSendersAndReceivers) {
  Channel<std::string> ch;
  std::thread sender([&] { EXPECT_FALSE(ch.Send("dropped")); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  sender.join();
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.Send("after close"));
  EXPECT_TRUE(ch.Closed());
  ch.Close();  // idempotent

  Channel<int> idle;
  std::thread receiver([&] { EXPECT_FALSE(idle.Receive().has_value()); });
  std::this_thread::sleep_for(10ms);
  idle.Close();
  receiver.join();
}

TEST(Channel, EndedContextReleasesBothEnds) {
  Channel<int> ch;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread sender([&, c = ctx] { EXPECT_FALSE(ch.Send(1, c)); });
  std::thread receiver([&] {
    // On ch the receiver could take the sender's 1 and neither call would have to wait for the
    // context, so it gets a channel of its own.
    Channel<int> other;
    EXPECT_FALSE(other.Receive(ctx).has_value());
  });
  std::this_thread::sleep_for(10ms);
  cancel();
  sender.join();
  receiver.join();
  // Already ended: no waiting at all.
  EXPECT_FALSE(ch.Send(2, ctx));
  EXPECT_FALSE(ch.Receive(ctx).has_value());
  EXPECT_FALSE(ch.Closed());
}

TEST(Channel, BufferedSendWaitsOnlyWhileFullAndCloseKeepsWhatIsBuffered) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));  // no receiver needed while there is room
  EXPECT_TRUE(ch.Send(2));
  std::atomic<bool> third{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(3));
    third = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third);  // full
  // Taking 1 makes room for 3; the buffer then holds 2 and 3 and is full again for the next
  // sender.
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_TRUE(third);

  // A full buffer gives up with the context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread waiting([&, c = ctx] { EXPECT_FALSE(ch.Send(4, c)); });
  std::this_thread::sleep_for(10ms);
  cancel();
  waiting.join();

  // Closing drops later sends but not what the buffer already holds, in order.
  ch.Close();
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_FALSE(ch.Receive().has_value());
}

TEST(Channel, ManySendersOneReceiverLoseNothing) {
  for (std::size_t capacity : {0, 1, 3}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    constexpr int kSenders = 4, kEach = 300;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        // Sender 2 sends 600 to 899, for example, so the four ranges together give 0 to 1199
        // without repeats.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(s * kEach + i));
      });
    std::vector<int> got;
    for (int i = 0; i < kSenders * kEach; ++i) got.push_back(*ch.Receive());
    for (auto& t : senders) t.join();
    std::sort(got.begin(), got.end());
    std::vector<int> want(kSenders * kEach);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace norvane::utils
