#pragma once
// The transfer server: moves file bytes over plain HTTP outside the job
// protocol. Jobs (download_request, list_with_download, upload_request,
// upload_finalize) prepare transfers; the routes GET/HEAD /downloads/:id and
// PUT/POST /uploads/:id serve them on the shared router.
//
// Entry points for the agent runtime (one call each):
//   auto server = transfers::Server::Init(settings, lifetime);  // routes on settings.router
//   processor.Init(transfers::AgentJobs(*server));              // file + transfer jobs, gated
//
// Threading: the server is immutable after Init except for its cache (safe
// for concurrent use) and the upload transfers it holds (each guards its own
// state). Route handlers run on network threads and never block them: file
// opens, reads and writes run on the file thread pool one chunk at a time,
// and numbered upload parts wait for each other on an asynchronous lock.

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "file-operations/client.hpp"
#include "file-operations/compliance.hpp"
#include "file-operations/io.hpp"
#include "file-operations/transfers/async_util.hpp"
#include "file-operations/transfers/types.hpp"
#include "http/exchange.hpp"
#include "http/router.hpp"
#include "norvane-rpc/endpoints.hpp"
#include "file-operations/access-token/access_token.hpp"
#include "utils/log/logger.hpp"
#include "utils/tlru/tlru.hpp"

namespace norvane::files::transfers {

using TokenPtr = std::shared_ptr<const utils::token::FileAccessToken>;

inline constexpr std::chrono::hours kCacheTTL{24};
inline constexpr std::chrono::seconds kPublicDownloadValidity{180};
inline constexpr std::chrono::hours kInternalDownloadValidity{24};
inline constexpr std::chrono::hours kUploadValidity{24};

// State shared by download and upload transfers.
struct Transfer {
  std::string id;
  std::optional<utils::TimePoint> initiated_at;
  std::string path;
  bool dir = false;
  JobParams src;  // never logged: it may hold an access token
  utils::Duration expires_override{};
  bool asynchronous = false;
  std::string client_ip;

  // Bound to nobody, bound to this request's trusted client address, or the
  // request is the service's own (from a trusted proxy).
  bool VerifyClientIP(const http::Exchange& ex) const;
};

struct DownloadTransfer : Transfer {
  std::string content_type;
  std::string content_disposition;
  // A token download: the validated claims its client is built from.
  std::optional<utils::token::ScopedClaims> grant;
  // Per request: what went wrong and how much was sent.
  Error error;
  std::int64_t byte_transferred = 0;

  bj::value ToJSON() const;
  ComplianceEntry ToComplianceEntry(const http::Exchange& ex) const;
};

struct UploadTransfer : Transfer {
  ClientPtr client;   // the client the transfer writes through
  std::string owner;  // the session that requested it (SessionOwner); only it may finalize
  // Where the parts go until upload_finalize puts the file in place: a
  // staging file beside the target, so a failed or abandoned upload never
  // destroys the previous file ("" when the client cannot stage: in place).
  std::string staging_name;
  AsyncMutex lock;  // serialises numbered parts
  // Guarded by state_mu (ranged parts run together).
  mutable std::mutex state_mu;
  Error error;
  std::int64_t byte_transferred = 0;
  std::int64_t part_number = 0;
  std::int64_t highest_end = 0;  // end of the furthest byte written by a part of either kind
  // The last numbered part failed after taking its number: the data stops
  // short until the sender restarts at part 1, and finalize refuses it.
  bool numbered_incomplete = false;

  bj::value ToJSON() const;
  ComplianceEntry ToComplianceEntry(const http::Exchange& ex) const;
  void SetError(Error e) {
    std::lock_guard lk(state_mu);
    error = std::move(e);
  }
};

// One cache entry: a download or an upload.
struct CachedTransfer {
  std::shared_ptr<const DownloadTransfer> download;
  std::shared_ptr<UploadTransfer> upload;
  bj::value ToJSON() const;
};

using TransferCache = utils::tlru::TLRU<CachedTransfer>;

// The transfer requests in flight, overall and per transfer, so that no
// holder of one URL (or many) can take every buffer and file handle.
class RequestSlots {
 public:
  enum class Verdict { kTaken, kTransferFull, kServerFull };
  Verdict Take(const std::string& transfer_id, std::size_t per_transfer, std::size_t total);
  void Give(const std::string& transfer_id);
  // Requests holding a slot now.
  std::size_t InUse() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::size_t total_ = 0;
  std::atomic<std::size_t> in_use_{0};
  std::unordered_map<std::string, std::size_t> per_transfer_;
};

// One request's slot, given back when it goes.
struct HeldSlot {
  HeldSlot(std::shared_ptr<RequestSlots> s, std::string id) : slots(std::move(s)), transfer_id(std::move(id)) {}
  std::shared_ptr<RequestSlots> slots;
  std::string transfer_id;
  // A copy would give the slot back twice.
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot() { slots->Give(transfer_id); }
};

// A fixed-window request limit per client address ("100-M": 100 per minute).
class RateLimiter {
 public:
  // "incorrect format '<text>'", "incorrect period '<p>'", "incorrect limit '<l>'".
  static Result<std::shared_ptr<RateLimiter>> Parse(std::string_view text,
                                                    std::function<utils::TimePoint()> clock = {});
  http::HandlerFunc Middleware() const;

  struct Decision {
    bool allowed;
    std::int64_t limit, remaining, reset_unix;
  };
  Decision Take(const std::string& key);

 private:
  std::int64_t limit_ = 0;
  std::chrono::seconds period_{1};
  std::function<utils::TimePoint()> clock_;
  std::mutex mu_;
  struct Window {
    std::int64_t start = 0;
    std::int64_t count = 0;
  };
  std::unordered_map<std::string, Window> windows_;
};

struct Settings {
  std::size_t cache_size = 0;               // 0: 128
  std::shared_ptr<http::Router> router;     // created with GinEngine when absent
  utils::log::Logger logger;                // discards when absent
  std::string permissions;                  // "" means read_write
  TokenPtr token;
  FileClients clients;
  std::string transfer_rate_limit;  // "" no limit
  std::shared_ptr<ComplianceLogger> compliance_logger;  // required
  bool ping_route = false;
  // Runs file opens, reads and writes; created (4 threads) when absent.
  std::shared_ptr<boost::asio::thread_pool> file_pool;
  std::function<utils::TimePoint()> clock;  // tests
  std::size_t chunk_size = 1024 * 1024;     // the largest file read or write; buffers start small and grow to it
  // What the transfer buffers of all requests together aim to stay below:
  // with many requests at once, each buffer grows to no more than this
  // divided among them (never below kFirstChunk nor above chunk_size).
  std::size_t buffer_budget = 4 * 1024 * 1024;
  // Requests served at once: all transfers together (503 beyond) and one
  // transfer (429 beyond).
  std::size_t max_transfer_requests = 256;
  std::size_t max_requests_per_transfer = 16;
  // A request that has moved fewer bytes per second than this on average,
  // once min_rate_grace has passed, is cut: a peer that reads or sends a
  // byte now and then holds no buffer, file or upload lock for ever.
  std::int64_t min_bytes_per_second = 1024;
  utils::Duration min_rate_grace = std::chrono::seconds(60);
};

// One transfer request in flight, as `status` shows it.
struct InFlight {
  std::string kind;  // "download" or "upload"
  std::string id;
  std::string path;
  std::atomic<std::int64_t> bytes{0};
  utils::TimePoint started{};
};

// The first buffer of a download or upload; it doubles up to chunk_size as
// the peer keeps up.
inline constexpr std::size_t kFirstChunk = 64 * 1024;

// A transfer buffer's size for its next trip: doubled after a trip that
// filled it, up to share; cut to share when it is larger (more requests have
// come since it grew).
void ResizeTransferBuffer(std::vector<std::uint8_t>& buf, bool filled, std::size_t share);
// buffer_budget divided among in_flight requests, between kFirstChunk and
// chunk_size.
std::size_t BufferShare(const Settings& s, std::size_t in_flight);

// The largest byte offset an upload may write (16 TiB, ext4's largest file):
// ranges beyond it are refused before a byte is written.
inline constexpr std::int64_t kMaxUploadOffset = std::int64_t{1} << 44;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Creates the cache (lifetime bounds its sweep and eviction log), the
  // router when absent, the rate limiter, and registers the transfer routes
  // the permission set allows.
  static Result<std::shared_ptr<Server>> Init(Settings settings, utils::Context lifetime);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Settings& Config() const { return s_; }
  // The transfer requests running now: what, where, how far, since when.
  struct Progress {
    std::string kind, id, path;
    std::int64_t bytes = 0;
    utils::TimePoint started{};
  };
  std::vector<Progress> InFlightRequests() const;
  // Records a request in flight until the returned pointer goes.
  std::shared_ptr<InFlight> Track(std::string kind, const Transfer& t) const;
  const std::shared_ptr<http::Router>& Router() const { return s_.router; }
  const std::shared_ptr<TransferCache>& Cache() const { return cache_; }
  const std::string& Permissions() const { return s_.permissions; }
  utils::TimePoint Now() const { return s_.clock ? s_.clock() : utils::Clock::now(); }

  // Stores a new transfer with its last use at now + validity.
  Result<void> Store(CachedTransfer t, utils::Duration validity) const;

  // The route handlers.
  boost::asio::awaitable<void> HandleDownload(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandleDownloadHead(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandleUpload(http::Exchange& ex) const;

  // Answers a failed file access: 403 permission, 404 missing, else 500,
  // with {"error": text}.
  static boost::asio::awaitable<void> FileAccessError(http::Exchange& ex, const Error& err);
  void ComplianceLog(ComplianceEntry entry, utils::TimePoint started) const;

  // The most one request's buffer may hold now: buffer_budget shared among
  // the requests in flight, between kFirstChunk and chunk_size.
  std::size_t BufferShare() const;

 private:
  explicit Server(Settings s) : s_(std::move(s)) {}
  // A private copy of the download the id names (a cached id or a token).
  std::optional<DownloadTransfer> FetchDownload(http::Exchange& ex, std::string_view id) const;
  bool IsInternal(const http::Exchange& ex) const;
  boost::asio::awaitable<void> StreamDownload(http::Exchange& ex, DownloadTransfer& t) const;
  boost::asio::awaitable<void> UploadNumbered(http::Exchange& ex, UploadTransfer& t) const;
  boost::asio::awaitable<void> UploadRanged(http::Exchange& ex, UploadTransfer& t) const;
  // Takes a request slot for the transfer, held until the result goes; or
  // answers 429 (this transfer) or 503 (all of them) and returns null.
  boost::asio::awaitable<std::unique_ptr<HeldSlot>> TakeSlot(http::Exchange& ex, const std::string& transfer_id) const;

  Settings s_;
  std::shared_ptr<TransferCache> cache_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<RequestSlots> slots_ = std::make_shared<RequestSlots>();
  struct Tracked {
    std::mutex mu;
    std::vector<std::weak_ptr<InFlight>> list;
  };
  std::shared_ptr<Tracked> in_flight_ = std::make_shared<Tracked>();
  std::thread eviction_listener_;
};

// Whether a request that started at `started` and has moved `bytes` by `now`
// falls below the settings' minimum rate.
bool TooSlow(const Settings& s, utils::TimePoint started, utils::TimePoint now, std::int64_t bytes);

// The job framework's copy of a transfer request, named by its route
// ("/downloads/:id"), never by its raw path: a token download's path is a
// secret, and errors and compliance entries name the operation by it.
std::shared_ptr<const rpc::HTTPRequestInfo> RouteInfo(const http::Exchange& ex);

// Stages and commits a new version of an upload's target (see UploadTransfer).
Result<WriteAtCloserPtr> OpenUploadWriter(rpc::Context& ctx, const UploadTransfer& t, bool restart);

// The jobs download_request, list_with_download, upload_request and
// upload_finalize on this server (unbound: bind them with a registry).
std::vector<FileJobPtr> TransferJobs(std::shared_ptr<const Server> server);

// Everything the agent's job processor serves: ping, the file jobs and the
// transfer jobs, the file-changing ones gated by the server's permission
// set, all bound to the server's client registry.
std::vector<rpc::JobDefPtr> AgentJobs(const std::shared_ptr<const Server>& server);

// {"error": text}, the body of every refused transfer request.
bj::value ErrorBody(std::string_view text);

// Helpers with their own rules, exposed for tests.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
// "bytes=first-last" or "bytes=first-" against a file of total bytes. Fails
// with "invalid Range header" on a malformed value (several ranges, a
// suffix range, another unit).
Result<ByteRange> ParseRangeHeader(std::string_view value, std::int64_t total);
// Whether a parsed range can be served from a file of total bytes.
bool Satisfiable(const ByteRange& r, std::int64_t total);
// Content-Disposition for a path: type (attachment when empty or not a
// token), filename and filename*.
std::string ContentDisposition(std::string_view type, std::string_view path);

}  // namespace norvane::files::transfers
