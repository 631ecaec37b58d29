/*
 * Turns errors and messages into Sentry envelopes and delivers them from one background thread. A
 * capture call builds an event on the caller's thread, scrubs its text and puts it in a bounded
 * queue; SenderLoop takes events out one at a time, encodes them and calls the given send function
 * with the lock released. The queue, the counters, the flags and the rate-limit deadline share one
 * mutex, and one condition variable serves both the sender and Flush. A hub adds its tags and
 * forwards to a client it may share with other hubs.
 */
#include "utils/sentry/sentry.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <charconv>

#include "utils/context.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

namespace norvane::utils::sentry {

namespace bj = boost::json;

// ---- DSN -------------------------------------------------------------------

Result<Dsn> Dsn::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Error::Format("invalid sentry DSN: {}", why)); };
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return bad("scheme must be http or https");
  auto rest = text.substr(sep + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return bad("no public key");
  auto user = rest.substr(0, at);
  d.public_key = std::string(user.substr(0, user.find(':')));  // a secret key part is ignored
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project id");
  auto hostport = rest.substr(0, slash);
  auto path = rest.substr(slash + 1);
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  auto colon = hostport.rfind(':');
  // The colons of a bracketed IPv6 host are no port separator. Such a host keeps its whole text, a
  // port included, which still gives correct URLs because host and port are only joined again.
  if (colon != std::string_view::npos && hostport.find(']') == std::string_view::npos) {
    d.host = std::string(hostport.substr(0, colon));
    d.port = std::string(hostport.substr(colon + 1));
  } else {
    d.host = std::string(hostport);
  }
  if (d.host.empty()) return bad("no host");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // For "a/b/42" the project is "42" and the path "a/b/"; the path keeps its final slash because
  // the URL builders append to it directly.
  auto last = path.rfind('/');
  d.project_id = std::string(last == std::string_view::npos ? path : path.substr(last + 1));
  d.path = last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
  if (d.project_id.empty() || !std::all_of(d.project_id.begin(), d.project_id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad("project id must be a number");
  return d;
}

std::string Dsn::EnvelopeURL() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + "/" + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

// Rebuilt from the parsed parts, so the secret half that Parse cut off is not in it.
std::string Dsn::String() const {
  return scheme + "://" + public_key + "@" + host + (port.empty() ? "" : ":" + port) + "/" + path + project_id;
}

// ---- events and envelopes --------------------------------------------------

std::string ScrubURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto p = text.find("://", i);
    if (p == std::string_view::npos) break;
    // Copy through the URL's scheme, authority and path, then drop its query.
    std::size_t end = p + 3;
    // Characters that end a URL inside running text. Other punctuation, such as a closing bracket,
    // counts as part of the URL and is dropped along with a query.
    auto stop = [](char c) { return c == ' ' || c == '"' || c == '\'' || c == '\n' || c == '\t' || c == '<' || c == '>'; };
    while (end < text.size() && !stop(text[end]) && text[end] != '?' && text[end] != '#') ++end;
    out.append(text.substr(i, end - i));
    if (end < text.size() && (text[end] == '?' || text[end] == '#')) {
      out += "?REDACTED";
      while (end < text.size() && !stop(text[end])) ++end;
    }
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

namespace {

std::vector<Frame> FramesOf(const Stacktrace& st) {
  std::vector<Frame> out;
  for (const auto& line : st.Lines()) {
    if (line.empty()) continue;
    Frame f;
    auto sp = line.find(' ');
    std::string loc = line.substr(0, sp);
    f.function = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    auto colon = loc.rfind(':');
    if (colon != std::string::npos) {
      int n = 0;
      auto r = std::from_chars(loc.data() + colon + 1, loc.data() + loc.size(), n);
      if (r.ec == std::errc()) {
        f.lineno = n;
        loc.resize(colon);
      }
    }
    f.filename = loc;
    out.push_back(std::move(f));
  }
  return out;
}

std::string EventID() {
  std::string id = UUIDv4();
  // A UUID has 36 characters; without its four dashes the 32 hex digits remain.
  std::erase(id, '-');
  return id;
}

}  // namespace

bj::object Event::ToJSON(const Options& opts) const {
  bj::object o;
  o["event_id"] = event_id;
  o["timestamp"] = FormatRFC3339NanoUTC(timestamp);
  o["platform"] = "native";
  o["level"] = level;
  if (!opts.server_name.empty()) o["server_name"] = opts.server_name;
  if (!opts.release.empty()) o["release"] = opts.release;
  if (!opts.environment.empty()) o["environment"] = opts.environment;
  if (!message.empty()) o["message"] = bj::object{{"formatted", message}};
  bj::object t;
  for (const auto& [k, v] : opts.tags) t[k] = v;
  // Written after the client-wide tags, so an event's own tag wins over one of the same name.
  for (const auto& [k, v] : tags) t[k] = v;
  if (!t.empty()) o["tags"] = std::move(t);
  if (!extra.empty()) o["extra"] = extra;
  if (!exception_value.empty() || !exception_type.empty()) {
    bj::object ex;
    ex["type"] = exception_type.empty() ? "error" : exception_type;
    ex["value"] = exception_value;
    if (!frames.empty()) {
      bj::array fs;
      // Sentry lists frames oldest first.
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        bj::object f;
        if (!it->function.empty()) f["function"] = it->function;
        if (!it->filename.empty()) f["filename"] = it->filename;
        if (it->lineno > 0) f["lineno"] = it->lineno;
        fs.push_back(std::move(f));
      }
      ex["stacktrace"] = bj::object{{"frames", std::move(fs)}};
    }
    o["exception"] = bj::object{{"values", bj::array{std::move(ex)}}};
  }
  o["sdk"] = bj::object{{"name", opts.client_name}, {"version", opts.release.empty() ? "0" : opts.release}};
  return o;
}

std::string EncodeEnvelope(const Event& ev, const Options& opts, const Dsn& dsn) {
  // Serialized first because the item header must state the payload's length in bytes; the closing
  // newline is not counted.
  const std::string payload = bj::serialize(ev.ToJSON(opts));
  // sent_at repeats the capture time, however long the event waited in the queue.
  bj::object head{{"event_id", ev.event_id}, {"sent_at", FormatRFC3339NanoUTC(ev.timestamp)}, {"dsn", dsn.String()}};
  bj::object item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return bj::serialize(head) + "\n" + bj::serialize(item) + "\n" + payload + "\n";
}

// The rate-limit header is honoured whatever the status; Retry-After counts only for a 429.
// "60:error;transaction:org, 120:session:org" gives 60 seconds, since the second limit names
// neither "error" nor "default".
std::optional<std::chrono::seconds> RateLimitDelay(const SendResult& r) {
  std::optional<std::chrono::seconds> best;
  if (!r.rate_limits.empty()) {
    std::string_view all = r.rate_limits;
    while (!all.empty()) {
      auto comma = all.find(',');
      auto limit = all.substr(0, comma);
      // Advanced before the checks below, so that skipping a malformed limit still moves on to the
      // next one.
      all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
      while (!limit.empty() && limit.front() == ' ') limit.remove_prefix(1);
      auto c1 = limit.find(':');
      long secs = 0;
      auto num = limit.substr(0, c1);
      if (std::from_chars(num.data(), num.data() + num.size(), secs).ec != std::errc() || secs < 0) continue;
      std::string_view cats = c1 == std::string_view::npos ? std::string_view() : limit.substr(c1 + 1);
      cats = cats.substr(0, cats.find(':'));
      // A limit without categories covers everything, errors included.
      bool applies = cats.empty();
      while (!cats.empty() && !applies) {
        auto semi = cats.find(';');
        auto cat = cats.substr(0, semi);
        applies = cat == "error" || cat == "default";
        cats = semi == std::string_view::npos ? std::string_view() : cats.substr(semi + 1);
      }
      // Several limits may apply at once; the longest one decides.
      if (applies && (!best || std::chrono::seconds(secs) > *best)) best = std::chrono::seconds(secs);
    }
    if (best) return best;
  }
  if (r.status != 429) return std::nullopt;
  long secs = 0;
  std::string_view ra = r.retry_after;
  if (!ra.empty() && std::from_chars(ra.data(), ra.data() + ra.size(), secs).ec == std::errc() && secs >= 0)
    return std::chrono::seconds(secs);
  // A 429 without a usable number of seconds (Retry-After may also be a date) still pauses
  // sending.
  return std::chrono::seconds(60);
}

// ---- the client ------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::New(Options opts, SendFn send, Clock clock) {
  if (opts.dsn.empty()) return std::shared_ptr<Client>();
  auto dsn = Dsn::Parse(opts.dsn);
  if (!dsn) return Fail(dsn.error());
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  // The constructor is private, which rules out make_shared.
  auto c = std::shared_ptr<Client>(new Client(std::move(opts), std::move(*dsn), std::move(send), std::move(clock)));
  // Started only once the client is fully built. The thread gets a raw pointer because a shared
  // one would keep the client alive, and its destructor, which stops the thread, would not run.
  c->sender_ = std::thread([raw = c.get()] { raw->SenderLoop(); });
  return c;
}

Client::Client(Options opts, Dsn dsn, SendFn send, Clock clock)
    : opts_(std::move(opts)), dsn_(std::move(dsn)), send_(std::move(send)), clock_(std::move(clock)) {}

Client::~Client() { Close(); }

// Events still queued count as dropped. A send already under way is not interrupted: the join
// waits for it to return.
void Client::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    dropped_ += queue_.size();
    queue_.clear();
  }
  cv_.notify_all();
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

std::uint64_t Client::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}
std::uint64_t Client::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::string Client::Enqueue(Event ev) {
  std::unique_lock lk(mu_);
  // The deadline is set by SenderLoop from the server's answers; once the clock reaches it, events
  // are accepted again without any reset.
  const bool limited = disabled_until_ && clock_() < *disabled_until_;
  if (closed_ || limited || queue_.size() >= opts_.queue_size) {
    ++dropped_;
    return {};
  }
  // Copied before the event is moved into the queue.
  std::string id = ev.event_id;
  queue_.push_back(std::move(ev));
  lk.unlock();
  // Flush waits on the same condition variable, so waking a single thread could wake a flusher and
  // leave the sender asleep.
  cv_.notify_all();
  return id;
}

std::string Client::CaptureError(const Error& err, const std::map<std::string, std::string>& tags,
                                 const bj::object& extra, std::string level) {
  // Cancellations are how work ends on purpose, not failures.
  if (!err || err.Is(Canceled())) return {};
  const std::string text = err.Message();
  // Matches the text before scrubbing. An empty entry is skipped because it would be found in
  // every text; ignored errors do not count as dropped.
  for (const auto& ignored : opts_.ignore_errors)
    if (!ignored.empty() && text.find(ignored) != std::string::npos) return {};
  Event ev;
  ev.event_id = EventID();
  ev.timestamp = clock_();
  ev.level = std::move(level);
  ev.exception_type = err.Kind().empty() ? "*errors.errorString" : err.Kind();
  ev.exception_value = ScrubURLs(text);
  // The error's own stack is preferred, and sent even with attach_stacktrace off. Otherwise the
  // stack of this call stands in, without this function's own frame.
  if (const auto* st = err.Stack(); st && !st->Empty()) {
    ev.frames = FramesOf(*st);
  } else if (opts_.attach_stacktrace) {
    ev.frames = FramesOf(Stacktrace::Capture(1));
  }
  ev.tags = tags;
  ev.extra = extra;
  return Enqueue(std::move(ev));
}

// Unlike CaptureError this consults no ignore list and attaches no stack.
std::string Client::CaptureMessage(std::string message, const std::map<std::string, std::string>& tags,
                                   std::string level) {
  Event ev;
  ev.event_id = EventID();
  ev.timestamp = clock_();
  ev.level = std::move(level);
  ev.message = ScrubURLs(message);
  ev.tags = tags;
  return Enqueue(std::move(ev));
}

bool Client::Flush(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  // The event being sent has already left the queue, so busy_ is what makes Flush wait for it.
  return cv_.wait_for(lk, timeout, [&] { return closed_ || (queue_.empty() && !busy_); }) && queue_.empty();
}

void Client::SenderLoop() {
  // Built once, as the DSN and the options do not change after construction.
  const std::string url = dsn_.EnvelopeURL();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", dsn_.AuthHeader(opts_.client_name + "/" + (opts_.release.empty() ? "0" : opts_.release))}};
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    // Checked again here because events may have been queued before the answer that set the limit.
    if (disabled_until_ && clock_() < *disabled_until_) {
      ++dropped_;
      // This drop may have emptied the queue, which a waiting Flush must learn.
      cv_.notify_all();
      continue;
    }
    busy_ = true;
    // Released during the send so that captures never wait on the network; ev is this thread's own
    // by now.
    lk.unlock();
    auto result = send_(url, headers, EncodeEnvelope(ev, opts_, dsn_));
    lk.lock();
    busy_ = false;
    if (result) {
      // Applies to successful answers too, since those can carry rate limits.
      if (auto delay = RateLimitDelay(*result)) disabled_until_ = clock_() + *delay;
      if (result->status >= 200 && result->status < 300) ++sent_;
      else ++dropped_;
    } else {
      // There is no retry: a failed send, like a status outside 2xx, loses the event and is
      // counted.
      ++dropped_;
    }
    cv_.notify_all();
  }
}

// ---- hubs ------------------------------------------------------------------

Hub Hub::WithTags(const std::map<std::string, std::string>& tags) const {
  // The copy shares the client, and the hub it came from keeps its tags; a given tag replaces one
  // of the same name.
  Hub h = *this;
  for (const auto& [k, v] : tags) h.tags_[k] = v;
  return h;
}

std::string Hub::CaptureError(const Error& err, const bj::object& extra) const {
  if (!client_) return {};
  return client_->CaptureError(err, tags_, extra);
}

namespace {
std::mutex g_hub_mu;
// Built on first use, so it does not depend on the initialization order of other static objects.
Hub& GlobalHub() {
  static Hub hub;
  return hub;
}
}  // namespace

// Returns a copy, whose shared pointer keeps the client alive even if another thread replaces the
// hub meanwhile.
Hub CurrentHub() {
  std::lock_guard lk(g_hub_mu);
  return GlobalHub();
}

void SetCurrentHub(Hub hub) {
  std::lock_guard lk(g_hub_mu);
  GlobalHub() = std::move(hub);
}

}  // namespace norvane::utils::sentry
