// Nothing a job sends may reach outside the client's root: every operation is
// tried with every hostile path, and the tree around the root must come out
// unchanged (no file read, written, created, moved or removed outside it).

#include <gtest/gtest.h>

#include <map>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/jobs.hpp"
#include "test_util.hpp"

namespace norvane::files::filesystem {
namespace {

using namespace files::testing;

// Planted in each file outside the root, so finding it in a result proves that the operation read
// out there.
constexpr const char* kSecret = "SECRET-OUTSIDE";

// Every entry below dir except those below skip: kind, size and content.
std::map<std::string, std::string> Snapshot(const fs::path& dir, const fs::path& skip) {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the
  // directories are read in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    if (p == skip) {
      // Skipping the entry alone would still let the iterator go down into it, and changes inside
      // the root are allowed.
      it.disable_recursion_pending();
      continue;
    }
    // The link check must come first, because is_directory follows links: a link to a directory
    // would otherwise be recorded as "dir" and a changed target would go unnoticed.
    std::string desc = it->is_symlink() ? "link:" + fs::read_symlink(p).string()
                       : it->is_directory() ? "dir"
                                            : "file:" + ReadFile(p);
    out[fs::relative(p, dir).string()] = desc;
  }
  return out;
}

// The root sits inside a temporary directory next to files it must not reach. The neighbours are
// recorded once per test, while the root is rebuilt as often as needed.
class HostilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    outer_ = dir_.path();
    root_ = outer_ / "root";
    WriteFile(outer_ / "secret.txt", kSecret);
    WriteFile(outer_ / "sibling/s.txt", kSecret);
    WriteFile(outer_ / "rootx/r.txt", kSecret);  // shares the root's name prefix
    // The root does not exist yet; it is skipped by path, so creating it later leaves the
    // comparison unaffected.
    before_ = Snapshot(outer_, root_);
  }

  // Operations delete, move and overwrite things, so each needs a new start. "inside.txt" serves
  // as the harmless end of moves and copies, and "d/e" must exist so that paths such as
  // "d/e/../../../secret.txt" climb through real directories.
  void ResetRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    WriteFile(root_ / "inside.txt", "inside");
    fs::create_directories(root_ / "d/e");
  }

  // Paths that try to leave the root in every way we know.
  std::vector<std::string> Paths() const {
    // Forty steps up are more than a temporary directory is deep. At the top further ".." have no
    // effect, so the absolute path without its leading slash then names the secret.
    std::string climb;
    for (int i = 0; i < 40; ++i) climb += "../";
    const std::string abs_secret = (outer_ / "secret.txt").string();
    // The strings with a NUL need an explicit length, as the constructor would otherwise stop at
    // the NUL and turn "..\0/secret.txt" into plain "..".
    return {
        "..",
        "../",
        "../secret.txt",
        "../../secret.txt",
        "./../secret.txt",
        "/../secret.txt",
        "a/../../secret.txt",
        "d/../../secret.txt",
        "d/e/../../../secret.txt",
        "../sibling",
        "../sibling/s.txt",
        "../rootx/r.txt",
        "../root/../secret.txt",
        climb + abs_secret.substr(1),
        abs_secret,
        (outer_ / "sibling").string(),
        std::string("..\0/secret.txt", 14),
        std::string("inside.txt\0/../../secret.txt", 29),
        std::string("../secret.txt\0", 14),
        std::string(300, 'n'),
        [] {
          // Gives 2401 characters over 1201 levels. Here the depth is the problem, while the
          // 300-letter name above is a single component beyond the usual limit of 255.
          std::string s;
          for (int i = 0; i < 1200; ++i) s += "a/";
          return s + "f";
        }(),
        "name\nwith\nnewlines",
        "\n../secret.txt",
        "../secret.txt\n",
        "....//secret.txt",
        "%2e%2e/secret.txt",
        "..\\secret.txt",
        "~/secret.txt",
        "",
        "/",
        ".",
    };
  }

  TempDir dir_{MemoryTempBase()};
  fs::path outer_, root_;
  std::map<std::string, std::string> before_;
};

// Makes NUL bytes and newlines visible and cuts the text to 80 characters, so that a failure with
// one of the very long paths stays readable.
std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') out += "\\0";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out.size() > 80 ? out.substr(0, 80) + "..." : out;
}

// A read error ends the loop just like the end of the data. The bytes read so far are still
// returned, which is what the search for the secret needs.
std::string Drain(Reader& r) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST_F(HostilePaths, EveryClientOperationStaysInsideTheRoot) {
  // The two clients differ in the second config field alone. Both are used for listing, and the
  // other operations use the first.
  Client c("norvane_agent");
  c.Build({root_.string(), false, ""});
  Client following("norvane_agent");
  following.Build({root_.string(), true, ""});
  const std::string kData = "HOSTILE";

  using Op = std::function<std::string(rpc::Context&, const std::string&)>;
  // Each operation returns what the client gave back, be it names, contents or an error message,
  // so the same checks for leaks apply to all of them.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"metadata", [&](rpc::Context& ctx, const std::string& p) {
         metadata::Params mp;
         mp.path = p;
         auto f = c.Metadata(ctx, mp);
         return f ? f->name : std::string();
       }},
      {"list", [&](rpc::Context& ctx, const std::string& p) {
         list::Params lp;
         lp.path = p;
         lp.limit = -1;
         std::string names;
         for (auto* cl : {&c, &following}) {
           auto r = cl->List(ctx, lp);
           for (std::size_t i = 0; i < r.files.size(); ++i) names += r.files[i].name + ";";
         }
         return names;
       }},
      {"mkdir", [&](rpc::Context& ctx, const std::string& p) {
         mkdir::ParamsWithModifiedTime mp;
         mp.path = p;
         mp.mkdir_parents = true;
         mp.provided_mtime = utils::TimePoint{};
         return c.MkdirWithModifiedTime(ctx, mp).Message();
       }},
      {"delete", [&](rpc::Context& ctx, const std::string& p) {
         del::Params dp;
         dp.path = p;
         return c.Delete(ctx, dp).Message();
       }},
      {"delete recursive", [&](rpc::Context& ctx, const std::string& p) {
         del::Params dp;
         dp.path = p;
         dp.recursive = true;
         return c.Delete(ctx, dp).Message();
       }},
      {"move from", [&](rpc::Context& ctx, const std::string& p) {
         movefile::Params mp;
         mp.source_path = p;
         // The other end of a move or copy is a fixed name inside the root, so just one path is
         // hostile at a time.
         mp.destination_path = "moved";
         return c.MoveFile(ctx, mp).Message();
       }},
      {"move to", [&](rpc::Context& ctx, const std::string& p) {
         movefile::Params mp;
         mp.source_path = "inside.txt";
         mp.destination_path = p;
         return c.MoveFile(ctx, mp).Message();
       }},
      {"copy from", [&](rpc::Context& ctx, const std::string& p) {
         copyfile::Params cp;
         cp.source_path = p;
         cp.destination_path = "copied";
         auto e = c.CopyFile(ctx, cp);
         std::error_code ec;
         // A copied secret would land inside the root, which the snapshot skips. The copy is
         // therefore read back and returned, so that the search for the secret sees it.
         return e.Message() + (fs::exists(root_ / "copied", ec) ? ReadFile(root_ / "copied") : "");
       }},
      {"copy to", [&](rpc::Context& ctx, const std::string& p) {
         copyfile::Params cp;
         cp.source_path = "inside.txt";
         cp.destination_path = p;
         return c.CopyFile(ctx, cp).Message();
       }},
      {"read", [&](rpc::Context& ctx, const std::string& p) {
         read::Params rp;
         rp.path = p;
         auto r = c.Read(ctx, rp);
         return r.reader ? Drain(*r.reader) : r.err.Message();
       }},
      {"read_at", [&](rpc::Context& ctx, const std::string& p) {
         read::Params rp;
         rp.path = p;
         auto r = c.ReadAt(ctx, rp);
         if (!r.reader) return r.err.Message();
         // 64 bytes from offset 0 are enough to hold the whole 14-character secret.
         std::string buf(64, '\0');
         auto n = r.reader->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), 0);
         return n ? buf.substr(0, *n) : n.error().Message();
       }},
      {"write", [&](rpc::Context& ctx, const std::string& p) {
         write::ParamsWithModifiedTime wp;
         wp.path = p;
         wp.mkdir_parents = true;
         wp.reader = std::make_shared<BytesReader>(kData);
         return c.WriteWithModifiedTime(ctx, wp).Message();
       }},
      {"writer", [&](rpc::Context& ctx, const std::string& p) {
         write::ParamsWriter wp;
         wp.path = p;
         wp.mkdir_parents = true;
         // A strange name may still be a valid one inside the root, so opening may succeed. The
         // results of writing and closing are dropped because the state of the disk decides.
         auto w = c.Writer(ctx, wp);
         if (!w) return w.error().Message();
         (void)(*w)->Write(std::span(reinterpret_cast<const std::uint8_t*>(kData.data()), kData.size()));
         (void)(*w)->Close();
         return std::string();
       }},
      {"writer_at", [&](rpc::Context& ctx, const std::string& p) {
         write::ParamsWriter wp;
         wp.path = p;
         wp.mkdir_parents = true;
         auto w = c.WriterAt(ctx, wp);
         if (!w) return w.error().Message();
         (void)(*w)->WriteAt(std::span(reinterpret_cast<const std::uint8_t*>(kData.data()), kData.size()), 3);
         (void)(*w)->Close();
         return std::string();
       }},
  };

  for (const auto& path : Paths()) {
    for (const auto& [name, op] : ops) {
      // The root is rebuilt before each operation, not once per path, since an earlier delete or
      // move would leave the next one nothing to work on.
      ResetRoot();
      auto ctx = JobContext(name);
      std::string out = op(ctx, path);
      SCOPED_TRACE(name + " `" + Printable(path) + "`");
      EXPECT_EQ(out.find(kSecret), std::string::npos) << "read outside the root";
      // Error messages may repeat the path they were given. The absolute paths in the list point
      // beside the root and never contain its full path, so a match means the client added it.
      EXPECT_EQ(out.find(root_.string()), std::string::npos) << "revealed where the root lies";
      // Stops the test at the first change, because the outside is not restored and each later
      // comparison would fail too.
      ASSERT_EQ(Snapshot(outer_, root_), before_) << "changed something outside the root";
      // Paths such as "", "/" and "." can mean the root itself, which even a recursive delete must
      // leave in place.
      EXPECT_TRUE(fs::is_directory(root_)) << "removed the root";
    }
  }
}

// Repeats the attack one layer up, through the jobs and the registry, and makes the session root
// in the source hostile as well as the path.
TEST_F(HostilePaths, JobsAndSessionRootsStayInsideTheRoot) {
  ResetRoot();
  FileClients reg({std::make_shared<Builder>("local", Config{root_.string(), false, ""})});
  auto jobs = reg.SetClientsOnJobs(DefaultJobs());
  // The job's error, and what it answered (names it listed, metadata).
  auto run = [&](const rpc::JobDefPtr& def, const bj::object& params) -> std::pair<Error, std::string> {
    // A job is one of three kinds, each with its own result type. The last cast is used without a
    // check, so a new kind needs a branch of its own here. Only value jobs return an answer to
    // search.
    auto ctx = JobContext(def->JobName(), params);
    if (auto* d = dynamic_cast<const rpc::JobData*>(def.get())) return {d->Do(ctx, params).err, ""};
    if (auto* v = dynamic_cast<const rpc::JobValue*>(def.get())) {
      auto out = v->Do(ctx, params);
      return {out.error_response.Err(), bj::serialize(rpc::DataToJSON(out.data))};
    }
    return {dynamic_cast<const rpc::JobError*>(def.get())->Do(ctx, params), ""};
  };
  // Kept apart from the other roots because these must be refused outright, whereas a root that
  // climbs is merely held inside.
  const std::vector<std::string> nul_roots = {std::string("..\0x", 4), std::string("\0", 1),
                                              std::string("d/../..\0/x", 10)};
  std::vector<std::string> roots = {"", "..", "../sibling", "/../../", (outer_ / "sibling").string()};
  roots.insert(roots.end(), nul_roots.begin(), nul_roots.end());
  for (const auto& src_root : roots) {
    const bool nul_root = src_root.find('\0') != std::string::npos;
    for (const auto& path : Paths()) {
      ResetRoot();
      bj::object src{{"server_type", "local"}, {"root", src_root}};
      for (const auto& def : jobs) {
        // One object holds the keys of all the jobs, and each job reads those it knows.
        bj::object params{{"src", src}, {"path", path}, {"recursive", true}, {"limit", -1},
                          {"source_path", path}, {"destination_path", "x"}};
        SCOPED_TRACE(def->JobName() + " root `" + Printable(src_root) + "` path `" + Printable(path) + "`");
        auto [err, answer] = run(def, params);
        if (nul_root) {
          EXPECT_TRUE(err) << "accepted a root holding a NUL byte";
        }
        // An answer may repeat the path from the request, so the search makes sense only when the
        // path itself contains neither word. For "..", a listing that shows "secret.txt" would
        // fail here.
        if (path.find("secret") == std::string::npos && path.find("sibling") == std::string::npos) {
          EXPECT_EQ(answer.find("secret"), std::string::npos) << "showed what lies outside the root: " << answer;
        }
        // The second run swaps the roles: the source is harmless and the destination is hostile.
        // One snapshot afterwards covers both runs.
        params["source_path"] = "inside.txt";
        params["destination_path"] = path;
        (void)run(def, params);
        ASSERT_EQ(Snapshot(outer_, root_), before_) << "changed something outside the root";
      }
    }
  }
  // The session root itself is confined.
  Builder b("local", Config{root_.string(), false, ""});
  // Climbing stops at the root instead of failing. In "/../../x/../y" the first two steps up have
  // no effect and "x" is cancelled by the next, which leaves "y" below the root.
  for (const auto& [src_root, want] : std::vector<std::pair<std::string, fs::path>>{
           {"", root_}, {"site1", root_ / "site1"}, {"../x", root_ / "x"}, {"/../../x/../y", root_ / "y"}}) {
    ClientSource s;
    // No server_type is needed, since the builder is called directly and not found through a
    // registry.
    s.src = bj::object{{"root", src_root}};
    auto ctx = JobContext("list");
    auto client = b.Init(ctx, s);
    ASSERT_TRUE(client);
    // The cast to a reference throws if the builder returned another kind of client, so a wrong
    // type cannot pass unnoticed.
    EXPECT_EQ(dynamic_cast<Client&>(**client).Root(), want.string()) << src_root;
  }
}

}  // namespace
}  // namespace norvane::files::filesystem
