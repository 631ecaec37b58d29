// Identifiers drawn from batched random bytes stay unique across threads and
// across a fork (the child must not reuse what the parent had drawn).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "utils/uuid.hpp"

namespace norvane::utils {
namespace {

TEST(UUIDBatch, UniqueAcrossThreadsAndForks) {
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto id = UUID();
        std::lock_guard lk(mu);
        EXPECT_TRUE(seen.insert(id).second) << id;
      }
    });
  for (auto& t : ts) t.join();

  (void)UUID();  // leave a partly used batch behind in this thread
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = UUID();
    (void)!write(fds[1], id.data(), id.size());
    _exit(0);
  }
  std::string parent = UUID();
  char buf[16] = {};
  ASSERT_EQ(read(fds[0], buf, 15), 15);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(parent, std::string(buf, 15));
}

}  // namespace
}  // namespace norvane::utils
