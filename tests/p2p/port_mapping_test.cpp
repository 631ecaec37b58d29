// The NAT port mapper against loopback stand-ins for a router (UPnP IGD and
// NAT-PMP, tests/p2p/nat_fixture.hpp), with an injected clock.

#include "p2p/port_mapping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "p2p/host.hpp"
#include "nat_fixture.hpp"

namespace norvane::p2p {
namespace {

using namespace std::chrono_literals;
using testing::NatPmpFixture;
using testing::UpnpFixture;
using Clock = PortMapperOptions::Clock;

// Measured in real time, since the fake clock stands still unless a test moves it.
constexpr auto kWait = 10s;  // bound on waiting for the mapper's thread

// Time stands at base until a test changes offset_s. The offset is atomic because the mapper's
// thread reads it while the test writes it.
struct FakeClock {
  Clock::time_point base = Clock::now();
  std::atomic<std::int64_t> offset_s{0};
  // The returned function holds a pointer to this clock, so the clock has to outlive the mapper;
  // tests declare it first.
  std::function<Clock::time_point()> Fn() {
    return [this] { return base + std::chrono::seconds(offset_s.load()); };
  }
};

// One port number for two transports. The last field is the text that follows the port in the
// announced address, empty for plain TCP.
std::vector<ListenPort> TcpAndQuic(std::uint16_t port) {
  return {{PortProtocol::kTcp, port, ""}, {PortProtocol::kUdp, port, "/quic-v1"}};
}

std::vector<std::string> Texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.ToString());
  return out;
}

// Leaves UPnP as the one method, pointed straight at the fixture's description. The 120 s lease
// makes a renewal due at 60 s on the fake clock.
PortMapperOptions UpnpOnly(const UpnpFixture& f, FakeClock& clock) {
  PortMapperOptions o;
  o.now = clock.Fn();
  o.lease = 120s;
  o.retry = 30s;
  o.use_natpmp = false;
  o.upnp.root_desc_url = f.RootUrl();
  o.upnp.http_timeout = 2000ms;
  return o;
}

// The NAT-PMP counterpart, with the fixture's address given as the gateway and the same lease and
// retry times.
PortMapperOptions NatPmpOnly(const NatPmpFixture& f, FakeClock& clock) {
  PortMapperOptions o;
  o.now = clock.Fn();
  o.lease = 120s;
  o.retry = 30s;
  o.use_upnp = false;
  boost::system::error_code ec;
  o.natpmp.gateway = boost::asio::ip::make_address_v4(f.Ip(), ec);
  o.natpmp.request_timeout = 1000ms;
  return o;
}

// One whole pass of the mapper (discovery, address, mapping) against a
// hostile gateway ends with nothing announced and a clean stop.
void ExpectOnePassAnnouncesNothing(PortMapperOptions o) {
  std::atomic<int> told{0};
  // Counts only lists that hold an address; being told an empty list would not be a failure here.
  o.on_change = [&](std::vector<Multiaddr> a) { told += a.empty() ? 0 : 1; };
  auto m = PortMapper::Start({{PortProtocol::kTcp, 8801, ""}}, o);
  // Without waiting for a finished round the checks that follow would pass trivially, before the
  // mapper had asked the gateway anything.
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.rounds >= 1; }, kWait));
  EXPECT_TRUE(m->State().announced.empty());
  EXPECT_EQ(told.load(), 0);
  EXPECT_TRUE(m->Stop(5000ms));
}

TEST(ListenPorts, TakesIpv4TcpAndUdpPortsOnceAndSkipsLoopbackAndIpv6) {
  std::vector<Multiaddr> addrs;
  // Port 8801 over TCP appears on two addresses but counts once, the loopback and IPv6 entries
  // drop out, and the /p2p/ tail on port 9000 leaves no suffix. That makes three ports, in order
  // of first appearance.
  for (auto t : {"/ip4/127.0.0.1/tcp/8801", "/ip4/10.1.2.3/tcp/8801", "/ip4/10.1.2.4/tcp/8801",
                 "/ip4/10.1.2.3/udp/8801/quic-v1", "/ip6/::1/tcp/8801", "/ip4/10.1.2.3/tcp/9000/p2p/"
                 "12D3KooWRBy97UB99e3J6hiPesre1MZeuNQvfan4gBziswrRJsNK"})
    if (auto m = Multiaddr::Parse(t)) addrs.push_back(*m);
  auto ports = ListenPortsOf(addrs);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], (ListenPort{PortProtocol::kTcp, 8801, ""}));
  EXPECT_EQ(ports[1], (ListenPort{PortProtocol::kUdp, 8801, "/quic-v1"}));
  EXPECT_EQ(ports[2], (ListenPort{PortProtocol::kTcp, 9000, ""}));
}

TEST(PublicIPv4, OnlyGloballyReachableAddressesCount) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"11.22.33.44", true},   {"8.8.8.8", true},       {"100.63.255.255", true}, {"100.128.0.1", true},
      {"0.0.0.0", false},      {"10.0.0.1", false},     {"100.64.0.1", false},    {"127.0.0.1", false},
      {"169.254.1.1", false},  {"172.16.0.1", false},   {"172.31.255.255", false}, {"192.168.1.1", false},
      {"192.0.2.1", false},    {"198.18.0.1", false},   {"203.0.113.9", false},   {"224.0.0.1", false},
      {"255.255.255.255", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsPublicIPv4(boost::asio::ip::make_address_v4(c.ip)), c.is_public) << c.ip;
}

// Maps both ports, tells the addresses, renews halfway through the lease,
// and deletes the mappings at Stop.
TEST(PortMapperUpnp, MapsAnnouncesRenewsAndDeletes) {
  UpnpFixture gw;
  FakeClock clock;
  std::mutex mu;
  std::vector<std::vector<std::string>> told;
  auto o = UpnpOnly(gw, clock);
  o.on_change = [&](std::vector<Multiaddr> a) {
    // The callback runs on the mapper's thread, so the list is guarded against the test's own
    // reads.
    std::lock_guard lk(mu);
    told.push_back(Texts(a));
  };
  auto m = PortMapper::Start(TcpAndQuic(8801), o);
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.announced.size() == 2; }, kWait));
  EXPECT_EQ(Texts(m->State().announced),
            (std::vector<std::string>{"/ip4/11.22.33.44/tcp/8801", "/ip4/11.22.33.44/udp/8801/quic-v1"}));
  EXPECT_EQ(m->State().method, "upnp");
  auto table = gw.Table();
  ASSERT_EQ(table.size(), 2u);
  // Both rows keep port 8801 outside and inside, name the loopback address as client because the
  // gateway is on loopback, and carry the lease that was asked for.
  for (auto& [key, row] : table) {
    EXPECT_EQ(row.internal_port, 8801);
    EXPECT_EQ(row.external_port, 8801);
    EXPECT_EQ(row.internal_client, "127.0.0.1");
    EXPECT_EQ(row.lease, 120);
  }
  EXPECT_EQ(table.count({"TCP", 8801}), 1u);
  EXPECT_EQ(table.count({"UDP", 8801}), 1u);

  // Before half the lease nothing is asked again; after it both are.
  const auto adds = gw.Count("AddPortMapping");
  // One second short of half the 120 s lease, so a round has to pass without a single new request.
  clock.offset_s = 59;
  // Moving the fake clock wakes nobody; the poke makes the mapper look at the time again.
  m->Poke();
  auto rounds = m->State().rounds;
  ASSERT_TRUE(m->WaitFor([&](const PortMapperState& s) { return s.rounds > rounds; }, kWait));
  EXPECT_EQ(gw.Count("AddPortMapping"), adds);
  clock.offset_s = 61;
  m->Poke();
  // Two requests set up the mappings and two more renew them, so four means that both renewals
  // have gone out.
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.map_requests >= 4; }, kWait));
  EXPECT_EQ(gw.Count("AddPortMapping"), adds + 2);

  EXPECT_TRUE(m->Stop(5000ms));
  EXPECT_TRUE(gw.Table().empty());
  EXPECT_EQ(gw.Count("DeletePortMapping"), 2);
  std::lock_guard lk(mu);
  // Two calls in all: one with both addresses together and an empty one at Stop. The renewal adds
  // none, as the list of addresses did not change.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].size(), 2u);
  EXPECT_TRUE(told[1].empty());
}

// A gateway that stops answering: the mapping is announced until its lease
// ends, then withdrawn.
TEST(PortMapperUpnp, WithdrawsAddressWhenRenewalFailsPastTheLease) {
  UpnpFixture gw;
  FakeClock clock;
  std::atomic<bool> refuse{false};
  // The hook is asked before the fixture answers: a returned string replaces the normal answer,
  // while nullopt lets the fixture reply as usual. Mapping thus works until refuse is set.
  gw.raw_answer = [&](const std::string& what) -> std::optional<std::string> {
    if (refuse && what == "AddPortMapping") return UpnpFixture::Fault(501, "ActionFailed");
    return std::nullopt;
  };
  auto m = PortMapper::Start({{PortProtocol::kTcp, 8801, ""}}, UpnpOnly(gw, clock));
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.announced.size() == 1; }, kWait));
  refuse = true;
  clock.offset_s = 61;  // renewal due, refused: still within the lease
  m->Poke();
  auto rounds = m->State().rounds;
  ASSERT_TRUE(m->WaitFor([&](const PortMapperState& s) { return s.rounds > rounds; }, kWait));
  // A refused renewal alone must not withdraw the address, as the gateway keeps the mapping until
  // 120 s.
  EXPECT_EQ(m->State().announced.size(), 1u);
  clock.offset_s = 121;  // lease over
  m->Poke();
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.announced.empty(); }, kWait));
  // The mapping itself is dropped as well, not just left out of the announcement.
  EXPECT_EQ(m->State().mapped, 0u);
}

TEST(PortMapperUpnp, TakesPermanentLeaseWhenTheGatewayOnlyKeepsThose) {
  UpnpFixture gw;
  // Code 725 is UPnP's error for a gateway that supports permanent leases only.
  gw.add_fault = 725;
  FakeClock clock;
  auto m = PortMapper::Start({{PortProtocol::kTcp, 8801, ""}}, UpnpOnly(gw, clock));
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.announced.size() == 1; }, kWait));
  // In UPnP a lease of 0 means permanent, so the mapper must have asked again without a time limit
  // after the fault.
  EXPECT_EQ(gw.Table().at({"TCP", 8801}).lease, 0);
  EXPECT_TRUE(m->Stop(5000ms));
  // A permanent mapping never runs out on the router, so the deletion at Stop is what removes it.
  EXPECT_TRUE(gw.Table().empty());
}

// UPnP first; NAT-PMP when no IGD answers.
TEST(PortMapperNatPmp, TakenWhenUpnpDoesNotAnswerAndRenewsWithTheGrantedLifetime) {
  NatPmpFixture gw;
  FakeClock clock;
  auto o = NatPmpOnly(gw, clock);
  // Switches UPnP back on but points it at a port where nothing listens, so it is tried, fails,
  // and leaves the work to NAT-PMP.
  o.use_upnp = true;
  o.upnp.root_desc_url = "http://127.0.0.1:1/rootDesc.xml";  // nothing listens there
  o.upnp.http_timeout = 1000ms;
  // Address requests (opcode 0) and deletions (lifetime 0) get the fixture's normal answer.
  // Mapping requests are granted an external port 1000 above the internal one, for 40 s instead of
  // the 120 s asked.
  gw.raw_answer = [&](const NatPmpFixture::Request& r) -> std::optional<std::string> {
    if (r.opcode != 0 && r.lifetime != 0)  // grants a shorter lease than asked
      return NatPmpFixture::MappingAnswer(r.opcode, 0, r.internal_port, r.internal_port + 1000, 40);
    return std::nullopt;
  };
  auto m = PortMapper::Start(TcpAndQuic(8801), o);
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.announced.size() == 2; }, kWait));
  EXPECT_EQ(m->State().method, "nat-pmp");
  // The announced port is the external one that was granted, 8801 + 1000 = 9801, not the local
  // port.
  EXPECT_EQ(Texts(m->State().announced),
            (std::vector<std::string>{"/ip4/11.22.33.44/tcp/9801", "/ip4/11.22.33.44/udp/9801/quic-v1"}));
  // Going by its own 120 s the mapper would stay quiet until 60 s, so a renewal now shows that it
  // follows the granted time.
  clock.offset_s = 21;  // half of the 40 s granted
  m->Poke();
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.map_requests >= 4; }, kWait));
  // The renewal asks for the external port it holds.
  auto reqs = gw.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().external_port, 9801);
  // The renewal asks for the full 120 s again rather than settling for the 40 s it was given.
  EXPECT_EQ(reqs.back().lifetime, 120u);
  gw.raw_answer = nullptr;
  EXPECT_TRUE(m->Stop(5000ms));
  // Deletions: lifetime 0 and external port 0 (RFC 6886 3.4).
  reqs = gw.Requests();
  int deletes = 0;
  // Opcode 0 is left out because address requests are not mappings; each true comparison adds one
  // to the count.
  for (auto& r : reqs) deletes += r.opcode != 0 && r.lifetime == 0 && r.external_port == 0;
  EXPECT_EQ(deletes, 2);
}

// Hostile or broken gateways: the mapper neither crashes nor announces an
// address that is not the gateway's public one.
struct UpnpCase {
  const char* name;
  // Runs before the mapper starts, so the gateway misbehaves from the first request on.
  std::function<void(UpnpFixture&)> setup;
};

TEST(PortMapperUpnp, HostileAnswersAnnounceNothing) {
  // The hooks refer to this string instead of copying it, so it has to outlive every fixture made
  // in the loop.
  const std::string big(1 << 20, 'x');
  std::vector<UpnpCase> cases = {
      {"garbage description",
       [](UpnpFixture& f) {
         f.raw_answer = [](const std::string& w) -> std::optional<std::string> {
           if (w == "desc") return UpnpFixture::HttpAnswer(200, "<<<<not xml &&& <root><device>");
           return std::nullopt;
         };
       }},
      {"description of 1 MiB",
       [&](UpnpFixture& f) {
         f.raw_answer = [&](const std::string& w) -> std::optional<std::string> {
           // A valid description comes first and the padding after it, so reading just the
           // beginning would find a usable gateway; it is the size that must lead to refusal.
           if (w == "desc") return UpnpFixture::HttpAnswer(200, f.Description() + big);
           return std::nullopt;
         };
       }},
      {"head of 1 MiB",
       [&](UpnpFixture& f) {
         f.raw_answer = [&](const std::string& w) -> std::optional<std::string> {
           // Here the header grows instead of the body, so a limit on the body alone would not
           // catch it.
           if (w == "desc") return "HTTP/1.1 200 OK\r\nX-Pad: " + big + "\r\nContent-Length: 0\r\n\r\n";
           return std::nullopt;
         };
       }},
      {"Content-Length of 2 GB, short body",
       [](UpnpFixture& f) {
         f.raw_answer = [](const std::string& w) -> std::optional<std::string> {
           // Promises 2,000,000,000 bytes and sends seven. The mapper must neither count on the
           // promised length nor take the short body as complete.
           if (w == "desc") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n<root/>");
           return std::nullopt;
         };
       }},
      {"service type that would break out of the SOAP envelope",
       [](UpnpFixture& f) { f.service_type = "urn:schemas-upnp-org:service:WANIPConnection:1\"><x"; }},
      {"garbage SOAP for the external address",
       [](UpnpFixture& f) {
         f.raw_answer = [](const std::string& w) -> std::optional<std::string> {
           // The address tag is opened but never closed, and nothing follows it.
           if (w == "GetExternalIPAddress") return UpnpFixture::HttpAnswer(200, "\x01\x02<<NewExternalIPAddress>");
           return std::nullopt;
         };
       }},
      {"SOAP answer of 1 MiB",
       [&](UpnpFixture& f) {
         f.raw_answer = [&](const std::string& w) -> std::optional<std::string> {
           // The address in this answer is public and well formed, so only the excess length can
           // be the reason to refuse it.
           if (w == "GetExternalIPAddress")
             return UpnpFixture::HttpAnswer(
                 200, UpnpFixture::Envelope("<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress>" + big));
           return std::nullopt;
         };
       }},
      {"external address 0.0.0.0", [](UpnpFixture& f) { f.external_ip = "0.0.0.0"; }},
      {"private external address", [](UpnpFixture& f) { f.external_ip = "192.168.1.1"; }},
      {"CGNAT external address", [](UpnpFixture& f) { f.external_ip = "100.64.1.1"; }},
      {"external address that is no address", [](UpnpFixture& f) { f.external_ip = "300.1.2.3"; }},
      {"external address with trailing text", [](UpnpFixture& f) { f.external_ip = "11.22.33.44/tcp/1"; }},
      {"every port taken (718)", [](UpnpFixture& f) { f.add_fault = 718; }},
      {"fault without a code",
       [](UpnpFixture& f) {
         f.raw_answer = [](const std::string& w) -> std::optional<std::string> {
           // An error status whose fault names no error code, so the mapper has nothing to choose
           // a fallback by and must treat the request as failed.
           if (w == "AddPortMapping") return UpnpFixture::HttpAnswer(500, UpnpFixture::Envelope("<s:Fault/>"));
           return std::nullopt;
         };
       }},
      {"description never answered", [](UpnpFixture& f) { f.silent = [](const std::string& w) { return w == "desc"; }; }},
      {"SOAP never answered",
       [](UpnpFixture& f) { f.silent = [](const std::string& w) { return w == "AddPortMapping"; }; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway and clock for each case, so no mapping or hook is left over from the one
    // before.
    UpnpFixture gw;
    c.setup(gw);
    FakeClock clock;
    auto o = UpnpOnly(gw, clock);
    // Short enough that the cases where the gateway stays silent finish their round well within
    // kWait.
    o.upnp.http_timeout = 500ms;
    ExpectOnePassAnnouncesNothing(std::move(o));
  }
}

TEST(PortMapperNatPmp, HostileAnswersAnnounceNothing) {
  using R = NatPmpFixture::Request;
  using F = NatPmpFixture;
  struct Case {
    const char* name;
    // Works like the fixture's own hook: nullopt gives the normal answer, and an empty string
    // stands for silence, as in the last case.
    std::function<std::optional<std::string>(const R&)> answer;
  } cases[] = {
      {"external address 0.0.0.0",
       [](const R& r) -> std::optional<std::string> {
         // Opcode 0 asks for the external address; the first argument of AddressAnswer is the
         // result code, with 0 for success.
         if (r.opcode == 0) return F::AddressAnswer(0, "0.0.0.0");
         return std::nullopt;
       }},
      {"private external address",
       [](const R& r) -> std::optional<std::string> {
         if (r.opcode == 0) return F::AddressAnswer(0, "10.1.2.3");
         return std::nullopt;
       }},
      {"unknown opcode in the answer",
       [](const R& r) -> std::optional<std::string> {
         std::string a = r.opcode == 0 ? F::AddressAnswer(0, "11.22.33.44")
                                       : F::MappingAnswer(r.opcode, 0, r.internal_port, r.internal_port, 60);
         // Byte 1 of an answer is its opcode. Both kinds of request get this treatment, and
         // everything else in the answer stays plausible.
         a[1] = static_cast<char>(200);
         return a;
       }},
      {"answer of another request kind",
       [](const R& r) -> std::optional<std::string> {
         // A well-formed mapping answer to an address request: the mapper has to compare the
         // opcode before it reads the fields.
         if (r.opcode == 0) return F::MappingAnswer(2, 0, 8801, 8801, 60);
         return std::nullopt;
       }},
      {"version 1 answer",
       [](const R& r) -> std::optional<std::string> {
         std::string a = F::AddressAnswer(0, "11.22.33.44");
         // Byte 0 is the protocol version, which is 0 for NAT-PMP; the address itself would be
         // acceptable.
         a[0] = 1;
         if (r.opcode == 0) return a;
         return std::nullopt;
       }},
      {"result code: not authorized",
       [](const R& r) -> std::optional<std::string> {
         // The answer carries a good public address beside the failure code, so the code has to be
         // checked before the address is used.
         if (r.opcode == 0) return F::AddressAnswer(2, "11.22.33.44");
         return std::nullopt;
       }},
      {"mapping refused: out of resources",
       [](const R& r) -> std::optional<std::string> {
         if (r.opcode != 0) return F::MappingAnswer(r.opcode, 4, r.internal_port, 0, 0);
         return std::nullopt;
       }},
      {"mapping answer for another internal port",
       [](const R& r) -> std::optional<std::string> {
         // The internal port is how an answer is matched to its request; one that is off by one
         // belongs to some other mapping.
         if (r.opcode != 0) return F::MappingAnswer(r.opcode, 0, r.internal_port + 1, r.internal_port, 60);
         return std::nullopt;
       }},
      {"mapping answer for the other protocol",
       [](const R& r) -> std::optional<std::string> {
         // UDP mappings are opcode 1 and TCP ones opcode 2, so 3 - opcode turns each into the
         // other.
         if (r.opcode != 0) return F::MappingAnswer(3 - r.opcode, 0, r.internal_port, r.internal_port, 60);
         return std::nullopt;
       }},
      {"mapping granted on port 0",
       [](const R& r) -> std::optional<std::string> {
         // Success with external port 0 names no port that could be announced.
         if (r.opcode != 0) return F::MappingAnswer(r.opcode, 0, r.internal_port, 0, 60);
         return std::nullopt;
       }},
      {"short answers (libnatpmp would read past them)",
       [](const R& r) -> std::optional<std::string> {
         std::string a = r.opcode == 0 ? F::AddressAnswer(0, "11.22.33.44")
                                       : F::MappingAnswer(r.opcode, 0, r.internal_port, r.internal_port, 60);
         // Four bytes hold the version, opcode and result code, so the answer looks successful but
         // ends before any address or port.
         return a.substr(0, 4);
       }},
      {"no answer at all", [](const R&) -> std::optional<std::string> { return std::string(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatPmpFixture gw;
    gw.raw_answer = c.answer;
    FakeClock clock;
    auto o = NatPmpOnly(gw, clock);
    // Bounds the wait in the case without any answer, so that the round still ends before kWait.
    o.natpmp.request_timeout = 400ms;
    ExpectOnePassAnnouncesNothing(std::move(o));
  }
}

// Stop is bounded even when the gateway hangs on the deletion.
TEST(PortMapperUpnp, StopGivesUpAfterItsLimitWhenTheGatewayHangs) {
  UpnpFixture gw;
  // Only the deletion hangs; discovery and mapping work, so there is a mapping to remove at Stop.
  gw.silent = [](const std::string& w) { return w == "DeletePortMapping"; };
  FakeClock clock;
  auto o = UpnpOnly(gw, clock);
  // Longer than both the 200 ms limit and the 2 s bound below, so Stop can't pass by simply
  // waiting for the request to time out.
  o.upnp.http_timeout = 3000ms;
  std::atomic<int> calls{0};
  o.on_change = [&](std::vector<Multiaddr>) { ++calls; };
  auto m = PortMapper::Start({{PortProtocol::kTcp, 8801, ""}}, o);
  ASSERT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.announced.size() == 1; }, kWait));
  const int before = calls.load();
  auto t0 = std::chrono::steady_clock::now();
  // False says that the limit ran out before the mapper's thread was done.
  EXPECT_FALSE(m->Stop(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  // Muted: the withdrawal that the thread still reaches is not told.
  EXPECT_TRUE(m->WaitFor([](const PortMapperState& s) { return s.stopped; }, kWait));
  EXPECT_EQ(calls.load(), before);
}

}  // namespace
}  // namespace norvane::p2p
