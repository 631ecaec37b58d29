// Compliance entries: the exact JSON, completion from job parameters, time
// stamping, and entries of finished jobs.

#include <gtest/gtest.h>

#include "file-operations/compliance.hpp"
#include "test_util.hpp"
#include "utils/log/marshal.hpp"

namespace norvane::files {
namespace {

using namespace testing;

// The parse result is dereferenced without a check, so pass only valid RFC 3339 literals; a
// malformed one would not show up as an ordinary failed expectation.
utils::TimePoint At(std::string_view rfc3339) { return *utils::ParseRFC3339(rfc3339); }

TEST(ComplianceEntry, MinimalEntryWritesTheZeroInstant) {
  ComplianceEntry e;
  e.job_name = "list";
  e.job_id = "0123456789ab4cd";
  e.status = "complete";
  // The whole string is compared, so key order counts as well as content. Fields left at their
  // defaults are absent from the output, except the three times: an unset time is written as the
  // first instant of year 1.
  EXPECT_EQ(e.Serialize(),
            R"({"job_name":"list","job_id":"0123456789ab4cd","status":"complete",)"
            R"("started_at":"0001-01-01T00:00:00Z","finished_at":"0001-01-01T00:00:00Z",)"
            R"("@timestamp":"0001-01-01T00:00:00Z"})");
}

TEST(ComplianceEntry, FullEntryKeyOrderAndNumbers) {
  ComplianceEntry e;
  e.job_name = "download";
  e.job_id = "t1";
  e.status = "complete";
  e.src_server_type = "norvane_agent";
  e.src_name = "Remote";
  e.sock_server = "10.1.2.3";
  e.dest_name = "Dest";
  e.site_id = 3;
  e.src_id = 7;
  // Ids are floating-point values. A whole one such as 3 or 7 is written without a fraction, while
  // 1.5 keeps its own, so the expected string covers both forms.
  e.dest_id = 1.5;
  e.dest_charge = true;
  e.src_charge = true;
  e.run_context = "sync";
  e.source_path = "a";
  e.destination_path = "b";
  e.path = "p";
  e.client_ip = "192.0.2.1";
  e.bytes_submitted = 1;
  e.total_bytes_read = 4096;
  e.src_connection_info = bj::object{{"k", 1}};
  e.dest_connection_info = bj::object{{"v", "x"}};
  e.error_type = "not_found";
  e.error_message = "m";
  e.error_operation = "ReadAt";
  e.duration_ms = 1500;
  // The three times differ in precision on purpose: .5 is written as .5 without padding, a whole
  // second gets no fraction, and all nine digits of .123456789 survive.
  e.started_at = {At("2024-01-02T03:04:05.5Z"), true};
  e.finished_at = {At("2024-01-02T03:04:07Z"), true};
  e.timestamp = {At("2024-01-02T03:04:08.123456789Z"), true};
  EXPECT_EQ(e.Serialize(),
            R"({"job_name":"download","job_id":"t1","status":"complete","src_server_type":"norvane_agent",)"
            R"("src_name":"Remote","connection_socks_server":"10.1.2.3","dest_name":"Dest","site_id":3,"src_id":7,)"
            R"("dest_id":1.5,"dest_charge":true,"src_charge":true,"run_context":"sync","source_path":"a",)"
            R"("destination_path":"b","path":"p","client_ip":"192.0.2.1","bytes_submitted":1,"total_bytes_read":4096,)"
            R"("src_connection_info":{"k":1},"dest_connection_info":{"v":"x"},"error_type":"not_found",)"
            R"("error_message":"m","error_operation":"ReadAt","duration_ms":1500,)"
            R"("started_at":"2024-01-02T03:04:05.5Z","finished_at":"2024-01-02T03:04:07Z",)"
            R"("@timestamp":"2024-01-02T03:04:08.123456789Z"})");

  // The log form leaves the logging time out.
  auto logged = utils::log::MarshalLogs(e);
  ASSERT_TRUE(logged);
  EXPECT_FALSE(logged->contains("@timestamp"));
  EXPECT_TRUE(logged->contains("finished_at"));
}

TEST(ComplianceEntry, CompletedFromParameters) {
  struct Case {
    const char* params;
    double src_id, site_id;
  };
  // Any JSON number is accepted, so 7, 7.0 and 3e0 are all read by value. A text id, or a src that
  // is not an object, leaves the id at 0 and raises no error.
  const Case cases[] = {
      {R"({"src":{"remote_server_id":7,"site_id":3}})", 7, 3},
      {R"({"src":{"remote_server_id":7.0,"site_id":3e0}})", 7, 3},
      {R"({"src":{"remote_server_id":"7","site_id":"3"}})", 0, 0},  // texts are not numbers
      {R"({"src":"not an object"})", 0, 0},
      {R"({})", 0, 0},
  };
  for (const auto& c : cases) {
    auto e = JobParamsToComplianceEntry({}, Obj(c.params));
    EXPECT_EQ(e.src_id, c.src_id) << c.params;
    EXPECT_EQ(e.site_id, c.site_id) << c.params;
  }
  // Index 2 is the row with the text ids, so a row added above it would shift this check. An id of
  // 0 counts as unset and its key is dropped from the JSON.
  auto text_ids = JobParamsToComplianceEntry({}, Obj(cases[2].params));
  auto j = text_ids.ToJSON();
  EXPECT_FALSE(j.contains("src_id"));
  EXPECT_FALSE(j.contains("site_id"));

  // Parameter names and entry fields differ: src_path fills source_path and dest_path fills
  // destination_path. The parameters that are spelled like the entry fields are planted to show
  // that they are not read.
  auto e = JobParamsToComplianceEntry(
      {}, Obj(R"({"src":{"server_type":"norvane_agent","name":"S","charge_bandwidth":true},
                 "dest":{"remote_server_id":9,"name":"D","charge_bandwidth":true},
                 "path":"p","src_path":"sp","dest_path":"dp","client_ip":"ip","run_context":"rc",
                 "source_path":"ignored","destination_path":"ignored"})"));
  EXPECT_EQ(e.src_server_type, "norvane_agent");
  EXPECT_EQ(e.src_name, "S");
  EXPECT_TRUE(e.src_charge);
  EXPECT_EQ(e.dest_id, 9);
  EXPECT_EQ(e.dest_name, "D");
  EXPECT_TRUE(e.dest_charge);
  EXPECT_EQ(e.path, "p");
  EXPECT_EQ(e.source_path, "sp");
  EXPECT_EQ(e.destination_path, "dp");
  EXPECT_EQ(e.client_ip, "ip");
  EXPECT_EQ(e.run_context, "rc");

  // Fields already set keep their values.
  ComplianceEntry transfer;
  transfer.path = "kept";
  transfer.client_ip = "198.51.100.1";
  transfer.src_id = 4;
  transfer = JobParamsToComplianceEntry(transfer, Obj(R"({"path":"other","client_ip":"x","src":{"remote_server_id":8}})"));
  EXPECT_EQ(transfer.path, "kept");
  EXPECT_EQ(transfer.client_ip, "198.51.100.1");
  // The id 4 stays although the parameters offer 8; in the cases above the field was still 0, and
  // the parameter filled it.
  EXPECT_EQ(transfer.src_id, 4);
}

TEST(ComplianceEntry, SetTimes) {
  ComplianceEntry e;
  e.started_at.time = At("2024-01-01T00:00:00Z");
  // The span is 1.2599 s, which is 1259.9 ms. The expected 1259 shows that the duration is cut off
  // and not rounded to 1260.
  e.finished_at.time = At("2024-01-01T00:00:01.2599Z");
  auto before = utils::Clock::now();
  e = SetTimes(e);
  EXPECT_EQ(e.duration_ms, 1259);
  // The stamp comes from the running clock, so it cannot be compared with a fixed text. It is
  // bounded from below by a reading taken just before the call, and its JSON form must end in the
  // UTC mark.
  ASSERT_TRUE(e.timestamp.time);
  EXPECT_GE(*e.timestamp.time, before);
  std::string ts(e.ToJSON().at("@timestamp").as_string());
  EXPECT_EQ(ts.back(), 'Z');

  // With no start time there is nothing to subtract from, so the duration already in the entry
  // must survive.
  ComplianceEntry partial;
  partial.duration_ms = 42;
  partial.finished_at.time = At("2024-01-01T00:00:01Z");
  EXPECT_EQ(SetTimes(partial).duration_ms, 42);
}

TEST(ComplianceEntry, JobsThatNeverStarted) {
  rpc::Request r;
  r.job = "list";
  r.job_params = Obj(R"({"path":"x"})");
  auto job = std::make_shared<rpc::Job>("0123456789ab4cd", r, std::make_shared<rpc::RouteJob>("list"));
  // The record is given a final status and a finish time but no start, as for a job canceled while
  // still waiting.
  job->Update([](rpc::JobResponse& rec) {
    rec.status = "canceled";
    rec.finished_at = At("2024-01-01T00:00:01Z");
  });
  rpc::Context ctx;
  ctx.job = job;
  ctx.Init();
  auto e = JobToComplianceEntry(ctx, *job);
  auto j = e.ToJSON();
  EXPECT_EQ(j.at("started_at"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("duration_ms"));
  EXPECT_EQ(j.at("status"), "canceled");
  EXPECT_EQ(j.at("path"), "x");
  EXPECT_FALSE(j.contains("src_id"));
  EXPECT_FALSE(j.contains("src_server_type"));
  EXPECT_EQ(j.at("job_name"), "list");
  EXPECT_EQ(j.at("job_id"), "0123456789ab4cd");
  // The entry is stamped with the time the job finished and not with the time of the conversion,
  // which keeps the value predictable here.
  EXPECT_EQ(*e.timestamp.time, At("2024-01-01T00:00:01Z"));

  // total_bytes_read is taken only when the metadata holds an integer.
  job->Metadata()->Store("total_bytes_read", bj::value(std::int64_t{1234}));
  // Each conversion reads the metadata anew, so the same job gives 1234 now and 0 once the value
  // is replaced by a text.
  EXPECT_EQ(JobToComplianceEntry(ctx, *job).total_bytes_read, 1234);
  job->Metadata()->Store("total_bytes_read", bj::value("1234"));
  EXPECT_EQ(JobToComplianceEntry(ctx, *job).total_bytes_read, 0);
}

}  // namespace
}  // namespace norvane::files
