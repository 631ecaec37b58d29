// The port mapper against a real gateway: miniupnpd (nftables backend) in
// network namespaces this test creates. "in" holds our host and its mapper,
// "gw" the router (NAT with masquerade, miniupnpd on its LAN side), "out" a
// peer on the WAN side. The namespaces have no link to the machine's own
// network, so the addresses used inside them reach nothing else.
//
// Needs root, `ip netns`, nft and /usr/sbin/miniupnpd; skips otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/host.hpp"
#include "p2p/port_mapping.hpp"

namespace norvane::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = PortMapperOptions::Clock;
namespace fs = std::filesystem;

// Scenario spells the same port out in its listen addresses, so the two have to change together.
constexpr std::uint16_t kPort = 8801;
constexpr const char* kExt = "11.99.0.1";
constexpr const char* kLan = "192.168.77.2";

// Gives the command's exit status, or -1 when the shell did not exit normally, so a comparison
// with 0 also catches a killed command.
int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Collects standard output only, and gives an empty string when the command cannot be started.
std::string ShOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof(buf), f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Enters a namespace for this thread; threads started afterwards inherit it.
bool EnterNetns(const std::string& name) {
  // The name is a path to a namespace file, such as one under /var/run/netns, not a bare namespace
  // name.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The thread itself keeps the namespace once setns succeeds, so the descriptor can be closed
  // either way.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Builds the three namespaces for each test and removes them afterwards. Scenario is the shared
// test body; it starts the gateway daemon, whose output a reader thread gathers in log_.
class NetnsGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp, but TearDown still runs. The defaults of made_, dir_, own_fd_ and
    // pid_ make it do nothing for whatever was not set up yet.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!fs::exists("/usr/sbin/miniupnpd")) GTEST_SKIP() << "miniupnpd is not installed (miniupnpd-nftables)";
    if (Sh("command -v nft >/dev/null && command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs nft and ip";
    // The process id in the names keeps test processes running at the same time apart.
    const std::string id = std::to_string(::getpid());
    gw_ = "nvgw" + id;
    in_ = "nvin" + id;
    out_ = "nvout" + id;
    // Creating the first namespace doubles as the check that this machine permits it; a failure
    // here skips, while later setup failures fail the test.
    if (Sh("ip netns add " + gw_ + " 2>/dev/null") != 0) GTEST_SKIP() << "cannot create network namespaces here";
    // Set before the rest of the setup, so a script that stops halfway is still cleaned up.
    made_ = true;
    dir_ = fs::temp_directory_path() / ("norvane-netns-" + id);
    fs::create_directories(dir_);
    // Namespaces belong to threads, so the path names this thread rather than the process. The
    // open descriptor is the way back in TearDown.
    own_netns_ = "/proc/self/task/" + std::to_string(::gettid()) + "/ns/net";
    own_fd_ = ::open(own_netns_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string gw = "ip netns exec " + gw_ + " ";
    std::string in = "ip netns exec " + in_ + " ";
    std::string out = "ip netns exec " + out_ + " ";
    // With set -e the first failing command ends the script with a nonzero status. Each veth pair
    // has one end in the gateway and the other, named eth0, in "in" or "out". Only "in" gets a
    // default route, so "out" has no route to the LAN and has to dial the gateway's WAN address.
    std::string script = "set -e\n"
                         "ip netns add " + in_ + "\nip netns add " + out_ + "\n" +
                         gw + "ip link set lo up\n" + in + "ip link set lo up\n" + out + "ip link set lo up\n" +
                         gw + "ip link add lan0 type veth peer name eth0 netns " + in_ + "\n" +
                         gw + "ip link add wan0 type veth peer name eth0 netns " + out_ + "\n" +
                         gw + "ip addr add 192.168.77.1/24 dev lan0\n" +
                         gw + "ip addr add " + kExt + "/24 dev wan0\n" +
                         gw + "ip link set lan0 up\n" + gw + "ip link set wan0 up\n" +
                         in + "ip addr add " + kLan + "/24 dev eth0\n" + in + "ip link set eth0 up\n" +
                         in + "ip route add default via 192.168.77.1\n" +
                         out + "ip addr add 11.99.0.2/24 dev eth0\n" + out + "ip link set eth0 up\n" +
                         gw + "sysctl -qw net.ipv4.ip_forward=1\n" +
                         gw + "nft -f " + (dir_ / "rules.nft").string() + "\n";
    // miniupnpd's chains (its default table and chain names), hooked into
    // forwarding and NAT; WAN traffic leaves masqueraded.
    std::ofstream(dir_ / "rules.nft") << "table inet filter {\n"
                                         "  chain forward { type filter hook forward priority 0; policy accept; "
                                         "jump miniupnpd; }\n"
                                         "  chain miniupnpd { }\n"
                                         "  chain prerouting { type nat hook prerouting priority -100; policy accept; "
                                         "jump prerouting_miniupnpd; }\n"
                                         "  chain postrouting { type nat hook postrouting priority 100; policy "
                                         "accept; jump postrouting_miniupnpd; oifname \"wan0\" masquerade; }\n"
                                         "  chain prerouting_miniupnpd { }\n"
                                         "  chain postrouting_miniupnpd { }\n"
                                         "}\n";
    // The temporary stream closes at the end of the statement, so the file is complete before bash
    // reads it. The same holds for rules.nft, which the script loads last.
    std::ofstream(dir_ / "setup.sh") << script;
    ASSERT_EQ(Sh("bash " + (dir_ / "setup.sh").string() + " >" + (dir_ / "setup.log").string() + " 2>&1"), 0)
        << ReadFile(dir_ / "setup.log");
  }

  void TearDown() override {
    // The daemon is stopped first, while its namespace and its files in dir_ still exist.
    StopGateway();
    if (own_fd_ >= 0) {
      (void)::setns(own_fd_, CLONE_NEWNET);
      ::close(own_fd_);
    }
    // Separated by semicolons, so a namespace that was never made does not keep the others from
    // being deleted.
    if (made_) Sh("ip netns del " + gw_ + " 2>/dev/null; ip netns del " + in_ + " 2>/dev/null; ip netns del " +
                  out_ + " 2>/dev/null");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts miniupnpd in the gateway namespace with a configuration of our
  // own, and waits (bounded) until it listens.
  void StartGateway(bool upnp) {
    // NAT-PMP is on in both scenarios and only UPnP is switched. The allow line covers ports from
    // 1024 up for LAN clients, which includes kPort; the deny line refuses the rest.
    std::ofstream(dir_ / "miniupnpd.conf") << "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=5000\n"
                                           << "enable_natpmp=yes\nenable_upnp=" << (upnp ? "yes" : "no") << "\n"
                                           << "secure_mode=yes\nsystem_uptime=yes\n"
                                           << "lease_file=" << (dir_ / "leases").string() << "\n"
                                           << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                           << "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                           << "deny 0-65535 0.0.0.0/0 0-65535\n";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    // The child sends stdout and stderr into the pipe. "ip netns exec" replaces itself with
    // miniupnpd, and -d keeps that in the foreground, so pid_ is the daemon's own process. Status
    // 127 means the exec failed.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execlp("ip", "ip", "netns", "exec", gw_.c_str(), "/usr/sbin/miniupnpd", "-d", "-f",
               (dir_ / "miniupnpd.conf").c_str(), "-P", (dir_ / "miniupnpd.pid").c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    ASSERT_GT(pid_, 0);
    // The daemon's log (-d: to stderr), collected as it comes.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        // The parent has closed its write end, so read returns 0 once the daemon is gone, and the
        // thread ends by itself.
        if (n <= 0) break;
        std::lock_guard lk(log_mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        log_cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(log_mu_);
      // Wakes the waiter below as well, so a daemon that exits at once is reported without waiting
      // the full 10 s.
      log_ended_ = true;
      log_cv_.notify_all();
    });
    // The lock is held through both assertions because their messages read log_.
    std::unique_lock lk(log_mu_);
    ASSERT_TRUE(log_cv_.wait_for(lk, 10s, [&] {
      return log_ended_ || log_.find("Listening for NAT-PMP") != std::string::npos;
    })) << "miniupnpd did not start:\n" << log_;
    ASSERT_FALSE(log_ended_) << "miniupnpd ended:\n" << log_;
  }

  // Returns a copy taken under the lock, since the reader may still be appending.
  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  // Does nothing when no daemon runs. The daemon is reaped before the join, because the reader
  // ends only when the daemon's end of the pipe is closed.
  void StopGateway() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }

  std::string GatewayRules() { return ShOut("ip netns exec " + gw_ + " nft list ruleset"); }

  // From the outside namespace: connects to EXT:port and reads what the
  // listener says first. Empty when the connection fails.
  std::string DialFromOutside() {
    if (!EnterNetns("/var/run/netns/" + out_)) return "setns failed";
    // A socket stays in the namespace it was created in. The thread can therefore go back to "in"
    // straight away, while the connection below still starts from "out".
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)EnterNetns("/var/run/netns/" + in_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ::inet_pton(AF_INET, kExt, &a.sin_addr);
    // Limits connect, send and receive to 3 s each, so a dropped packet gives an empty answer
    // instead of a long hang.
    timeval tv{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string got;
    // Each message starts with its length: 0x13 is 19, the size of "/multistream/1.0.0" with its
    // newline, and 0x07 is 7 for "/noise" with its newline.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      // multistream-select's header and a proposal of Noise: the host
      // answers with its own header.
      const std::string hello = "\x13/multistream/1.0.0\n\x07/noise\n";
      (void)::send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
      char buf[64];
      ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      // A peer that accepts but says nothing also leaves got empty, just like a refused
      // connection.
      if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    return got;
  }

  // Follows one mapping through its life: created, announced, reachable from outside, renewed,
  // deleted and no longer announced. The same steps run for UPnP and for NAT-PMP.
  void Scenario(bool upnp) {
    StartGateway(upnp);
    ASSERT_TRUE(EnterNetns("/var/run/netns/" + in_));
    // The host's threads and the mapper's start here, inside "in".
    boost::asio::io_context io;
    // Keeps io.run() from returning while there is no work, as before the host is created.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    HostOptions ho;
    // One TCP and one QUIC listener on the same port number, hence the two mappings expected
    // below.
    ho.listen_addrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/8801"), *Multiaddr::Parse("/ip4/0.0.0.0/udp/8801/quic-v1")};
    auto host = Host::Create(io.get_executor(), ho);
    ASSERT_TRUE(host) << host.error().Message();

    std::atomic<std::int64_t> offset_s{0};
    // The mapper's clock is base plus offset_s and stands still until the test moves it, so
    // renewal does not depend on how long the steps take. The offset is atomic because the mapper
    // may read it from another thread.
    const auto base = Clock::now();
    PortMapperOptions o;
    o.now = [&] { return base + std::chrono::seconds(offset_s.load()); };
    o.lease = 60s;
    o.use_upnp = upnp;
    o.upnp.discover_wait = 1000ms;
    // Feeds mapped addresses into the host's announcements; the checks on AnnouncedAddrs below
    // depend on this link. The host handle is captured by value.
    o.on_change = [h = *host](std::vector<Multiaddr> a) { h->SetExtraAnnouncedAddrs(std::move(a)); };
    auto mapper = PortMapper::Start(ListenPortsOf((*host)->ListenAddrs()), o);

    const std::vector<std::string> want = {fmt::format("/ip4/{}/tcp/{}", kExt, kPort),
                                           fmt::format("/ip4/{}/udp/{}/quic-v1", kExt, kPort)};
    EXPECT_TRUE(mapper->WaitFor([](const PortMapperState& s) { return s.announced.size() == 2; }, 20s))
        << Log();
    auto st = mapper->State();
    EXPECT_EQ(st.method, upnp ? "upnp" : "nat-pmp");
    std::vector<std::string> got;
    for (auto& a : (*host)->AnnouncedAddrs()) got.push_back(a.ToString());
    // Exactly one, so a mapped address announced twice fails as well.
    for (auto& w : want) EXPECT_EQ(std::count(got.begin(), got.end(), w), 1) << w;

    // The gateway forwards both ports to us, and a peer outside reaches our
    // listener through it.
    auto rules = GatewayRules();
    EXPECT_NE(rules.find(fmt::format("dport {} dnat ip to {}:{}", kPort, kLan, kPort)), std::string::npos) << rules;
    // One rule for TCP and one for UDP; the check above only shows that at least one exists.
    EXPECT_EQ(Count(rules, fmt::format("dnat ip to {}:{}", kLan, kPort)), 2) << rules;
    EXPECT_EQ(DialFromOutside().rfind("\x13/multistream/1.0.0\n", 0), 0u);

    // Renewed halfway through the lease.
    const auto before = mapper->State().map_requests;
    // Half of the 60 s lease is 30 s, so an offset of 31 s is just past the renewal point with 29
    // s of the lease left.
    offset_s = 31;
    mapper->Poke();
    // Two more requests, one for each mapping. The count was taken before the clock moved.
    EXPECT_TRUE(mapper->WaitFor([&](const PortMapperState& s) { return s.map_requests >= before + 2; }, 20s));
    if (upnp) {
      // Two requests at first and two at renewal make four; repeated requests may add more.
      EXPECT_GE(Count(Log(), fmt::format("AddPortMapping: ext port {}", kPort)), 4) << Log();
    }

    // Stop deletes both mappings: the outside peer no longer gets through.
    EXPECT_TRUE(mapper->Stop(10s));
    rules = GatewayRules();
    EXPECT_EQ(Count(rules, fmt::format("dnat ip to {}:{}", kLan, kPort)), 0) << rules;
    EXPECT_EQ(DialFromOutside(), "");
    // The announcements must go together with the mappings, or the host would keep offering
    // addresses that lead nowhere.
    got.clear();
    for (auto& a : (*host)->AnnouncedAddrs()) got.push_back(a.ToString());
    for (auto& w : want) EXPECT_EQ(std::count(got.begin(), got.end(), w), 0) << w;

    (*host)->Close();
    // The runner uses io by reference, so it is joined before io goes out of scope; destroying a
    // joinable thread would end the process.
    guard.reset();
    io.stop();
    runner.join();
  }

  std::string gw_, in_, out_;
  // True once the first namespace exists, which tells TearDown to delete them.
  bool made_ = false;
  fs::path dir_;
  std::thread reader_;
  // Guards log_ and log_ended_, which the reader thread writes and the test thread reads.
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::string log_;
  bool log_ended_ = false;
  std::string own_netns_;
  // The namespace the test thread started in, held open so TearDown can return to it.
  int own_fd_ = -1;
  pid_t pid_ = -1;
};

// The gateway offers NAT-PMP too in this run, so the expected method "upnp" also shows which one
// is preferred.
TEST_F(NetnsGateway, UpnpMapsRenewsAndDeletesOnMiniupnpd) { Scenario(true); }

// UPnP is off both in the daemon's configuration and in the mapper's options.
TEST_F(NetnsGateway, NatPmpWhenTheGatewayOffersNoUpnp) { Scenario(false); }

}  // namespace
}  // namespace norvane::p2p
