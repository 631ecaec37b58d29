#pragma once
// A small error-reporting client for Sentry: DSN parsing, events and their
// envelopes, and a client that hands envelopes to a background sender
// through a bounded queue, so whoever reports never waits for delivery.
//
// The sending itself is a function given by the caller (the agent sends over
// its HTTP client), which keeps this layer free of any network code. A 429
// answer stops sending for as long as the server asks (Retry-After or
// X-Sentry-Rate-Limits), with an injected clock.
//
// What goes into an event is chosen for safety: error texts with any URL
// query removed, tags and extras given by the caller, stack frames. No
// headers, no request bodies, no job parameters.
//
// Threading: every method of Client and Hub may be called from any thread.

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/error.hpp"

namespace norvane::utils::sentry {

struct Dsn {
  std::string scheme, public_key, host, port, path, project_id;

  // "https://<key>@<host>[:<port>]/[<path>/]<project>"
  static Result<Dsn> Parse(std::string_view text);
  // ".../api/<project>/envelope/"
  std::string EnvelopeURL() const;
  // The X-Sentry-Auth header value.
  std::string AuthHeader(std::string_view client) const;
  std::string String() const;
};

struct Frame {
  std::string function, filename;
  int lineno = 0;
};

struct Event {
  std::string event_id;  // 32 hex digits
  std::chrono::system_clock::time_point timestamp;
  std::string level = "error";
  std::string message;
  // The exception: its type (the error's kind) and value (its text).
  std::string exception_type, exception_value;
  std::vector<Frame> frames;  // innermost first, as captured
  std::map<std::string, std::string> tags;
  boost::json::object extra;

  boost::json::object ToJSON(const struct Options& opts) const;
};

struct Options {
  std::string dsn;  // empty: reporting is off
  std::string server_name, release, environment;
  std::map<std::string, std::string> tags;
  bool attach_stacktrace = true;
  // Errors whose text contains one of these are not reported.
  std::vector<std::string> ignore_errors = {"context canceled"};
  // Envelopes waiting for the sender; more are dropped.
  std::size_t queue_size = 64;
  std::string client_name = "norvane-agent";
};

// What a send got back.
struct SendResult {
  int status = 0;
  std::string retry_after;       // Retry-After header
  std::string rate_limits;       // X-Sentry-Rate-Limits header
};
// Sends one envelope: POST url with the given headers and body. Runs on the
// client's sender thread, so it may block.
using SendFn = std::function<Result<SendResult>(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                                const std::string& body)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// An error text with the query (and fragment) of every URL in it replaced by
// "?REDACTED": presigned links carry credentials there.
std::string ScrubURLs(std::string_view text);

// The envelope of one event (header line, item header line, payload).
std::string EncodeEnvelope(const Event& ev, const Options& opts, const Dsn& dsn);

// How long a 429 (or rate-limit header) stops sending error events.
std::optional<std::chrono::seconds> RateLimitDelay(const SendResult& r);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Off (nullptr, no error) when the DSN is empty.
  static Result<std::shared_ptr<Client>> New(Options opts, SendFn send, Clock clock = {});
  ~Client();

  // Builds an event for err and queues it; "" when not queued (ignored,
  // rate limited or the queue full). Never waits for delivery.
  std::string CaptureError(const Error& err, const std::map<std::string, std::string>& tags = {},
                           const boost::json::object& extra = {}, std::string level = "error");
  std::string CaptureMessage(std::string message, const std::map<std::string, std::string>& tags = {},
                             std::string level = "info");
  // Waits until the queue is empty and the sender idle, at most timeout;
  // true when everything went out.
  bool Flush(std::chrono::nanoseconds timeout);
  // Stops the sender (what is queued is dropped).
  void Close();

  std::uint64_t Sent() const;
  std::uint64_t Dropped() const;
  const Options& Opts() const { return opts_; }

 private:
  Client(Options opts, Dsn dsn, SendFn send, Clock clock);
  std::string Enqueue(Event ev);
  void SenderLoop();

  Options opts_;
  Dsn dsn_;
  SendFn send_;
  Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool closed_ = false;
  std::optional<std::chrono::system_clock::time_point> disabled_until_;
  std::uint64_t sent_ = 0, dropped_ = 0;
  std::thread sender_;
};

// A client with tags of its own (a job's scope): events carry the client's
// tags, then these.
class Hub {
 public:
  Hub() = default;
  explicit Hub(std::shared_ptr<Client> client, std::map<std::string, std::string> tags = {})
      : client_(std::move(client)), tags_(std::move(tags)) {}

  Hub WithTags(const std::map<std::string, std::string>& tags) const;
  std::string CaptureError(const Error& err, const boost::json::object& extra = {}) const;
  bool Enabled() const { return client_ != nullptr; }
  const std::shared_ptr<Client>& GetClient() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  std::map<std::string, std::string> tags_;
};

// The process-wide hub (disabled until set).
Hub CurrentHub();
void SetCurrentHub(Hub hub);

}  // namespace norvane::utils::sentry
