/*
 * Checks how a job's outcome becomes its record, and how records, requests and durations are
 * converted. The doer tests build a job and a context by hand, run the doer on the test's own
 * thread without a processor, and then read the job's record. They cover returned data and errors,
 * cancellation, deadlines, exceptions and invalid definitions. The other tests compare exact JSON,
 * split logs into lines, and check identifiers and the merging of parameters.
 */
#include <gtest/gtest.h>

#include <regex>

#include "norvane-rpc/job.hpp"
#include "utils/json.hpp"
#include "utils/uuid.hpp"

using namespace norvane::rpc;
namespace nu = norvane::utils;

namespace {

// The request takes its name from the definition, so the two agree. The job belongs to no
// processor; only the test holds it.
JobPtr NewJob(JobDefPtr def, JobParams params = {}) {
  Request r;
  r.job = def->JobName();
  r.job_params = std::move(params);
  return std::make_shared<Job>(nu::UUID(), r, def);
}

// Runs a definition through the doer with a cancelable context.
JobResponse RunDef(JobDefPtr def, JobParams params = {}, nu::Error cancel_first = {}) {
  auto job = NewJob(def, std::move(params));
  auto [ctx, cancel] = nu::Context::WithCancelCause(nu::Context::Background());
  // Gives the job the function that ends its context, so a cause can be passed along with the
  // cancellation.
  job->SetCancel(cancel);
  // Canceling before Do makes the context already done when the run starts, so the result does not
  // depend on timing.
  if (cancel_first) cancel(cancel_first);
  Context c;
  c.exec = ctx;
  c.job = job;
  c.Init();
  // Do returns after the job has finished, so the record read next is the final one. The null
  // argument means no panic hook.
  JobDoer(job, nullptr).Do(c);
  return job->Record();
}

}  // namespace

TEST(JobDoer, OutcomeRules) {
  // data and an error: failed, both kept
  auto r = RunDef(MakeDataJob("d", [](Context&, const JobParams&) {
    return DataResult{boost::json::value(1), nu::Error::New("bad")};
  }));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(nu::json::Serialize(DataToJSON(r.data)), "1");
  EXPECT_EQ(r.job_error.Text(), "bad");

  // a Value with its own status keeps it; an empty Value becomes complete
  EXPECT_EQ(RunDef(MakeValueJob("v", [](Context&, const JobParams&) { return ErrorValue({Message("x")}); })).status,
            "error");
  EXPECT_EQ(RunDef(MakeValueJob("v", [](Context&, const JobParams&) { return Value{}; })).status, "complete");

  // a Value returned as the error replaces everything, data included
  r = RunDef(MakeDataJob("d", [](Context&, const JobParams&) {
    // AsError carries a whole Value through the plain error slot of DataResult; its status and
    // message come out again below.
    return DataResult{boost::json::value("dropped"), NotFoundValue({Message("gone")}).AsError()};
  }));
  EXPECT_EQ(r.status, "not_found");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.data));
  EXPECT_EQ(r.job_error.message, "gone");

  // an ErrorResponse as the error becomes the record
  r = RunDef(MakeErrorJob("e", [](Context&, const JobParams&) {
    // No message is set, so the text checked below is composed from the operation and the path.
    ErrorResponse er;
    er.operation = "Stat";
    er.path = "/p";
    return er.AsError();
  }));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.job_error.Text(), "Stat for `/p`");
  EXPECT_TRUE(r.finished_at.has_value());
}

TEST(JobDoer, CancellationWithCauseAndDeadline) {
  // Canceled with the delete cause; the job then fails with a wrapped cancellation.
  auto honour = MakeErrorJob("c", [](Context& c, const JobParams&) {
    // The body has to look at its context itself; wrapping the context's error keeps it
    // recognisable as a cancellation or a time-out.
    if (c.exec.Done()) return nu::Error::Wrap(c.exec.Err(), "reading");
    return nu::Error();
  });
  auto r = RunDef(honour, {}, APIDeleteRequest());
  EXPECT_EQ(r.status, "canceled");
  // The cause replaces the job's own text: nothing of "reading: context canceled" is left.
  EXPECT_EQ(r.job_error.Text(), "api delete cancel request");

  // Canceled without a cause: "context canceled".
  auto job = NewJob(honour);
  // This context has no way to take a cause, so the record falls back to the plain cancellation
  // text, again without the "reading" prefix.
  auto [ctx, cancel] = nu::Context::WithCancel(nu::Context::Background());
  cancel();
  Context c;
  c.exec = ctx;
  c.job = job;
  c.Init();
  JobDoer(job, nullptr).Do(c);
  EXPECT_EQ(job->Record().status, "canceled");
  EXPECT_EQ(job->Record().job_error.Text(), "context canceled");

  // A deadline is a time-out, not a cancellation.
  auto job2 = NewJob(honour);
  // A negative time-out puts the deadline in the past, so the context has expired before the job
  // starts and the test need not wait.
  auto [dctx, dcancel] = nu::Context::WithTimeout(nu::Context::Background(), std::chrono::nanoseconds(-1));
  Context c2;
  c2.exec = dctx;
  c2.job = job2;
  c2.Init();
  JobDoer(job2, nullptr).Do(c2);
  EXPECT_EQ(job2->Record().status, "failed");
  // Unlike a cancellation, a time-out keeps the text the job returned, prefix included.
  EXPECT_EQ(job2->Record().job_error.Text(), "reading: context deadline exceeded");
  dcancel();
}

// Throws from a frame of its own (the result is used, so the call to at()
// is not a tail call that would leave this frame out of the stack).
[[gnu::noinline]] std::int64_t ThrowsOutOfRange(const JobParams& p) { return p.at("missing").as_int64() + 1; }

// An exception that leaves the body ends as a failed record with a fixed message and type. The
// exception itself is kept as the internal error, and the job's path parameter is copied into the
// record.
TEST(JobDoer, ExceptionIsAPanic) {
  bool hook = false;
  auto def = MakeDataJob("boom", [](Context&, const JobParams& p) -> DataResult {
    // An exception thrown and caught before the panic is not mistaken for it.
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    (void)ThrowsOutOfRange(p);
    return {};
  });
  // Two rounds: without parameters the path reads "<nil>", and with a path parameter it is that
  // value. Neither set holds "missing", so at() throws in both.
  for (auto [params, want_path] : {std::pair<JobParams, std::string>{{}, "<nil>"}, {{{"path", "/a/b"}}, "/a/b"}}) {
    auto job = NewJob(def, params);
    auto [ctx, cancel] = nu::Context::WithCancelCause(nu::Context::Background());
    // Needed for the context checks at the end of the loop: the panic ends ctx through this
    // function.
    job->SetCancel(cancel);
    Context c;
    c.exec = ctx;
    c.job = job;
    c.Init();
    JobDoer(job, [&](Context&, const JobPtr&) { hook = true; }).Do(c);
    auto r = job->Record();
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.job_error.type, "unknown_panic");
    EXPECT_EQ(r.job_error.operation, "RunJob");
    EXPECT_EQ(r.job_error.message, "Job Failed");
    EXPECT_EQ(r.job_error.path, want_path);
    ASSERT_TRUE(r.job_error.internal_err.Get<RecoveredPanic>());
    // The stack is the one of the throw, not of the worker that caught it.
    auto lines = r.job_error.StackLines();
    ASSERT_FALSE(lines.empty());
    // The frames are joined so that the search does not depend on how deep the throwing function
    // lies, and the whole stack is printed if it is not found.
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find("ThrowsOutOfRange"), std::string::npos) << all;
    // The job's context ends with the recovered panic as its cause.
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Cause().Get<RecoveredPanic>());
    EXPECT_TRUE(hook);
  }
}

TEST(JobDoer, InvalidDefinitionFails) {
  // A RouteJob built from a path alone does not pass Validate. Do still finishes such a job, as
  // failed, so nobody waits for it forever.
  auto job = NewJob(std::make_shared<RouteJob>("/x"));
  JobDoer d(job, nullptr);
  EXPECT_EQ(d.Validate().Message(), "invalid job `/x`");
  Context c;
  c.job = job;
  c.Init();
  d.Do(c);
  EXPECT_EQ(job->Record().status, "failed");
}

// Times that are not set are left out altogether, while an empty error is written as null.
// Metadata tells unset from empty: null for the NotFound record, {} where an empty object was
// assigned.
TEST(JobResponseJSON, UnsetTimesAndEmptyErrorFixture) {
  JobResponse r;
  r.status = "complete";
  r.uuid = "0123456789abcde";
  r.job = "ping";
  r.metadata = boost::json::object{};
  r.data = boost::json::value("pong");
  EXPECT_EQ(*r.MarshalJSON(),
            R"({"status":"complete","uuid":"0123456789abcde","job_error":null,"job":"ping","metadata":{},)"
            R"("callback_url":"","log_url":"","callback_headers":null,"data":"pong","log":""})");
  EXPECT_EQ(*JobResponse::NotFound("x").MarshalJSON(),
            R"({"status":"not_found","uuid":"x","job_error":null,"job":"","metadata":null,)"
            R"("callback_url":"","log_url":"","callback_headers":null,"data":null,"log":""})");
  JobResponse t;
  // This is 22:13:20.12345 UTC on 14 November 2023; the trailing zeros of the fraction are
  // dropped. The pattern leaves the last digit of the day, the hour, the minute and the offset
  // open, because they depend on the time zone.
  t.enqueued_at = nu::TimePoint(std::chrono::nanoseconds(1700000000123450000LL));
  auto j = *t.MarshalJSON();
  EXPECT_TRUE(std::regex_search(j, std::regex(R"re(^\{"enqueued_at":"2023-11-1\dT\d\d:\d\d:20\.12345(Z|[+-]\d\d:\d\d)","status")re")))
      << j;
}

// Deferred data writes its own text into the record; one that only knows
// its JSON value is written through that value.
TEST(JobResponseJSON, DeferredDataIsWrittenInPlace) {
  struct ValueOnly : Fulfillment {
    Result<std::shared_ptr<const Fulfillment>> OnFulfillment(const Endpoints&) const override {
      return std::shared_ptr<const Fulfillment>();
    }
    boost::json::value ToJSON() const override { return boost::json::array{1.5, "<x>", nullptr}; }
  };
  struct WritesText : ValueOnly {
    // In the raw string the backslashes are literal, so the escapes reach the output as they
    // stand. The value form above holds plain "<x>" and must end up as the same text.
    void AppendJSON(std::string& out) const override { out += R"([1.5,"\u003cx\u003e",null])"; }
  };
  const std::string want =
      R"({"status":"complete","uuid":"u","job_error":null,"job":"j","metadata":{},)"
      R"("callback_url":"","log_url":"","callback_headers":null,"data":[1.5,"\u003cx\u003e",null],"log":"l"})";
  for (std::shared_ptr<const Fulfillment> f :
       {std::shared_ptr<const Fulfillment>(std::make_shared<ValueOnly>()),
        std::shared_ptr<const Fulfillment>(std::make_shared<WritesText>())}) {
    JobResponse r;
    r.status = "complete";
    r.uuid = "u";
    r.job = "j";
    r.metadata = boost::json::object{};
    r.log = "l";
    r.data = f;
    EXPECT_EQ(*r.MarshalJSON(), want);
    // The direct text and the detour through a JSON value must agree, whichever way the data
    // writes itself.
    EXPECT_EQ(nu::json::Serialize(*r.ToJSON()), want);
  }
}

TEST(JobResponseLogs, NonJSONLinesBecomeMessages) {
  JobResponse r;
  // Four lines, of which the blank one is skipped, leaving three. "[1]" is valid JSON but not an
  // object, so it is wrapped as a message like plain text.
  r.log = "{\"a\":1}\n\nplain text\n[1]\n";
  auto logs = r.Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(nu::json::Serialize(logs[0]), R"({"a":1})");
  EXPECT_EQ(nu::json::Serialize(logs[1]), R"({"message":"plain text"})");
  EXPECT_EQ(nu::json::Serialize(logs[2]), R"({"message":"[1]"})");
}

TEST(Identifiers, FifteenHexWithVersionDigit) {
  // Identifiers are generated afresh, so many are tried rather than one.
  for (int i = 0; i < 200; ++i) {
    auto id = nu::UUID();
    ASSERT_EQ(id.size(), 15u);
    // Without dashes, the version digit of a UUID follows the first 8 + 4 hex digits, which is
    // index 12.
    EXPECT_EQ(id[12], '4');
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{15}")));
  }
}

TEST(Request, JSONFormAndMerge) {
  // The upper-case "JOB" is deliberate: keys are matched to fields without regard to case.
  auto v = nu::json::Parse(R"({"JOB":"list","job_params":{"path":"/a","src":{"root":"/r","x":1}},"job_settings":{"response_seconds":2.5}})");
  auto r = Request::FromJSON(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->job, "list");
  EXPECT_FLOAT_EQ(r->job_settings.response_seconds.value, 2.5f);
  // Settings missing from the input are written with their zero values.
  EXPECT_EQ(nu::json::Serialize(r->ToJSON()),
            R"({"job":"list","job_params":{"path":"/a","src":{"root":"/r","x":1}},"job_settings":{"log_level":"","response_seconds":2.5,"timeout":0}})");
  // Objects are merged key by key and the argument wins: in src, x goes from 1 to 2, y is added
  // and root stays. Where the kinds differ, as for path, the new value replaces the old one whole.
  auto merged = r->Merge(*nu::json::Parse(R"({"src":{"x":2,"y":3},"path":{"n":1}})"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(nu::json::Serialize(*merged), R"({"path":{"n":1},"src":{"root":"/r","x":2,"y":3}})");
  // A value of the wrong type is an error, not a default: the job must be a string, and a time-out
  // is a number, not text such as "1s".
  EXPECT_FALSE(Request::FromJSON(*nu::json::Parse(R"({"job":5})")));
  EXPECT_FALSE(Request::FromJSON(*nu::json::Parse(R"({"job_settings":{"timeout":"1s"}})")));
}

TEST(FloatSeconds, ToDurationTruncatesToMicroseconds) {
  EXPECT_EQ(nu::FloatSeconds{0.5f}.ToDuration(), std::chrono::milliseconds(500));
  // The nearest float is about 1.00000012, or 1000000.12 microseconds; the fraction is cut off.
  EXPECT_EQ(nu::FloatSeconds{1.0000001f}.ToDuration(), std::chrono::microseconds(1000000));
  EXPECT_EQ(nu::FloatSeconds{-1.5f}.ToDuration(), std::chrono::microseconds(-1500000));
}
