// The "upload" job against a loopback file server: headers, redirects,
// outcomes, a short body, where the file lands; and the progress meter and
// sizes under a fake clock.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "../http/test_support.hpp"
#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/upload-from-url/upload.hpp"
#include "norvane-rpc/job_processor.hpp"
#include "test_util.hpp"

namespace norvane::files::upload_from_url {
namespace {

using namespace files::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Tests the progress arithmetic on its own and then the whole "upload" job over loopback. The
// meter tests pass invented time points, so they need no sleeping. For the job tests the fixture
// runs three parties side by side: a routed HTTP server on loop_, a raw socket server that cuts
// its answer short, and a job processor with only the upload job. Run sends one download through
// the processor, and the tests then judge the JSON record and the file stored in dir_.
TEST(UploadProgress, HumanSizes) {
  struct Case {
    std::uint64_t n;
    std::string want;
  };
  // Units step by 1000, and one decimal is kept below ten: 1500 is "1.5 kB". Rounding can reach
  // the next figure, as 9999 becomes "10 kB" and 1.25 TB becomes "1.3 TB".
  for (auto [n, want] : std::vector<Case>{{0, "0 B"}, {9, "9 B"}, {10, "10 B"}, {950, "950 B"}, {1500, "1.5 kB"},
                                          {9999, "10 kB"}, {12'000'000, "12 MB"}, {50'000'000, "50 MB"},
                                          {1'250'000'000'000, "1.3 TB"}})
    EXPECT_EQ(HumanSize(n), want) << n;
}

TEST(UploadProgress, MeterUnderAFakeClock) {
  // The first argument is the resolution and the second the sample length. The message gives
  // nanoseconds, so 50 ms reads 50000000.
  EXPECT_EQ(Meter::New(50ms, 100ms).error().Message(), "meter invalid parameter: resolution 50000000 < minMeterResolution");
  EXPECT_EQ(Meter::New(0ms, 1s).error().Message(), "meter invalid parameter: resolution 0 <= 0");
  EXPECT_EQ(Meter::New(500ms, 0ms).error().Message(), "meter invalid parameter: sample 0 <= 0");

  auto m = *Meter::New(500ms, 1s);
  const MeterClock::time_point t0{};
  m.Start(t0);
  // 1,000,000 bytes every 100 ms: 10 MB/s, 80 Mbit/s.
  EXPECT_EQ(m.Rate(t0 + 100ms), 0);
  for (int i = 0; i < 30; ++i) m.Record(1'000'000, t0 + i * 100ms);
  EXPECT_DOUBLE_EQ(m.Rate(t0 + 2950ms), 80e6);
  // Half a second into the run only one bucket is complete: divided by 0.5 s.
  auto early = *Meter::New(500ms, 1s);
  early.Start(t0);
  for (int i = 0; i < 6; ++i) early.Record(1'000'000, t0 + i * 100ms);
  // The records at 0 to 400 ms fill the finished bucket: 5,000,000 bytes * 8 / 0.5 s = 80e6. The
  // sixth, at 500 ms, belongs to the bucket still open. Dividing by the full sample of 1 s would
  // give only half the true rate.
  EXPECT_DOUBLE_EQ(early.Rate(t0 + 600ms), 80e6);
  // Nothing for two seconds: the rate falls to zero.
  EXPECT_EQ(m.Rate(t0 + 5s), 0);
}

// A file server on loopback, plus a raw one that breaks its promises.
// Stands in for TLS: an https request goes out as plain http to the same
// address, so a redirect from https to http can be followed on loopback.
class TerminatesTLS final : public http::RoundTripper {
 public:
  explicit TerminatesTLS(http::RoundTripperPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<utils::Result<http::Response>> RoundTrip(http::RequestPtr req) override {
    if (req->url.scheme() == "https") {
      // Only a copy is changed. The caller's request keeps its https scheme, so the client above
      // still sees a step from https to http when the redirect arrives.
      auto plain = std::make_shared<http::Request>(*req);
      plain->url.set_scheme("http");
      co_return co_await inner_->RoundTrip(std::move(plain));
    }
    co_return co_await inner_->RoundTrip(std::move(req));
  }

 private:
  http::RoundTripperPtr inner_;
};

// Holds the servers, the processor and their threads for one test. The members are destroyed in
// reverse order, so the processor goes before the server, and the loop and the temporary tree
// outlast both.
class UploadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/file", [](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(200, std::string(3000, 'f')); });
    // Echoes five fields parted by "|": host, X-Custom-Token, Authorization, Cookie and X-Api-Key.
    // A header that did not arrive leaves its field empty, so the stored file shows exactly what
    // was sent on.
    router_.GET("/headers", [](http::Exchange& ex) -> asio::awaitable<void> {
      co_await ex.String(200, ex.Req().host + "|" + std::string(ex.GetHeader("X-Custom-Token")) + "|" +
                                  std::string(ex.GetHeader("Authorization")) + "|" + std::string(ex.GetHeader("Cookie")) + "|" +
                                  std::string(ex.GetHeader("X-Api-Key")));
    });
    // Counts down to /headers: /hop/3 takes four redirects, through 2, 1 and 0. /hop/11 would take
    // twelve and so runs into the limit of ten.
    router_.GET("/hop/:n", [this](http::Exchange& ex) -> asio::awaitable<void> {
      int n = std::stoi(std::string(ex.Param("n")));
      ex.Header("Location", n == 0 ? "/headers" : "/hop/" + std::to_string(n - 1));
      co_await ex.String(302, "");
    });
    router_.GET("/elsewhere", [this](http::Exchange& ex) -> asio::awaitable<void> {
      ex.Header("Location", "http://localhost:" + std::to_string(server_->port()) + "/headers");
      co_await ex.String(302, "");
    });
    // From https to http on the same host: a downgrade.
    router_.GET("/downgrade", [this](http::Exchange& ex) -> asio::awaitable<void> {
      ex.Header("Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/headers");
      co_await ex.String(302, "");
    });
    router_.GET("/boom", [](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(500, "boom"); });
    router_.GET("/big-error", [](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(502, std::string(100000, 'e')); });
    server_ = std::make_unique<http::testing::TestServer>(loop_, router_);

    // Promises 100 bytes, sends 10, hangs up.
    raw_port_ = raw_.local_endpoint().port();
    raw_thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(raw_io_);
        boost::system::error_code ec;
        raw_.accept(s, ec);
        // The flag is tested after accept returns, so the connection that TearDown makes is enough
        // to end the loop.
        if (ec || raw_stop_) return;
        asio::streambuf head;
        // The request is read before answering, because closing a socket with unread input can
        // reset the connection and lose the ten bytes already sent.
        asio::read_until(s, head, "\r\n\r\n", ec);
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")), ec);
        s.close(ec);
      }
    });

    FileClients reg({std::make_shared<filesystem::Builder>("local", filesystem::Config{dir_.str(), false, ""})});
    // The job gets a real client and transport, with only the https step replaced; the network
    // work runs on loop_.
    HttpClient http{std::make_shared<http::Client>(std::make_shared<TerminatesTLS>(http::Transport::New(loop_.ex()))),
                    loop_.ex()};
    proc_.ConcurrentJobs = 2;
    std::vector<FileJobPtr> jobs = {std::make_shared<Job>(http)};
    ASSERT_TRUE(proc_.Init(InitWithFileClients(reg, {}, jobs)));
    auto run = utils::Context::WithCancel(utils::Context::Background());
    cancel_ = run.second;
    // The context is captured by value, as the local pair is gone once SetUp returns.
    runner_ = std::thread([this, ctx = run.first] { proc_.Run(ctx); });
  }
  void TearDown() override {
    cancel_();
    runner_.join();
    // A blocking accept is woken by a connection, not by closing.
    raw_stop_ = true;
    // raw_stop_ is already true when this connection arrives. Connecting first could let the
    // thread miss the flag and block in another accept, and the join below would then hang.
    asio::ip::tcp::socket wake(raw_io_);
    boost::system::error_code ec;
    wake.connect({asio::ip::make_address("127.0.0.1"), raw_port_}, ec);
    raw_thread_.join();
  }

  bj::object Run(const std::string& params) {
    rpc::Request r;
    r.job = "upload";
    // params is the inside of a JSON object without its braces. It must not be empty, because a
    // comma already stands before it.
    r.job_params = Obj(R"({"src":{"server_type":"local"},)" + params + "}");
    r.job_settings.response_seconds.value = 20;
    auto j = proc_.Wait(utils::Context::Background(), r);
    EXPECT_TRUE(j) << (j ? "" : j.error().Message());
    if (!j) return {};
    auto rec = (*j)->ToResponse().ToJSON();
    return rec ? rec->as_object() : bj::object{};
  }
  std::string Url(std::string_view path) { return server_->url(path); }

  TempDir dir_;
  http::testing::Loop loop_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
  asio::io_context raw_io_;
  // Initialised from raw_io_, which therefore has to be declared before it.
  asio::ip::tcp::acceptor raw_{raw_io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t raw_port_ = 0;
  // Atomic because TearDown writes it while the raw server's thread reads it.
  std::atomic<bool> raw_stop_{false};
  std::thread raw_thread_;
  rpc::JobProcessor proc_;
  utils::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(UploadJobTest, Outcomes) {
  struct Case {
    std::string name, params;
    std::string want_status, want_error;  // want_error: a fragment of the record's error text ("" none)
    std::string want_file;                // "-": no file
  };
  // The word in the query is a marker: the check below searches the whole record for it, so a
  // download URL copied into an error text would be noticed.
  const std::string raw = "http://127.0.0.1:" + std::to_string(raw_port_) + "/short?sig=secret";
  // Rows that fetch /headers expect its five-field echo as the file, so "||||" after the host
  // means no given header was passed on. In the last row the meter's resolution is half the
  // interval: 0.1 s gives 50 ms, or 50000000 ns, which is under the minimum.
  const std::vector<Case> cases = {
      {"a file in a new folder", R"("path":"new/a.bin","mkdir_parents":true,"download_url":")" + Url("/file") + "\"",
       "complete", "", std::string(3000, 'f')},
      {"a missing folder without mkdir_parents", R"("path":"none/a.bin","download_url":")" + Url("/file") + "\"",
       "error", "Not found `none/a.bin`", "-"},
      {"HOST and a lower-case header", R"("path":"h.txt","download_url":")" + Url("/headers") +
                                           R"(","download_header":{"HOST":"files.example.com","x-custom-token":"t1"})",
       "complete", "", "files.example.com|t1|||"},
      {"redirects keep credentials on the same host",
       R"("path":"r.txt","download_url":")" + Url("/hop/3") +
           R"(","download_header":{"Authorization":"Bearer a","Cookie":"c=1","x-api-key":"k1"})",
       "complete", "", "127.0.0.1:" + std::to_string(server_->port()) + "||Bearer a|c=1|k1"},
      // Every download_header entry may be a credential, not only these two.
      {"a redirect to another host drops them all",
       R"("path":"x.txt","download_url":")" + Url("/elsewhere") +
           R"(","download_header":{"Authorization":"Bearer a","Cookie":"c=1","X-Api-Key":"k1","x-custom-token":"t1"})",
       "complete", "", "localhost:" + std::to_string(server_->port()) + "||||"},
      // Nothing given travels in the clear, not even back to the same host.
      {"a redirect from https to http drops them all",
       R"("path":"d.txt","download_url":"https://127.0.0.1:)" + std::to_string(server_->port()) +
           R"(/downgrade","download_header":{"Authorization":"Bearer a","Cookie":"c=1","X-Api-Key":"k1","x-custom-token":"t1"})",
       "complete", "", "127.0.0.1:" + std::to_string(server_->port()) + "||||"},
      {"too many redirects", R"("path":"l.txt","download_url":")" + Url("/hop/11") + "\"", "failed", "stopped after 10 redirects", "-"},
      {"404", R"("path":"m.txt","download_url":")" + Url("/missing?token=secret") + "\"", "not_found", "", "-"},
      {"500 with its body", R"("path":"b.txt","download_url":")" + Url("/boom") + "\"", "error", "unexpected status code: 500", "-"},
      {"a body shorter than its length", R"("path":"s.txt","download_url":")" + raw + "\"", "error", "unexpected EOF", "-"},
      {"only http and https", R"("path":"f.txt","download_url":"file:///etc/passwd")", "failed", "unsupported URL scheme", "-"},
      {"an interval under 0.2 s", R"("path":"i.txt","file_status_interval":0.1,"download_url":")" + Url("/file") + "\"",
       "failed", "meter invalid parameter: resolution 50000000 < minMeterResolution", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Run(c.params);
    EXPECT_EQ(rec["status"].as_string(), c.want_status) << bj::serialize(rec);
    const std::string text = bj::serialize(rec);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    if (!c.want_error.empty()) {
      // The fragment is looked for in the serialised record, so one with quotes or backslashes
      // would have to be written in its escaped form.
      EXPECT_NE(text.find(c.want_error), std::string::npos) << text;
    }
    if (c.want_file != "-") {
      // The file's place is read back from the row's own parameters, which become an object once
      // the braces are added.
      auto path = dir_ / bj::value_to<std::string>(Obj("{" + c.params + "}").at("path"));
      EXPECT_EQ(ReadFile(path), c.want_file);
    }
  }
}

TEST_F(UploadJobTest, ErrorRecordsAndProgress) {
  auto boom = Run(R"("path":"b.txt","download_url":")" + Url("/boom") + "\"");
  // The error text has the status alone; the server's body appears elsewhere in the record, after
  // "500 : ".
  EXPECT_EQ(bj::serialize(boom["job_error"].as_object()["error"]), R"("unexpected status code: 500")");
  EXPECT_NE(bj::serialize(boom).find("500 : boom"), std::string::npos) << bj::serialize(boom);
  // A large error body is cut at 64 KiB: the job still ends with its status.
  auto big = Run(R"("path":"b.txt","download_url":")" + Url("/big-error") + "\"");
  EXPECT_EQ(big["status"].as_string(), "error");
  const auto big_text = bj::serialize(big);
  // The two searches together fix the cut exactly: a run of kMaxErrorBody letters must be there,
  // and a run one longer must not, although the server sent 100000.
  EXPECT_NE(big_text.find("502 : " + std::string(kMaxErrorBody, 'e')), std::string::npos);
  EXPECT_EQ(big_text.find(std::string(kMaxErrorBody + 1, 'e')), std::string::npos);

  auto ok = Run(R"("path":"p.bin","file_status_interval":1,"download_url":")" + Url("/file") + "\"");
  ASSERT_EQ(ok["status"].as_string(), "complete");
  auto md = ok["metadata"].as_object();
  EXPECT_TRUE(md.contains("total_bytes_read"));
  EXPECT_TRUE(md.contains("transfer_rate"));
  // The 3000 bytes of /file in HumanSize form, which keeps the decimal even when it is zero.
  EXPECT_EQ(md["length"].as_string(), "3.0 kB");
  // Only the type of the progress value is checked, not its text.
  EXPECT_TRUE(md["progress"].is_string());
}

}  // namespace
}  // namespace norvane::files::upload_from_url
