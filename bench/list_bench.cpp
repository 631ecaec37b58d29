// Listing a large directory through the `list` job (limit -1, the answer
// encoded as JSON) side by side with find(1) reading the same directory and
// the same file information:
//   find DIR -maxdepth 1 -printf '%s %T@ %y\n' > /dev/null
//
// The directory comes from LIST_BENCH_DIR (bench/list_bench.sh makes one of
// 250,000 files). `list_bench --list-once DIR` lists once and exits, so that
// the peak memory of one listing can be measured on its own; `--phases DIR`
// shows where the time of one listing goes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/list/list.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/json.hpp"

namespace nf = norvane::files;
namespace nr = norvane::rpc;
namespace bj = boost::json;

extern char** environ;

namespace {

std::string BenchDir() {
  const char* d = std::getenv("LIST_BENCH_DIR");
  return d ? d : "";
}

// One run of the list job as a worker runs it, plus the JSON text of its
// answer as the job record writes it.
// Returns the number of entries and the size of the JSON text.
std::pair<std::size_t, std::size_t> ListOnce(const std::string& dir) {
  nf::FileClients reg({std::make_shared<nf::filesystem::Builder>("local", nf::filesystem::Config{dir, false, ""})});
  auto job = reg.SetClientsOnJobs({std::make_shared<nf::list::Job>()}).front();
  bj::object params{{"src", bj::object{{"server_type", "local"}}}, {"limit", -1}};
  nr::Request r;
  r.job = "list";
  r.job_params = params;
  nr::Context ctx;
  ctx.job = std::make_shared<nr::Job>("0123456789ab4cd", r, job);
  ctx.Init();
  auto res = dynamic_cast<const nr::JobData&>(*job).Do(ctx, params);
  if (res.err) {
    std::fprintf(stderr, "list failed: %s\n", res.err.Message().c_str());
    std::exit(1);
  }
  // The answer's text as the job record writes it (directly from the entries).
  const auto* files = std::get_if<std::shared_ptr<const nr::Fulfillment>>(&res.data);
  const auto* listing = files ? dynamic_cast<const nf::list::FilesData*>(files->get()) : nullptr;
  if (!listing) {
    std::fprintf(stderr, "list answered no listing\n");
    std::exit(1);
  }
  std::string text;
  nr::AppendDataJSON(text, res.data);
  return {listing->Get().size(), text.size()};
}

void RunFind(const std::string& dir) {
  const char* argv[] = {"find", dir.c_str(), "-maxdepth", "1", "-printf", "%s %T@ %y\n", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("posix_spawnp find");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_ListJob(benchmark::State& state) {
  std::string dir = BenchDir();
  if (dir.empty()) {
    state.SkipWithError("set LIST_BENCH_DIR (see bench/list_bench.sh)");
    return;
  }
  std::size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    auto [n, b] = ListOnce(dir);
    entries = n;
    bytes = b;
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_ListJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Baseline: the find process, start to exit.
void BM_Find(benchmark::State& state) {
  std::string dir = BenchDir();
  if (dir.empty()) {
    state.SkipWithError("set LIST_BENCH_DIR (see bench/list_bench.sh)");
    return;
  }
  for (auto _ : state) RunFind(dir);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Where the time of one listing goes (CPU time of this thread, which the
// load of other processes disturbs less than wall time): the walk (directory
// read and file information), the answer as JSON values and their text, or
// the text written directly from the entries.
void Phases(const std::string& dir) {
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  nf::filesystem::Client client("local");
  client.Build({dir, false, ""});
  auto params = nf::list::Params::BuildFrom(bj::object{{"limit", -1}});
  nr::Context ctx;
  ctx.Init();
  double t0 = cpu_ms();
  auto listed = client.List(ctx, *params);
  double t1 = cpu_ms();
  auto files = std::make_shared<const nf::Files>(std::move(listed.files));
  bj::value data = nr::DataToJSON(std::make_shared<nf::list::FilesData>(files));
  double t2 = cpu_ms();
  std::string text = norvane::utils::json::Serialize(data);
  double t3 = cpu_ms();
  std::string direct;
  nf::list::FilesData(files).AppendJSON(direct);
  double t4 = cpu_ms();
  std::printf("CPU ms: walk %.1f, JSON values %.1f, JSON text from values %.1f, JSON text direct %.1f (%zu entries, %zu bytes, same text: %s)\n",
              t1 - t0, t2 - t1, t3 - t2, t4 - t3, files->size(), text.size(), text == direct ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--phases") == 0) {
    Phases(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--list-once") == 0) {
    auto [n, b] = ListOnce(argv[2]);
    std::printf("%zu entries, %zu bytes of JSON\n", n, b);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
