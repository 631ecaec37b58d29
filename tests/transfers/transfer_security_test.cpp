// The transfer layer as an attacker sees it, with the agent's own file client
// and tokens: a HEAD whose file cannot be opened, tokens used where they were
// not granted, URLs that try to choose the answer's type, secrets in answers
// and logs, uploads that fail halfway or name hostile ranges, peers that
// hold a request open, and headers that only a trusted proxy may send.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "../file-operations/test_util.hpp"
#include "../http/test_support.hpp"
#include "transfer_test_util.hpp"
#include "file-operations/clients/agent/agent.hpp"
#include "file-operations/transfers/server.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/logger.hpp"
#include "utils/time.hpp"

namespace tr = norvane::files::transfers;
namespace files = norvane::files;
namespace rpc = norvane::rpc;
namespace tok = norvane::utils::token;
namespace lg = norvane::utils::log;
namespace ht = norvane::http::testing;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::utils::TimePoint;

namespace {

using tr::testing::Entries;

std::string StatusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
std::string BodyOf(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}
std::string HeaderOf(const std::string& raw, std::string_view name) {
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  std::string key = "\r\n" + std::string(name) + ": ";
  auto at = head.find(key);
  if (at == std::string::npos) return "<none>";
  auto end = head.find("\r\n", at + key.size());
  return head.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// The path and query of a URL the jobs rendered against http://pub and http://int.
std::string Target(std::string_view url) {
  auto p = url.find("//");
  return std::string(url.substr(url.find('/', p + 2)));
}
std::string TokenOf(std::string_view target) {
  auto start = std::string_view("/downloads/").size();
  return std::string(target.substr(start, target.find('?') - start));
}

// A transfer server as the agent builds it: the agent client as the only
// file client, its tokens signed with a fixed key, the clock injected.
struct AgentRig {
  explicit AgentRig(std::vector<std::string> trusted = {"127.0.0.1"}, std::function<void(tr::Settings&)> tune = {}) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    token = std::make_shared<tok::FileAccessToken>(*tok::FileAccessToken::FromPrivateKey(seed, [this] { return now.load(); }));
    tr::Settings s;
    s.compliance_logger = entries;
    s.clock = [this] { return now.load(); };
    s.chunk_size = 4096;
    s.token = token;
    s.clients = files::agent::AgentRegistry(dir.str(), false, token);
    s.logger = lg::Logger(std::make_shared<lg::JSONHandler>(log, lg::LevelDebug));
    if (tune) tune(s);
    auto srv = tr::Server::Init(std::move(s), {});
    EXPECT_TRUE(srv.has_value()) << srv.error().Message();
    server = *srv;
    server->Router()->SetTrustedPlatform("X-Real-IP");
    EXPECT_TRUE(server->Router()->SetTrustedProxies(trusted).has_value());
    http = std::make_unique<ht::TestServer>(loop, *server->Router());
    for (const auto& def : tr::AgentJobs(server)) jobs[def->JobName()] = def;
  }

  // A job session token the service would mint (no transfer mark).
  std::string JobToken(std::string path = "", std::vector<std::string> aud = {}) {
    tok::ScopedClaims c;
    c.scope = {"norvane_agent", "read", "file"};
    c.metadata.path = std::move(path);
    c.audience = std::move(aud);
    return *token->Sign(c, 300s);
  }
  bj::object Src(std::string root = "", std::string access_token = "") {
    return {{"server_type", "norvane_agent"}, {"root", root},
            {"access_token", access_token.empty() ? JobToken() : access_token}, {"site_id", 3},
            {"remote_server_id", 4}};
  }

  // Runs a job as the job server would for a request from client_ip; the
  // answer with its deferred data rendered.
  rpc::Value Job(const std::string& name, bj::object params, std::string client_ip = "") {
    rpc::Request r;
    r.job = name;
    r.job_params = params;
    auto info = std::make_shared<rpc::HTTPRequestInfo>();
    info->client_ip = std::move(client_ip);
    r.http = info;
    rpc::Context ctx;
    ctx.job = std::make_shared<rpc::Job>("0123456789ab4cd", std::move(r), std::make_shared<rpc::RouteJob>(name));
    ctx.Init();
    const rpc::JobDef* def = jobs.at(name).get();
    rpc::Value out;
    if (const auto* v = dynamic_cast<const rpc::JobValue*>(def)) {
      out = v->Do(ctx, params);
    } else if (const auto* d = dynamic_cast<const rpc::JobData*>(def)) {
      auto res = d->Do(ctx, params);
      out.data = res.data;
      if (res.err) out = rpc::FromError(ctx, out, res.err);
    } else if (const auto* e = dynamic_cast<const rpc::JobError*>(def)) {
      if (auto err = e->Do(ctx, params)) out = rpc::FromError(ctx, out, err);
    }
    if (auto* f = std::get_if<std::shared_ptr<const rpc::Fulfillment>>(&out.data)) {
      auto e = rpc::Endpoints::Initialized();
      EXPECT_TRUE(e.MutablePublic().Set("http://pub").has_value());
      EXPECT_TRUE(e.MutableInternal().Set("http://int").has_value());
      auto done = (*f)->OnFulfillment(e);
      EXPECT_TRUE(done.has_value());
      if (done) out.data = (*done)->ToJSON();
    }
    return out;
  }
  bj::object Data(const rpc::Value& v) {
    EXPECT_TRUE(v.error_response.Text().empty()) << v.error_response.Text();
    const bj::value* d = std::get_if<bj::value>(&v.data);
    return d && d->is_object() ? d->as_object() : bj::object{};
  }
  // Public and internal targets of a download of path.
  std::pair<std::string, std::string> DownloadURLs(std::string path, bj::object extra = {}) {
    bj::object p{{"src", Src()}, {"path", path}};
    for (auto& kv : extra) p[kv.key()] = kv.value();
    auto d = Data(Job("download_request", p));
    if (d.empty()) return {};
    return {Target(d["public"].as_object()["url"].as_string()), Target(d["internal"].as_object()["url"].as_string())};
  }
  // The transfer id and the upload target of an upload of path.
  std::pair<std::string, std::string> Upload(std::string path, bool asynchronous = false, std::string client_ip = "") {
    bj::object p{{"src", Src()}, {"path", path}, {"asynchronous", asynchronous}};
    if (!client_ip.empty()) p["client_ip"] = client_ip;
    auto d = Data(Job("upload_request", p));
    if (d.empty()) return {};
    std::string t = Target(d["internal"].as_object()["url"].as_string());
    return {std::string(d["id"].as_string()), t.substr(0, t.find('?'))};
  }
  rpc::Value Finalize(const std::string& id, std::string root = "") {
    return Job("upload_finalize", {{"src", Src(root)}, {"id", id}});
  }

  std::string Send(std::string method, std::string target, std::string headers = "", std::string body = "") {
    ht::RawConn c(http->port());
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
    return c.ReadAll();
  }
  std::string Put(const std::string& target, std::string body, std::string headers = "") {
    return Send("PUT", target, headers, std::move(body));
  }
  std::string Read(const std::string& rel) { return files::testing::ReadFile(dir / rel); }

  std::atomic<TimePoint> now{TimePoint(std::chrono::seconds(1700000000))};
  files::testing::TempDir dir;
  std::shared_ptr<tok::FileAccessToken> token;
  std::shared_ptr<Entries> entries = std::make_shared<Entries>();
  std::shared_ptr<lg::SafeBuffer> log = std::make_shared<lg::SafeBuffer>();
  ht::Loop loop;
  std::shared_ptr<tr::Server> server;
  std::unique_ptr<ht::TestServer> http;
  std::map<std::string, rpc::JobDefPtr> jobs;
};

}  // namespace

// A HEAD whose file went away, became a folder or a FIFO answers 500 and the
// server goes on (the sanitizer build shows the double free this once was).
TEST(TransferSecurity, HeadWhoseFileCannotBeOpened) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "ok.bin", "fine");
  auto ok = rig.DownloadURLs("ok.bin").first;
  for (std::string kind : {"missing", "folder", "fifo"}) {
    SCOPED_TRACE(kind);
    files::testing::WriteFile(rig.dir / "f.bin", "0123456789");
    auto [pub, internal] = rig.DownloadURLs("f.bin");
    fs::remove(rig.dir / "f.bin");
    if (kind == "folder") fs::create_directory(rig.dir / "f.bin");
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo((rig.dir / "f.bin").c_str(), 0600), 0);
    }
    EXPECT_EQ(StatusLine(rig.Send("HEAD", pub)), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(StatusLine(rig.Send("HEAD", internal)), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(BodyOf(rig.Send("GET", ok)), "fine");
    fs::remove_all(rig.dir / "f.bin");
  }
}

// A token the agent issued for a download opens no job session, and a job
// session token fetches no file through the download route.
TEST(TransferSecurity, TransferAndJobTokensStayInTheirLanes) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "f.bin", "secret bytes");
  auto [pub, internal] = rig.DownloadURLs("f.bin");
  for (const std::string& target : {pub, internal}) {
    for (std::string job : {"list", "upload_request", "delete"}) {
      SCOPED_TRACE(job);
      auto v = rig.Job(job, {{"src", rig.Src("", TokenOf(target))}, {"path", job == "list" ? "." : "f.bin"}});
      EXPECT_NE(v.error_response.Text().find("invalid access token"), std::string::npos) << v.error_response.Text();
    }
  }
  EXPECT_EQ(rig.Read("f.bin"), "secret bytes");
  EXPECT_EQ(StatusLine(rig.Send("GET", "/downloads/" + rig.JobToken("f.bin"))), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(StatusLine(rig.Send("HEAD", "/downloads/" + rig.JobToken("f.bin"))), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(BodyOf(rig.Send("GET", pub)), "secret bytes");
  // The job token itself still opens sessions.
  EXPECT_TRUE(rig.Job("list", {{"src", rig.Src()}, {"path", "."}}).error_response.Text().empty());
}

// The answer's type and disposition are the ones the job signed; the query
// cannot change them, and the browser is told not to guess.
TEST(TransferSecurity, SignedResponseTypeIgnoresTheQuery) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "page.html", "<script>alert(1)</script>");
  auto pub = rig.DownloadURLs("page.html", {{"content_type", "text/plain"}}).first;
  std::string edited = pub;
  for (auto [from, to] : {std::pair{"content_type=text%2Fplain", "content_type=text%2Fhtml"},
                          std::pair{"content_disposition=", "content_disposition=inline"}}) {
    auto at = edited.find(from);
    ASSERT_NE(at, std::string::npos) << edited;
    edited.replace(at, std::strlen(from), to);
  }
  for (const std::string& target : {pub, edited}) {
    std::string raw = rig.Send("GET", target);
    EXPECT_EQ(StatusLine(raw), "HTTP/1.1 200 OK");
    EXPECT_EQ(HeaderOf(raw, "Content-Type"), "text/plain");
    EXPECT_EQ(HeaderOf(raw, "Content-Disposition"), "attachment; filename=page.html; filename*=UTF-8''page.html");
    EXPECT_EQ(HeaderOf(raw, "X-Content-Type-Options"), "nosniff");
  }
  // A disposition that is not a token falls back to attachment.
  auto odd = rig.DownloadURLs("page.html", {{"content_disposition", "in line"}}).first;
  EXPECT_EQ(HeaderOf(rig.Send("GET", odd), "Content-Disposition"),
            "attachment; filename=page.html; filename*=UTF-8''page.html");
  EXPECT_EQ(tr::ContentDisposition("bad type", "x"), "attachment; filename=x; filename*=UTF-8''x");
}

// A token download whose file cannot be opened names the route, never the
// token, in its answer, its compliance entry and the log.
TEST(TransferSecurity, TokenNeverReachesAnswerEntryOrLog) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "gone.bin", "x");
  auto [pub, internal] = rig.DownloadURLs("gone.bin");
  fs::remove(rig.dir / "gone.bin");
  for (const std::string& target : {pub, internal}) {
    std::string token = TokenOf(target);
    std::string raw = rig.Send("GET", target);
    EXPECT_EQ(StatusLine(raw), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(raw.find(token), std::string::npos) << raw;
    EXPECT_EQ(raw.find(token.substr(0, 40)), std::string::npos) << raw;
  }
  std::string entries = rig.entries->Text();
  std::string log = rig.log->String();
  ASSERT_NE(entries.find("\"error_message\""), std::string::npos) << entries;
  for (const std::string& target : {pub, internal}) {
    std::string head = TokenOf(target).substr(0, 40);
    EXPECT_EQ(entries.find(head), std::string::npos) << entries;
    EXPECT_EQ(log.find(head), std::string::npos) << log;
  }
}

// An upload that fails halfway leaves the previous file as it was, and a
// download of the old file that runs while the new one arrives is not cut.
TEST(TransferSecurity, FailedUploadKeepsThePreviousFile) {
  AgentRig rig;
  const std::string old(1 << 20, 'z');
  files::testing::WriteFile(rig.dir / "doc.bin", old);
  auto [id, target] = rig.Upload("doc.bin");
  ASSERT_FALSE(id.empty());

  // Part 1 announces 50 bytes, sends 10 and goes away.
  {
    ht::RawConn c(rig.http->port());
    c.Send("PUT " + target + "?part_number=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n0123456789");
    c.CloseWrite();
    (void)c.ReadAll();
  }
  EXPECT_EQ(rig.Read("doc.bin"), old);

  // A reader of the old file, part-way through, while the new one replaces it.
  auto pub = rig.DownloadURLs("doc.bin").first;
  ht::RawConn reader(rig.http->port());
  reader.Send("GET " + pub + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = reader.ReadUntil("\r\n\r\n");

  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=1", std::string(10, 'a'))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=2", std::string(20, 'b'))), "HTTP/1.1 200 OK");
  EXPECT_EQ(rig.Read("doc.bin"), old) << "replaced before upload_finalize";
  EXPECT_TRUE(rig.Finalize(id).error_response.Text().empty());
  EXPECT_EQ(rig.Read("doc.bin"), std::string(10, 'a') + std::string(20, 'b'));

  got += reader.ReadAll();
  EXPECT_EQ(BodyOf(got), old) << "the running download was cut or spliced";

  // A last part that failed leaves nothing half-written in place.
  std::tie(id, target) = rig.Upload("doc.bin");
  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=1", "new")), "HTTP/1.1 200 OK");
  {
    ht::RawConn c(rig.http->port());
    c.Send("PUT " + target + "?part_number=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nshort");
    c.CloseWrite();
    (void)c.ReadAll();
  }
  auto v = rig.Finalize(id);
  EXPECT_NE(v.error_response.Text().find("incomplete"), std::string::npos) << v.error_response.Text();
  EXPECT_EQ(rig.Read("doc.bin"), std::string(10, 'a') + std::string(20, 'b'));
  // Nothing is left beside the file.
  int files_left = 0;
  for (const auto& e : fs::directory_iterator(rig.dir.path())) files_left += e.is_regular_file();
  EXPECT_EQ(files_left, 1);
}

// Finalize ends the file where the furthest part of either kind ended, and
// only the job that owns the upload (same root, same token subject) can do it.
TEST(TransferSecurity, FinalizeEndsAtTheLastByteAndOnlyForItsOwner) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "mix.bin", std::string(100, 'z'));
  files::testing::WriteFile(rig.dir / "sub/mix.bin", "untouched");
  auto [id, target] = rig.Upload("mix.bin", true);
  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=1", std::string(10, 'a'))), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=2", std::string(20, 'b'))), "HTTP/1.1 200 OK");

  // Another root's job does not see the upload: nothing happens.
  EXPECT_TRUE(rig.Finalize(id, "sub").error_response.Text().empty());
  EXPECT_EQ(rig.Read("sub/mix.bin"), "untouched");
  EXPECT_EQ(rig.Read("mix.bin"), std::string(100, 'z'));
  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=3", "dd")), "HTTP/1.1 200 OK") << "the upload was forgotten";
  // A ranged part that ends before the numbered ones ended cuts nothing.
  EXPECT_EQ(StatusLine(rig.Put(target, "ccccc", "Range: bytes=0-4\r\n")), "HTTP/1.1 200 OK");

  EXPECT_TRUE(rig.Finalize(id).error_response.Text().empty());
  EXPECT_EQ(rig.Read("mix.bin"), "ccccc" + std::string(5, 'a') + std::string(20, 'b') + "dd");
  EXPECT_EQ(StatusLine(rig.Put(target + "?part_number=4", "e")), "HTTP/1.1 404 Not Found");
}

// Ranges that overflow or reach absurd offsets are refused before a byte is
// written.
TEST(TransferSecurity, HostileUploadRangesWriteNothing) {
  AgentRig rig;
  auto [id, target] = rig.Upload("r.bin", true);
  for (std::string range : {"bytes=0-9223372036854775807", "bytes=9223372036854775800-9223372036854775807",
                            "bytes=9223372036854775807-", "bytes=4611686018427387904-4611686018427387908",
                            "bytes=-1-3", "bytes=3-2"}) {
    SCOPED_TRACE(range);
    std::string raw = rig.Put(target, "01234", "Range: " + range + "\r\n");
    EXPECT_EQ(StatusLine(raw), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(fs::is_empty(rig.dir.path())) << "wrote before refusing";
  }
}

// Downloads carry validators; a resumed download of a changed file gets the
// whole new file, never a splice of two versions.
TEST(TransferSecurity, ValidatorsAndIfRange) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "v.bin", "0123456789");
  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};  // 2020-09-13 12:26:40 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, (rig.dir / "v.bin").c_str(), times, 0), 0);
  auto pub = rig.DownloadURLs("v.bin").first;
  std::string raw = rig.Send("GET", pub);
  const std::string etag = HeaderOf(raw, "ETag");
  EXPECT_EQ(HeaderOf(raw, "Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  EXPECT_EQ(etag.substr(0, 3), "W/\"") << etag;
  struct Case {
    std::string if_range;
    const char* status;
    const char* body;
  };
  for (const Case& c : {Case{"Sun, 13 Sep 2020 12:26:40 GMT", "HTTP/1.1 206 Partial Content", "234"},
                        Case{"Sun, 13 Sep 2020 12:26:41 GMT", "HTTP/1.1 200 OK", "0123456789"},
                        Case{etag, "HTTP/1.1 200 OK", "0123456789"},  // weak: never a strong match
                        Case{"\"other\"", "HTTP/1.1 200 OK", "0123456789"},
                        Case{"not a date", "HTTP/1.1 200 OK", "0123456789"}}) {
    SCOPED_TRACE(c.if_range);
    raw = rig.Send("GET", pub, "Range: bytes=2-4\r\nIf-Range: " + c.if_range + "\r\n");
    EXPECT_EQ(StatusLine(raw), c.status);
    EXPECT_EQ(BodyOf(raw), c.body);
  }
  // Same size, new time: a new ETag.
  files::testing::WriteFile(rig.dir / "v.bin", "abcdefghij");
  EXPECT_NE(HeaderOf(rig.Send("GET", pub), "ETag"), etag);
  EXPECT_EQ(BodyOf(rig.Send("GET", pub, "Range: bytes=2-4\r\nIf-Range: Sun, 13 Sep 2020 12:26:40 GMT\r\n")),
            "abcdefghij");
}

// Who is internal is decided by the trusted proxy's mark for HEAD as for GET,
// and a public URL is served for as long as it says.
TEST(TransferSecurity, InternalMarkAndPublicWindow) {
  AgentRig rig;
  files::testing::WriteFile(rig.dir / "f.bin", "data");
  const TimePoint t0 = rig.now.load();
  auto [pub, internal] = rig.DownloadURLs("f.bin");
  auto [pub600, internal600] = rig.DownloadURLs("f.bin", {{"expires_override", 600}});
  rig.now = t0 + 181s;
  // The Host header is the client's to choose: it makes nobody internal.
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ht::RawConn c(rig.http->port());
    c.Send(method + " " + internal + " HTTP/1.1\r\nHost: agent.internal\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(StatusLine(rig.Send(method, internal, "Upstream-Internal-Request: true\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(rig.Send(method, pub)), "HTTP/1.1 404 Not Found") << "its token has expired";
    EXPECT_EQ(StatusLine(rig.Send(method, pub600)), "HTTP/1.1 200 OK") << "the URL says 600 s";
  }
  rig.now = t0 + 601s;
  EXPECT_EQ(StatusLine(rig.Send("GET", pub600)), "HTTP/1.1 404 Not Found");
}

// Upstream-Internal-Request and X-Real-IP speak for the client only when a
// trusted proxy sends them.
TEST(TransferSecurity, OnlyTrustedProxiesSpeakForTheClient) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted proxy" : "untrusted connection");
    AgentRig rig(trusted ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{"127.0.0.2"});
    files::testing::WriteFile(rig.dir / "f.bin", "data");
    const TimePoint t0 = rig.now.load();
    auto bound = rig.DownloadURLs("f.bin", {{"client_ip", "10.1.1.1"}}).first;
    auto internal = rig.DownloadURLs("f.bin").second;
    auto [id, up] = rig.Upload("u.bin", false, "10.1.1.1");
    const char* ok = trusted ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found";
    EXPECT_EQ(StatusLine(rig.Send("GET", bound, "X-Real-IP: 10.1.1.1\r\n")), ok);
    EXPECT_EQ(StatusLine(rig.Send("GET", bound, "X-Real-IP: 10.1.1.2\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusLine(rig.Put(up + "?part_number=1", "a", "X-Real-IP: 10.1.1.1\r\n")), ok);
    EXPECT_EQ(StatusLine(rig.Put(up + "?part_number=1", "a", "X-Real-IP: 10.1.1.2\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusLine(rig.Put(up + "?part_number=1", "a", "Upstream-Internal-Request: true\r\n")), ok);
    rig.now = t0 + 181s;
    EXPECT_EQ(StatusLine(rig.Send("GET", internal, "Upstream-Internal-Request: true\r\n")),
              trusted ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden");
  }
}

// Requests of one transfer, and of all transfers, are capped; a peer that
// stops reading or sending is cut once it falls below the minimum rate, and
// a stalled numbered part gives the transfer's lock back.
TEST(TransferSecurity, SlowAndManyRequestsAreBounded) {
  AgentRig rig({"127.0.0.1"}, [](tr::Settings& s) {
    s.max_requests_per_transfer = 2;
    s.max_transfer_requests = 3;
    s.min_bytes_per_second = 64 * 1024;
  });
  // Larger than what loopback sockets buffer, so the downloads stay open.
  const std::string big(32 << 20, 'q');
  files::testing::WriteFile(rig.dir / "big.bin", big);
  auto pub = rig.DownloadURLs("big.bin").first;
  auto other = rig.DownloadURLs("big.bin").first;
  const TimePoint t0 = rig.now.load();
  std::vector<std::unique_ptr<ht::RawConn>> readers;
  auto open = [&](const std::string& target) {
    readers.push_back(std::make_unique<ht::RawConn>(rig.http->port()));
    readers.back()->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return readers.back()->ReadUntil("\r\n\r\n");
  };
  EXPECT_EQ(StatusLine(open(pub)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(open(pub)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(open(pub)), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(StatusLine(open(other)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(open(other)), "HTTP/1.1 503 Service Unavailable");
  // What `status` shows: the three downloads that hold their slots.
  auto running = rig.server->InFlightRequests();
  ASSERT_EQ(running.size(), 3u);
  for (const auto& r : running) {
    EXPECT_EQ(r.kind, "download");
    EXPECT_EQ(r.path, "big.bin");
  }
  // Ten minutes pass with a few kilobytes read: every stalled download is cut.
  rig.now = t0 + 10min;
  for (int i : {0, 1, 3}) {
    std::string rest = readers[i]->ReadAll();
    EXPECT_LT(rest.size(), big.size()) << i;
  }
  readers.clear();
  EXPECT_NE(rig.entries->Text().find("too slow"), std::string::npos) << rig.entries->Text();

  // A numbered part that trickles is cut, and the next part 1 gets the lock.
  // Every look at this server's clock moves it a minute on.
  std::atomic<int> minutes{0};
  AgentRig ticking({"127.0.0.1"}, [&minutes](tr::Settings& s) {
    s.min_bytes_per_second = 64 * 1024;
    s.min_rate_grace = 90s;
    s.clock = [&minutes] { return TimePoint(std::chrono::seconds(1700000000)) + std::chrono::minutes(minutes++); };
  });
  auto [id, up] = ticking.Upload("slow.bin");
  ht::RawConn slow(ticking.http->port());
  slow.Send("PUT " + up + "?part_number=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123");
  std::string answer = slow.ReadAll();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(answer.find("upload too slow"), std::string::npos) << answer;
  EXPECT_EQ(StatusLine(ticking.Put(up + "?part_number=1", "whole")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(ticking.Finalize(id).error_response.Text().empty());
  EXPECT_EQ(ticking.Read("slow.bin"), "whole");
}
