// The job protocol routes through the real server on loopback, driven by
// curl (an independent client) for the main routes and by our client where
// timing matters.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "http/errors.hpp"
#include "norvane-rpc/server.hpp"
#include "test_support.hpp"
#include "utils/json.hpp"
#include "utils/log/log.hpp"
#include "utils/time.hpp"

namespace norvane::rpc {
namespace {

namespace asio = boost::asio;
namespace lg = utils::log;
using namespace std::chrono_literals;
using http::testing::BodyText;
using http::testing::Loop;
using http::testing::TestServer;

// A job that sleeps for params.ms milliseconds unless its context ends first.
JobDefPtr SleepJob() {
  // The job ends in one of two ways: an empty Error means success, and a wrapped context error
  // tells the processor that the sleep was cut short. The two log lines let a test see in the
  // job's log how far it came.
  return MakeErrorJob("sleep", [](Context& c, const JobParams& p) -> Error {
    // Without an "ms" parameter the job sleeps for zero milliseconds and completes at once.
    auto ms = p.contains("ms") ? p.at("ms").to_number<std::int64_t>() : 0;
    c.logger.Info("going to sleep", lg::Int("ms", ms));
    // WaitFor returns true when the context ended before the time was up, whether through a
    // deadline or a cancel. Err then holds the cause, which is wrapped so that it stays in the
    // job's error.
    if (c.exec.WaitFor(std::chrono::milliseconds(ms))) return Error::Wrap(c.exec.Err(), "sleeping");
    c.logger.Info("woke up");
    return {};
  });
}

// A processor (dispatcher optional), its job server and a loopback listener.
struct Rig {
  // Declared first and so destroyed last: the listener below is built on this loop.
  Loop loop;
  JobProcessor processor;
  Server server;
  std::unique_ptr<TestServer> http;
  // Shared with the processor's log handler, so a failing test can print what the processor
  // logged.
  std::shared_ptr<lg::SafeBuffer> log = std::make_shared<lg::SafeBuffer>();
  // The context handed to the dispatcher and the function that cancels it. Calling the second is
  // how the destructor asks Run to end.
  std::pair<utils::Context, utils::CancelFunc> run = utils::Context::WithCancel({});
  std::thread dispatcher;

  // internal: the internal base URL known to the server ("" for an empty one).
  explicit Rig(bool dispatch, std::string internal = "http://agent.internal:8091") {
    // The settings are made before Init, and the dispatcher starts as the last step of all, when
    // the processor, the server and the listener are ready.
    processor.ConcurrentJobs = 2;
    processor.Logger = lg::Logger(std::make_shared<lg::JSONHandler>(log, lg::LevelDebug));
    EXPECT_TRUE(processor.Init({std::make_shared<PingJob>(), SleepJob()}));
    auto ep = std::make_shared<Endpoints>(Endpoints::Initialized());
    // An empty string skips Set, which leaves an endpoint that is present but has no address. One
    // test uses this to make answers fail while jobs still run.
    if (!internal.empty()) {
      EXPECT_TRUE(ep->MutableInternal().Set(internal));
    }
    server.endpoints = ep;
    server.info.ServerID = "agent-7";
    auto r = server.Init(processor);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    http = std::make_unique<TestServer>(loop, *server.router);
    // Without this thread nothing takes jobs off the queue, so a test can look at an enqueued job
    // without racing a worker.
    if (dispatch) dispatcher = std::thread([this] { processor.Run(run.first); });
  }
  ~Rig() {
    // The order matters. The listener goes first so that no new request comes in, then the context
    // is canceled so that Run can return, and then the thread is joined. Joining before the cancel
    // would wait for a loop nobody has told to stop, and destroying a thread that is still
    // joinable ends the program.
    http.reset();
    run.second();
    if (dispatcher.joinable()) dispatcher.join();
  }
  std::string url(std::string_view path) const { return http->url(path); }
};

// One answer as curl printed it. A status of 0 means that no HTTP status line could be read.
struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;
  bj::value json() const {
    // A body that is not JSON becomes null instead of an exception, so a later Str shows "<null>"
    // in the failed check.
    auto v = utils::json::Parse(body);
    return v ? *v : bj::value(nullptr);
  }
};

// Runs curl and splits its -i output.
Answer Curl(const std::string& args) {
  // The time limit keeps a hanging server from blocking the test run for good, and stderr is
  // merged in so that a message from the shell ends up in the text that is checked.
  std::string cmd = "curl -s -i --max-time 20 " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  Answer a;
  // The first empty line separates the head from the body.
  auto head_end = out.find("\r\n\r\n");
  // Without an empty line there was no HTTP answer. What was printed is kept as the body, so "<<
  // a.body" shows it, and the status stays 0.
  if (head_end == std::string::npos) {
    a.body = out;
    return a;
  }
  std::string head = out.substr(0, head_end);
  a.body = out.substr(head_end + 4);
  std::sscanf(head.c_str(), "HTTP/1.1 %d", &a.status);
  std::size_t p = head.find("\r\n");
  // p stands on the line break before the next header, which also steps over the status line. The
  // last header has no break after it: q is then npos, the rest of the head is taken, and the loop
  // ends.
  while (p != std::string::npos) {
    std::size_t q = head.find("\r\n", p + 2);
    std::string line = head.substr(p + 2, q == std::string::npos ? std::string::npos : q - p - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      a.header.Add(line.substr(0, colon), line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' ')));
    p = q;
  }
  return a;
}

// Single quotes keep the shell from touching JSON quotes, "&" and "?". The text itself must not
// contain a single quote, as nothing is escaped.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// Reads a string member. If the value is no object, or the member is missing or not a string, the
// whole value comes back in angle brackets, so a failed comparison shows what really arrived.
std::string Str(const bj::value& v, std::string_view key) {
  auto* o = v.if_object();
  auto* x = o ? o->if_contains(key) : nullptr;
  return x && x->is_string() ? std::string(x->get_string()) : "<" + utils::json::Serialize(v) + ">";
}

TEST(JobServer, SubmitPingWithAndWithoutWaiting) {
  Rig rig(true);
  // The caller is ready to wait 5 seconds and ping ends well before that, so the answer is 200
  // with the finished record instead of 202.
  auto a = Curl("-X POST -H 'Content-Type: application/json' --data " +
                Q(R"({"job":"ping","job_params":{},"job_settings":{"response_seconds":5}})") + " " + rig.url("/norvane_rpc"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto rec = a.json();
  EXPECT_EQ(Str(rec, "status"), "complete");
  EXPECT_EQ(Str(rec, "data"), "pong");
  // The callback address is the internal base URL given to the Rig, not the loopback address curl
  // used.
  EXPECT_EQ(Str(rec, "callback_url"), "http://agent.internal:8091/norvane_rpc/" + Str(rec, "uuid"));
  EXPECT_EQ(a.header.Get("NORVANE_RPC_JOB_UUID"), Str(rec, "uuid"));
  EXPECT_EQ(a.header.Get("NORVANE_RPC_JOB_NAME"), "ping");
  EXPECT_EQ(a.header.Get("NORVANE_RPC_JOB_STATUS"), "complete");
  EXPECT_EQ(a.header.Get("X_NORVANE_RPC_SERVER_VERSION"), "norvane-rpc/2.0.dev (Cpp)");
  EXPECT_EQ(a.header.Get("X_NORVANE_RPC_SERVER_INSTANCE_ID"), "agent-7");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
  // Request ids have 15 characters, the same length as the job ids checked in later tests.
  EXPECT_EQ(a.header.Get("X-Request-ID").size(), 15u);
}

TEST(JobServer, SubmitWithoutWaitingAndWithAnExpiredResponseTime) {
  Rig rig(false);  // no dispatcher: jobs stay enqueued
  // No response_seconds means no wait, so the answer is 202 with the record still enqueued.
  auto a = Curl("-X POST --data " + Q(R"({"job":"ping","job_params":{}})") + " " + rig.url("/norvane_rpc"));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(Str(a.json(), "status"), "enqueued");
  EXPECT_EQ(a.header.Get("NORVANE_RPC_JOB_STATUS"), "enqueued");

  // The proxy received the request 10 s ago: nothing of the 5 s is left.
  std::string received = utils::FormatRFC3339Nano(utils::Clock::now() - 10s);
  auto t0 = std::chrono::steady_clock::now();
  // The wait counts from the time in the header: 5 seconds minus the 10 already gone leaves -5.
  // This must count as expired, unlike a response_seconds that is negative from the start, which
  // waits without limit.
  auto b = Curl("-X POST -H " + Q("X-Proxy-Request-Received-At: " + received) + " --data " +
                Q(R"({"job":"ping","job_settings":{"response_seconds":5}})") + " " + rig.url("/norvane_rpc"));
  // Three seconds leaves room for starting curl, yet stays below the 5 seconds a wait that ignored
  // the header would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(b.status, 202) << b.body;
  EXPECT_EQ(Str(b.json(), "status"), "enqueued");
}

// A submit that does not wait answers the record as created, even when a
// worker has already run the job by the time the answer is written (it
// answered 200 "complete" or 202 "in_progress" in a third of the tries).
TEST(JobServer, SubmitWithoutWaitingAnswersTheRecordAsCreated) {
  Rig rig(true);
  std::string last;
  // Whether a worker overtakes the answer is a matter of timing, so a single try could pass by
  // luck. The trace adds the number of the try to a failure.
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    auto a = Curl("-X POST --data " + Q(R"({"job":"ping","job_params":{}})") + " " + rig.url("/norvane_rpc"));
    ASSERT_EQ(a.status, 202) << a.body;
    auto rec = a.json();
    EXPECT_EQ(Str(rec, "status"), "enqueued") << a.body;
    EXPECT_EQ(a.header.Get("NORVANE_RPC_JOB_STATUS"), "enqueued");
    // The times of steps not yet taken are left out of the record altogether, while data is
    // present and null.
    EXPECT_FALSE(rec.as_object().contains("started_at")) << a.body;
    EXPECT_FALSE(rec.as_object().contains("finished_at")) << a.body;
    EXPECT_TRUE(rec.as_object().at("data").is_null()) << a.body;
    EXPECT_TRUE(rec.as_object().contains("enqueued_at")) << a.body;
    last = Str(rec, "uuid");
  }
  // The job itself ran: its outcome is read later.
  Answer done;
  // Polls the last job until it is complete. The read may answer before that, so any other record
  // sets the status back to 0 and keeps the loop going. There is no sleep: starting curl each time
  // spaces the tries.
  for (int i = 0; i < 100 && done.status != 200; ++i) {
    done = Curl(rig.url("/norvane_rpc/" + last));
    if (Str(done.json(), "status") != "complete") done.status = 0;
  }
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Str(done.json(), "data"), "pong");
}

TEST(JobServer, BadSubmissionsAnswer400WithTheError) {
  Rig rig(false);
  struct Case {
    std::string args;
    // It has to match the whole text, so a row that looks for one word needs ".*" on both sides.
    std::string error;  // a regex for the error text
  } cases[] = {
      {"--data " + Q(R"({"job":"nope"})"), "unknown job: nope"},
      {"--data " + Q("{not json"), ".+"},
      {"--data " + Q(R"({"job":"ping","job_params":[1]})"), ".+"},
      {"--data " + Q(R"({"job":"ping","job_settings":{"log_level":"chatty"}})"), ".*chatty.*"},
      {"-H 'X-Proxy-Request-Received-At: yesterday' --data " + Q(R"({"job":"ping","job_settings":{"response_seconds":1}})"),
       ".+"},
      {"--data " + Q(R"({"job":"ping"})") + " " + Q(rig.url("/norvane_rpc?DeleteAfterFinished=perhaps")),
       "strconv.ParseBool: parsing \"perhaps\": invalid syntax"},
      // Spans of time a float cannot hold, either way, or that are no numbers at all.
      {"--data " + Q(R"({"job":"ping","job_settings":{"timeout":1e39}})"),
       "json: cannot unmarshal number 1e\\+39 into field .*timeout of type float32"},
      {"--data " + Q(R"({"job":"ping","job_settings":{"response_seconds":-1e39}})"),
       "json: cannot unmarshal number -1e\\+39 into field .*response_seconds of type float32"},
      {"--data " + Q(R"({"job":"ping","job_settings":{"timeout":1e999}})"), ".+"},
      {"--data " + Q(R"({"job":"ping"})") + " " + Q(rig.url("/norvane_rpc?ResponseSeconds=nan")),
       "strconv.ParseFloat: parsing \"nan\": value out of range"},
  };
  for (const auto& c : cases) {
    // A row that tests the query brings its own URL, recognised by the "?". The other rows get the
    // plain submit route appended.
    std::string args = c.args.find("?") == std::string::npos ? c.args + " " + rig.url("/norvane_rpc") : c.args;
    auto a = Curl(args);
    EXPECT_EQ(a.status, 400) << c.args << "\n" << a.body;
    auto v = a.json();
    // The error must be the only member. ASSERT stops here because the checks below would mean
    // little on another shape.
    ASSERT_TRUE(v.is_object() && v.as_object().size() == 1) << a.body;
    EXPECT_TRUE(std::regex_match(Str(v, "error"), std::regex(c.error))) << c.args << " -> " << a.body;
    // A refused submission has made no job, so there is no id or status to report, but the version
    // header is on error answers as well.
    EXPECT_FALSE(a.header.Has("NORVANE_RPC_JOB_UUID"));
    EXPECT_FALSE(a.header.Has("NORVANE_RPC_JOB_STATUS"));
    EXPECT_EQ(a.header.Get("X_NORVANE_RPC_SERVER_VERSION"), "norvane-rpc/2.0.dev (Cpp)");
  }
}

TEST(JobServer, HugeTimesAreClampedNotOverflowed) {
  Rig rig(true);
  // 3e38 is just below the largest float, so it passes parsing and reaches the conversion to a
  // duration. A 64-bit count of nanoseconds ends near 9.2e9 seconds, so without clamping it could
  // wrap round to a deadline in the past and fail this job.
  auto a = Curl("--data " + Q(R"({"job":"sleep","job_params":{"ms":0},"job_settings":{"timeout":3e38,"response_seconds":3e38}})") +
                " " + rig.url("/norvane_rpc?ResponseSeconds=1e30"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Str(a.json(), "status"), "complete");
  // A huge negative timeout is a deadline long passed: the job fails at once.
  auto b = Curl("--data " + Q(R"({"job":"sleep","job_params":{"ms":30000},"job_settings":{"timeout":-3e38,"response_seconds":20}})") +
                " " + rig.url("/norvane_rpc"));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Str(b.json(), "status"), "failed") << b.body;
  // Clamped to about 31 years either way (1e9 s is no exact float).
  EXPECT_EQ(utils::FloatSeconds{3e38f}.ToDuration(), utils::FloatSeconds{1e9f}.ToDuration());
  EXPECT_EQ(utils::FloatSeconds{-3e38f}.ToDuration(), utils::FloatSeconds{-1e9f}.ToDuration());
  // 31 years of 365 days are 977,616,000 seconds, a little under 1e9, so the limit must lie above
  // them.
  EXPECT_GT(utils::FloatSeconds{1e9f}.ToDuration(), std::chrono::hours(24 * 365 * 31));
  // NaN compares false with every bound, so a plain clamp would let it through. It has to become
  // zero.
  EXPECT_EQ(utils::FloatSeconds{std::numeric_limits<float>::quiet_NaN()}.ToDuration(), utils::Duration::zero());
  // An ordinary value keeps its fraction, and 1.5 is exact in binary, so equality can be asked
  // for.
  EXPECT_EQ(utils::FloatSeconds{1.5f}.ToDuration(), std::chrono::milliseconds(1500));
}

TEST(JobServer, ReadDeleteAndListJobs) {
  Rig rig(true);
  // Nothing finished yet: an empty stream.
  auto empty = Curl(rig.url("/norvane_rpc/finished"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.header.Get("Content-Type"), "application/x-ndjson");

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Each submit waits for its job, so all three have finished before the list is read.
    auto a = Curl("--data " + Q(R"({"job":"sleep","job_params":{"ms":1},"job_settings":{"response_seconds":5}})") +
                  " " + rig.url("/norvane_rpc"));
    ASSERT_EQ(a.status, 200) << a.body;
    ids.push_back(Str(a.json(), "uuid"));
  }
  auto list = Curl(rig.url("/norvane_rpc/finished"));
  EXPECT_EQ(list.status, 200);
  std::set<std::string> listed;
  std::size_t lines = 0;
  // Walks the stream line by line: p is the start of a line, nl its line feed, and the next line
  // starts at nl + 1. A last line without a line feed fails the test instead of being skipped.
  for (std::size_t p = 0; p < list.body.size();) {
    auto nl = list.body.find('\n', p);
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    auto v = utils::json::Parse(list.body.substr(p, nl - p));
    ASSERT_TRUE(v) << list.body;
    listed.insert(Str(*v, "uuid"));
    ++lines;
    p = nl + 1;
  }
  EXPECT_EQ(lines, 3u);
  // Compared as sets, since the order of the list is not part of the check. The separate line
  // count catches a job that is listed twice.
  EXPECT_EQ(listed, std::set<std::string>(ids.begin(), ids.end()));
  // A finished job must have left the other two lists.
  EXPECT_EQ(Curl(rig.url("/norvane_rpc/enqueued")).body, "");
  EXPECT_EQ(Curl(rig.url("/norvane_rpc/in_progress")).body, "");

  // The job route, its log, then removal.
  auto job = Curl(rig.url("/norvane_rpc/" + ids[0]));
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(Str(job.json(), "status"), "complete");
  EXPECT_EQ(job.header.Get("NORVANE_RPC_JOB_NAME"), "sleep");
  EXPECT_EQ(job.header.Get("NORVANE_RPC_JOB_STATUS"), "complete");
  // The id header belongs to the submit answer, where the caller does not know the id yet. Here it
  // is already in the URL.
  EXPECT_FALSE(job.header.Has("NORVANE_RPC_JOB_UUID"));

  auto log = Curl(rig.url("/norvane_rpc/" + ids[0] + "/log"));
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.header.Get("Content-Type"), "application/x-ndjson");
  std::vector<std::string> msgs;
  // Each line of the log is a JSON object of its own, read in the same way as the list above.
  for (std::size_t p = 0; p < log.body.size();) {
    auto nl = log.body.find('\n', p);
    auto v = utils::json::Parse(log.body.substr(p, nl - p));
    ASSERT_TRUE(v) << log.body;
    msgs.push_back(Str(*v, "msg"));
    p = nl + 1;
  }
  // Both messages come from SleepJob, which shows that what a job writes to its context's logger
  // can be read back through the log route. Other lines may stand between them, so each is
  // searched for on its own.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "going to sleep"), msgs.end()) << log.body;
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "woke up"), msgs.end()) << log.body;

  // The option removes the job after this read has been answered: the first read still gets the
  // record, and the second finds nothing.
  auto gone_once = Curl(rig.url("/norvane_rpc/" + ids[1] + "?DeleteAfterFinished=true"));
  EXPECT_EQ(gone_once.status, 200);
  auto gone = Curl(rig.url("/norvane_rpc/" + ids[1]));
  EXPECT_EQ(gone.status, 404);

  // A finished job is removed at once, hence 200 with an empty body. A running one answers 202
  // instead. A repeated delete finds no job and gets 404.
  auto del = Curl("-X DELETE " + rig.url("/norvane_rpc/" + ids[2]));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Curl("-X DELETE " + rig.url("/norvane_rpc/" + ids[2])).status, 404);
  EXPECT_EQ(Curl(rig.url("/norvane_rpc/" + ids[2])).status, 404);
}

TEST(JobServer, UnknownJobsAnswerTheNotFoundRecord) {
  Rig rig(false);
  // The id has the length of a real one, so it is refused for being unknown and not for its form.
  // The log route answers with the same JSON record and not with an empty stream.
  for (std::string path : {"/norvane_rpc/0123456789abcde", "/norvane_rpc/0123456789abcde/log"}) {
    auto a = Curl(rig.url(path));
    EXPECT_EQ(a.status, 404) << path;
    auto v = a.json();
    EXPECT_EQ(Str(v, "uuid"), "0123456789abcde") << a.body;
    EXPECT_EQ(Str(v, "status"), "not_found") << a.body;
  }
  EXPECT_EQ(Curl(rig.url("/norvane_rpc/0123456789abcde")).header.Get("NORVANE_RPC_JOB_STATUS"), "not_found");
  auto del = Curl("-X DELETE " + rig.url("/norvane_rpc/0123456789abcde"));
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(Str(del.json(), "status"), "not_found");
  // A path without a route gets the router's plain text, so a caller can tell a wrong address from
  // an unknown job.
  auto nothing = Curl(rig.url("/no/such/route"));
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "404 page not found");
}

TEST(JobServer, PingAnswersPong) {
  Rig rig(false);
  auto a = Curl(rig.url("/ping"));
  EXPECT_EQ(a.status, 200);
  // The body is compared as text, so the order of the members counts too. This route answers by
  // itself and makes no job, which is why it works without a dispatcher.
  EXPECT_EQ(a.body, R"({"message":"pong","server":"norvane-rpc-cpp"})");
  EXPECT_EQ(a.header.Get("X_NORVANE_RPC_SERVER_VERSION"), "norvane-rpc/2.0.dev (Cpp)");
}

TEST(JobServer, AnUnknownInternalEndpointFailsTheAnswerButNotTheJob) {
  Rig rig(true, "");  // the internal endpoint is present but empty
  // The job runs to its end, but its record needs a callback address, and that cannot be built
  // from an empty endpoint.
  auto a = Curl("--data " + Q(R"({"job":"ping","job_settings":{"response_seconds":5}})") + " " + rig.url("/norvane_rpc"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"internal endpoint is empty"})");
  // The id header is set even on this failed answer, and it is the test's one way to find the job.
  std::string id(a.header.Get("NORVANE_RPC_JOB_UUID"));
  ASSERT_EQ(id.size(), 15u);  // the job was made and ran
  // Loads the job straight from the processor, because reading it over HTTP would fail for the
  // same missing endpoint.
  auto job = rig.processor.Load(id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->GetStatus(), "complete");
  auto list = Curl(rig.url("/norvane_rpc/finished"));
  EXPECT_EQ(list.status, 200);
  // The list keeps its status of 200 and carries the error as a line of the stream, ending in a
  // line feed like any other.
  EXPECT_EQ(list.body, "{\"error\":\"internal endpoint is empty\"}\n");

  // DeleteAfterFinished takes a job away only once its record went out: a
  // failed answer leaves it to be read again.
  auto del = Curl("--data " + Q(R"({"job":"ping","job_settings":{"response_seconds":5}})") + " " +
                  Q(rig.url("/norvane_rpc?DeleteAfterFinished=true")));
  EXPECT_EQ(del.status, 500);
  std::string kept(del.header.Get("NORVANE_RPC_JOB_UUID"));
  ASSERT_EQ(kept.size(), 15u);
  // A failed read with the option set must not remove the job either.
  auto read = Curl(Q(rig.url("/norvane_rpc/" + kept + "?DeleteAfterFinished=true")));
  EXPECT_EQ(read.status, 500);
  ASSERT_TRUE(rig.processor.Load(kept).has_value()) << "a failed answer removed the job";
  // The Rig and the server share the endpoints, and the server looks at them for each answer, so
  // the new address works without another Init.
  ASSERT_TRUE(rig.server.endpoints->MutableInternal().Set("http://agent.internal:8091"));
  read = Curl(Q(rig.url("/norvane_rpc/" + kept + "?DeleteAfterFinished=true")));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Str(read.json(), "status"), "complete");
  // The first answer that succeeds is the one that takes the job away.
  EXPECT_FALSE(rig.processor.Load(kept).has_value()) << "answered, and still kept";
}

TEST(JobServer, DeletingARunningJobCancelsIt) {
  Rig rig(true);
  // The job needs 10 seconds and the caller waits 0.3, so the answer comes while it is still
  // running: 202 with "in_progress".
  auto a = Curl("--data " + Q(R"({"job":"sleep","job_params":{"ms":10000},"job_settings":{"response_seconds":0.3}})") +
                " " + rig.url("/norvane_rpc"));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(Str(a.json(), "status"), "in_progress");
  std::string id = Str(a.json(), "uuid");
  auto del = Curl("-X DELETE " + rig.url("/norvane_rpc/" + id));
  // 202 and not 200, because the cancel has been asked for but the job still has to notice it and
  // end.
  EXPECT_EQ(del.status, 202);
  EXPECT_EQ(del.body, "");
  // Found again once it ended, canceled with the delete as its cause.
  Answer after;
  // Gives the job up to 100 tries, 20 ms apart, to end. That is well under its 10 seconds of
  // sleep, so it must have been stopped early.
  for (int i = 0; i < 100; ++i) {
    after = Curl(rig.url("/norvane_rpc/" + id));
    if (after.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(after.status, 200) << rig.log->String();
  EXPECT_EQ(Str(after.json(), "status"), "canceled");
  EXPECT_NE(after.body.find("api delete cancel request"), std::string::npos) << after.body;
}

TEST(JobServer, ACallerThatLeavesWhileWaitingLeavesTheJobRunning) {
  Rig rig(true);
  http::Client client(http::Transport::New(rig.loop.ex()));
  // The caller gives up after 200 ms while the job needs 600, so the request has to end before the
  // job can.
  auto [ctx, cancel] = utils::Context::WithTimeout({}, 200ms);
  auto res = rig.loop.Run([&]() -> asio::awaitable<utils::Result<http::Response>> {
    // A negative response time waits without limit: only the caller's
    // departure ends the wait.
    co_return co_await client.Post(ctx, rig.url("/norvane_rpc"), "application/json",
                                   R"({"job":"sleep","job_params":{"ms":600},"job_settings":{"response_seconds":-1}})");
  });
  ASSERT_FALSE(res.has_value());
  // The error must be the timeout. A refused connection would also give no response but would
  // prove nothing about the job.
  EXPECT_TRUE(http::IsTimeout(res.error()));
  // The job is running; later it is found complete.
  std::string id;
  // The caller never saw an answer, so the id is taken from the list of running jobs. About 400 ms
  // of the job remain at this point, and the loop stops at the first id it finds.
  for (int i = 0; i < 50 && id.empty(); ++i) {
    auto list = Curl(rig.url("/norvane_rpc/in_progress"));
    // The first line is enough, as this Rig runs a single job.
    if (!list.body.empty()) id = Str(*utils::json::Parse(list.body.substr(0, list.body.find('\n'))), "uuid");
    if (id.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(id.size(), 15u);
  Answer done;
  // Reaching "complete" and not "canceled" shows that the caller's departure did not reach the
  // job's context.
  for (int i = 0; i < 100; ++i) {
    done = Curl(rig.url("/norvane_rpc/" + id));
    if (Str(done.json(), "status") == "complete") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Str(done.json(), "status"), "complete") << done.body;
}

TEST(JobServer, ReadingTheQueryOptions) {
  // The last two fields count only where ok is true. They hold the defaults, false and 0, for
  // options that are absent or empty.
  struct Case {
    std::string query;
    bool ok;
    bool del;
    float seconds;
  } cases[] = {
      {"", true, false, 0},
      {"DeleteAfterFinished=true&ResponseSeconds=1.5", true, true, 1.5f},
      {"DeleteAfterFinished=T", true, true, 0},
      {"DeleteAfterFinished=False", true, false, 0},
      {"DeleteAfterFinished=", true, false, 0},
      {"ResponseSeconds=", true, false, 0},
      {"deleteafterfinished=true", true, false, 0},  // keys match exactly
      {"DeleteAfterFinished=yes", false, false, 0},
      {"ResponseSeconds=soon", false, false, 0},
      {"ResponseSeconds=-1", true, false, -1},  // waits without limit
      {"ResponseSeconds=inf", false, false, 0},
      {"ResponseSeconds=NaN", false, false, 0},
      {"ResponseSeconds=1e39", false, false, 0},
      {"ResponseSeconds=1e30", true, false, 1e30f},  // taken, and clamped where it becomes a deadline
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url.set_path("/x");
    // The query is set in its encoded form, just as it would arrive in a request line.
    req.url.set_encoded_query(c.query);
    // A stream that does nothing, there because the ResponseWriter needs one to be built. Reads
    // give 0 bytes and writes report success, so the parser can be tested without a connection.
    struct NullStream final : utils::ByteStream {
      asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t>) override { co_return 0; }
      asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t>) override { co_return utils::Ok(); }
      asio::awaitable<utils::Result<void>> CloseWrite() override { co_return utils::Ok(); }
      void Reset() override {}
      asio::any_io_executor GetExecutor() override { return {}; }
      std::string LocalAddress() const override { return ""; }
      std::string RemoteAddress() const override { return ""; }
      std::string Network() const override { return "null"; }
    } stream;
    http::ResponseWriter w(stream, "GET", 11, true);
    http::Exchange ex(req, w);
    // Called directly on the exchange, so a refused option shows up as an empty result and not as
    // a 400.
    auto q = ParseQueryOptions(ex);
    EXPECT_EQ(q.has_value(), c.ok) << c.query;
    // A refused query has no value to look at, and reading one would be an error.
    if (q) {
      EXPECT_EQ(q->delete_after_finished, c.del) << c.query;
      // Exact equality is intended: the expected values are floats too, so 1e30 must come through
      // unclamped.
      EXPECT_EQ(q->response_seconds.value, c.seconds) << c.query;
    }
  }
}

}  // namespace
}  // namespace norvane::rpc
