/*
 * Fetches a URL with blocking GET requests and streams the answer into a file write. Do obtains
 * the file client and the decoded parameters and hands them to Run, which follows redirects itself
 * so that it can decide at each hop which headers go along. A 2xx body is wrapped in
 * CountingReader; as the write reads from it, a callback counts the bytes, feeds the meter and
 * publishes metadata when the throttle allows. Transport errors have their text scrubbed before
 * they are returned.
 */
#include "file-operations/upload-from-url/upload.hpp"

#include <atomic>
#include <boost/url/parse.hpp>

#include "file-operations/write/write.hpp"
#include "http/body.hpp"
#include "utils/sentry/sentry.hpp"

namespace norvane::files::upload_from_url {

namespace {

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The URL without its query and fragment, for texts that may be logged.
std::string Redacted(std::string_view url) { return utils::sentry::ScrubURLs(url); }

// A transport failure whose text no longer names the URL's query.
Error Scrubbed(const Error& err) { return Error::New(Redacted(err.Message())); }

// Another 3xx, such as 304, is not followed and ends as an unexpected status in Run.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The response body as the write operation reads it: blocking reads on the
// worker thread, a callback after each one, and a check that the body was as
// long as it said.
class CountingReader final : public ReadCloser {
 public:
  CountingReader(http::BodyPtr body, boost::asio::any_io_executor ex, std::int64_t declared,
                 std::function<void(std::size_t)> on_read)
      : body_(std::move(body)), ex_(std::move(ex)), declared_(declared), on_read_(std::move(on_read)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto n = http::ReadBlocking(ex_, *body_, buf);
    if (!n) return utils::Fail(Scrubbed(n.error()));
    // A read of 0 bytes is the end of the body. Passed on as such, it would let a truncated
    // download look like a complete file. A declared length of 0 or less switches the check off.
    if (*n == 0 && declared_ > 0 && total_ < declared_)
      return utils::Fail(Error::Format("unexpected EOF: the body ended after {} of {} bytes", total_, declared_));
    total_ += static_cast<std::int64_t>(*n);
    if (*n > 0) on_read_(*n);
    return *n;
  }
  Result<void> Close() override {
    body_->Close();
    return {};
  }

 private:
  http::BodyPtr body_;
  boost::asio::any_io_executor ex_;
  std::int64_t declared_;
  std::int64_t total_ = 0;
  std::function<void(std::size_t)> on_read_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : out)
    if (!IsTokenChar(c)) return out;
  // Set at the start and after each hyphen: "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

FileJobPtr Job::SetClients(const FileClients& clients) const { return std::make_shared<Job>(http_, clients); }

rpc::Value Job::Do(rpc::Context& ctx, const JobParams& params) const {
  auto created = base_.CreateClient(ctx, params);
  if (!created) return rpc::FromError(ctx, rpc::Value{}, created.error());
  return Run(ctx, created->client, created->params);
}

rpc::Value Job::Run(rpc::Context& ctx, const ClientPtr& client, const Params& p) const {
  auto fail = [&](const Error& err) { return rpc::FromError(ctx, rpc::Value{}, err); };

  auto first = http::NewRequest(ctx.exec, "GET", p.download_url);
  if (!first) return fail(Scrubbed(first.error()));
  auto req = *first;
  const auto scheme = req->url.scheme();
  if (scheme != "http" && scheme != "https")
    return fail(Error::Format("unsupported URL scheme \"{}\": only http and https are fetched", std::string(scheme)));
  const std::string first_host(req->url.encoded_host_and_port());
  std::vector<std::string> given;  // the header names download_header set
  for (const auto& [k, v] : p.download_header) {
    // HOST goes to the request's host field and not into given, so a hop that drops the given
    // headers has to clear it separately.
    if (k == "HOST") {
      req->host = v;
    } else {
      given.push_back(CanonicalHeaderKey(k));
      req->header.Set(given.back(), v);
    }
  }

  utils::Result<http::Response> resp = utils::Fail("no request sent");
  for (int hops = 0;; ++hops) {
    resp = http::DoBlocking(*http_.doer, http_.ex, req);
    if (!resp) return fail(Scrubbed(resp.error()));
    const auto location = resp->header.Get("Location");
    if (!IsRedirect(resp->status) || location.empty()) break;
    resp->body->Close();
    // hops counts the redirects already followed: the tenth is still taken (9 + 1 > 10 is false),
    // the eleventh fails, so at most 11 requests go out.
    if (hops + 1 > kMaxRedirects) return fail(Error::Format("stopped after {} redirects", kMaxRedirects));
    boost::urls::url next;
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) return fail(Error::New("redirect to an invalid location"));
    // Location may be relative, so it is resolved against the URL that was just answered, not the
    // first one.
    next = req->url;
    next.resolve(*ref);
    if (next.scheme() != "http" && next.scheme() != "https")
      return fail(Error::New("redirect to a URL that is neither http nor https"));
    auto hop = std::make_shared<http::Request>();
    hop->method = "GET";
    hop->url = next;
    hop->ctx = req->ctx;
    // Copied from the previous hop, not from the first request: a header dropped once stays
    // dropped, even if a later redirect leads back to the first host.
    hop->header = req->header;
    hop->host = req->host;
    const bool downgrade = req->url.scheme() == "https" && next.scheme() == "http";
    // Host and port are compared as text, so adding an explicit default port counts as another
    // host; downgrade looks at this hop alone.
    if (std::string(next.encoded_host_and_port()) != first_host || downgrade) {
      // Whatever download_header holds may be a credential (X-Api-Key as
      // much as Authorization): it stays with the first host, and never
      // travels in the clear.
      for (const auto& name : given) hop->header.Del(name);
      hop->header.Del("Authorization");
      hop->header.Del("Cookie");
      hop->host.clear();
    }
    req = hop;
  }

  struct Closer {
    http::BodyPtr body;
    ~Closer() { body->Close(); }
  } closer{resp->body};

  if (resp->status < 200 || resp->status > 299) {
    if (resp->status == 404) return rpc::NotFoundValue({rpc::Path(Redacted(p.download_url))});
    // The body explains the status; its first 64 KiB are enough for that.
    std::string body;
    std::vector<std::uint8_t> buf(16 * 1024);
    while (body.size() < kMaxErrorBody) {
      const auto room = std::min(buf.size(), kMaxErrorBody - body.size());
      auto n = http::ReadBlocking(http_.ex, *resp->body, std::span(buf.data(), room));
      const std::string message = fmt::format("unexpected status code: {}", resp->status);
      if (!n) return fail(Error::New(message));
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string message = fmt::format("unexpected status code: {}", resp->status);
    return rpc::ErrorValue({rpc::Message(message), rpc::OriginalError(Error::Format("{} : {}", resp->status, body))});
  }

  const auto interval = p.file_status_interval.IsZero() ? std::chrono::nanoseconds(std::chrono::seconds(60))
                                                        : std::chrono::nanoseconds(p.file_status_interval.ToDuration());
  // Half the interval per bucket: the default 60 s gives 30 s buckets. An interval under 200 ms
  // falls below the meter's 100 ms minimum and fails the job here.
  auto meter = Meter::New(interval / 2, interval);
  if (!meter) return fail(meter.error());
  meter->Start(http_.now());
  Throttle throttle(interval);
  const std::int64_t length = resp->content_length;
  auto total = std::make_shared<std::atomic<std::int64_t>>(0);
  // total is shared, but meter, throttle and ctx are captured by reference: the callback must not
  // be called after Run has returned.
  auto on_read = [&, total](std::size_t n) {
    const auto sofar = total->fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
    const auto now = http_.now();
    // Recorded before the throttle is asked, so that reads which publish nothing still count
    // towards the rate.
    meter->Record(static_cast<std::int64_t>(n), now);
    if (!throttle.Allow(now)) return;
    // Rate gives bits, the text is in bytes. Until the meter's first bucket is complete this shows
    // "0 B".
    const auto rate = static_cast<std::uint64_t>(meter->Rate(now) / 8);
    std::vector<std::pair<std::string, bj::value>> md;
    md.emplace_back("total_bytes_read", sofar);
    md.emplace_back("transfer_rate", HumanSize(rate));
    // Without a known length there is no percentage to give; 250 of 1000 bytes shows as "25.00".
    if (length > 0) {
      md.emplace_back("length", HumanSize(static_cast<std::uint64_t>(length)));
      md.emplace_back("progress", fmt::format("{:.2f}", static_cast<double>(sofar) / static_cast<double>(length) * 100));
    }
    ctx.Metadata(std::move(md));
  };

  write::ParamsWithModifiedTime wp;
  wp.path = p.path;
  wp.mkdir_parents = p.mkdir_parents;
  if (length > 0) wp.size = length;
  wp.reader = std::make_shared<CountingReader>(resp->body, http_.ex, length, on_read);
  write::WriteOp op(client, std::make_shared<Params>(p), nullptr);
  // The body is streamed inside this call: the write pulls from wp.reader, and each read that
  // brings bytes runs on_read.
  return fail(op.Write(ctx, std::move(wp)));
}

}  // namespace norvane::files::upload_from_url
