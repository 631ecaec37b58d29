/*
 * Collects the state of a running agent as JSON and turns such JSON into terminal text. Attach
 * subscribes to connection events and wraps the job finish hook; those callbacks update counters
 * and times under mu_. Snapshot combines these with what it reads from the agent at the moment of
 * the call, and takes the last error from the log file through LastErrorLine. FormatStatus needs
 * no agent, only the object, and relies on the same key names that Snapshot writes, so a renamed
 * key must change in both.
 */
#include "norvane-agent-server/live_status.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "agent/outbound/compliance_shipper.hpp"
#include "norvane-rpc/job_processor.hpp"
#include "norvane-rpc/status.hpp"

namespace norvane::server {

namespace bj = boost::json;

// The callbacks hold only a weak pointer, so they neither keep the object alive nor touch it once
// it is gone. The constructor is private, which is why make_shared is not used here.
std::shared_ptr<LiveStatus> LiveStatus::Attach(agent::Agent& a, utils::TimePoint started) {
  std::shared_ptr<LiveStatus> s(new LiveStatus(a, started));
  // Starts at the attach time, so a connection that is already up is shown as dating from now.
  s->since_ = utils::FormatRFC3339NanoUTC(utils::Clock::now());
  std::weak_ptr<LiveStatus> weak = s;
  if (a.Host()) {
    s->notify_ = a.Host()->Notify(
        [weak](const p2p::ConnectionInfo& i) {
          auto self = weak.lock();
          if (!self || i.direction != p2p::Direction::kOutbound) return;
          std::lock_guard lock(self->mu_);
          self->since_ = utils::FormatRFC3339NanoUTC(utils::Clock::now());
          ++self->reconnects_;
        },
        [weak](const p2p::ConnectionInfo& i) {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard lock(self->mu_);
          self->last_disconnect_at_ = utils::FormatRFC3339NanoUTC(utils::Clock::now());
          self->last_disconnect_ =
              fmt::format("connection to {} over {} closed", i.remote_peer.ToString(), i.transport);
        });
  }
  // The hook already installed is kept and still runs for each job, even after this object is
  // destroyed. It is called after mu_ is released, so it may take its own time or ask for a
  // Snapshot.
  auto previous = a.Processor().OnJobFinish;
  a.Processor().OnJobFinish = [weak, previous](rpc::Context& ctx, const rpc::JobPtr& job) {
    if (auto self = weak.lock()) {
      const rpc::Status st = job->GetStatus();
      std::lock_guard lock(self->mu_);
      // Failed jobs count here as well: 10 finished with 2 failed means 8 ended otherwise.
      ++self->finished_;
      if (st == rpc::kFailed || st == rpc::kError) ++self->failed_;
    }
    if (previous) previous(ctx, job);
  };
  return s;
}

// Zero in notify_ means that Attach found no host and there is nothing to cancel. The agent is
// held by reference, so it must outlive this object.
LiveStatus::~LiveStatus() {
  if (notify_ && agent_.Host()) agent_.Host()->StopNotify(notify_);
}

bj::object LiveStatus::Snapshot() {
  agent::Agent& a = agent_;
  bj::object o;
  const auto now = utils::Clock::now();
  o["version"] = a.Cfg().Version();
  o["pid"] = static_cast<std::int64_t>(::getpid());
  o["started_at"] = utils::FormatRFC3339NanoUTC(started_);
  o["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  o["configuration"] = a.Cfg().config_loaded_path;
  o["root"] = a.Cfg().root;
  o["log_file"] = a.Cfg().log_file;

  bj::object proxy;
  const p2p::PeerId current = a.DownstreamPeer();
  bool connected = false;
  if (a.Host()) {
    for (const auto& c : a.Host()->Conns()) {
      const auto& info = c->Info();
      if (c->IsClosed() || info.direction != p2p::Direction::kOutbound) continue;
      // With no downstream peer known, the first open outbound connection is taken as the proxy.
      if (!current.Empty() && info.remote_peer != current) continue;
      proxy["peer_id"] = info.remote_peer.ToString();
      proxy["address"] = info.remote_addr.ToString();
      proxy["transport"] = info.transport;
      if (auto id = c->Identified()) proxy["agent_version"] = id->agent_version;
      connected = true;
      break;
    }
  }
  proxy["connected"] = connected;
  std::int64_t running = 0, queued = 0;
  a.Processor().InProgressJobs().Iterate([&](const rpc::JobPtr&) {
    ++running;
    return true;
  });
  a.Processor().EnqueuedJobs().Iterate([&](const rpc::JobPtr&) {
    ++queued;
    return true;
  });
  {
    // Guards the fields the callbacks write. The job queues were walked before this point, so a
    // job that ends in between can be counted both as running and as finished.
    std::lock_guard lock(mu_);
    if (connected) proxy["since"] = since_;
    o["proxy"] = std::move(proxy);
    o["registered"] = a.Registered();
    o["reconnects"] = reconnects_;
    if (!last_disconnect_.empty())
      o["last_disconnect"] = bj::object{{"at", last_disconnect_at_}, {"cause", last_disconnect_}};
    o["jobs"] = bj::object{{"running", running}, {"queued", queued}, {"finished", finished_}, {"failed", failed_}};
  }
  bj::array transfers;
  if (const auto& ts = a.TransferServer()) {
    for (const auto& p : ts->InFlightRequests()) {
      // The average since the transfer began, not the current speed: 3000000 bytes after 1.5 s
      // gives 2000000. A start time not before now gives 0 instead of a division by zero.
      double secs = std::chrono::duration<double>(now - p.started).count();
      transfers.push_back(bj::object{{"kind", p.kind},
                                     {"id", p.id},
                                     {"path", p.path},
                                     {"bytes", p.bytes},
                                     {"bytes_per_second", secs > 0 ? static_cast<std::int64_t>(p.bytes / secs) : 0},
                                     {"since", utils::FormatRFC3339NanoUTC(p.started)}});
    }
  }
  o["transfers"] = std::move(transfers);
  if (auto shipper = a.ComplianceShipper()) {
    auto b = shipper->Status();
    bj::object c{{"backlog_bytes", b.bytes}, {"dropped", b.dropped}};
    if (b.last_send) {
      c["last_send"] = utils::FormatRFC3339NanoUTC(*b.last_send);
      c["last_result"] = b.last_result;
    }
    o["compliance"] = std::move(c);
  }
  // Logging to standard output leaves no file to read back, so last_error is left out.
  if (a.Cfg().log_file != "stdout") {
    bj::object last = LastErrorLine(a.Cfg().log_file);
    if (!last.empty()) o["last_error"] = std::move(last);
  }
  return o;
}

// Reads the tail once and walks it backwards line by line, so the newest matching line wins and
// the cost stays bounded however large the log grows.
bj::object LastErrorLine(const std::string& log_file) {
  constexpr off_t kTail = 64 * 1024;
  int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  off_t size = ::lseek(fd, 0, SEEK_END);
  // A 100 KiB file is read from offset 36 KiB, which may fall in the middle of a line.
  off_t from = size > kTail ? size - kTail : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  ssize_t n = size > from ? ::pread(fd, text.data(), text.size(), from) : 0;
  ::close(fd);
  if (n <= 0) return {};
  // The read may return less than asked for; the unread rest would otherwise stay as zero bytes.
  text.resize(static_cast<std::size_t>(n));
  std::size_t end = text.size();
  while (end > 0) {
    // For "A\nB\n" the first round finds an empty line after the final newline, the second finds B
    // and the third A, where start is 0 and the loop ends.
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view line(text.data() + start, end - start);
    // A cheap text match that spares parsing most lines; it needs the level written without
    // spaces. A line cut off by the window or only half written fails to parse, and the search
    // moves on to older ones.
    if (line.find("\"level\":\"ERROR\"") != std::string_view::npos) {
      boost::system::error_code ec;
      bj::value v = bj::parse(line, ec);
      if (!ec && v.is_object()) {
        bj::object out;
        for (const char* k : {"time", "msg", "error"})
          if (auto* f = v.get_object().if_contains(k)) out[k] = *f;
        return out;
      }
    }
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

namespace {

// A missing key and a value of another type, such as null or a double, both give an empty string,
// so callers need no checks of their own.
std::string Text(const bj::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    // Parsed JSON holds small counts as int64, while Snapshot stores its unsigned counters as
    // uint64, so both kinds are handled.
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    if (v->is_bool()) return v->get_bool() ? "yes" : "no";
  }
  return "";
}

// Shows at most three units: 3725 gives "1h2m5s", while 93784 gives "1d2h3m" and drops the
// remaining 4 seconds.
std::string Uptime(std::int64_t s) {
  if (s >= 86400) return fmt::format("{}d{}h{}m", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

// Sections missing from the object are mostly skipped, while a missing uptime counts as 0.
std::string FormatStatus(const bj::object& s) {
  std::string out;
  std::int64_t up = 0;
  if (auto* v = s.if_contains("uptime_seconds"); v && v->is_int64()) up = v->get_int64();
  out += fmt::format("norvane-agent {} running (pid {}), up {}\n", Text(s, "version"), Text(s, "pid"), Uptime(up));
  out += fmt::format("  configuration: {}\n  root:          {}\n  log:           {}\n", Text(s, "configuration"),
                     Text(s, "root"), Text(s, "log_file"));
  if (auto* p = s.if_contains("proxy"); p && p->is_object()) {
    const auto& proxy = p->get_object();
    if (auto* c = proxy.if_contains("connected"); c && c->is_bool() && c->get_bool()) {
      out += fmt::format("  proxy:         {} at {} over {} since {}", Text(proxy, "peer_id"), Text(proxy, "address"),
                         Text(proxy, "transport"), Text(proxy, "since"));
      if (std::string v = Text(proxy, "agent_version"); !v.empty()) out += " (" + v + ")";
      out += "\n";
    } else {
      out += "  proxy:         not connected\n";
    }
  }
  out += fmt::format("  registered:    {}\n", Text(s, "registered"));
  out += fmt::format("  reconnects:    {}", Text(s, "reconnects"));
  if (auto* d = s.if_contains("last_disconnect"); d && d->is_object())
    out += fmt::format(" (last: {} at {})", Text(d->get_object(), "cause"), Text(d->get_object(), "at"));
  out += "\n";
  if (auto* j = s.if_contains("jobs"); j && j->is_object()) {
    const auto& jobs = j->get_object();
    out += fmt::format("  jobs:          {} running, {} queued, {} finished, {} failed\n", Text(jobs, "running"),
                       Text(jobs, "queued"), Text(jobs, "finished"), Text(jobs, "failed"));
  }
  if (auto* t = s.if_contains("transfers"); t && t->is_array()) {
    const auto& list = t->get_array();
    out += fmt::format("  transfers:     {} in flight\n", list.size());
    for (const auto& v : list) {
      if (!v.is_object()) continue;
      const auto& x = v.get_object();
      out += fmt::format("    {} {}: {} bytes at {} B/s since {}\n", Text(x, "kind"), Text(x, "path"), Text(x, "bytes"),
                         Text(x, "bytes_per_second"), Text(x, "since"));
    }
  }
  if (auto* c = s.if_contains("compliance"); c && c->is_object()) {
    const auto& x = c->get_object();
    out += fmt::format("  compliance:    {} bytes waiting, {} dropped", Text(x, "backlog_bytes"), Text(x, "dropped"));
    if (x.contains("last_send"))
      out += fmt::format(", last sent {} ({})", Text(x, "last_send"), Text(x, "last_result"));
    out += "\n";
  }
  // Snapshot omits this key when it finds no error and also when the log goes to standard output,
  // so "none" covers both.
  if (auto* e = s.if_contains("last_error"); e && e->is_object()) {
    const auto& err = e->get_object();
    out += fmt::format("  last error:    {} {}", Text(err, "time"), Text(err, "msg"));
    if (std::string detail = Text(err, "error"); !detail.empty()) out += ": " + detail;
    out += "\n";
  } else {
    out += "  last error:    none\n";
  }
  return out;
}

}  // namespace norvane::server
