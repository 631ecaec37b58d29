// The agent's whole HTTP surface fed arbitrary bytes as one connection: the
// job routes (submit, wait, records, logs) and the transfer routes
// (downloads by token, uploads by id, HEAD), on one router, over the agent
// file client rooted at a scratch folder with a few files, tokens signed by
// a fixed key and a frozen clock, so that the seed corpus (requests like the
// end-to-end tests send, with valid tokens) stays valid for ever.
//
// Seeds: fuzz/corpus/router/. A seed names the upload transfer "fuzzupload00001",
// which is created before every run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "file-operations/clients/agent/agent.hpp"
#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/transfers/server.hpp"
#include "fuzz_stream.hpp"
#include "http/server.hpp"
#include "norvane-rpc/job_processor.hpp"
#include "norvane-rpc/server.hpp"

namespace asio = boost::asio;
using namespace norvane;
namespace tr = files::transfers;

namespace {

// 2023-11-14 22:15:00 UTC: the seeds' tokens were issued at 1700000000 and
// expire a year later.
utils::TimePoint FrozenNow() { return utils::TimePoint(std::chrono::seconds(1700000100)); }

class NoCompliance final : public files::ComplianceLogger {
 public:
  void Log(const files::ComplianceEntry&) override {}
};

struct Agent {
  std::string root;
  std::shared_ptr<asio::thread_pool> file_pool = std::make_shared<asio::thread_pool>(1);
  std::shared_ptr<tr::Server> transfers;
  rpc::JobProcessor processor;
  rpc::Server jobs;
  std::thread dispatcher;

  Agent() {
    char tmpl[] = "/tmp/norvane-router-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dir/sub");
    std::ofstream(root + "/a.txt") << "hello";
    std::ofstream(root + "/dir/b.bin") << std::string(5000, 'b');

    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);  // the key tests/config/testdata/ed25519_seed07_openssh.key holds
    auto token = std::make_shared<const utils::token::FileAccessToken>(
        *utils::token::FileAccessToken::FromPrivateKey(seed, &FrozenNow));
    tr::Settings s;
    s.token = token;
    s.clients = files::agent::AgentRegistry(root, false, token);
    s.compliance_logger = std::make_shared<NoCompliance>();
    s.clock = &FrozenNow;
    s.chunk_size = 4096;
    s.file_pool = file_pool;
    transfers = *tr::Server::Init(std::move(s), {});
    transfers->Router()->SetTrustedPlatform("X-Real-IP");
    (void)transfers->Router()->SetTrustedProxies({"fuzz-remote"});

    processor.ConcurrentJobs = 1;
    processor.MaxJobsQueued = 8;
    processor.MaxCompletedJobs = 8;
    // Everything but the job that fetches a URL: inputs must not reach the network.
    std::vector<rpc::JobDefPtr> defs;
    for (auto& d : tr::AgentJobs(transfers))
      if (d->JobName() != "upload") defs.push_back(std::move(d));
    (void)processor.Init(std::move(defs));
    jobs.router = transfers->Router();
    jobs.max_request_bytes = 1 << 16;
    (void)jobs.Init(processor);
    dispatcher = std::thread([this] { processor.Run(utils::Context::Background()); });
    dispatcher.detach();
  }

  // The upload the seeds address, made anew for each input.
  void ResetUpload() {
    auto t = std::make_shared<tr::UploadTransfer>();
    t->id = "fuzzupload00001";
    t->path = "up/fuzz.bin";
    t->asynchronous = true;
    t->initiated_at = FrozenNow();
    rpc::Context ctx;
    files::ClientSource src;
    src.src = boost::json::object{{"root", ""}};
    auto builder = files::filesystem::Builder("norvane_agent", files::filesystem::Config{root, false, ""});
    if (auto c = builder.Init(ctx, src)) t->client = *c;
    t->staging_name = ".norvane-upload-" + t->id;
    (void)transfers->Store(tr::CachedTransfer{nullptr, t}, std::chrono::hours(1));
  }
};

Agent& TheAgent() {
  static Agent* a = new Agent();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Agent& agent = TheAgent();
  agent.ResetUpload();
  asio::io_context io;
  // File reads and writes finish on the pool and come back here: keep the
  // loop running until the connection is done.
  auto work = asio::make_work_guard(io);
  http::ServerOptions opts;
  opts.max_header_bytes = 4096;
  opts.max_unread_body_drain = 4096;
  http::Server server(io.get_executor(), *agent.transfers->Router(), opts);
  auto stream = std::make_unique<fuzz::InputStream>(io, data, size);
  asio::co_spawn(
      io,
      [&server, &work, s = std::move(stream)]() mutable -> asio::awaitable<void> {
        co_await server.ServeStream(std::move(s));
        server.Close();
        work.reset();
      },
      asio::detached);
  io.run();
  // The pool's thread may still hold a copy of this loop's executor from its
  // last trip; the loop must outlive it. One thread: a task posted now runs
  // after that trip has ended.
  std::promise<void> idle;
  asio::post(*agent.file_pool, [&idle] { idle.set_value(); });
  idle.get_future().wait();
  return 0;
}
