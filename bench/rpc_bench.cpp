// Job framework overhead: submitting and completing ping jobs in process,
// with a baseline of the bare thread hand-off the framework is built on, and
// job record JSON encoding against plain Boost.JSON serialisation.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "norvane-rpc/job_processor.hpp"
#include "utils/json.hpp"

namespace nr = norvane::rpc;
namespace nu = norvane::utils;

namespace {

struct Dispatcher {
  nr::JobProcessor p;
  std::pair<nu::Context, nu::CancelFunc> run = nu::Context::WithCancel(nu::Context::Background());
  std::thread th;
  Dispatcher() {
    p.MaxJobsQueued = 4096;
    p.MaxCompletedJobs = 100;
    (void)p.Init({std::make_shared<nr::PingJob>()});
    th = std::thread([this] { p.Run(run.first); });
  }
  ~Dispatcher() {
    run.second();
    th.join();
  }
};

}  // namespace

// One ping job at a time: submit, run on a worker, wait for its outcome.
static void BM_PingJobSubmitAndWait(benchmark::State& state) {
  Dispatcher d;
  nr::Request r;
  r.job = "ping";
  r.job_settings.response_seconds.value = 10;
  for (auto _ : state) {
    auto j = d.p.Wait(nu::Context::Background(), r);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingJobSubmitAndWait)->UseRealTime();

// Baseline: the bare hand-off of a task to a worker thread and back.
static void BM_BaselineThreadHandOff(benchmark::State& state) {
  boost::asio::thread_pool pool(4);
  for (auto _ : state) {
    std::promise<int> done;
    auto f = done.get_future();
    boost::asio::post(pool, [&] { done.set_value(1); });
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations());
  pool.join();
}
BENCHMARK(BM_BaselineThreadHandOff)->UseRealTime();

// Throughput: 1000 pings submitted at once, then all awaited.
static void BM_PingJobBatch1000(benchmark::State& state) {
  Dispatcher d;
  nr::Request r;
  r.job = "ping";
  for (auto _ : state) {
    std::vector<nr::JobPtr> jobs;
    jobs.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      auto j = d.p.Do(r);
      if (j) jobs.push_back(*j);
    }
    for (auto& j : jobs) j->WaitFinished(nu::Context::Background());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PingJobBatch1000)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {
nr::JobResponse SampleRecord() {
  nr::JobResponse r;
  r.enqueued_at = r.started_at = r.finished_at = nu::Clock::now();
  r.status = "complete";
  r.uuid = "0123456789abcde";
  r.job = "list";
  r.metadata = boost::json::object{{"files", 20}};
  r.callback_url = "http://internal.example/norvane_rpc/0123456789abcde";
  r.log_url = r.callback_url + "/log";
  r.callback_headers = nr::HeaderMap{{"Host", "public.example"}};
  boost::json::array files;
  for (int i = 0; i < 20; ++i)
    files.push_back(boost::json::object{{"name", "file-" + std::to_string(i) + ".txt"},
                                        {"type", "file"},
                                        {"size", 1234567 + i},
                                        {"modified_at", "2026-12-15T12:00:00.123456789Z"},
                                        {"read_only", false}});
  r.data = boost::json::value(std::move(files));
  r.log = std::string(400, 'x');
  return r;
}
}  // namespace

static void BM_JobRecordJSON(benchmark::State& state) {
  auto r = SampleRecord();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = r.MarshalJSON();
    bytes += s->size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JobRecordJSON);

// Baseline: Boost.JSON's own serializer on the same tree.
static void BM_BaselineBoostSerialize(benchmark::State& state) {
  auto v = *SampleRecord().ToJSON();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = boost::json::serialize(v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BaselineBoostSerialize);

BENCHMARK_MAIN();
