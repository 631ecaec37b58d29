// The transfer server's rules that need a clock or a failing disk: download
// and upload validity, an interrupted download, the rate limiter, the cache
// bound; and the range and Content-Disposition tables.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../file-operations/test_util.hpp"
#include "../http/test_support.hpp"
#include "transfer_test_util.hpp"
#include "file-operations/clients/agent/agent.hpp"
#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/transfers/server.hpp"
#include "utils/uuid.hpp"

namespace tr = norvane::files::transfers;
namespace files = norvane::files;
namespace ht = norvane::http::testing;
using namespace std::chrono_literals;
using norvane::utils::TimePoint;

namespace {

using tr::testing::Entries;

// A client whose file gives ten chunks (more than the answer buffer holds), then fails.
class FailingDisk final : public files::ClientBuilder, public files::read::DefReadAt {
 public:
  std::string ClientName() const override { return "failing"; }
  // Ignores the source and hands out a new client, so a transfer needs nothing but the server type
  // to reach this disk.
  norvane::utils::Result<files::ClientPtr> Init(norvane::rpc::Context&, const files::ClientSourcer&) const override {
    return files::ClientPtr(std::make_shared<FailingDisk>());
  }
  files::read::ReadAtResult ReadAt(norvane::rpc::Context&, const files::read::Params&) const override {
    struct R final : files::ReadAtCloser {
      // Counted per opened reader, so each one starts again with ten good reads.
      int calls = 0;
      norvane::utils::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t) override {
        // Calls 0 to 9 fill the whole buffer and the eleventh fails; with the fixture's chunk size
        // of 4096 that is 40960 bytes delivered.
        if (calls++ >= 10) return norvane::utils::Fail("input/output error");
        std::fill(buf.begin(), buf.end(), 'x');
        return buf.size();
      }
      norvane::utils::Result<void> Close() override { return {}; }
    };
    // Announces 1048576 bytes, far more than ten reads deliver, so the failure falls in the middle
    // of an answer whose length has already been promised.
    return {std::make_unique<R>(), 1 << 20, {}, std::nullopt};
  }
};

// Runs a transfer server on a temporary folder with a clock the tests set by hand. Transfers are
// put straight into the server's cache by Download, without running a job, and are then requested
// over a real loopback connection by Send.
struct Fixture {
  explicit Fixture(std::string rate_limit = "") {
    files::testing::WriteFile(dir / "f.bin", std::string(1000, 'a'));
    tr::Settings s;
    s.compliance_logger = entries;
    // Captures this, so the fixture has to stay at one address for as long as the server lives.
    s.clock = [this] { return now.load(); };
    s.transfer_rate_limit = rate_limit;
    s.chunk_size = 4096;
    // The server_type in a transfer's source picks one of these by name: "local" reads the
    // temporary folder, "failing" gives the disk that breaks off.
    s.clients = files::FileClients(
        {std::make_shared<files::filesystem::Builder>("local", files::filesystem::Config{dir.str(), false, ""}),
         std::make_shared<FailingDisk>()});
    auto srv = tr::Server::Init(std::move(s), {});
    EXPECT_TRUE(srv.has_value()) << srv.error().Message();
    server = *srv;
    // Requests come from loopback, and trusting it is what makes the Upstream-Internal-Request
    // header count in the validity test.
    EXPECT_TRUE(server->Router()->SetTrustedProxies({"127.0.0.1"}).has_value());
    http = std::make_unique<ht::TestServer>(loop, *server->Router());
  }

  std::string Download(std::string server_type, std::string path = "f.bin", std::chrono::seconds override = {}) {
    auto t = std::make_shared<tr::DownloadTransfer>();
    t->id = norvane::utils::UUID();
    t->path = path;
    t->src = {{"server_type", server_type}};
    t->expires_override = override;
    // Validity is measured from this moment on the injected clock, so moving now afterwards ages
    // the transfer.
    t->initiated_at = now.load();
    // A cached transfer holds a download and an upload pointer; the unused one stays null. The 24
    // h given here is the entry's time in the cache, separate from the transfer's own validity.
    EXPECT_TRUE(server->Store(tr::CachedTransfer{t, nullptr}, 24h).has_value());
    return t->id;
  }

  // status line and body of one request.
  std::string Send(std::string method, std::string target, std::string headers = "", std::string body = "") {
    // Connection: close makes the server end the connection after its answer, which is what lets
    // ReadAll return. The result includes the headers, and several tests search them.
    ht::RawConn c(http->port());
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    return c.ReadAll();
  }

  // Atomic because a test moves it while the server's clock callback may read it. Members are
  // destroyed in reverse order, so the HTTP server goes before the transfer server, the loop and
  // the clock they use.
  std::atomic<TimePoint> now{TimePoint(std::chrono::seconds(1700000000))};
  files::testing::TempDir dir;
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  ht::Loop loop;
  std::shared_ptr<tr::Server> server;
  std::unique_ptr<ht::TestServer> http;
};

// Without a line break find gives npos, and the whole text is returned.
std::string StatusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

}  // namespace

TEST(TransferServer, DownloadValidity) {
  Fixture f;
  std::string id = f.Download("local");
  std::string long_id = f.Download("local", "f.bin", 600s);
  const TimePoint t0 = f.now.load();
  struct Case {
    std::chrono::seconds after;
    const char* id;
    bool internal;
    const char* status;
  };
  // By default a public request is served for 180 s and an internal one for 24 h, so at 181 s only
  // the internal one passes. An override of 600 s replaces both limits: the internal request is
  // refused at 601 s as well.
  for (Case c : {Case{179s, id.c_str(), false, "HTTP/1.1 200 OK"}, Case{181s, id.c_str(), false, "HTTP/1.1 403 Forbidden"},
                 Case{181s, id.c_str(), true, "HTTP/1.1 200 OK"}, Case{86401s, id.c_str(), true, "HTTP/1.1 403 Forbidden"},
                 Case{599s, long_id.c_str(), false, "HTTP/1.1 200 OK"},
                 Case{601s, long_id.c_str(), true, "HTTP/1.1 403 Forbidden"}}) {
    // Set from t0 and not from the previous case, so the clock also runs backwards here, from
    // 86401 s to 599 s.
    f.now = t0 + c.after;
    std::string raw = f.Send("GET", std::string("/downloads/") + c.id,
                             c.internal ? "Upstream-Internal-Request: true\r\n" : "");
    EXPECT_EQ(StatusLine(raw), c.status) << c.after.count() << " " << c.internal;
    if (StatusLine(raw).find("403") != std::string::npos) {
      EXPECT_NE(raw.find(R"({"error":"download has expired"})"), std::string::npos);
    }
  }
  auto entries = f.entries->Get();
  // Refused requests are recorded too: six cases give six entries in request order, so entry 1 is
  // the public request at 181 s.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].status, "complete");
  EXPECT_EQ(entries[0].total_bytes_read, 1000);
  EXPECT_EQ(entries[1].error_message, "download has expired");
  EXPECT_EQ(entries[1].job_name, "download");
}

TEST(TransferServer, InterruptedDownloadIsAnError) {
  Fixture f;
  std::string raw = f.Send("GET", "/downloads/" + f.Download("failing"));
  // The status and length go out before the disk fails, so the client sees the failure only as a
  // body that ends early.
  EXPECT_EQ(StatusLine(raw), "HTTP/1.1 200 OK");
  EXPECT_NE(raw.find("Content-Length: 1048576"), std::string::npos);
  EXPECT_LT(raw.size(), 1048576u);
  // The entry is written after the answer was cut; the connection's end is the event.
  std::vector<files::ComplianceEntry> entries;
  // Stops at the first entry found and gives up after 500 looks, so a missing entry fails the size
  // check instead of hanging the test.
  for (int i = 0; i < 500 && entries.empty(); ++i) {
    entries = f.entries->Get();
    if (entries.empty()) std::this_thread::yield();
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "error");
  // Ten reads of 4096 bytes make 40960; the total is the size the disk announced.
  EXPECT_EQ(entries[0].error_message, "download interrupted after 40960 of 1048576 bytes");
}

TEST(TransferServer, UploadExpiresDespiteRefreshes) {
  Fixture f;
  auto t = std::make_shared<tr::UploadTransfer>();
  t->id = norvane::utils::UUID();
  t->path = "up.bin";
  auto ctx = files::testing::JobContext("upload_request");
  // No job runs here to open a client for the upload, so the test builds one on the same folder
  // the fixture serves.
  auto client = std::make_shared<files::filesystem::Builder>("local", files::filesystem::Config{f.dir.str(), false, ""})
                    ->Init(ctx, files::ClientSource{});
  ASSERT_TRUE(client.has_value());
  t->client = *client;
  t->initiated_at = f.now.load();
  ASSERT_TRUE(f.server->Store(tr::CachedTransfer{nullptr, t}, 24h).has_value());
  const TimePoint t0 = f.now.load();
  for (int part = 1; part <= 3; ++part) {
    f.now = t0 + std::chrono::hours(10 * part - 9);  // 1 h, 11 h, 21 h: each part refreshes the entry
    EXPECT_EQ(StatusLine(f.Send("PUT", "/uploads/" + t->id + "?part_number=" + std::to_string(part), "", "abc")),
              "HTTP/1.1 200 OK");
  }
  // Only about three hours after the last refresh at 21 h, so the entry is still cached and the
  // refusal comes from the upload's age since initiated_at. A dropped entry would not give the
  // "upload has expired" message.
  f.now = t0 + 24h + 1s;
  std::string raw = f.Send("PUT", "/uploads/" + t->id + "?part_number=4", "", "abc");
  EXPECT_EQ(StatusLine(raw), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(raw.find(R"({"error":"upload has expired"})"), std::string::npos);
  // The three accepted parts of three bytes stand in order, and the refused fourth added nothing.
  EXPECT_EQ(files::testing::ReadFile(f.dir / "up.bin"), "abcabcabc");
}

TEST(TransferServer, RateLimitAndSettings) {
  // Two requests per second, counted on the injected clock.
  Fixture f("2-S");
  std::string id = f.Download("local");
  EXPECT_EQ(StatusLine(f.Send("GET", "/downloads/" + id)), "HTTP/1.1 200 OK");
  // HEAD draws on the same allowance as GET: the GET above took the first request and this one
  // takes the second, leaving 0.
  EXPECT_NE(f.Send("HEAD", "/downloads/" + id).find("X-RateLimit-Remaining: 0"), std::string::npos);
  std::string third = f.Send("GET", "/downloads/" + id);
  EXPECT_EQ(StatusLine(third), "HTTP/1.1 429 Too Many Requests");
  EXPECT_NE(third.find("Limit exceeded"), std::string::npos);
  // One second on, a new period begins and the same client is served again.
  f.now = f.now.load() + 1s;
  EXPECT_EQ(StatusLine(f.Send("GET", "/downloads/" + id)), "HTTP/1.1 200 OK");

  for (auto [text, err] : {std::pair{"2S", "incorrect format '2S'"}, std::pair{"2-W", "incorrect period 'W'"},
                           std::pair{"x-M", "incorrect limit 'x'"}}) {
    tr::Settings s;
    // Set so that the rate limit is the setting Init rejects; without a logger it fails as in the
    // check after this loop.
    s.compliance_logger = std::make_shared<Entries>();
    s.transfer_rate_limit = text;
    auto r = tr::Server::Init(std::move(s), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), err);
  }
  EXPECT_EQ(tr::Server::Init(tr::Settings{}, {}).error().Message(), "compliance logger is required");

  // The 129th transfer drops the least recently used one.
  std::string first = f.Download("local");
  // With the transfer from the start of the test and first, these make 129 entries for a cache of
  // 128, so the older one is dropped and first stays.
  for (int i = 0; i < 127; ++i) f.Download("local");
  EXPECT_TRUE(f.server->Cache()->Has(first));
  f.Download("local");
  // The check with Has above did not count as a use; otherwise first would have been renewed and
  // another entry dropped in its place.
  EXPECT_FALSE(f.server->Cache()->Has(first));
  EXPECT_EQ(f.server->Cache()->Len(), 128u);
}

TEST(TransferServer, RangeAndDispositionTables) {
  struct R {
    const char* header;
    std::int64_t total;
    // Two separate outcomes: a header can be well formed and still select nothing in a file of
    // this size. The first and last values are compared only when the range is satisfiable.
    bool parses, satisfiable;
    std::int64_t first, last;
  };
  // An open or too large end is cut to the last byte, so 900-5000 of 1000 bytes gives 900 to 999.
  // A start at or past the end, or after its own end, parses but cannot be satisfied. The largest
  // 64-bit value still parses, while a number beyond it is rejected, as are suffix ranges, other
  // units and lists of ranges.
  for (R c : {R{"bytes=0-99", 1000, true, true, 0, 99}, R{"bytes=900-", 1000, true, true, 900, 999},
              R{"bytes=900-5000", 1000, true, true, 900, 999}, R{"bytes=1000-", 1000, true, false, 0, 0},
              R{"bytes=5-3", 1000, true, false, 0, 0}, R{"bytes=0-", 0, true, false, 0, 0},
              R{"bytes=9223372036854775807-", 10, true, false, 0, 0},
              R{"bytes=0-9223372036854775807", 10, true, true, 0, 9}, R{"bytes=99999999999999999999-", 10, false, false, 0, 0},
              R{"bytes=-100", 1000, false, false, 0, 0}, R{"items=0-1", 1000, false, false, 0, 0},
              R{"bytes=0-1,5-6", 1000, false, false, 0, 0}, R{"bytes=+5-6", 1000, true, true, 5, 6}}) {
    auto r = tr::ParseRangeHeader(c.header, c.total);
    ASSERT_EQ(r.has_value(), c.parses) << c.header;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "invalid Range header");
      continue;
    }
    EXPECT_EQ(tr::Satisfiable(*r, c.total), c.satisfiable) << c.header;
    if (c.satisfiable) {
      EXPECT_EQ(r->first, c.first) << c.header;
      EXPECT_EQ(r->last, c.last) << c.header;
    }
  }
  struct D {
    const char* type;
    const char* path;
    const char* want;
  };
  // Only the last path segment is used. A name with spaces is quoted, quotes and backslashes
  // inside it get a backslash, and a non-ASCII name appears percent-encoded in both parameters.
  // The type is lowercased, and one that is not a single token becomes attachment.
  for (D c : {D{"", "a/Q1 summary.pdf", "attachment; filename=\"Q1 summary.pdf\"; filename*=UTF-8''Q1%20summary.pdf"},
              D{"INLINE", "r.csv", "inline; filename=r.csv; filename*=UTF-8''r.csv"},
              D{"", "dir/\xc3\xa9t\xc3\xa9.txt",
                "attachment; filename*=utf-8''%C3%A9t%C3%A9.txt; filename*=UTF-8''%C3%A9t%C3%A9.txt"},
              D{"", "a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\"; filename*=UTF-8''a%22b%5Cc"},
              D{"bad type", "x", "attachment; filename=x; filename*=UTF-8''x"}})
    EXPECT_EQ(tr::ContentDisposition(c.type, c.path), c.want) << c.path;
}

// Transfer buffers grow while the peer keeps up, up to a share of the buffer
// budget, and shrink to it when more requests come: many downloads at once
// hold a bounded total, one alone still reads chunk_size at a time.
TEST(TransferServer, BufferSizeFollowsTheBudgetShare) {
  struct Case {
    std::size_t size;
    bool filled;
    std::size_t share;
    std::size_t want;
  };
  // A filled buffer doubles but stops at the share: 192 KiB would become 384 KiB and is held at
  // 256 KiB. One that was not filled keeps its size unless it is above the share, when it is cut
  // to it.
  for (auto c : {Case{64 << 10, true, 1 << 20, 128 << 10}, Case{512 << 10, true, 1 << 20, 1 << 20},
                 Case{1 << 20, true, 1 << 20, 1 << 20}, Case{64 << 10, false, 1 << 20, 64 << 10},
                 Case{1 << 20, true, 256 << 10, 256 << 10}, Case{1 << 20, false, 256 << 10, 256 << 10},
                 Case{192 << 10, true, 256 << 10, 256 << 10}}) {
    std::vector<std::uint8_t> buf(c.size);
    tr::ResizeTransferBuffer(buf, c.filled, c.share);
    EXPECT_EQ(buf.size(), c.want) << c.size << " " << c.filled << " " << c.share;
    // The capacity is checked because it is the memory really held: growing must not reserve more
    // than the wanted size.
    EXPECT_LE(buf.capacity(), std::max(c.want, c.size));
  }

  // The share: the budget divided among the requests holding a slot, between
  // kFirstChunk and chunk_size; slots count as they are taken and given back.
  tr::Settings s;
  s.buffer_budget = 4 << 20;
  s.chunk_size = 1 << 20;
  // With a 4 MiB budget, 4 requests get exactly 1 MiB each and 16 get 256 KiB. For 256 the
  // division gives 16 KiB, which is raised to 64 KiB; for one it gives 4 MiB, which is cut to
  // chunk_size. Zero requests also get chunk_size.
  for (auto [in_flight, want] : {std::pair{0, 1 << 20}, std::pair{1, 1 << 20}, std::pair{4, 1 << 20},
                                 std::pair{16, 256 << 10}, std::pair{256, 64 << 10}}) {
    tr::RequestSlots slots;
    // Spread over 32 ids, 256 requests put 8 on each, below the limit of 16 per transfer, and the
    // last one just fits the total of 256.
    for (int i = 0; i < in_flight; ++i)
      ASSERT_EQ(slots.Take("t" + std::to_string(i % 32), 16, 256), tr::RequestSlots::Verdict::kTaken);
    EXPECT_EQ(slots.InUse(), static_cast<std::size_t>(in_flight));
    EXPECT_EQ(tr::BufferShare(s, slots.InUse()), static_cast<std::size_t>(want)) << in_flight;
    if (in_flight > 0) {
      // The first slot taken belongs to t0, so there is one to give back whenever in_flight is
      // above zero.
      slots.Give("t0");
      EXPECT_EQ(slots.InUse(), static_cast<std::size_t>(in_flight - 1));
    }
  }
  s.chunk_size = 16 << 10;  // a chunk below the first buffer is the floor and the top
  // The budget divided by 1000 is about 4 KiB, below the 16 KiB floor.
  EXPECT_EQ(tr::BufferShare(s, 1000), std::size_t{16} << 10);
}
