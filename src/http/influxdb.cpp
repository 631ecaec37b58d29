/*
 * Sends measurements to an InfluxDB server over HTTP and provides a middleware that records one
 * point per handled request. Settings come from the environment and produce a client, on which a
 * blocking or a buffered writer is built. A point is turned into a line of text at once; the
 * buffered writer queues it, and Flush starts a background loop that posts the queue in batches.
 * The queue, the sending flag, the sent count and the error callback are shared between threads
 * under one mutex.
 */
#include "http/influxdb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdlib>

#include "utils/json.hpp"
#include "utils/strconv.hpp"

namespace norvane::http {

namespace asio = boost::asio;

// ---- line protocol -------------------------------------------------------------

namespace {

void Escape(std::string& out, std::string_view s, std::string_view specials) {
  for (char c : s) {
    // A raw line break would end the record early, so it is written as a backslash and an n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (specials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::string Point::Line() const {
  std::string out;
  Escape(out, measurement, ", ");
  for (const auto& [k, v] : tags) {
    // Line protocol has no empty tag values. The middleware relies on this: a request that matched
    // no route has an empty "route", and the tag is left out.
    if (k.empty() || v.empty()) continue;
    out.push_back(',');
    Escape(out, k, ",= ");
    out.push_back('=');
    Escape(out, v, ",= ");
  }
  bool first = true;
  for (const auto& [k, v] : fields) {
    // The space before the first field ends the tag set; commas separate the fields after it.
    out.push_back(first ? ' ' : ',');
    first = false;
    Escape(out, k, ",= ");
    out.push_back('=');
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            // The "i" suffix marks an integer; without it the server would store a float.
            out += std::to_string(x) + "i";
          } else if constexpr (std::is_same_v<T, double>) {
            utils::json::AppendDouble(out, x);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else {
            out.push_back('"');
            for (char c : x) {
              if (c == '"' || c == '\\') out.push_back('\\');
              out.push_back(c);
            }
            out.push_back('"');
          }
        },
        v);
  }
  out.push_back(' ');
  out += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  return out;
}

// ---- settings ------------------------------------------------------------------

namespace {

// A variable set to nothing counts as unset, so the defaults apply to it as well.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

utils::Result<bool> ParseBool(std::string_view field, const std::string& v) {
  auto b = utils::ParseBool(v);
  if (!b)
    return utils::Fail(utils::Error::Format("env: parse error on field \"{}\" of type \"bool\": {}", field,
                                            b.error().Message()));
  return b;
}

}  // namespace

utils::Result<InfluxDB> InfluxDB::Init() const {
  InfluxDB out = *this;
  out.URL = Env("INFLUXDB_URL").value_or("http://127.0.0.1:8505");
  out.Bucket = Env("INFLUXDB_BUCKET").value_or("telegraf");
  out.Org = Env("INFLUXDB_ORG").value_or("telegraf");
  // Unlike the URL, bucket and organisation, which fall back to defaults, the token keeps the
  // value already in the settings when the variable is unset.
  if (auto t = Env("INFLUXDB_AUTH_TOKEN")) out.AuthToken = *t;
  auto disable = ParseBool("DisableMetrics", Env("DISABLE_METRICS").value_or("false"));
  if (!disable) return utils::Fail(disable.error());
  out.DisableMetrics = *disable;
  return out;
}

utils::Result<std::shared_ptr<InfluxClient>> InfluxDB::Client(asio::any_io_executor ex) const {
  auto s = Init();
  if (!s) return utils::Fail(s.error());
  auto u = boost::urls::parse_uri(s->URL);
  // Refuses other schemes here, so a bad setting shows up when the client is made and not at the
  // first write.
  if (!u || (u->scheme() != "http" && u->scheme() != "https"))
    return utils::Fail(utils::Error::Format("influxdb: invalid server URL {:?}", s->URL));
  return std::make_shared<InfluxClient>(std::move(ex), s->URL, s->AuthToken);
}

utils::Result<std::shared_ptr<WriteAPI>> InfluxDB::WriteAPI(asio::any_io_executor ex) const {
  auto c = Client(std::move(ex));
  if (!c) return utils::Fail(c.error());
  // The member function hides the type of the same name, hence the "class" keyword.
  return std::make_shared<class WriteAPI>(*c, Org, Bucket);
}

utils::Result<std::shared_ptr<WriteAPIBlocking>> InfluxDB::WriteAPIBlocking(asio::any_io_executor ex) const {
  auto c = Client(std::move(ex));
  if (!c) return utils::Fail(c.error());
  return std::make_shared<class WriteAPIBlocking>(*c, Org, Bucket);
}

// ---- client ----------------------------------------------------------------------

InfluxClient::InfluxClient(asio::any_io_executor ex, std::string url, std::string token)
    : ex_(ex), url_(std::move(url)), token_(std::move(token)), client_(Transport::New(ex)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

asio::awaitable<utils::Result<void>> InfluxClient::Write(const std::string& org, const std::string& bucket,
                                                        std::string lines) {
  // Escaping keeps a space or '&' in a name from breaking the query: "my org" becomes "my%20org".
  // The precision must stay ns, because Line writes its time in nanoseconds.
  std::string target = url_ + "/api/v2/write?org=" + boost::urls::encode(org, boost::urls::unreserved_chars) +
                       "&bucket=" + boost::urls::encode(bucket, boost::urls::unreserved_chars) + "&precision=ns";
  auto req = NewRequestWithString({}, "POST", target, std::move(lines));
  if (!req) co_return utils::Fail(req.error());
  (*req)->header.Set("Content-Type", "text/plain; charset=utf-8");
  if (!token_.empty()) (*req)->header.Set("Authorization", "Token " + token_);
  auto res = co_await client_.Do(*req);
  if (!res) co_return utils::Fail(res.error());
  // Read before the status is looked at, since the text explains a failure. With a 2xx status a
  // failed read is ignored.
  auto body = co_await ReadAll(*res->body, 64 * 1024);
  if (res->status < 200 || res->status > 299) {
    co_return utils::Fail(utils::Error::Format("influxdb: write failed with status {}: {}", res->status,
                                               body ? *body : body.error().Message()));
  }
  co_return utils::Ok();
}

asio::awaitable<utils::Result<void>> WriteAPIBlocking::WritePoint(const Point& p) {
  co_return co_await client_->Write(org_, bucket_, p.Line());
}

void WriteAPI::WritePoint(const Point& p) {
  std::string line = p.Line();
  std::lock_guard lk(mu_);
  // When the buffer is full the oldest line is dropped, so a slow or absent server costs old
  // points and not unbounded memory.
  if (lines_.size() >= kMaxBuffered) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void WriteAPI::Flush() {
  {
    std::lock_guard lk(mu_);
    // At most one loop sends at a time. A running loop also picks up lines added meanwhile, so
    // there is nothing to start.
    if (sending_ || lines_.empty()) return;
    sending_ = true;
  }
  // The captured pointer keeps this object alive until the loop ends, even if its owner lets go of
  // it.
  asio::co_spawn(client_->Executor(), [self = shared_from_this()] { return self->SendLoop(); }, asio::detached);
}

void WriteAPI::SetErrorCallback(std::function<void(const utils::Error&)> cb) {
  std::lock_guard lk(mu_);
  on_error_ = std::move(cb);
}

std::size_t WriteAPI::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

asio::awaitable<void> WriteAPI::SendLoop() {
  for (;;) {
    std::string batch;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      // The empty check and clearing the flag share one lock. A line queued before it is sent by
      // this loop, and a Flush after it sees the flag down and starts a new one.
      if (lines_.empty()) {
        sending_ = false;
        co_return;
      }
      // Takes up to 1000 lines per request: 2500 queued lines go out as 1000, 1000 and 500.
      for (; n < 1000 && !lines_.empty(); ++n) {
        batch += lines_.front();
        batch.push_back('\n');
        lines_.pop_front();
      }
    }
    // Runs without the lock, so WritePoint is not held up by the network. A failed batch is not
    // queued again; it is only reported.
    auto r = co_await client_->Write(org_, bucket_, std::move(batch));
    std::function<void(const utils::Error&)> cb;
    {
      std::lock_guard lk(mu_);
      if (r) sent_ += n;
      cb = on_error_;
    }
    // Called on a copy and outside the lock, so the callback may use this writer without deadlock.
    if (!r && cb) cb(r.error());
  }
}

// ---- middleware ------------------------------------------------------------------

utils::Result<HandlerFunc> NewGinRequestMetrics(const InfluxDB& settings, std::string context_name,
                                                asio::any_io_executor ex) {
  // When metrics are disabled no client is made and the server URL is not checked.
  if (settings.DisableMetrics) {
    return HandlerFunc([](Exchange& e) -> asio::awaitable<void> { co_await e.Next(); });
  }
  auto writer = settings.WriteAPI(std::move(ex));
  if (!writer) return utils::Fail(writer.error());
  return HandlerFunc([w = *writer, name = std::move(context_name)](Exchange& e) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // Status and size are known only after the rest of the chain has run. If a handler throws, the
    // exception passes through and no point is recorded.
    co_await e.Next();
    auto elapsed = std::chrono::steady_clock::now() - start;
    Point p;
    p.measurement = "http_requests";
    p.tags["context"] = name;
    p.tags["route"] = e.FullPath();
    p.tags["status"] = std::to_string(e.Writer().Status());
    p.fields["path"] = e.Req().Path();
    // Whole milliseconds, rounded down: 1.9 ms is recorded as 1.
    p.fields["duration"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    p.fields["request_size"] = e.Req().content_length > 0 ? e.Req().content_length : std::int64_t{0};
    p.fields["response_size"] = static_cast<std::int64_t>(e.Writer().Size());
    p.time = std::chrono::system_clock::now();
    w->WritePoint(p);
    // Only starts the sending, so the request does not wait for the metrics server.
    w->Flush();
  });
}

}  // namespace norvane::http
