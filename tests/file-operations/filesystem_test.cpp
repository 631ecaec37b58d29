// The filesystem client on real temporary trees.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/read/wrappers.hpp"
#include "test_util.hpp"

namespace norvane::files::filesystem {
namespace {

using namespace files::testing;

// Builds the parameters of any operation whose type has a path member and leaves every other
// option at its default.
template <typename P>
P WithPath(std::string path) {
  P p;
  p.path = std::move(path);
  return p;
}

// The client's root is a subfolder of the temporary directory, so a test can place files beside
// the root and check that an operation neither reaches nor creates anything there. SetUp builds
// client_ with link following off; tests that need it on build a second client.
class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    client_.Build({root_.string(), false, "Remote"});
  }

  // The outcome of a client error (status, type, message, retry hint).
  static rpc::Value Outcome(const Error& err) { return ValueOf(err); }
  // An empty string means that the error carries no retry hint at all. When the internal part is
  // an object, it must hold retry_strategy as a string, since the lookup throws otherwise.
  static std::string Retry(const rpc::Value& v) {
    if (!v.error_response.internal || !v.error_response.internal->is_object()) return "";
    return std::string(v.error_response.internal->at("retry_strategy").as_string());
  }

  std::vector<std::string> Names(const list::ListResult& r) {
    std::vector<std::string> n;
    for (std::size_t i = 0; i < r.files.size(); ++i) n.push_back(r.files[i].name);
    return n;
  }

  list::ListResult List(rpc::Context& ctx, const std::string& json) {
    // EXPECT_ is used because gtest's fatal assertions need a function returning void. The result
    // is dereferenced right after, so the JSON passed in must be valid list parameters.
    auto p = list::Params::BuildFrom(Obj(json));
    EXPECT_TRUE(p);
    return client_.List(ctx, *p);
  }

  TempDir dir_;
  fs::path root_;
  Client client_{"norvane_agent"};
};

TEST_F(FilesystemTest, FullPathNeverClimbsAboveRoot) {
  const std::string r = root_.string();
  // Paths are resolved by their text alone, without looking at the disk. A ".." at the root is
  // dropped: in "a/../../b" the first one cancels a, the second has nothing left to remove, and b
  // remains directly under the root. Doubled and trailing slashes vanish.
  const std::pair<std::string, std::string> cases[] = {
      {"", r},           {".", r},           {"/", r},           {"..", r},           {"../../etc", r + "/etc"},
      {"a/../../b", r + "/b"}, {"/a//b/./c/", r + "/a/b/c"}, {"a/..", r}, {"../..", r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(client_.FullPath(in), want) << in;
  Client slash("x");
  // An empty root means the filesystem root. Joining must not double the slash, so the result is
  // "/a" and not "//a".
  slash.Build({"", false, ""});
  EXPECT_EQ(slash.Root(), "/");
  EXPECT_EQ(slash.FullPath("../a"), "/a");
}

TEST_F(FilesystemTest, Metadata) {
  WriteFile(root_ / "a/b.txt", "hello");
  auto ctx = JobContext("metadata");
  struct Case {
    std::string path, name, type;
    std::optional<std::int64_t> size;
  };
  // The name reported is the path that was asked for, not its last part, and the empty path
  // becomes ".". Folders carry no size, which differs from a size of 0.
  const Case ok[] = {{"", ".", "folder", std::nullopt},
                     {".", ".", "folder", std::nullopt},
                     {"a", "a", "folder", std::nullopt},
                     {"a/b.txt", "a/b.txt", "file", 5}};
  for (const auto& c : ok) {
    auto f = client_.Metadata(ctx, WithPath<metadata::Params>(c.path));
    ASSERT_TRUE(f) << c.path << ": " << f.error().Message();
    EXPECT_EQ(f->name, c.name);
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->size, c.size);
    EXPECT_TRUE(f->modified_at.has_value());
    EXPECT_FALSE(f->read_only);
  }
  auto mt = client_.Metadata(ctx, WithPath<metadata::Params>("a/b.txt"));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "a/b.txt").c_str(), &st), 0);
  // Compared in nanoseconds, so a modification time cut to whole seconds would fail. The seconds
  // are widened to 64 bits before the multiplication to keep it from overflowing where the time
  // type is narrower.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(mt->modified_at->time_since_epoch()).count(),
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);

  // Names the tree view refuses, and a missing one.
  for (const char* bad : {"/a", "a/", "./a", "a//b.txt", "a/../a"}) {
    auto f = client_.Metadata(ctx, WithPath<metadata::Params>(bad));
    ASSERT_FALSE(f) << bad;
    auto v = Outcome(f.error());
    EXPECT_EQ(v.status, "error");
    // FullPath would accept these spellings by cleaning them, but Metadata refuses them. The error
    // repeats the path exactly as given and holds no retry hint.
    EXPECT_EQ(v.error_response.type, "unknown_error") << bad;
    EXPECT_EQ(v.error_response.path, bad);
    EXPECT_EQ(Retry(v), "");
  }
  auto missing = client_.Metadata(ctx, WithPath<metadata::Params>("a/nope.txt"));
  ASSERT_FALSE(missing);
  auto v = Outcome(missing.error());
  EXPECT_EQ(v.error_response.type, "not_found");
  EXPECT_EQ(v.error_response.operation, "metadata");
  // The message is put together from the client name, the operation and the error type in words,
  // and the path in backquotes.
  EXPECT_EQ(v.error_response.message, "norvane_agent - Metadata: Not found `a/nope.txt`");
  EXPECT_EQ(Retry(v), "none");
}

TEST_F(FilesystemTest, MetadataOfFifoDoesNotHang) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Metadata therefore has to answer without such an open, and it reports whatever is not a folder
  // as a file.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto ctx = JobContext("metadata");
  auto f = client_.Metadata(ctx, WithPath<metadata::Params>("pipe"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->type, "file");
}

TEST_F(FilesystemTest, ListFiltersLimitsAndOrder) {
  for (const char* n : {"a.txt", "xabcx.txt", "ABC.txt", "docs/a.txt", "docs/b.txt", "sub1/x", "sub2/y"})
    WriteFile(root_ / n, "x");
  auto ctx = JobContext("list");

  // A limit of -1 lifts the limit. The order of entries is up to the filesystem, so the names are
  // sorted for the comparison, while the unsorted list is kept as the reference for the checks
  // below.
  auto all = List(ctx, R"({"limit":-1})");
  ASSERT_FALSE(all.err) << all.err.Message();
  std::vector<std::string> names = Names(all);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"ABC.txt", "a.txt", "docs", "sub1", "sub2", "xabcx.txt"}));

  // The limit counts accepted entries in directory order.
  auto two = List(ctx, R"({"limit":2})");
  // The expected value is the start of the full listing, which relies on an unchanged directory
  // being read in the same order twice.
  EXPECT_EQ(Names(two), std::vector<std::string>(names.begin(), names.begin() + 2));

  // The filter looks for a substring and respects case, so ABC.txt is not found.
  EXPECT_EQ(Names(List(ctx, R"({"filter":"abc"})")), (std::vector<std::string>{"xabcx.txt"}));
  EXPECT_EQ(Names(List(ctx, R"({"exact_match":"a.txt"})")), (std::vector<std::string>{"a.txt"}));
  // When both conditions are given, an entry must meet both: a.txt has no b in its name and is
  // dropped, but it does contain x and is kept in the next check.
  EXPECT_TRUE(Names(List(ctx, R"({"exact_match":"a.txt","filter":"b"})")).empty());
  EXPECT_EQ(Names(List(ctx, R"({"exact_match":"a.txt","filter":"x"})")), (std::vector<std::string>{"a.txt"}));
  // The filter sees only the entry's own name. Every result here would be named docs/something,
  // yet none matches docs.
  EXPECT_EQ(Names(List(ctx, R"({"path":"docs","filter":"docs"})")), std::vector<std::string>{});
  // The exact match also works on the bare name, although the result is returned with its folder
  // in front.
  auto docs = List(ctx, R"({"path":"docs","exact_match":"b.txt"})");
  EXPECT_EQ(Names(docs), (std::vector<std::string>{"docs/b.txt"}));
  EXPECT_EQ(docs.files[0].size, 1);

  // folders_only with limit 1: the first directory, files before it not counted.
  std::string first_dir;
  // Which of docs, sub1 and sub2 comes first depends on the filesystem, so the expected folder is
  // taken from the full listing above.
  for (const auto& n : names)
    if (fs::is_directory(root_ / n)) {
      first_dir = n;
      break;
    }
  auto one = List(ctx, R"({"folders_only":true,"limit":1})");
  EXPECT_EQ(Names(one), (std::vector<std::string>{first_dir}));
  EXPECT_EQ(one.files[0].type, "folder");
  EXPECT_FALSE(one.files[0].size.has_value());
}

TEST_F(FilesystemTest, ListDefaultLimitAndEmptyDirectory) {
  auto p = list::Params::BuildFrom(Obj("{}"));
  ASSERT_TRUE(p);
  // A missing limit takes the default, while a limit of the wrong type makes the parameters fail
  // to build instead of falling back to it.
  EXPECT_EQ(p->limit, 250000);
  EXPECT_FALSE(list::Params::BuildFrom(Obj(R"({"limit":"ten"})")));

  fs::create_directories(root_ / "empty");
  auto ctx = JobContext("list");
  auto r = List(ctx, R"({"path":"empty"})");
  EXPECT_FALSE(r.err);
  // The list counts as filled although nothing was added, and so an empty directory is written as
  // an empty array.
  ASSERT_TRUE(r.files.Filled());
  EXPECT_EQ(utils::json::Serialize(r.files.ToJSON()), "[]");
}

TEST_F(FilesystemTest, ListErrors) {
  WriteFile(root_ / "f.txt", "x");
  auto ctx = JobContext("list");
  struct Case {
    std::string path, type;
  };
  // FullPath maps both "/" and ".." to the root, but List does not accept them as names for it and
  // answers unknown_error.
  for (const Case& c : {Case{"f.txt", "path_is_filename"}, Case{"missing", "not_found"}, Case{"/", "unknown_error"},
                        Case{"..", "unknown_error"}}) {
    // The path is pasted into the JSON without escaping, so the cases must not contain quotes or
    // backslashes.
    auto r = List(ctx, R"({"path":")" + c.path + R"("})");
    ASSERT_TRUE(r.err) << c.path;
    // Even a failed listing hands back a filled, empty list beside the error.
    EXPECT_TRUE(r.files.Filled());
    EXPECT_EQ(r.files.size(), 0u);
    auto v = Outcome(r.err);
    EXPECT_EQ(v.error_response.type, c.type) << c.path;
    EXPECT_EQ(v.status, "error");
    EXPECT_EQ(v.error_response.operation, "list");
  }
}

TEST_F(FilesystemTest, ListStreamProtocol) {
  WriteFile(root_ / "a", "1");
  WriteFile(root_ / "b", "2");
  auto ctx = JobContext("list");
  std::vector<std::string> events;
  auto p = list::Params::BuildFrom(Obj("{}"));
  // The callback's arguments tell three events apart: a file pointer means an entry, an error
  // without a file means a failure, and neither means the end of the listing.
  client_.ListStream(ctx, *p, [&](File* f, const Error& e) {
    events.push_back(f ? "file" : e ? "error" : "end");
  });
  EXPECT_EQ(events, (std::vector<std::string>{"file", "file", "end"}));

  // No end mark when the directory cannot be opened.
  events.clear();
  p->path = "missing";
  client_.ListStream(ctx, *p, [&](File* f, const Error& e) { events.push_back(f ? "file" : e ? "error" : "end"); });
  EXPECT_EQ(events, (std::vector<std::string>{"error"}));

  // Cancellation stops the walk at the next entry with the context's error.
  auto [cctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  ctx.exec = cctx;
  // Canceled before the walk begins, so the result does not depend on timing.
  cancel();
  events.clear();
  p->path = "";
  utils::Error got;
  client_.ListStream(ctx, *p, [&](File* f, const Error& e) {
    events.push_back(f ? "file" : e ? "error" : "end");
    // The end mark arrives with an empty error. Without this condition it would overwrite the
    // cancellation that is checked below.
    if (e) got = e;
  });
  // Neither a nor b is delivered. Unlike a directory that cannot be opened, an interrupted walk
  // still sends the end mark after its error.
  EXPECT_EQ(events, (std::vector<std::string>{"error", "end"}));
  EXPECT_TRUE(got.Is(utils::Canceled()));
}

TEST_F(FilesystemTest, ListLinks) {
  // The target lies outside the root and holds ten bytes, so a size of 10 can only come from
  // following the link.
  WriteFile(dir_.path() / "outside/target.txt", "0123456789");
  fs::create_directories(root_ / "realdir");
  fs::create_symlink(dir_.path() / "outside/target.txt", root_ / "abs-link");
  fs::create_symlink("realdir", root_ / "dir-link");
  auto ctx = JobContext("list");

  auto plain = List(ctx, R"({"exact_match":"abs-link"})");
  ASSERT_EQ(plain.files.size(), 1u);
  EXPECT_EQ(plain.files[0].type, "file");
  struct stat lst;
  ASSERT_EQ(::lstat((root_ / "abs-link").c_str(), &lst), 0);
  // With following off, the link itself is described. Its size is the length of the target path,
  // as lstat gives it, and even a link to a folder has the type file.
  EXPECT_EQ(plain.files[0].size, lst.st_size);
  auto dl = List(ctx, R"({"exact_match":"dir-link"})");
  EXPECT_EQ(dl.files[0].type, "file");

  Client follow("norvane_agent");
  // The second setting turns link following on. Type and size then come from the target, while the
  // name stays that of the link.
  follow.Build({root_.string(), true, ""});
  auto p = list::Params::BuildFrom(Obj(R"({"exact_match":"abs-link"})"));
  auto r = follow.List(ctx, *p);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "abs-link");
  EXPECT_EQ(r.files[0].type, "file");
  EXPECT_EQ(r.files[0].size, 10);
  p = list::Params::BuildFrom(Obj(R"({"exact_match":"dir-link"})"));
  r = follow.List(ctx, *p);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].type, "folder");

  // A broken link ends the listing with the raw resolution error.
  fs::create_symlink("nowhere", root_ / "broken");
  p = list::Params::BuildFrom(Obj(R"({"limit":-1})"));
  r = follow.List(ctx, *p);
  ASSERT_TRUE(r.err);
  // This error has no structured value, so it has no type or status such as other listing failures
  // carry. The errno can still be recovered from it, and the message names the entry relative to
  // the root.
  EXPECT_EQ(AsValue(r.err), nullptr);
  EXPECT_EQ(ErrnoOf(r.err), ENOENT);
  EXPECT_EQ(r.err.Message(), "stat broken: no such file or directory");
}

TEST_F(FilesystemTest, MkdirAndTimes) {
  auto ctx = JobContext("mkdir");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means here and
  // below that the operation succeeded.
  EXPECT_FALSE(client_.Mkdir(ctx, WithPath<mkdir::Params>("new")));
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::owner_all, fs::perms::owner_all);

  auto again = Outcome(client_.Mkdir(ctx, WithPath<mkdir::Params>("new")));
  // An existing folder is reported with the status complete, because the state the caller wanted
  // is already there. The type still tells it apart from a fresh creation.
  EXPECT_EQ(again.status, "complete");
  EXPECT_EQ(again.error_response.type, "already_exists");
  EXPECT_EQ(Retry(again), "none");

  // Mkdir creates the last folder only. With x missing it answers not_found, even though the
  // parameters ask for parents.
  mkdir::Params nested;
  nested.path = "x/y";
  nested.mkdir_parents = true;
  auto missing = Outcome(client_.Mkdir(ctx, nested));
  EXPECT_EQ(missing.error_response.type, "not_found");

  // Any ".." in the text is refused, not only one that climbs: "a/.." would stay inside the root,
  // and "a..b" is an ordinary name, yet both end as invalid_path.
  for (const char* bad : {"../up", "a/..", "a..b"}) {
    auto v = Outcome(client_.Mkdir(ctx, WithPath<mkdir::Params>(bad)));
    EXPECT_EQ(v.error_response.type, "invalid_path") << bad;
    EXPECT_EQ(v.status, "error");
    EXPECT_EQ(v.error_response.message, std::string("norvane_agent - Mkdir: Invalid path `") + bad + "`");
  }

  mkdir::ParamsWithModifiedTime timed;
  timed.path = "timed";
  auto mtime = utils::ParseRFC3339("2020-05-06T07:08:09.5Z");
  timed.provided_mtime = *mtime;
  // The access time is set to about now and not to the given modification time. Two seconds are
  // subtracted because the comparison below is made in whole seconds.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  EXPECT_FALSE(client_.MkdirWithModifiedTime(ctx, timed));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "timed").c_str(), &st), 0);
  // This is 2020-05-06T07:08:09Z in Unix seconds; the remaining .5 is checked as 500000000 ns on
  // the next line.
  EXPECT_EQ(st.st_mtim.tv_sec, 1588748889);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_GE(st.st_atim.tv_sec, std::chrono::system_clock::to_time_t(before));
}

TEST_F(FilesystemTest, Delete) {
  auto ctx = JobContext("delete");
  for (bool recursive : {false, true}) {
    // Each spelling resolves to the root, also "a/.." although no folder a exists. The check must
    // hold above all for recursive deletion, which would take the whole tree with it.
    for (const char* p : {"", ".", "/", "a/..", "../.."}) {
      del::Params dp;
      dp.path = p;
      dp.recursive = recursive;
      auto v = Outcome(client_.Delete(ctx, dp));
      EXPECT_EQ(v.error_response.type, "unable_to_delete_root") << p;
      EXPECT_EQ(v.status, "error");
    }
  }
  del::Params root_msg;
  root_msg.path = "/";
  EXPECT_EQ(Outcome(client_.Delete(ctx, root_msg)).error_response.message,
            "norvane_agent - Unable to delete root `/`");
  EXPECT_TRUE(fs::exists(root_));

  WriteFile(root_ / "d/f.txt", "x");
  del::Params nonempty;
  nonempty.path = "d";
  auto v = Outcome(client_.Delete(ctx, nonempty));
  EXPECT_EQ(v.error_response.type, "directory_not_empty");
  // This error is built without an operation or internal details, so there is no retry hint to
  // read, and the message lacks the operation name that other errors show.
  EXPECT_EQ(v.error_response.operation, "");
  EXPECT_FALSE(v.error_response.internal.has_value());
  EXPECT_EQ(v.error_response.message, "norvane_agent - Directory not empty `d`");

  del::Params missing;
  missing.path = "nope";
  EXPECT_EQ(Outcome(client_.Delete(ctx, missing)).error_response.type, "not_found");
  // A recursive delete treats a missing path as already done, whereas the plain delete above
  // reports not_found.
  missing.recursive = true;
  EXPECT_FALSE(client_.Delete(ctx, missing));

  del::Params file;
  file.path = "d/f.txt";
  EXPECT_FALSE(client_.Delete(ctx, file));
  EXPECT_FALSE(fs::exists(root_ / "d/f.txt"));
  EXPECT_FALSE(client_.Delete(ctx, nonempty));  // now empty
  EXPECT_FALSE(fs::exists(root_ / "d"));

  WriteFile(root_ / "tree/a/b/c.txt", "x");
  WriteFile(dir_.path() / "keep/k.txt", "keep");
  // The linked folder lies outside the root, so a recursive delete that descended through links
  // would destroy files the client has no business with.
  fs::create_directory_symlink(dir_.path() / "keep", root_ / "tree/link");
  del::Params tree;
  tree.path = "tree";
  tree.recursive = true;
  EXPECT_FALSE(client_.Delete(ctx, tree));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(ReadFile(dir_.path() / "keep/k.txt"), "keep");  // links are removed, not followed
}

TEST_F(FilesystemTest, MoveFile) {
  auto ctx = JobContext("move_file");
  WriteFile(root_ / "a.txt", "A");
  WriteFile(root_ / "b.txt", "B");
  fs::create_directories(root_ / "dir");
  fs::create_directories(root_ / "emptydir");
  auto move = [&](std::string s, std::string d) {
    movefile::Params p;
    p.source_path = std::move(s);
    p.destination_path = std::move(d);
    return client_.MoveFile(ctx, p);
  };
  // An existing file at the destination is replaced without an error.
  EXPECT_FALSE(move("a.txt", "b.txt"));
  EXPECT_EQ(ReadFile(root_ / "b.txt"), "A");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));

  for (const char* target : {"dir", "emptydir"}) {
    auto v = Outcome(move("b.txt", target));
    // A folder is never replaced by a file. The refusal counts as complete, and the path in the
    // error is the source, not the folder that stands in the way.
    EXPECT_EQ(v.status, "complete") << target;
    EXPECT_EQ(v.error_response.type, "already_exists");
    EXPECT_EQ(v.error_response.path, "b.txt");
  }
  fs::create_directories(root_ / "other");
  // A plain POSIX rename would let a folder take the place of an empty one, so this refusal needs
  // a check of its own.
  EXPECT_EQ(Outcome(move("other", "emptydir")).error_response.type, "already_exists");
  EXPECT_TRUE(fs::exists(root_ / "other"));
  EXPECT_FALSE(move("dir", "dir"));  // a directory onto itself
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));

  auto v = Outcome(move("missing.txt", "x.txt"));
  EXPECT_EQ(v.error_response.type, "not_found");
  EXPECT_EQ(v.error_response.path, "missing.txt");
  EXPECT_EQ(v.error_response.message, "norvane_agent - Move file: Not found `missing.txt`");
}

TEST_F(FilesystemTest, CopyFile) {
  auto ctx = JobContext("copy_file");
  WriteFile(root_ / "a.txt", std::string(100000, 'a'));
  // The old destination is longer than the source. If it were not cut down, the last 100000 bytes
  // would still be b after the copy.
  WriteFile(root_ / "b.txt", std::string(200000, 'b'));
  auto copy = [&](std::string s, std::string d) {
    copyfile::Params p;
    p.source_path = std::move(s);
    p.destination_path = std::move(d);
    return client_.CopyFile(ctx, p);
  };
  EXPECT_FALSE(copy("a.txt", "b.txt"));
  EXPECT_EQ(ReadFile(root_ / "b.txt"), std::string(100000, 'a'));
  EXPECT_FALSE(copy("a.txt", "c.txt"));
  EXPECT_EQ(ReadFile(root_ / "c.txt"), std::string(100000, 'a'));

  // Onto itself, under the same name, another spelling, a hard link or a
  // symbolic link: the content survives.
  fs::create_hard_link(root_ / "a.txt", root_ / "hard.txt");
  // Emptying the destination before reading would destroy the source when both are the same file.
  // Comparing path texts is not enough to notice that: hard.txt shares the inode under another
  // name, and soft.txt reaches it through a link.
  fs::create_symlink("a.txt", root_ / "soft.txt");
  for (const char* dst : {"a.txt", "./a.txt", "x/../a.txt", "hard.txt", "soft.txt"}) {
    EXPECT_FALSE(copy("a.txt", dst)) << dst;
    EXPECT_EQ(ReadFile(root_ / "a.txt"), std::string(100000, 'a')) << dst;
  }

  auto v = Outcome(copy("missing", "x"));
  EXPECT_EQ(v.error_response.type, "not_found");
  // The error names the path that failed: the source here, the destination in the nodir case. A
  // missing source also leaves no empty destination behind.
  EXPECT_EQ(v.error_response.path, "missing");
  EXPECT_FALSE(fs::exists(root_ / "x"));
  v = Outcome(copy("a.txt", "nodir/x"));
  EXPECT_EQ(v.error_response.type, "not_found");
  EXPECT_EQ(v.error_response.path, "nodir/x");
  v = Outcome(copy("a.txt", ""));  // the root is a directory
  EXPECT_EQ(v.error_response.type, "unknown_error");

  // A job deadline stops the copy between chunks.
  auto [dctx, cancel] = utils::Context::WithTimeout(utils::Context::Background(), std::chrono::nanoseconds(0));  // expired
  ctx.exec = dctx;
  // An expired deadline is worth another attempt, hence the backoff hint, which the not_found
  // errors in this table of outcomes do not give.
  v = Outcome(copy("a.txt", "late.txt"));
  EXPECT_EQ(v.error_response.type, "timeout");
  EXPECT_EQ(Retry(v), "exponential_backoff");
  cancel();
}

TEST_F(FilesystemTest, MovesNeverPointALinkAboveTheRoot) {
  auto ctx = JobContext("move_file");
  // The link is created with the given target text, then from is moved to to. The moved path may
  // be the link itself or a folder above it, so links deep inside a moved tree must be examined
  // too.
  struct Case {
    std::string link, target, from, to;
    bool refused;
  };
  // A relative target is resolved from the folder that holds the link. From a/b, "../../x" means x
  // in the root; from a, the first step already reaches the root and the second would leave it. In
  // the last row the destination is cleaned to l in the root, where the same target climbs out.
  const Case cases[] = {
      {"a/b/l", "../../x", "a/b/l", "a/l", true},        // would resolve one level above the root
      {"a/b/l", "../../x", "a/b", "b", true},            // the link moves with its directory
      {"a/b/l", "../../x", "a/b/l", "a/b/m", false},     // same directory: same meaning
      {"a/b/l", "../x", "a/b/l", "c/d/l", false},        // now c/x, still inside
      {"a/b/l", "../../x", "a", "c/d/a", false},         // deeper: still inside
      {"a/b/l", "x/../../../y", "a/b/l", "c/d/e/l", true},  // ".." after a name that may be a link
      {"a/b/l", "/elsewhere", "a/b/l", "l", false},      // an absolute target keeps its meaning
      {"a/b/l", "../../x", "a/b/l", "/../../../l", true},  // the destination is confined first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target + ", move " + c.from + " to " + c.to);
    // A successful move changes the tree, so each case starts from an empty root.
    fs::remove_all(root_);
    fs::create_directories((root_ / c.link).parent_path());
    fs::create_symlink(c.target, root_ / c.link);
    fs::create_directories(root_ / "c/d/e");
    movefile::Params p;
    p.source_path = c.from;
    p.destination_path = c.to;
    auto err = client_.MoveFile(ctx, p);
    if (c.refused) {
      auto v = Outcome(err);
      EXPECT_EQ(v.error_response.type, "invalid_path");
      EXPECT_EQ(v.error_response.path, c.from);
      EXPECT_EQ(v.status, "error");
      // A refusal must come before the rename, with the link still in its old place.
      EXPECT_TRUE(fs::is_symlink(root_ / c.link)) << "the link moved anyway";
    } else {
      EXPECT_FALSE(err) << err.Message();
      // The targets do not exist, and a plain exists follows links, so it would call a link that
      // is still there missing. symlink_status looks at the link itself.
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / c.link)));
    }
  }
}

TEST_F(FilesystemTest, OnlyRegularFilesAreReadOrWritten) {
  // Both dangling links lead to this path beside the root, one relative and one absolute. If the
  // file appears, a write went through a link.
  const fs::path outside = dir_.path() / "created-outside.txt";
  fs::create_directories(root_ / "dir");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("../created-outside.txt", root_ / "dangling");
  fs::create_symlink(outside, root_ / "dangling-abs");
  WriteFile(root_ / "keep.txt", "kept");
  const std::string data = "data";

  // Each operation on one path: the error type it ended with ("" for none).
  using Op = std::function<std::string(rpc::Context&, const std::string&)>;
  auto type = [](const Error& e) { return e ? Outcome(e).error_response.type : std::string(); };
  // The keys are matched against the names in Case::want, so renaming one here without the other
  // would silently weaken a case to the check that the operation fails somehow.
  const std::map<std::string, Op> ops = {
      {"read", [&](rpc::Context& ctx, const std::string& p) { return type(client_.Read(ctx, WithPath<read::Params>(p)).err); }},
      {"read_at", [&](rpc::Context& ctx, const std::string& p) { return type(client_.ReadAt(ctx, WithPath<read::Params>(p)).err); }},
      {"copy from", [&](rpc::Context& ctx, const std::string& p) {
         copyfile::Params cp;
         cp.source_path = p;
         // The destination holds known content, which shows whether a refused source has already
         // cost the caller the old file.
         cp.destination_path = "keep.txt";
         return type(client_.CopyFile(ctx, cp));
       }},
      {"copy to", [&](rpc::Context& ctx, const std::string& p) {
         copyfile::Params cp;
         cp.source_path = "keep.txt";
         cp.destination_path = p;
         return type(client_.CopyFile(ctx, cp));
       }},
      {"write", [&](rpc::Context& ctx, const std::string& p) {
         write::Params wp;
         wp.path = p;
         // Parent creation is allowed here, and still a dangling link must end in not_found and
         // not have its target made.
         wp.mkdir_parents = true;
         wp.reader = std::make_shared<BytesReader>(data);
         return type(client_.Write(ctx, wp));
       }},
      {"writer", [&](rpc::Context& ctx, const std::string& p) {
         write::ParamsWriter wp;
         wp.path = p;
         wp.mkdir_parents = true;
         auto w = client_.Writer(ctx, wp);
         // An opened writer yields the empty string, which counts as success and so fails either
         // expectation in the loop.
         return w ? std::string() : type(w.error());
       }},
      {"writer_at", [&](rpc::Context& ctx, const std::string& p) {
         write::ParamsWriter wp;
         wp.path = p;
         auto w = client_.WriterAt(ctx, wp);
         return w ? std::string() : type(w.error());
       }},
  };
  struct Case {
    std::string path;
    std::map<std::string, std::string> want;  // operation -> type; the others: anything but success
  };
  const Case cases[] = {
      // A FIFO never blocks the job: it is refused before anything is read or written.
      {"pipe", {{"read", "invalid_path"}, {"read_at", "invalid_path"}, {"copy from", "invalid_path"},
                {"copy to", "invalid_path"}, {"write", "invalid_path"}, {"writer", "invalid_path"},
                {"writer_at", "invalid_path"}}},
      // A directory as the source of a copy leaves the destination alone.
      {"dir", {{"copy from", "unknown_error"}}},
      // Writes never create the target of a dangling link (outside the root here).
      {"dangling", {{"copy to", "not_found"}, {"write", "not_found"}, {"writer", "not_found"}, {"writer_at", "not_found"}}},
      {"dangling-abs", {{"copy to", "not_found"}, {"write", "not_found"}, {"writer", "not_found"}, {"writer_at", "not_found"}}},
  };
  // The tree is not rebuilt between operations. The checks at the end of each round therefore
  // confirm both that the operation did no harm and that the next one starts from the same state.
  for (const auto& c : cases) {
    for (const auto& [name, op] : ops) {
      auto ctx = JobContext(name);
      std::string got = op(ctx, c.path);
      SCOPED_TRACE(name + " " + c.path);
      if (auto it = c.want.find(name); it != c.want.end()) {
        EXPECT_EQ(got, it->second);
      } else {
        EXPECT_NE(got, "");
      }
      EXPECT_EQ(ReadFile(root_ / "keep.txt"), "kept");
      EXPECT_FALSE(fs::exists(outside)) << "created a file outside the root";
      // The pipe must still be a pipe; a write that replaced the entry with a regular file would
      // show here.
      EXPECT_EQ(fs::status(root_ / "pipe").type(), fs::file_type::fifo);
    }
  }
  // An existing file behind a link is still written: the administrator placed the link.
  WriteFile(outside, "old");
  auto ctx = JobContext("write");
  write::Params wp;
  wp.path = "dangling";
  wp.reader = std::make_shared<BytesReader>(data);
  EXPECT_FALSE(client_.Write(ctx, wp));
  EXPECT_EQ(ReadFile(outside), data);
}

TEST_F(FilesystemTest, ReadAndReadAt) {
  WriteFile(root_ / "r.txt", "0123456789");
  auto ctx = JobContext("read");
  auto r = client_.Read(ctx, WithPath<read::Params>("r.txt"));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.size, 10);
  std::uint8_t buf[4];
  auto n = r.reader->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
  ASSERT_TRUE(r.reader->Close());
  // Closing twice is reported as an error and not ignored, so the owner of a reader has to close
  // it exactly once.
  auto twice = r.reader->Close();
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Message().find("file already closed"), std::string::npos);

  auto ra = client_.ReadAt(ctx, WithPath<read::Params>("r.txt"));
  ASSERT_FALSE(ra.err);
  std::uint8_t big[8];
  // Eight bytes are asked for at offset 6 of a ten-byte file, so 10 - 6 = 4 are returned. A short
  // read at the end is a success, and reading at offset 10 gives 0 bytes, also without an error.
  auto m = ra.reader->ReadAt(big, 6);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 4u);  // short at the end
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 4), "6789");
  EXPECT_EQ(*ra.reader->ReadAt(big, 10), 0u);
  ASSERT_TRUE(ra.reader->Close());

  auto missing = client_.Read(ctx, WithPath<read::Params>("nope"));
  EXPECT_EQ(missing.reader, nullptr);
  EXPECT_EQ(Outcome(missing.err).error_response.type, "not_found");
}

TEST_F(FilesystemTest, PermissionDenied) {
  WriteFile(root_ / "locked/f.txt", "x");
  WriteFile(root_ / "open.txt", "o");
  // Everyone may reach the root; only the locked directory is closed.
  const auto open_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), open_dir);
  fs::permissions(root_, open_dir);
  fs::permissions(root_ / "open.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(root_ / "locked", fs::perms::none);
  // Which claim failed; "" when all held.
  auto check = [&]() -> std::string {
    // The outcome is returned as text because this may run in a forked child, where a failed
    // expectation would never reach the parent's test result.
    auto ctx = JobContext("read");
    // The open file is read first. Otherwise a closed folder above the root could cause the
    // permission error, and the check on the locked file would prove nothing.
    if (auto open = client_.Read(ctx, WithPath<read::Params>("open.txt")); open.err)
      return "the readable file failed: " + open.err.Message();
    auto r = client_.Read(ctx, WithPath<read::Params>("locked/f.txt"));
    auto v = Outcome(r.err);
    if (v.error_response.type != "permission_error") return "type " + v.error_response.type;
    if (Retry(v) != "none") return "retry " + Retry(v);
    return "";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), "");
  } else {
    // The superuser is never denied: look as an unprivileged user instead.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      // The group is changed before the user, since a process that has given up the superuser's id
      // may no longer change its group.
      std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? check() : "could not drop privileges";
      (void)!::write(pipefd[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[256];
    // The parent has closed its own write end, so read returns 0 once the child exits and the loop
    // ends. Reading before waitpid also keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed would leave the pipe empty, which looks the same as success. The exit
    // status tells the two apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "");
  }
  // Opens the folder again so that its content can be reached when the temporary tree is removed.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(FilesystemTest, WriteCreatesTruncatesAndSetsTimes) {
  auto ctx = JobContext("write");
  write::ParamsWithModifiedTime p;
  p.path = "w.txt";
  p.reader = std::make_shared<BytesReader>("first version, long");
  EXPECT_FALSE(client_.WriteWithModifiedTime(ctx, p));
  // A reader is consumed by a write, so each one needs its own. The second text is shorter than
  // the first, which would expose leftover bytes if the file were not truncated.
  p.reader = std::make_shared<BytesReader>("second");
  p.provided_mtime = *utils::ParseRFC3339("2021-01-02T03:04:05Z");
  EXPECT_FALSE(client_.WriteWithModifiedTime(ctx, p));
  EXPECT_EQ(ReadFile(root_ / "w.txt"), "second");
  struct stat st;
  ASSERT_EQ(::stat((root_ / "w.txt").c_str(), &st), 0);
  // The given time, 2021-01-02T03:04:05Z, in Unix seconds.
  EXPECT_EQ(st.st_mtim.tv_sec, 1609556645);

  // No reader is set. This counts as empty content and not as an error, so the file is created
  // with size 0.
  write::Params none;
  none.path = "empty.txt";
  EXPECT_FALSE(client_.Write(ctx, none));
  EXPECT_TRUE(fs::exists(root_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(root_ / "empty.txt"), 0u);

  write::Params deep;
  deep.path = "x/y/z.txt";
  deep.reader = std::make_shared<BytesReader>("deep");
  EXPECT_EQ(Outcome(client_.Write(ctx, deep)).error_response.type, "not_found");
  // A write that fails for a missing parent must not leave part of the path behind.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  deep.mkdir_parents = true;
  deep.reader = std::make_shared<BytesReader>("deep");
  EXPECT_FALSE(client_.Write(ctx, deep));
  EXPECT_EQ(ReadFile(root_ / "x/y/z.txt"), "deep");
}

// A reader that never ends; counts how often it was asked.
class EndlessReader final : public ReadCloser {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    ++reads;
    std::fill(buf.begin(), buf.end(), std::uint8_t('z'));
    // Canceling from inside the third read fixes the stopping point exactly, with no other thread
    // or timer. The read itself still returns a full buffer.
    if (reads == 3) cancel();
    return buf.size();
  }
  Result<void> Close() override { return {}; }
  int reads = 0;
  std::function<void()> cancel = [] {};
};

TEST_F(FilesystemTest, WriteStopsWhenTheJobIsCanceled) {
  auto ctx = JobContext("write");
  auto [cctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  ctx.exec = cctx;
  auto endless = std::make_shared<EndlessReader>();
  endless->cancel = cancel;
  write::Params p;
  p.path = "endless.bin";
  p.reader = endless;
  auto v = Outcome(client_.Write(ctx, p));
  EXPECT_EQ(v.error_response.type, "unknown_error");
  // The third chunk is read but not written: the file ends with two chunks of 32 KiB, 65536 bytes.
  // So the context is looked at between reading a chunk and writing it.
  EXPECT_EQ(endless->reads, 3);
  // The partly written file stays.
  EXPECT_EQ(fs::file_size(root_ / "endless.bin"), 2u * 32 * 1024);

  auto [dctx, dcancel] = utils::Context::WithTimeout(utils::Context::Background(), std::chrono::nanoseconds(0));  // expired
  ctx.exec = dctx;
  p.reader = std::make_shared<BytesReader>("data");
  v = Outcome(client_.Write(ctx, p));
  // An expired deadline is told apart from a cancellation: it has a type of its own and a retry
  // hint, while the canceled write above ended as unknown_error.
  EXPECT_EQ(v.error_response.type, "timeout");
  EXPECT_EQ(Retry(v), "exponential_backoff");
  dcancel();
}

TEST_F(FilesystemTest, WritersKeepExistingBytes) {
  WriteFile(root_ / "part.bin", "AAAAAAAAAA");
  auto ctx = JobContext("upload");
  write::ParamsWriter p;
  p.path = "part.bin";
  // Both writers open the file without truncating it, as needed for filling in parts of a file
  // that already exists.
  auto w = client_.WriterAt(ctx, p);
  ASSERT_TRUE(w) << w.error().Message();
  const std::string chunk = "bb";
  // Two bytes at offset 4 replace positions 4 and 5 only, and the length stays 10.
  ASSERT_TRUE((*w)->WriteAt(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), 2), 4));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(ReadFile(root_ / "part.bin"), "AAAAbbAAAA");

  // The sequential writer starts at offset 0 of the same file, so the bb written before at offset
  // 4 must still be there.
  auto s = client_.Writer(ctx, p);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), 2)));
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(ReadFile(root_ / "part.bin"), "bbAAbbAAAA");

  p.path = "new/dir/part.bin";
  EXPECT_EQ(Outcome(client_.Writer(ctx, p).error()).error_response.type, "not_found");
  p.mkdir_parents = true;
  auto created = client_.WriterAt(ctx, p);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->WriteAt(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), 2), 3));
  ASSERT_TRUE((*created)->Close());
  // Writing at offset 3 of a new file leaves a gap that reads as three zero bytes. The length 5 is
  // given explicitly because the string constructor would otherwise stop at the first zero.
  EXPECT_EQ(ReadFile(root_ / "new/dir/part.bin"), std::string("\0\0\0bb", 5));
}

TEST_F(FilesystemTest, ParseErrorTable) {
  auto ctx = JobContext("move_file");
  // An empty retry means that no hint is attached, and reported tells whether the error is passed
  // to the reporting function. In this table only the errors that end as unknown_error are
  // reported.
  struct Case {
    Error err;
    std::string type, status, retry;
    bool reported;
  };
  // Timeouts arrive either as an errno or as an expired context and are treated alike. EEXIST and
  // ENOTEMPTY both become already_exists with the status complete, and a cancellation falls
  // through to the general case.
  const Case cases[] = {
      {OSError("open", "p", ETIMEDOUT), "timeout", "error", "exponential_backoff", false},
      {utils::DeadlineExceeded(), "timeout", "error", "exponential_backoff", false},
      {OSError("open", "p", ENOENT), "not_found", "error", "none", false},
      {OSError("open", "p", EACCES), "permission_error", "error", "none", false},
      {OSError("open", "p", EPERM), "permission_error", "error", "none", false},
      {OSError("open", "p", EEXIST), "already_exists", "complete", "none", false},
      {OSError("open", "p", ENOTEMPTY), "already_exists", "complete", "none", false},
      {OSError("open", "p", ENOTDIR), "unknown_error", "error", "", true},
      {utils::Canceled(), "unknown_error", "error", "", true},
      {Error::New("plain"), "unknown_error", "error", "", true},
  };
  int reports = 0;
  bj::object last_extras;
  // The reporting function travels in the execution context under a fixed key, so ParseError finds
  // it without a parameter. This one counts its calls and keeps the extras of the latest.
  ctx.exec = utils::Context::WithValue(ctx.exec, std::string(kErrorReportingScopeKey),
                                       ErrorReportFunc([&](const Error&, const bj::object& extras) {
                                         ++reports;
                                         last_extras = extras;
                                       }));
  for (const auto& c : cases) {
    // The counter runs on across the rows, so each row compares only its own increase.
    int before = reports;
    auto v = Outcome(ParseError(ctx, "norvane_agent", c.err, "a/b.txt"));
    EXPECT_EQ(v.error_response.type, c.type) << c.err.Message();
    EXPECT_EQ(v.status, c.status) << c.err.Message();
    EXPECT_EQ(Retry(v), c.retry) << c.err.Message();
    EXPECT_EQ(v.error_response.operation, "move_file");
    EXPECT_EQ(v.error_response.path, "a/b.txt");
    // The original error is kept beside the mapped type, so the cause is not lost in the
    // translation.
    EXPECT_TRUE(v.error_response.internal_err == c.err);
    EXPECT_EQ(reports - before, c.reported ? 1 : 0) << c.err.Message();
  }
  // These extras come from the last reported row, Error::New("plain"); a reported row added after
  // it would change the expected text.
  EXPECT_EQ(last_extras.at("error-details").at("error"), "plain");
  // No error in gives no error out, so a caller can pass on a result without testing it first.
  EXPECT_FALSE(ParseError(ctx, "c", Error(), "p"));

  // A type chosen by the caller survives the last row.
  auto v = Outcome(ParseError(ctx, "c", Error::New("x"), "p", {rpc::Type("path_is_filename")}));
  // The plain error would otherwise become unknown_error. The chosen type also shapes the message,
  // where path_is_filename is written out as words.
  EXPECT_EQ(v.error_response.type, "path_is_filename");
  EXPECT_EQ(v.error_response.message, "c - Move file: Path is filename `p`");
}

}  // namespace
}  // namespace norvane::files::filesystem
