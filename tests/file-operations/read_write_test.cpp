// The read and write operations, their counting wrappers and helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <mutex>

#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/read/read.hpp"
#include "file-operations/read/wrappers.hpp"
#include "file-operations/write/write.hpp"
#include "test_util.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::files {
namespace {

using namespace testing;

// Drives the read and write operations directly, without a job processor, and checks which bytes
// reach the bandwidth tracker and who closes the data. RecordingTracker keeps each pushed record
// for the tests to inspect. The fixture registers a "local" filesystem client, and a "bare" one
// that supports neither reading nor writing, for the refusals. Reads find their client through the
// job parameters, while writes are given a client and its source. The last two tests cover the
// helper wrappers alone.
class RecordingTracker final : public BandwidthTracking {
 public:
  void Push(const Bandwidth& b) override {
    std::lock_guard lk(mu);
    pushed.push_back(b);
  }
  std::mutex mu;
  std::vector<Bandwidth> pushed;
};

// A client with no capabilities at all.
class BareClient final : public Client {
 public:
  std::string ClientName() const override { return "bare"; }
};
class BareBuilder final : public ClientBuilder {
 public:
  std::string ClientName() const override { return "bare"; }
  Result<ClientPtr> Init(rpc::Context&, const ClientSourcer&) const override { return std::make_shared<BareClient>(); }
};

class ReadWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "data.bin", std::string(10000, 'd'));
    clients_ = FileClients({std::make_shared<filesystem::Builder>("local", filesystem::Config{dir_.str(), false, ""}),
                            std::make_shared<BareBuilder>()});
  }
  // Takes the source as JSON text and puts it beside the path, the shape in which the read
  // operations expect their parameters.
  bj::object Params(std::string_view src, std::string path) {
    return bj::object{{"src", Parse(src)}, {"path", std::move(path)}};
  }

  TempDir dir_;
  FileClients clients_;
  // Shared with the operations under test, so the records can still be read here after the calls.
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
};

TEST_F(ReadWriteTest, ReadCountsOnlyChargedSources) {
  struct Case {
    const char* src;
    bool counted;
  };
  // Counting needs both the charge flag and a non-zero remote_server_id; the second and third rows
  // each lack one of them.
  const Case cases[] = {
      {R"({"server_type":"local","charge_bandwidth":true,"remote_server_id":7})", true},
      {R"({"server_type":"local","charge_bandwidth":true,"remote_server_id":0})", false},
      {R"({"server_type":"local","charge_bandwidth":false,"remote_server_id":7})", false},
  };
  for (const auto& c : cases) {
    // The tracker is shared by all rows, so records of the row before would spoil the counts
    // below.
    tracker_->pushed.clear();
    read::ReadOp op(clients_, tracker_);
    auto params = Params(c.src, "data.bin");
    auto ctx = JobContext("read", params);
    auto r = op.Do(ctx, params);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.size, 10000);
    std::vector<std::uint8_t> buf(4096);
    std::int64_t total = 0;
    for (;;) {
      auto n = r.reader->Read(buf);
      ASSERT_TRUE(n);
      // A read of 0 bytes is the end of the data, not an error.
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
    }
    EXPECT_EQ(total, 10000);
    ASSERT_TRUE(r.reader->Close());
    if (!c.counted) {
      EXPECT_TRUE(tracker_->pushed.empty()) << c.src;
      continue;
    }
    // One record per read call: 4096, 4096, 1808 and the final 0.
    ASSERT_EQ(tracker_->pushed.size(), 4u);
    EXPECT_EQ(tracker_->pushed[0].sync_bytes_received, 4096);
    EXPECT_EQ(tracker_->pushed[0].remote_server_id, 7);
    EXPECT_EQ(tracker_->pushed[0].sync_bytes_sent, 0);
    // 10000 bytes less two full buffers of 4096 leave 1808 for the third read.
    EXPECT_EQ(tracker_->pushed[2].sync_bytes_received, 1808);
    EXPECT_EQ(tracker_->pushed[3].sync_bytes_received, 0);
  }

  // Without a tracker nothing is counted, charged or not.
  read::ReadOp plain(clients_);
  auto params = Params(cases[0].src, "data.bin");
  auto ctx = JobContext("read", params);
  auto r = plain.Do(ctx, params);
  ASSERT_FALSE(r.err);
  // The reader is the plain file itself, so no counting wrapper was put around it.
  EXPECT_NE(dynamic_cast<filesystem::OSFile*>(r.reader.get()), nullptr);
}

TEST_F(ReadWriteTest, ReadAtCountsPositionalReads) {
  read::ReadOp op(clients_, tracker_);
  // Made from the read operation, and its reads arrive at the same tracker.
  read::ReadAtOp at = op.ReaderAt();
  EXPECT_EQ(at.JobName(), "read_at");
  auto params = Params(R"({"server_type":"local","charge_bandwidth":true,"remote_server_id":9})", "data.bin");
  auto ctx = JobContext("read_at", params);
  auto r = at.Do(ctx, params);
  ASSERT_FALSE(r.err);
  std::vector<std::uint8_t> buf(4096);
  // Only 1000 of the 10000 bytes lie beyond offset 9000. The short read still succeeds, and the
  // tracker gets the bytes delivered, not the buffer's size of 4096.
  ASSERT_TRUE(r.reader->ReadAt(buf, 9000));
  ASSERT_EQ(tracker_->pushed.size(), 1u);
  EXPECT_EQ(tracker_->pushed[0].sync_bytes_received, 1000);
  EXPECT_EQ(tracker_->pushed[0].remote_server_id, 9);
  ASSERT_TRUE(r.reader->Close());
}

TEST_F(ReadWriteTest, ReadErrorsAndUnsupportedClients) {
  read::ReadOp op(clients_, tracker_);
  auto params = Params(R"({"server_type":"local"})", "missing.bin");
  auto ctx = JobContext("read", params);
  auto r = op.Do(ctx, params);
  EXPECT_EQ(r.reader, nullptr);
  EXPECT_EQ(ValueOf(r.err).error_response.type, "not_found");

  // Both operations give the same kind of refusal; only the last word of the text differs, and it
  // equals the job's name.
  for (const char* job : {"read", "read_at"}) {
    auto bare = Params(R"({"server_type":"bare"})", "x");
    auto bctx = JobContext(job, bare);
    Error err = std::string(job) == "read" ? op.Do(bctx, bare).err : op.ReaderAt().Do(bctx, bare).err;
    auto v = ValueOf(err);
    EXPECT_EQ(v.status, "failed");
    EXPECT_EQ(v.error_response.type, "unsupported-remote-server-feature");
    EXPECT_EQ(v.error_response.Text(), std::string("remote type: bare is unable to ") + job);
  }

  auto bad = Params(R"({"server_type":"unknown"})", "x");
  auto uctx = JobContext("read", bad);
  // Read through Message() rather than ValueOf, since the check is on the error's own text and not
  // on a job outcome.
  EXPECT_EQ(op.Do(uctx, bad).err.Message(), "unknown server_type: unknown");
}

// A reader that records whether it was closed.
class TrackedReader final : public ReadCloser {
 public:
  explicit TrackedReader(std::string data) : inner_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_.Read(buf); }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  // A count rather than a flag, so a second close would show up as 2.
  int closes = 0;

 private:
  BytesReader inner_;
};

TEST_F(ReadWriteTest, WriteCountsSentBytesAndClosesTheData) {
  auto ctx = JobContext("upload");
  auto sourcer = std::make_shared<ClientSource>();
  sourcer->src = Obj(R"({"server_type":"local","charge_bandwidth":true,"remote_server_id":5})");
  auto client = filesystem::Builder("local", filesystem::Config{dir_.str(), false, ""}).Init(ctx, *sourcer);
  ASSERT_TRUE(client);
  // The source is passed along with the client because it holds the charge flag and the server id
  // that the bandwidth records need.
  write::WriteOp op(*client, sourcer, tracker_);

  auto data = std::make_shared<TrackedReader>(std::string(40000, 'w'));
  write::ParamsWithModifiedTime p;
  p.path = "out/w.bin";
  p.mkdir_parents = true;
  p.reader = data;
  p.provided_mtime = *utils::ParseRFC3339("2022-02-02T02:02:02Z");
  // Write returns an error object, so false means success.
  EXPECT_FALSE(op.Write(ctx, p));
  EXPECT_EQ(data->closes, 1);
  EXPECT_EQ(ReadFile(dir_ / "out/w.bin"), std::string(40000, 'w'));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "out/w.bin").c_str(), &st), 0);
  // 2022-02-02T02:02:02Z in Unix seconds: 1643760000 for midnight plus 7322 for 02:02:02.
  EXPECT_EQ(st.st_mtim.tv_sec, 1643767322);  // the provided time, not the time of writing
  // Only the sum is checked, because how many records there are depends on the size of the chunks
  // in which the data is copied.
  std::int64_t sent = 0;
  for (const auto& b : tracker_->pushed) {
    EXPECT_EQ(b.remote_server_id, 5);
    EXPECT_EQ(b.sync_bytes_received, 0);
    sent += b.sync_bytes_sent;
  }
  EXPECT_EQ(sent, 40000);

  // Closed on failure too.
  auto failing = std::make_shared<TrackedReader>("x");
  // The parameters are reused with a missing folder and mkdir_parents off, so the write fails
  // before it can store anything.
  p.path = "missing-dir/w.bin";
  p.mkdir_parents = false;
  p.reader = failing;
  EXPECT_EQ(ValueOf(op.Write(ctx, p)).error_response.type, "not_found");
  EXPECT_EQ(failing->closes, 1);

  // No data: an empty file.
  write::ParamsWithModifiedTime empty;
  empty.path = "empty.bin";
  EXPECT_FALSE(op.Write(ctx, empty));
  EXPECT_EQ(fs::file_size(dir_ / "empty.bin"), 0u);
}

TEST_F(ReadWriteTest, WriteHandlesAndUnsupported) {
  auto ctx = JobContext("upload");
  auto sourcer = std::make_shared<ClientSource>();
  write::WriteOp bare(std::make_shared<BareClient>(), sourcer, tracker_);
  write::ParamsWithModifiedTime p;
  p.path = "x";
  auto data = std::make_shared<TrackedReader>("x");
  p.reader = data;
  auto v = ValueOf(bare.Write(ctx, p));
  EXPECT_EQ(v.status, "failed");
  EXPECT_EQ(v.error_response.Text(), "remote type: bare is unable to write");
  // Write takes over closing the reader even when the client can't write at all, so a caller must
  // not count on getting it back open.
  EXPECT_EQ(data->closes, 1);
  write::ParamsWriter w;
  w.path = "x";
  EXPECT_EQ(ValueOf(bare.Writer(ctx, w).error()).error_response.type, "unsupported-remote-server-feature");
  EXPECT_EQ(ValueOf(bare.WriterAt(ctx, w).error()).error_response.type, "unsupported-remote-server-feature");

  // A client that can write gets the same ParamsWriter that the bare one refused, so the
  // difference lies in the client alone.
  auto client = filesystem::Builder("local", filesystem::Config{dir_.str(), false, ""}).Init(ctx, *sourcer);
  write::WriteOp op(*client, sourcer, tracker_);
  auto handle = op.WriterAt(ctx, w);
  ASSERT_TRUE(handle);
  ASSERT_TRUE((*handle)->Close());
  EXPECT_TRUE(tracker_->pushed.empty());  // handles are not counted here
}

TEST(Wrappers, IOMonitorAndLengths) {
  auto inner = std::make_shared<TrackedReader>("0123456789");
  std::int64_t seen = -1;
  // The callback receives the total when the monitor is closed, and its error becomes the result
  // of Close.
  IOMonitor m(inner, [&](std::int64_t total) {
    seen = total;
    return Error::New("on close failed");
  });
  std::uint8_t buf[4];
  // Ten bytes through a buffer of 4 arrive as 4, 4 and 2, and then 0 ends the loop.
  while (*m.Read(buf) > 0) {
  }
  EXPECT_EQ(m.Total(), 10);
  auto closed = m.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "on close failed");
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(inner->closes, 1);  // closed even though on_close failed

  // The length is handed in by the caller; reading goes on to the inner reader unchanged.
  ReaderWithLen rl(std::make_shared<BytesReader>("abc"), 3);
  EXPECT_EQ(rl.Len(), 3);
  EXPECT_EQ(*rl.Read(buf), 3u);
}

TEST(Wrappers, TryCloseLogsOnlyRealFailures) {
  auto sink = std::make_shared<utils::log::SafeBuffer>();
  utils::log::Logger logger(std::make_shared<utils::log::JSONHandler>(sink));
  TempDir dir;
  WriteFile(dir / "f", "x");
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  filesystem::OSFile f(fd, "f");
  TryClose(&f, logger);
  TryClose(&f, logger);  // "file already closed": quiet
  BareClient not_closable;
  // This object has no Close to call, which must pass quietly as well.
  TryClose(&not_closable, logger);
  // One check covers all three calls above: a first close, a repeated one and an object that can't
  // be closed.
  EXPECT_EQ(sink->String(), "");

  class FailingCloser final : public Closer {
   public:
    Result<void> Close() override { return utils::Fail("disk on fire"); }
  } failing;
  TryClose(&failing, logger);
  auto line = Parse(sink->String());
  EXPECT_EQ(line.at("msg"), "Error closing reader");
  EXPECT_EQ(line.at("level"), "ERROR");
  EXPECT_EQ(line.at("error"), "disk on fire");
}

}  // namespace
}  // namespace norvane::files
