// The permission set in front of the file jobs: every job that changes files
// runs only under "read_write" and "write_only"; any other text, a misspelt
// one included, refuses it without touching the tree.

#include "file-operations/permission_gate.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/jobs.hpp"
#include "norvane-rpc/job_processor.hpp"
#include "test_util.hpp"

namespace norvane::files {
namespace {

using namespace testing;

// Runs file jobs behind GatePermissions and checks both the record and the tree afterwards. A
// GatedProcessor owns one temporary tree and one processor whose jobs were wrapped with a fixed
// permission text before Init, and it serves requests on its own thread until destroyed. The test
// builds a new one for each permission text, sends the changing jobs through it and then a
// listing.
struct GatedProcessor {
  TempDir dir;
  rpc::JobProcessor proc;
  utils::Context run_ctx;
  utils::CancelFunc cancel;
  std::thread runner;

  explicit GatedProcessor(const std::string& permissions) {
    // One file or folder per changing job, so the jobs of one set run on
    // one tree without meeting.
    for (const char* f : {"delete.txt", "move.txt", "copy.txt", "tree/inner.txt"}) WriteFile(dir / f, "x");
    FileClients reg({std::make_shared<filesystem::Builder>("local", filesystem::Config{dir.str(), false, ""})});
    proc.ConcurrentJobs = 1;
    auto jobs = GatePermissions(DefaultJobs(), permissions);
    EXPECT_TRUE(proc.Init(InitWithFileClients(reg, {}, jobs)));
    // std::tie assigns to the existing members, which the runner's lambda reaches through this;
    // the context must therefore be set before the thread starts.
    std::tie(run_ctx, cancel) = utils::Context::WithCancel(utils::Context::Background());
    runner = std::thread([this] { proc.Run(run_ctx); });
  }
  ~GatedProcessor() {
    // The thread has to end before the members go away, since it uses proc and run_ctx. Without
    // the cancel, join would wait on a Run that was never told to end.
    cancel();
    runner.join();
  }

  bj::object Run(const std::string& job, const std::string& params) {
    rpc::Request r;
    r.job = job;
    r.job_params = bj::parse(params).as_object();
    r.job_settings.response_seconds.value = 20;
    auto j = proc.Wait(utils::Context::Background(), r);
    EXPECT_TRUE(j) << (j ? "" : j.error().Message());
    if (!j) return {};
    auto rec = (*j)->ToResponse().ToJSON();
    return rec ? rec->as_object() : bj::object{};
  }
};

TEST(PermissionGate, OnlyTheWritingSetsLetChangingJobsRun) {
  struct Job {
    const char* name;
    const char* params;
    // What the tree looks like once the job ran.
    std::function<bool(const TempDir&)> changed;
  };
  const std::vector<Job> jobs = {
      {"mkdir", R"({"src":{"server_type":"local"},"path":"made"})", [](auto& d) { return fs::exists(d / "made"); }},
      {"delete", R"({"src":{"server_type":"local"},"path":"delete.txt"})",
       [](auto& d) { return !fs::exists(d / "delete.txt"); }},
      {"rmdir_r", R"({"src":{"server_type":"local"},"path":"tree","recursive":true})",
       [](auto& d) { return !fs::exists(d / "tree"); }},
      {"move_file", R"({"src":{"server_type":"local"},"source_path":"move.txt","destination_path":"moved.txt"})",
       [](auto& d) { return fs::exists(d / "moved.txt"); }},
      {"copy_file", R"({"src":{"server_type":"local"},"source_path":"copy.txt","destination_path":"copied.txt"})",
       [](auto& d) { return fs::exists(d / "copied.txt"); }},
  };
  struct Set {
    const char* permissions;
    bool runs;
  };
  // The match is exact: other capitals, a hyphen in place of the underscore or an empty text are
  // refused like "read_only".
  const std::vector<Set> sets = {
      {"read_write", true}, {"write_only", true},  {"read_only", false},  {"readonly", false},
      {"Read_Only", false}, {"READ_WRITE", false}, {"read-write", false}, {"", false},
  };
  for (const auto& set : sets) {
    // A new tree for every set, because the jobs of a writing set use up their files and the
    // refusing sets need them all present.
    GatedProcessor p(set.permissions);
    for (const auto& job : jobs) {
      // The quotes keep the empty permission text visible in a failure message.
      SCOPED_TRACE(std::string("permission_set '") + set.permissions + "' job " + job.name);
      auto rec = p.Run(job.name, job.params);
      if (set.runs) {
        EXPECT_EQ(rec.at("status"), "complete") << bj::serialize(rec);
        EXPECT_TRUE(job.changed(p.dir));
      } else {
        EXPECT_EQ(rec.at("status"), "error") << bj::serialize(rec);
        EXPECT_EQ(rec.at("job_error").at("type"), "permissions") << bj::serialize(rec);
        // The text is repeated as given, so for the empty set the message ends right after "to ".
        EXPECT_EQ(rec.at("job_error").at("error"), bj::value(std::string("permissions are set to ") + set.permissions));
        EXPECT_FALSE(job.changed(p.dir));
        // Checks all the seeded files after each refused job, not just the one the job names, so
        // damage elsewhere in the tree shows up too.
        for (const char* f : {"delete.txt", "move.txt", "copy.txt", "tree/inner.txt"})
          EXPECT_TRUE(fs::exists(p.dir / f));
      }
    }
    // Reading stays open under every set.
    EXPECT_EQ(p.Run("list", R"({"src":{"server_type":"local"},"path":""})").at("status"), "complete");
  }
}

}  // namespace
}  // namespace norvane::files
