/*
 * Drives RotateWriter against real files in a temporary directory made afresh for each test, and
 * judges it by the names and contents left on disk. New opens or creates the current file and
 * rotates it at once if it is already at the size limit; WriteString makes the same check before
 * it writes. A rotation turns the current file into a stamped copy, then removes the oldest copies
 * beyond the file limit, which counts the current file too. Tests that rotate pass in a clock and
 * pin the time zone, so the expected stamps are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "log_test_util.hpp"
#include "utils/log/rotate_writer.hpp"

namespace norvane::utils::log {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTZ;

class RotateWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The permission checks depend on the mask: under 022 a mode of 0777 becomes 0755 and 0666
    // becomes 0644, whatever mask the process started with.
    old_umask_ = ::umask(022);
    char tmpl[] = "/tmp/rotate-writer-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array, and root_ can only
    // be set afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::umask(old_umask_);
  }

  // Names in dir, sorted.
  static std::vector<std::string> List(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator yields entries in no specified order, so the list comparisons need this
    // sort.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // content mismatch.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
  }

  // A clock that advances one second per call from 2024-01-02T03:04:05 local.
  static ClockFn Ticking(std::shared_ptr<int> calls = std::make_shared<int>(0), int step = 1) {
    // The counter is shared so that copies of this callable go on counting together. It is a plain
    // int, so two threads must not run the clock at once.
    return [calls, step] {
      std::tm tm{};
      tm.tm_year = 124;
      tm.tm_mon = 0;
      tm.tm_mday = 2;
      tm.tm_hour = 3;
      tm.tm_min = 4;
      // With the default step the seconds run 5, 6, 7 and so on, and mktime carries values past 59
      // into the minutes. A step of 0 freezes the time.
      tm.tm_sec = 5 + step * (*calls)++;
      tm.tm_isdst = -1;
      // mktime takes the fields as local time, so a ScopedTZ has to be in place before the clock
      // first runs.
      return Clock::from_time_t(::mktime(&tm));
    };
  }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_F(RotateWriterTest, CreatesDirectoriesAndFileWithTheirPermissions) {
  fs::path dir = root_ / "a" / "b";
  auto w = RotateWriter::New(dir.string(), "agent.log", 5, 1 << 20);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_TRUE((*w)->WriteString("line\n").has_value());
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir / "agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read(dir / "agent.log"), "line\n");
}

TEST_F(RotateWriterTest, AppendsToAnExistingSmallFile) {
  Put(root_ / "agent.log", "old\n");
  auto w = RotateWriter::New(root_.string(), "agent.log", 5, 100);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->WriteString("new\n").has_value());
  EXPECT_EQ(List(root_), std::vector<std::string>{"agent.log"});
  EXPECT_EQ(Read(root_ / "agent.log"), "old\nnew\n");
}

TEST_F(RotateWriterTest, ExistingFileOverTheLimitRotatesBeforeTheFirstWrite) {
  ScopedTZ tz("UTC0");
  Put(root_ / "agent.log", std::string(100, 'x'));
  auto w = RotateWriter::New(root_.string(), "agent.log", 5, 50, Ticking());
  ASSERT_TRUE(w.has_value());
  // Nothing has been written yet: New alone moved the 100 bytes into a copy and opened a new
  // current file.
  EXPECT_EQ(List(root_), (std::vector<std::string>{"agent-20240102-030405.log", "agent.log"}));
  EXPECT_EQ(Read(root_ / "agent-20240102-030405.log"), std::string(100, 'x'));
  ASSERT_TRUE((*w)->WriteString("fresh\n").has_value());
  EXPECT_EQ(Read(root_ / "agent.log"), "fresh\n");
}

TEST_F(RotateWriterTest, RotatedNamesUseTheLocalTime) {
  // POSIX zone strings count west as positive, so this zone is 5:30 ahead of UTC and 03:04:05Z
  // becomes 08:34:05.
  ScopedTZ tz("XST-5:30");
  // Ten bytes against a limit of 10: reaching the limit is enough to rotate.
  Put(root_ / "agent.log", std::string(10, 'x'));
  auto clock = [] { return Clock::from_time_t(1704164645); };  // 2024-01-02T03:04:05Z
  auto w = RotateWriter::New(root_.string(), "agent.log", 5, 10, clock);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(List(root_), (std::vector<std::string>{"agent-20240102-083405.log", "agent.log"}));
}

// A copy is named after the file without its last extension, then the stamp, then .log whatever
// the extension was. So agent.txt yields a .log copy, and norvane.agent.log loses only its final
// part.
TEST_F(RotateWriterTest, RotatedCopyNames) {
  ScopedTZ tz("UTC0");
  struct Case {
    const char* file_name;
    const char* copy;
  };
  const Case cases[] = {
      {"agent.log", "agent-20240102-030405.log"},
      {"agent", "agent-20240102-030405.log"},
      {"agent.txt", "agent-20240102-030405.log"},
      {"norvane.agent.log", "norvane.agent-20240102-030405.log"},
  };
  for (const auto& c : cases) {
    // The first three cases yield the same copy name, so each case gets its own directory.
    fs::path dir = root_ / c.file_name;
    fs::create_directory(dir);
    Put(dir / c.file_name, "0123456789");
    auto w = RotateWriter::New(dir.string(), c.file_name, 5, 10, Ticking());
    ASSERT_TRUE(w.has_value()) << c.file_name;
    std::vector<std::string> want = {c.copy, c.file_name};
    // The order differs by case: "agent" sorts before its copy as a prefix of it, while
    // "agent.log" sorts after because '-' comes before '.'.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(List(dir), want) << c.file_name;
    EXPECT_EQ(Read(dir / c.copy), "0123456789");
  }
}

TEST_F(RotateWriterTest, SizeIsCheckedBeforeEachWrite) {
  ScopedTZ tz("UTC0");
  auto w = RotateWriter::New(root_.string(), "agent.log", 5, 10, Ticking());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->WriteString("12345678").has_value());
  // 8 < 10: the next write still lands in the same file and grows it past
  // the limit by that write.
  ASSERT_TRUE((*w)->WriteString("abcdefgh").has_value());
  EXPECT_EQ(List(root_), std::vector<std::string>{"agent.log"});
  // The file now holds 16 bytes, so this write rotates first. The copy carries the clock's first
  // reading, 030405, which shows that the earlier calls did not ask for the time.
  ASSERT_TRUE((*w)->WriteString("third").has_value());
  EXPECT_EQ(List(root_), (std::vector<std::string>{"agent-20240102-030405.log", "agent.log"}));
  EXPECT_EQ(Read(root_ / "agent-20240102-030405.log"), "12345678abcdefgh");
  EXPECT_EQ(Read(root_ / "agent.log"), "third");
}

TEST_F(RotateWriterTest, KeepsAtMostMaxFilesAndLeavesOtherFilesAlone) {
  ScopedTZ tz("UTC0");
  // Each name misses the copy pattern in one way: another prefix, no stamp, a longer base name,
  // another extension, a date of seven digits. Such files are neither removed nor counted toward
  // the limit of 3.
  const std::vector<std::string> others = {"other.log", "agent-notastamp.log", "agentx-20200101-000000.log",
                                           "agent-20200101-000000.txt", "agent-2020010-000000.log"};
  for (const auto& o : others) Put(root_ / o, "keep");
  auto w = RotateWriter::New(root_.string(), "agent.log", 3, 4, Ticking());
  ASSERT_TRUE(w.has_value());
  // Each text is 4 bytes, exactly the size limit, so one write fills the file.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*w)->WriteString("gen" + std::to_string(i)).has_value());

  // Six generations written; every write after the first rotated. After each
  // rotation the directory holds the current file and at most two copies.
  std::vector<std::string> want = others;
  // The five rotations stamp gen0 to gen4 with 030405 to 030409, and a limit of three files leaves
  // room for the two newest copies.
  want.insert(want.end(), {"agent-20240102-030408.log", "agent-20240102-030409.log", "agent.log"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(List(root_), want);
  EXPECT_EQ(Read(root_ / "agent-20240102-030408.log"), "gen3");
  EXPECT_EQ(Read(root_ / "agent-20240102-030409.log"), "gen4");
  EXPECT_EQ(Read(root_ / "agent.log"), "gen5");
  for (const auto& o : others) EXPECT_EQ(Read(root_ / o), "keep") << o;
}

TEST_F(RotateWriterTest, PrunesCopiesLeftByEarlierRuns) {
  ScopedTZ tz("UTC0");
  for (const char* old : {"agent-20230101-000000.log", "agent-20230102-000000.log", "agent-20230103-000000.log",
                          "agent-20230104-000000.log"})
    Put(root_ / old, "old");
  // At 4 bytes this file is full, so New rotates it and prunes in the same call: five copies are
  // cut to the newest two.
  Put(root_ / "agent.log", "full");
  auto w = RotateWriter::New(root_.string(), "agent.log", 3, 4, Ticking());
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(List(root_), (std::vector<std::string>{"agent-20230104-000000.log", "agent-20240102-030405.log",
                                                   "agent.log"}));
}

TEST_F(RotateWriterTest, CurrentFileWithoutExtensionIsNeverPrunedAsOldest) {
  ScopedTZ tz("UTC0");
  // "agent" sorts before "agent-2024...": the current file must still count
  // as the newest.
  auto w = RotateWriter::New(root_.string(), "agent", 2, 4, Ticking());
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*w)->WriteString("gen" + std::to_string(i)).has_value());
  // A limit of 2 leaves room for one copy, so gen0, stamped 030405, goes when gen1 is rotated out
  // at 030406.
  EXPECT_EQ(List(root_), (std::vector<std::string>{"agent", "agent-20240102-030406.log"}));
  EXPECT_EQ(Read(root_ / "agent-20240102-030406.log"), "gen1");
  EXPECT_EQ(Read(root_ / "agent"), "gen2");
}

TEST_F(RotateWriterTest, RotationsWithinOneSecondKeepEveryCopyInOrder) {
  ScopedTZ tz("UTC0");
  // Step 0 gives all three rotations the same stamp, and the limit of 10 keeps pruning out of
  // play.
  auto w = RotateWriter::New(root_.string(), "agent.log", 10, 4, Ticking(std::make_shared<int>(0), 0));
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*w)->WriteString("gen" + std::to_string(i)).has_value());
  auto names = List(root_);
  // The copy without a number is the oldest and still sorts first, because '.' comes before '_'.
  EXPECT_EQ(names, (std::vector<std::string>{"agent-20240102-030405.log", "agent-20240102-030405_001.log",
                                             "agent-20240102-030405_002.log", "agent.log"}));
  // Name order is age order, so pruning still removes the oldest first.
  EXPECT_EQ(Read(root_ / names[0]), "gen0");
  EXPECT_EQ(Read(root_ / names[1]), "gen1");
  EXPECT_EQ(Read(root_ / names[2]), "gen2");
}

TEST_F(RotateWriterTest, MaxFilesBelowTwoKeepsOnlyAFreshCurrentFile) {
  ScopedTZ tz("UTC0");
  // The three limits act alike: rotated copies do not stay, and the current file is kept even
  // where the number would allow no file.
  for (int max_files : {1, 0, -3}) {
    fs::path dir = root_ / std::to_string(max_files);
    auto w = RotateWriter::New(dir.string(), "agent.log", max_files, 4, Ticking());
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*w)->WriteString("gen" + std::to_string(i)).has_value()) << max_files;
    EXPECT_EQ(List(dir), std::vector<std::string>{"agent.log"}) << max_files;
    EXPECT_EQ(Read(dir / "agent.log"), "gen2");
  }
}

TEST_F(RotateWriterTest, RecoversWhenTheCurrentFileWasRemoved) {
  ScopedTZ tz("UTC0");
  auto w = RotateWriter::New(root_.string(), "agent.log", 3, 4, Ticking());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->WriteString("gen0").has_value());
  // On a POSIX system this removes only the name; the writer's open handle stays valid.
  fs::remove(root_ / "agent.log");
  // The open handle still reports the old size, so the next write rotates:
  // with nothing on disk to rename, it simply opens a new file.
  ASSERT_TRUE((*w)->WriteString("gen1").has_value());
  EXPECT_EQ(List(root_), std::vector<std::string>{"agent.log"});
  EXPECT_EQ(Read(root_ / "agent.log"), "gen1");
}

TEST_F(RotateWriterTest, ErrorsAreReturned) {
  Put(root_ / "file", "x");
  auto bad_dir = RotateWriter::New((root_ / "file" / "sub").string(), "agent.log", 3, 10);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_NE(bad_dir.error().Message().find("not a directory"), std::string::npos) << bad_dir.error().Message();

  EXPECT_FALSE(RotateWriter::New(root_.string(), "", 3, 10).has_value());
  EXPECT_FALSE(RotateWriter::New(root_.string(), "a/b.log", 3, 10).has_value());

  // Closing and writing again reopens the file.
  auto w = RotateWriter::New(root_.string(), "agent.log", 3, 1000);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().has_value());
  ASSERT_TRUE((*w)->WriteString("after close").has_value());
  EXPECT_EQ(Read(root_ / "agent.log"), "after close");
}

TEST_F(RotateWriterTest, ConcurrentWritesLoseNoLine) {
  ScopedTZ tz("UTC0");
  auto calls = std::make_shared<int>(0);
  // The 1200 lines come to about 21 KB, or some 40 files of 512 bytes, so the limit of 1000 files
  // is not reached. Pruning would take lines with it and spoil the count.
  auto w = RotateWriter::New(root_.string(), "agent.log", 1000, 512, Ticking(calls));
  ASSERT_TRUE(w.has_value());
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
        ASSERT_TRUE((*w)->WriteString(line).has_value());
      }
    });
  for (auto& th : threads) th.join();

  std::size_t lines = 0;
  for (const auto& name : List(root_)) {
    std::string content = Read(root_ / name);
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t nl = content.find('\n', start);
      // A line split by a rotation, or mixed with another, would leave a piece with no newline or
      // one that does not start with "thread ".
      ASSERT_NE(nl, std::string::npos) << name;
      ASSERT_EQ(content.compare(start, 7, "thread "), 0) << name;
      ++lines;
      start = nl + 1;
    }
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_GT(List(root_).size(), 5u);
}

}  // namespace
}  // namespace norvane::utils::log
