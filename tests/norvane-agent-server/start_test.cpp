// The real RunAgentForeground: what it prints, its exit status, and what it
// reports (a recording reporter in place of the error-reporting service).
#include "norvane-agent-server/start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cli_test_util.hpp"

namespace norvane::agent_server::testing {
namespace {

// A FILE* whose text the test reads afterwards.
class Capture {
 public:
  // open_memstream allocates buf_ itself and refreshes buf_ and size_ only when the stream is
  // flushed or closed, so neither may be read straight after a write.
  Capture() { f_ = ::open_memstream(&buf_, &size_); }
  // The stream is closed before the buffer is freed, because closing may still write to the buffer
  // and move it. The buffer belongs to the caller, so fclose does not release it.
  ~Capture() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* File() { return f_; }
  std::string Text() {
    // Brings buf_ and size_ up to date. Text can be called more than once, as the stream stays
    // open and later writes are appended.
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_ = nullptr;
};

// One agent's surroundings: a root folder, captured output and the list of reported errors.
// Options() hands out pointers and a lambda into this object, so the fixture must outlive any run
// that uses them.
struct StartFixture {
  TempDir tmp;
  std::vector<std::string> reported;
  Capture out, err;

  StartFixture() { std::filesystem::create_directories(tmp / "root"); }

  // A development configuration that dials only the given proxy addresses.
  agent::Config Config(const std::string& proxy_addr) {
    agent::Config c;
    c.id = 77;
    c.root = tmp / "root";
    c.permission_set = "read_write";
    c.private_key_str = TestKey();
    c.subdomain = "acme";
    c.environment = agent::Environment::kDevelopment;
    c.development.environment_str = "development";
    c.log_file = tmp / "agent.log";
    c.config_loaded_path = tmp / "agent.toml";
    c.major_minor_version = std::string(agent::kMajorMinorVersion);  // as the loader stamps them
    c.patch_version = std::string(agent::kPatchVersion);
    agent::AddrInfo ai;
    // The peer ID comes from a key generated here and then dropped, so each configuration names a
    // proxy identity that no listener in the test holds.
    ai.id = p2p::PeerId::FromPublicKey(p2p::Ed25519PrivateKey::Generate()->PublicKey());
    ai.addrs = {*p2p::Multiaddr::Parse(proxy_addr)};
    c.development.custom_addrinfo = {ai};
    return c;
  }

  server::StartOptions Options() {
    server::StartOptions o;
    o.out = out.File();
    o.err = err.File();
    o.agent.version_check_url = "";
    o.agent.backoff_step = std::chrono::milliseconds(5);
    // Kept short so that a start which cannot connect gives up within the test. The signal test
    // raises it again.
    o.agent.first_connection_deadline = std::chrono::milliseconds(300);
    o.agent.network_threads = 2;
    o.report = [this](const utils::Error& e) { reported.push_back(e.Message()); };
    return o;
  }
};

// A loopback TCP port nothing listens on (bound, never listened, so nobody
// else takes it while the test runs).
class ClosedPort {
 public:
  // Port 0 in the zeroed address asks the kernel to pick a free port, and getsockname then reads
  // back which one it chose. Because the socket is bound but not listening, a TCP connection to it
  // is refused at once rather than left to time out.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The descriptor is held until here: closing it earlier would free the port for another process.
  ~ClosedPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each case spoils one setting of an otherwise valid configuration, so the message can come only
// from that setting. A fresh fixture per case keeps output, reports and files from carrying over.
TEST(RunAgentForeground, ConfigurationErrorsExit78UnreportedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(agent::Config&, const TempDir&)> change;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"root missing", [](agent::Config& c, auto&) { c.root.clear(); }, "Error: root is missing from config."},
      {"misspelt permission set", [](agent::Config& c, auto&) { c.permission_set = "readonly"; },
       "Error: permission_set 'readonly' is not one of read_only, read_write, write_only"},
      {"root is a file",
       [](agent::Config& c, const TempDir& t) {
         // The file has to exist, or the root would be refused for being absent instead of for not
         // being a folder.
         WriteFile(t / "file", "x");
         c.root = t / "file";
       },
       "is not a directory"},
      {"key is a path", [](agent::Config& c, const TempDir& t) { c.private_key_str = t / "id_ed25519"; },
       "Error: private_key: must hold an unencrypted OpenSSH Ed25519 private key's text, not a path"},
      {"log level", [](agent::Config& c, auto&) { c.log_level = "fatal"; }, "Error: log_level: unrecognized level"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartFixture f;
    // This address only has to parse, since each case is expected to end before a dial.
    agent::Config c = f.Config("/ip4/127.0.0.1/tcp/9");
    tc.change(c, f.tmp);
    EXPECT_EQ(server::RunAgentForeground(c, f.Options()), server::kExitConfig);
    // A partial match, because the "is not a directory" message may hold the temporary path, which
    // changes from run to run.
    EXPECT_NE(f.err.Text().find(tc.message_part), std::string::npos) << f.err.Text();
    EXPECT_TRUE(f.reported.empty());
    EXPECT_EQ(f.out.Text(), "");
    // The log file's absence shows that the refusal came before logging was set up.
    EXPECT_FALSE(std::filesystem::exists(f.tmp / "agent.log"));
  }
}

TEST(RunAgentForeground, SaysWhatItStartsAndReportsAFailureAfterSetUp) {
  StartFixture f;
  ClosedPort closed;
  agent::Config c = f.Config("/ip4/127.0.0.1/tcp/" + std::to_string(closed.Port()));
  // The refused dials last until the 300 ms deadline passes, and the failure then gives status 1
  // instead of kExitConfig: the configuration itself was accepted.
  EXPECT_EQ(server::RunAgentForeground(c, f.Options()), 1);
  // The version is spelled out here while Config() takes it from the agent's constants, so a
  // version change has to be made in this text too.
  EXPECT_EQ(f.out.Text(), "norvane-agent 2.0.1846 starting: configuration " + (f.tmp / "agent.toml") + ", root " +
                              (f.tmp / "root") + ", log " + (f.tmp / "agent.log") + "\n");
  const std::string err = f.err.Text();
  EXPECT_TRUE(err.starts_with("Error: " + std::string(agent::CannotConnect().Message()))) << err;
  // Stops the test on a wrong count, so that reported[0] is not read from an empty list.
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_TRUE(f.reported[0].starts_with(agent::CannotConnect().Message())) << f.reported[0];
  EXPECT_NE(ReadFile(f.tmp / "agent.log").find("\"msg\":\"Agent start failed\""), std::string::npos);
}

// Ctrl-C (or systemd's SIGTERM) while the first connection is still being
// made ends the agent cleanly, with a line in its log.
TEST(RunAgentForeground, ASignalDuringTheFirstConnectionEndsItCleanly) {
  StartFixture f;
  // A UDP port that never answers: the QUIC dial waits for its time-out.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding matters: for an unbound UDP port the kernel would answer with "port unreachable",
  // which could end the dial early. Here packets are accepted and left unread.
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  agent::Config c = f.Config("/ip4/127.0.0.1/udp/" + std::to_string(ntohs(a.sin_port)) + "/quic-v1");

  // The pipe tells the other thread when the start line is out. The agent writes to fds[1] and the
  // thread reads fds[0].
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // fdopen takes over fds[1], so the later fclose(out) closes it and only fds[0] is closed by
  // hand.
  std::FILE* out = ::fdopen(fds[1], "w");
  server::StartOptions o = f.Options();
  o.out = out;
  // Twice the 30 s limit checked below, so a run that ends in time was ended by the signal and not
  // by this deadline.
  o.agent.first_connection_deadline = std::chrono::seconds(60);
  // The start line is written once the signals are taken: then the signal
  // goes to the process, as a terminal's Ctrl-C does.
  std::thread signaller([fd = fds[0]] {
    // Reads byte by byte up to the newline. A stream on a pipe is block-buffered, so the line gets
    // here only once the agent flushes it.
    char ch = 0;
    while (::read(fd, &ch, 1) == 1 && ch != '\n') {
    }
    ::kill(::getpid(), SIGINT);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server::RunAgentForeground(c, o), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // The thread must be finished before fds[0] is closed, as it reads from that descriptor.
  signaller.join();
  std::fclose(out);
  ::close(fds[0]);
  ::close(udp);
  // SIGINT is signal 2. An interrupted start leaves its line on the error stream, yet exits with 0
  // and is not reported as an error.
  EXPECT_NE(f.err.Text().find("start interrupted by signal 2"), std::string::npos) << f.err.Text();
  EXPECT_NE(ReadFile(f.tmp / "agent.log").find("\"msg\":\"Agent start interrupted\""), std::string::npos);
  EXPECT_TRUE(f.reported.empty());
}

}  // namespace
}  // namespace norvane::agent_server::testing
