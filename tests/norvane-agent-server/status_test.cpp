// `norvane-agent status` against the status socket: what it prints, its exit
// status, and who may open the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cli_test_util.hpp"
#include "norvane-agent-server/live_status.hpp"
#include "norvane-agent-server/service.hpp"
#include "norvane-agent-server/status_socket.hpp"

namespace norvane::agent_server::testing {
namespace {

namespace bj = boost::json;

// One status document serves as the server's answer and as the expected JSON. Its fields fill each
// line of the text form, so a new line there needs a field here. The object is built anew on each
// call, so callers cannot change each other's copy.
bj::object Sample() {
  return bj::parse(R"({"version":"2.0.1846","pid":4321,"started_at":"2026-12-16T07:00:00Z","uptime_seconds":3725,
    "configuration":"/home/u/agent.toml","root":"/srv/share","log_file":"/home/u/agent.log",
    "proxy":{"peer_id":"12D3KooWProxy","address":"/ip4/127.0.0.1/udp/8801/quic-v1","transport":"quic-v1",
             "agent_version":"devproxy/1","connected":true,"since":"2026-12-16T07:00:01Z"},
    "registered":true,"reconnects":2,
    "last_disconnect":{"at":"2026-12-16T07:30:00Z","cause":"connection to 12D3KooWProxy over tcp closed"},
    "jobs":{"running":1,"queued":0,"finished":12,"failed":2},
    "transfers":[{"kind":"download","id":"0123456789abcde","path":"docs/a.pdf","bytes":1048576,
                  "bytes_per_second":524288,"since":"2026-12-16T08:00:00Z"}],
    "compliance":{"backlog_bytes":2048,"dropped":0,"last_send":"2026-12-16T07:59:00Z","last_result":"200 OK"},
    "last_error":{"time":"2026-12-16T07:30:00Z","msg":"Failed to register with downstream agent proxy","error":"boom"}})")
      .as_object();
}

// A private runtime folder plus the hooks through which the command finds the socket, waits
// between readings and learns whether it writes to a terminal. The norvane-agent folder inside it
// is left for StatusServer::Start to create.
struct StatusFixture {
  TempDir tmp;
  // Members are initialised in declaration order: runtime needs tmp, and path needs runtime.
  std::string runtime = tmp / "runtime";
  std::string path = runtime + "/norvane-agent/status.sock";
  int pauses = 0;
  std::function<void()> on_pause = [] {};
  bool terminal = false;

  StatusFixture() {
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  // The hooks capture this fixture, so changing path, terminal or on_pause after a Harness is
  // built still takes effect, and the fixture has to outlive the Harness.
  CommandDeps Deps() {
    CommandDeps d;
    d.status_socket_path = [this]() -> utils::Result<std::string> { return path; };
    d.watch_pause = [this] {
      // Counted before on_pause runs, so the callback sees a number that includes the current
      // pause.
      ++pauses;
      on_pause();
    };
    d.out_is_terminal = [this] { return terminal; };
    return d;
  }
};

TEST(Status, ShowsTheRunningAgentAndExits3WithoutOne) {
  StatusFixture f;
  {
    // Run before any server starts: neither the socket nor its folder exists yet, and that counts
    // as "not running", not as a failure to read.
    Harness none(f.Deps());
    EXPECT_EQ(none.Run({"status"}), 3);
    EXPECT_EQ(none.err.str(), "norvane-agent is not running (nothing answers on " + f.path + ")\n");
    EXPECT_EQ(none.out.str(), "");
  }
  auto server = server::StatusServer::Start(f.path, [] { return Sample(); });
  ASSERT_TRUE(server) << server.error().Message();
  // Start created both, so these modes are its own doing: the folder and the socket are open to
  // the owner alone.
  EXPECT_EQ(FileMode(f.runtime + "/norvane-agent"), 0700u);
  EXPECT_EQ(FileMode(f.path), 0600u);

  Harness json(f.Deps());
  EXPECT_EQ(json.Run({"status", "--json"}), 0) << json.err.str();
  // Compared as parsed values, so key order and spacing in the output do not matter.
  EXPECT_EQ(bj::parse(json.out.str()), bj::value(Sample()));

  Harness text(f.Deps());
  EXPECT_EQ(text.Run({"status"}), 0) << text.err.str();
  // The uptime is worked out from uptime_seconds: 3725 = 1 x 3600 + 2 x 60 + 5, shown as 1h2m5s.
  // The transfer count is the length of the array, with one indented line for its single entry.
  EXPECT_EQ(text.out.str(),
            "norvane-agent 2.0.1846 running (pid 4321), up 1h2m5s\n"
            "  configuration: /home/u/agent.toml\n"
            "  root:          /srv/share\n"
            "  log:           /home/u/agent.log\n"
            "  proxy:         12D3KooWProxy at /ip4/127.0.0.1/udp/8801/quic-v1 over quic-v1 since "
            "2026-12-16T07:00:01Z (devproxy/1)\n"
            "  registered:    yes\n"
            "  reconnects:    2 (last: connection to 12D3KooWProxy over tcp closed at 2026-12-16T07:30:00Z)\n"
            "  jobs:          1 running, 0 queued, 12 finished, 2 failed\n"
            "  transfers:     1 in flight\n"
            "    download docs/a.pdf: 1048576 bytes at 524288 B/s since 2026-12-16T08:00:00Z\n"
            "  compliance:    2048 bytes waiting, 0 dropped, last sent 2026-12-16T07:59:00Z (200 OK)\n"
            "  last error:    2026-12-16T07:30:00Z Failed to register with downstream agent proxy: boom\n");

  // A second agent of the same user does not take a live socket over.
  auto second = server::StatusServer::Start(f.path, [] { return bj::object{}; });
  // The first server must still be up here, since it is a live answer on the path that makes the
  // second start fail.
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("another norvane-agent of this user answers on"), std::string::npos);

  // The socket goes with the agent.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(Status, WatchRedrawsInATerminalAndWritesJSONLinesOtherwise) {
  // Both kinds of output go through the same sequence: reading, pause 1, reading, pause 2 with the
  // server stopped, then a third reading that finds nothing and ends the watch with status 3.
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    StatusFixture f;
    f.terminal = terminal;
    auto server = server::StatusServer::Start(f.path, [] { return Sample(); });
    ASSERT_TRUE(server);
    // The agent stops after the second reading.
    f.on_pause = [&] {
      // Dropping the server inside the pause fixes the moment it stops between two readings, so
      // the test needs no sleeping and has no race.
      if (f.pauses == 2) server->reset();
    };
    Harness h(f.Deps());
    EXPECT_EQ(h.Run({"status", "--watch"}), 3);
    EXPECT_EQ(f.pauses, 2);
    EXPECT_EQ(h.err.str(), "norvane-agent stopped (nothing answers on " + f.path + " any more)\n");
    const std::string out = h.out.str();
    if (terminal) {
      // ESC[H moves the cursor to the top left and ESC[2J clears the screen. Searching from
      // position 1 skips the first such sequence, so a match shows that a second frame was drawn.
      EXPECT_TRUE(out.starts_with("\x1b[H\x1b[2Jnorvane-agent 2.0.1846 running")) << out;
      EXPECT_EQ(out.find("\x1b[H\x1b[2J", 1) != std::string::npos, true);
    } else {
      auto nl = out.find('\n');
      ASSERT_NE(nl, std::string::npos);
      EXPECT_EQ(bj::parse(out.substr(0, nl)), bj::value(Sample()));
      // What follows the first newline must equal the first line with its newline, so the output
      // is exactly two identical JSON lines and nothing else.
      EXPECT_EQ(out.substr(nl + 1), out.substr(0, nl + 1));
    }
  }
}

TEST(Status, OnlyTheAgentsOwnUserGetsAnAnswer) {
  StatusFixture f;
  // A stale socket left by an agent that died is taken over; a folder others
  // may enter is refused.
  std::filesystem::create_directories(f.runtime + "/norvane-agent");
  ::chmod((f.runtime + "/norvane-agent").c_str(), 0755);
  // The folder already exists with mode 0755, and Start refuses it instead of tightening the mode
  // itself.
  auto loose = server::StatusServer::Start(f.path, [] { return Sample(); });
  ASSERT_FALSE(loose);
  EXPECT_NE(loose.error().Message().find("no one else can open (mode 0700)"), std::string::npos);
  ::chmod((f.runtime + "/norvane-agent").c_str(), 0700);
  {
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // stays behind with nobody to answer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so the temporary folder's path has to stay short enough
    // for the whole socket path and its final zero.
    std::strcpy(a.sun_path, f.path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // bound, never listened: what a killed agent leaves
  }
  auto server = server::StatusServer::Start(f.path, [] { return Sample(); });
  ASSERT_TRUE(server) << server.error().Message();

  // GTEST_SKIP returns from the test, so without root the checks above have still run and only the
  // part with another user is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root to switch to";
  // Even with the folder and the socket opened up, another uid's connection
  // is closed without an answer.
  ::chmod(f.tmp.Path().c_str(), 0755);
  ::chmod(f.runtime.c_str(), 0755);
  ::chmod((f.runtime + "/norvane-agent").c_str(), 0755);
  ::chmod(f.path.c_str(), 0666);
  // A recv of 0 bytes means the other side closed the connection. Were it left open in silence,
  // the 2 s time-out would raise an exception and the expected line would not be printed.
  const std::string probe =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(2)\n"
      "s.connect(sys.argv[1])\n"
      "print('connected, got', len(s.recv(4096)), 'bytes')\n";
  // Dropping the user, the group and the supplementary groups leaves the probe none of root's
  // access. With -c, Python puts the first word after the program text, here the socket path, in
  // sys.argv[1].
  auto other = RunCommand(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", probe, f.path});
  ASSERT_TRUE(other) << other.error().Message();
  // "connected" proves that the file modes let the probe in, so it was the server that turned the
  // other user away.
  EXPECT_EQ(other->output, "connected, got 0 bytes\n");
  // The owner still gets it.
  auto mine = server::ReadStatus(f.path);
  ASSERT_TRUE(mine) << mine.error().message;
}

TEST(Status, LastErrorLineOfTheLog) {
  TempDir tmp;
  const std::string log = tmp / "agent.log";
  WriteFile(log, R"({"time":"t1","level":"ERROR","msg":"first","error":"e1"}
{"time":"t2","level":"INFO","msg":"fine"}
{"time":"t3","level":"ERROR","msg":"second"}
{"time":"t4","level":"WARN","msg":"later"}
)");
  // The t3 line wins although a WARN line follows it, as only the ERROR level counts. The level is
  // left out of the result, and "error" is absent because that line has none: it is not filled in
  // from t1.
  EXPECT_EQ(bj::value(server::LastErrorLine(log)), bj::parse(R"({"time":"t3","msg":"second"})"));
  WriteFile(log, "{\"level\":\"INFO\"}\n");
  // A log without errors and a log that does not exist both give an empty object, so a caller need
  // not tell them apart.
  EXPECT_TRUE(server::LastErrorLine(log).empty());
  EXPECT_TRUE(server::LastErrorLine(tmp / "none.log").empty());
}

}  // namespace
}  // namespace norvane::agent_server::testing
