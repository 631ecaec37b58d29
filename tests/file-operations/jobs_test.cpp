// The file jobs through the job processor: status, job_error type and text,
// retry hint in `internal`, data, and the compliance entry of a finished job.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/compliance.hpp"
#include "file-operations/jobs.hpp"
#include "norvane-rpc/job_processor.hpp"
#include "test_util.hpp"

namespace norvane::files {
namespace {

using namespace testing;

// Sends file jobs through a real rpc::JobProcessor over a small temporary tree and compares each
// JSON record with the expected outcome. SetUp builds the tree and initialises the processor, then
// leaves it running on runner_ until TearDown cancels its context. Run submits one request, waits
// for it and keeps the job's id in last_id_. The finish hook files a compliance entry under the
// same id, and EntryOf fetches it. The hook and the test thread share entries_, so both take mu_.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "f.txt", "hello");
    WriteFile(dir_ / "d/inner.txt", "x");
    fs::create_directories(dir_ / "empty");
    FileClients reg({std::make_shared<filesystem::Builder>("local", filesystem::Config{dir_.str(), false, ""})});
    proc_.ConcurrentJobs = 2;
    proc_.OnJobFinish = [this](rpc::Context& ctx, const rpc::JobPtr& job) {
      std::lock_guard lk(mu_);
      entries_[job->Id()] = JobToComplianceEntry(ctx, *job);
    };
    ASSERT_TRUE(proc_.Init(InitWithFileClients(reg, {std::make_shared<rpc::PingJob>()}, DefaultJobs())));
    // Kept as members because the runner thread reads run_ctx_ and TearDown needs cancel_ long
    // after SetUp has returned.
    auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
    run_ctx_ = ctx;
    cancel_ = cancel;
    runner_ = std::thread([this] { proc_.Run(run_ctx_); });
  }
  void TearDown() override {
    // Cancel comes before join: joining first would wait on a Run that nothing has told to end,
    // and a thread still joinable at destruction would terminate the program.
    cancel_();
    runner_.join();
  }

  // Submits a job and waits for its record (as JSON).
  bj::object Run(const std::string& job, std::string_view params, float timeout = 0) {
    rpc::Request r;
    r.job = job;
    r.job_params = Obj(params);
    r.job_settings.response_seconds.value = 20;
    // Zero is the default for callers that don't care; FrameworkFailures passes -1 to get a
    // deadline that is already over.
    r.job_settings.timeout.value = timeout;
    auto j = proc_.Wait(utils::Context::Background(), r);
    EXPECT_TRUE(j) << (j ? "" : j.error().Message());
    // The caller gets an empty object, on which its first at() throws, so the test still ends as a
    // failure.
    if (!j) return {};
    EXPECT_TRUE((*j)->Finished());
    // Overwritten by each run, so EntryOf(last_id_) refers to the latest job only.
    last_id_ = (*j)->Id();
    auto rec = (*j)->ToResponse().ToJSON();
    EXPECT_TRUE(rec);
    return rec ? rec->as_object() : bj::object{};
  }

  // Returns a copy made under the lock; at() throws when the hook has stored nothing for the id.
  ComplianceEntry EntryOf(const std::string& id) {
    std::lock_guard lk(mu_);
    return entries_.at(id);
  }

  TempDir dir_;
  rpc::JobProcessor proc_;
  utils::Context run_ctx_;
  utils::CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::map<std::string, ComplianceEntry> entries_;
  std::string last_id_;
};

constexpr const char* kSrc = R"("src":{"server_type":"local"})";

// Builds the parameter object around kSrc. P("") gives {"src":{"server_type":"local"}} with no
// stray comma, and a path fragment gives {"src":{"server_type":"local"},"path":"d"}.
std::string P(std::string_view rest) { return "{" + std::string(kSrc) + (rest.empty() ? "" : ",") + std::string(rest) + "}"; }

TEST_F(JobsTest, ErrorRecords) {
  struct Case {
    std::string job, params, status, type, message, retry;
  };
  // The rows run in order on one tree, so a row that changed f.txt, d or empty would disturb later
  // ones. An already_exists outcome has status "complete" yet still carries a job_error. The mkdir
  // of x/y is expected to end in not_found although mkdir_parents is given.
  const Case cases[] = {
      {"list", P(R"("path":"f.txt")"), "error", "path_is_filename", "local - List: Path is filename `f.txt`", ""},
      {"list", P(R"("path":"nope")"), "error", "not_found", "local - List: Not found `nope`", "none"},
      {"list", P(R"("path":"/d")"), "error", "unknown_error", "local - List: Unknown error `/d`", ""},
      {"metadata", P(R"("path":"nope")"), "error", "not_found", "local - Metadata: Not found `nope`", "none"},
      {"mkdir", P(R"("path":"d")"), "complete", "already_exists", "local - Mkdir: Already exists `d`", "none"},
      {"mkdir", P(R"("path":"x/y","mkdir_parents":true)"), "error", "not_found", "local - Mkdir: Not found `x/y`",
       "none"},
      {"mkdir", P(R"("path":"../x")"), "error", "invalid_path", "local - Mkdir: Invalid path `../x`", ""},
      {"delete", P(R"("path":"d")"), "error", "directory_not_empty", "local - Directory not empty `d`", ""},
      {"delete", P(R"("path":"/","recursive":true)"), "error", "unable_to_delete_root",
       "local - Unable to delete root `/`", ""},
      {"rmdir_r", P(R"("path":"")"), "error", "unable_to_delete_root", "local - Unable to delete root", ""},
      {"move_file", P(R"("source_path":"gone","destination_path":"x")"), "error", "not_found",
       "local - Move file: Not found `gone`", "none"},
      {"move_file", P(R"("source_path":"f.txt","destination_path":"empty")"), "complete", "already_exists",
       "local - Move file: Already exists `f.txt`", "none"},
      {"copy_file", P(R"("source_path":"gone","destination_path":"x")"), "error", "not_found",
       "local - Copy file: Not found `gone`", "none"},
  };
  for (const auto& c : cases) {
    auto rec = Run(c.job, c.params);
    SCOPED_TRACE(c.job + " " + c.params);
    EXPECT_EQ(rec.at("status"), bj::value(c.status));
    ASSERT_TRUE(rec.at("job_error").is_object());
    const auto& err = rec.at("job_error").as_object();
    EXPECT_EQ(err.at("type"), bj::value(c.type));
    EXPECT_EQ(err.at("error"), bj::value(c.message));
    const auto& internal = err.at("internal").as_object();
    // An empty retry means the key must be absent, not present with an empty text; where there is
    // a strategy, its scope must be "resource" too.
    if (c.retry.empty()) {
      EXPECT_FALSE(internal.contains("retry_strategy"));
    } else {
      EXPECT_EQ(internal.at("retry_strategy"), bj::value(c.retry));
      EXPECT_EQ(internal.at("scope"), "resource");
    }
    EXPECT_TRUE(internal.contains("error"));
    EXPECT_TRUE(err.at("backtrace").is_array());
  }
}

TEST_F(JobsTest, FrameworkFailures) {
  // A parameter of the wrong type ends as "failed", not "error" as in the table above. Only the
  // field's name is looked for, so the rest of the message may change freely.
  auto rec = Run("list", P(R"("limit":"ten")"));
  EXPECT_EQ(rec.at("status"), "failed");
  EXPECT_NE(std::string(rec.at("job_error").at("error").as_string()).find("limit"), std::string::npos);

  rec = Run("list", R"({"src":{"server_type":"nope"}})");
  EXPECT_EQ(rec.at("status"), "failed");
  EXPECT_EQ(rec.at("job_error").at("error"), "unknown server_type: nope");

  rec = Run("metadata", R"({"src":"local","path":"f.txt"})");
  EXPECT_EQ(rec.at("status"), "failed");

  // A deadline that has passed when the job starts stops the listing.
  rec = Run("list", P(""), -1);
  EXPECT_EQ(rec.at("status"), "failed");
  EXPECT_EQ(rec.at("job_error").at("error"), "context deadline exceeded");

  EXPECT_EQ(Run("ping", "{}").at("data"), "pong");
}

TEST_F(JobsTest, Answers) {
  // The root holds f.txt, d and empty, so -1 has to return all three, while the limit of 2 below
  // cuts the list.
  auto rec = Run("list", P(R"("limit":-1)"));
  EXPECT_EQ(rec.at("status"), "complete");
  EXPECT_TRUE(rec.at("job_error").is_null());
  EXPECT_EQ(rec.at("data").as_array().size(), 3u);
  EXPECT_EQ(Run("list", P(R"("limit":2)")).at("data").as_array().size(), 2u);
  // An empty folder must serialise as an empty array, not as null.
  EXPECT_EQ(utils::json::Serialize(Run("list", P(R"("path":"empty")")).at("data")), "[]");

  auto d = Run("list", P(R"("path":"d")")).at("data").as_array();
  ASSERT_EQ(d.size(), 1u);
  // The name is the path from the root, not just the last element.
  EXPECT_EQ(d[0].at("name"), "d/inner.txt");
  EXPECT_EQ(d[0].at("size"), 1);
  EXPECT_EQ(d[0].at("read_only"), false);
  std::string mod(d[0].at("modified_at").as_string());
  EXPECT_EQ(mod.back(), 'Z');

  auto meta = Run("metadata", P(R"("path":"d")")).at("data").as_object();
  EXPECT_EQ(meta.at("type"), "folder");
  // A folder has a null size rather than 0; f.txt reports 5, the length of "hello".
  EXPECT_TRUE(meta.at("size").is_null());
  EXPECT_EQ(Run("metadata", P(R"("path":"f.txt")")).at("data").at("size"), 5);

  rec = Run("mkdir", P(R"("path":"made","ProvidedMtime":"2020-01-02T03:04:05Z")"));
  EXPECT_EQ(rec.at("status"), "complete");
  EXPECT_TRUE(rec.at("job_error").is_null());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "made").c_str(), &st), 0);
  // 2020-01-02T03:04:05Z in Unix seconds: 1577923200 for midnight plus 11045 for 03:04:05.
  EXPECT_EQ(st.st_mtim.tv_sec, 1577934245);
  EXPECT_EQ(Run("mkdir", P(R"("path":"bad","ProvidedMtime":"yesterday")")).at("status"), "failed");
  // The unreadable time has to be refused before the folder is made, so nothing is left behind.
  EXPECT_FALSE(fs::exists(dir_ / "bad"));

  // An existing destination file is replaced: inner.txt goes from "x" to "hello".
  rec = Run("copy_file", P(R"("source_path":"f.txt","destination_path":"d/inner.txt")"));
  EXPECT_EQ(rec.at("status"), "complete");
  EXPECT_EQ(ReadFile(dir_ / "d/inner.txt"), "hello");
  // Moving onto an existing file also succeeds, unlike the move onto a folder in ErrorRecords. It
  // leaves f.txt in place for the delete at the end.
  rec = Run("move_file", P(R"("source_path":"d/inner.txt","destination_path":"f.txt")"));
  EXPECT_EQ(rec.at("status"), "complete");
  EXPECT_FALSE(fs::exists(dir_ / "d/inner.txt"));

  WriteFile(dir_ / "tree/a/b.txt", "x");
  // The tree is not empty and recursive is false, yet rmdir_r is expected to remove it whole.
  rec = Run("rmdir_r", P(R"("path":"tree","recursive":false)"));
  EXPECT_EQ(rec.at("status"), "complete");
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_EQ(Run("delete", P(R"("path":"f.txt")")).at("status"), "complete");
  EXPECT_FALSE(fs::exists(dir_ / "f.txt"));
}

TEST_F(JobsTest, SocksChoiceReachesTheComplianceEntry) {
  // With a single address in socks_ips the choice is fixed, so the test can name the value
  // expected in both the metadata and the compliance entry.
  auto rec = Run("list", R"({"src":{"server_type":"local","socks_ips":["10.1.2.3"],"remote_server_id":7,
                              "site_id":3,"name":"Remote","charge_bandwidth":true},
                       "path":"d","client_ip":"192.0.2.4","run_context":"sync"})");
  EXPECT_EQ(rec.at("status"), "complete");
  EXPECT_EQ(rec.at("metadata").at("socks_server"), "10.1.2.3");
  auto e = EntryOf(last_id_);
  EXPECT_EQ(e.sock_server, "10.1.2.3");
  EXPECT_EQ(e.job_name, "list");
  EXPECT_EQ(e.job_id, last_id_);
  EXPECT_EQ(e.status, "complete");
  EXPECT_EQ(e.src_id, 7);
  EXPECT_EQ(e.site_id, 3);
  EXPECT_EQ(e.src_name, "Remote");
  EXPECT_EQ(e.src_server_type, "local");
  EXPECT_TRUE(e.src_charge);
  EXPECT_EQ(e.path, "d");
  EXPECT_EQ(e.client_ip, "192.0.2.4");
  EXPECT_EQ(e.run_context, "sync");
  EXPECT_TRUE(e.started_at.time && e.finished_at.time);
  // Zero is allowed, since a short listing may take less than a millisecond.
  EXPECT_GE(e.duration_ms, 0);

  // This source has no socks_ips, so the new entry must have an empty sock_server and must not
  // inherit the address of the job before.
  Run("metadata", P(R"("path":"nope")"));
  e = EntryOf(last_id_);
  EXPECT_EQ(e.status, "error");
  EXPECT_EQ(e.error_type, "not_found");
  EXPECT_EQ(e.error_message, "local - Metadata: Not found `nope`");
  EXPECT_EQ(e.sock_server, "");
}

}  // namespace
}  // namespace norvane::files
