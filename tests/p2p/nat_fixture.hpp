/*
 * Answers port mapping requests on loopback sockets, so that client code can be run against a
 * router within one process. Each fixture binds its socket in the constructor and gives it to a
 * PollThread, whose thread handles requests one at a time. A handler logs the request, lets
 * raw_answer replace the reply, and otherwise updates the mapping table. The log and the table are
 * guarded by a mutex and handed to the test as copies. The public settings have no lock, so set
 * them before the first request goes out.
 */
#pragma once
// Loopback stand-ins for a home router: a UPnP IGD (root description and the
// WANIPConnection SOAP actions over HTTP) and a NAT-PMP server (UDP 5351 on
// an address of 127/8). Written from the protocol documents with plain
// sockets, apart from the code under test; each keeps its mapping table and
// can be told to answer wrongly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvane::p2p::testing {

// Runs `serve(fd)` on a thread for every readable moment of fd until Stop.
class PollThread {
 public:
  // A std::thread destroyed while still joinable ends the program, so the destructor has to join.
  ~PollThread() { Stop(); }
  // Takes over fd, which Stop closes. The callback runs on the polling thread itself, so a slow
  // one delays both the next request and Stop.
  void Start(int fd, std::function<void(int)> on_readable) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
    // Set before the thread starts, because the thread reads it without a lock.
    fd_ = fd;
    thread_ = std::thread([this, cb = std::move(on_readable)] {
      for (;;) {
        // The wait has no time limit; the read end of the pipe is in the set so that Stop can
        // interrupt it.
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // The wake pipe is looked at first, so requests still queued when Stop is called are left
        // unanswered.
        if (p[1].revents) return;
        if (p[0].revents) cb(fd_);
      }
    });
  }
  // Must not be called from the callback, which would make the thread join itself. A second call
  // finds nothing to join and fd_ at -1, and does nothing.
  void Stop() {
    if (thread_.joinable()) {
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
      // Join before closing: otherwise the thread could poll a closed descriptor, or one whose
      // number had been given out again.
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A mapping as the client asked for it. The lease is in seconds, and 0 means permanent.
struct UpnpRow {
  std::string protocol;
  int external_port = 0;
  int internal_port = 0;
  std::string internal_client;
  int lease = 0;
};

class UpnpFixture {
 public:
  // Appears in the description and in the response namespace. The service type in a request is not
  // compared with it.
  std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  std::string external_ip = "11.22.33.44";
  // UPnP error code that AddPortMapping answers with (0: none). With 725,
  // only a lease of 0 is taken.
  int add_fault = 0;
  // Whole HTTP answers (head and body) by what was asked ("desc" or the
  // SOAP action); nullopt answers normally.
  std::function<std::optional<std::string>(const std::string&)> raw_answer;
  // Asks that are read and never answered (the connection stays open).
  std::function<bool(const std::string&)> silent;

  UpnpFixture() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back for RootUrl.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0)
      throw std::runtime_error("upnp fixture bind");
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Last step of the constructor, since a request may reach Accept on the other thread from here
    // on.
    poll_.Start(fd, [this](int l) { Accept(l); });
  }
  ~UpnpFixture() {
    // Joined first because held_ has no lock, and because poll_ is declared before the table and
    // the log and would outlive them in the default order of destruction.
    poll_.Stop();
    for (int fd : held_) ::close(fd);
  }

  std::string RootUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rootDesc.xml"; }
  std::map<std::pair<std::string, int>, UpnpRow> Table() const {
    std::lock_guard lk(mu_);
    return table_;
  }
  std::vector<std::string> Asks() const {
    std::lock_guard lk(mu_);
    return asks_;
  }
  // Counts requests by SOAP action name, or "desc" for those that carry none.
  int Count(const std::string& what) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& a : asks_) n += a == what;
    return n;
  }

  // Any status but 200 gets the reason text of a 500. The announced close is real: Accept closes
  // the connection after one answer.
  static std::string HttpAnswer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string Envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
  }
  // A SOAP fault travels with HTTP status 500, and the UPnP code sits in the detail element.
  static std::string Fault(int code, const std::string& text) {
    return HttpAnswer(500, Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                    "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                                    std::to_string(code) + "</errorCode><errorDescription>" + text +
                                    "</errorDescription></UPnPError></detail></s:Fault>"));
  }
  // The service that maps ports lies two device levels below the root, after an unrelated service
  // on the middle level, so a client has to search the tree by service type. Control URLs are
  // relative, so the client must resolve them against the root URL.
  std::string Description() const {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
           "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
           "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
           "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
           "<serviceList><service><serviceType>" +
           service_type +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
           "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
           "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device></deviceList>"
           "</device></root>\r\n";
  }

 private:
  // Handles one connection from start to end. The request path is not looked at; the SOAPAction
  // header alone decides the answer.
  void Accept(int l) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // Total length of the request once the head is complete; npos until then.
    std::size_t need = std::string::npos;
    while (req.size() < (1u << 20)) {
      pollfd p{c, POLLIN, 0};
      // A client that stops sending for two seconds ends the reading, so it cannot block the
      // thread for good. What has arrived by then is still answered.
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::smatch m;
        std::string head = req.substr(0, end);
        std::size_t body = 0;
        if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
          body = std::stoul(m[1]);
        // With the blank line found at offset 100 and a Content-Length of 50, the request is
        // complete at 100 + 4 + 50 = 154 bytes.
        need = end + 4 + body;
      }
      if (need != std::string::npos && req.size() >= need) break;
    }
    std::string what = "desc";
    std::smatch m;
    // Takes the word after '#', so a header ending in "#AddPortMapping" gives AddPortMapping.
    if (std::regex_search(req, m, std::regex("SOAPAction: *\"?[^#\"]*#([A-Za-z]+)\"?", std::regex::icase)))
      what = m[1];
    {
      // The lock is released before silent and raw_answer run, so these callbacks may call Asks,
      // Count or Table without a deadlock.
      std::lock_guard lk(mu_);
      asks_.push_back(what);
    }
    if (silent && silent(what)) {
      // The descriptor is kept, since closing it would tell the client that no answer is coming.
      // The destructor closes it.
      held_.push_back(c);
      return;
    }
    std::string answer;
    if (auto raw = raw_answer ? raw_answer(what) : std::nullopt) {
      answer = *raw;
    } else {
      answer = Answer(what, req);
    }
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone away into an error instead of a SIGPIPE that ends the process.
    for (std::size_t off = 0; off < answer.size();) {
      ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  // Finds the first element of that name written without prefix or attributes. A missing one gives
  // "", which atoi then turns into 0.
  static std::string Arg(const std::string& req, const std::string& name) {
    std::smatch m;
    if (std::regex_search(req, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return m[1];
    return "";
  }

  std::string Answer(const std::string& what, const std::string& req) {
    auto ok = [&](const std::string& inner) {
      return HttpAnswer(200, Envelope("<u:" + what + "Response xmlns:u=\"" + service_type + "\">" + inner + "</u:" +
                                      what + "Response>"));
    };
    if (what == "desc") return HttpAnswer(200, Description());
    if (what == "GetExternalIPAddress") return ok("<NewExternalIPAddress>" + external_ip + "</NewExternalIPAddress>");
    if (what == "AddPortMapping") {
      UpnpRow row{Arg(req, "NewProtocol"), std::atoi(Arg(req, "NewExternalPort").c_str()),
                  std::atoi(Arg(req, "NewInternalPort").c_str()), Arg(req, "NewInternalClient"),
                  std::atoi(Arg(req, "NewLeaseDuration").c_str())};
      // With 725 set, a request for a lease of 3600 is refused and a repeat with 0 is stored,
      // which exercises the client's fallback.
      if (add_fault == 725 && row.lease != 0) return Fault(725, "OnlyPermanentLeasesSupported");
      if (add_fault != 0 && add_fault != 725) return Fault(add_fault, "Refused");
      std::lock_guard lk(mu_);
      // Keyed by protocol and external port, so a repeated request replaces the row, as a renewal
      // would.
      table_[{row.protocol, row.external_port}] = row;
      return ok("");
    }
    if (what == "DeletePortMapping") {
      std::lock_guard lk(mu_);
      auto n = table_.erase({Arg(req, "NewProtocol"), std::atoi(Arg(req, "NewExternalPort").c_str())});
      // Deleting an unknown mapping is an error here, whereas the NAT-PMP server below accepts it.
      if (n == 0) return Fault(714, "NoSuchEntryInArray");
      return ok("");
    }
    return Fault(401, "Invalid Action");
  }

  PollThread poll_;
  int port_ = 0;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, UpnpRow> table_;
  std::vector<std::string> asks_;
  std::vector<int> held_;
};

// NAT-PMP (RFC 6886) on UDP 5351 of an address in 127/8 of its own.
class NatPmpFixture {
 public:
  struct Request {
    int opcode = 0;  // 0 address, 1 UDP, 2 TCP
    int internal_port = 0;
    int external_port = 0;
    std::uint32_t lifetime = 0;
  };
  std::string external_ip = "11.22.33.44";
  // Replaces the answer to a request (empty: no answer).
  std::function<std::optional<std::string>(const Request&)> raw_answer;

  NatPmpFixture() {
    // 127.X.Y.1 from the process id, so test processes in parallel do not
    // meet; the next one when taken.
    for (unsigned i = 0; i < 64; ++i) {
      // The 60000 values of v map one to one onto 240 * 250 addresses. For example, v = 1234 gives
      // 1234 / 250 = 4 and 1234 % 250 = 234, so 127.5.235.1. Each retry moves on by 7919.
      unsigned v = (static_cast<unsigned>(::getpid()) + i * 7919u) % 60000u;
      std::string ip = "127." + std::to_string(1 + v / 250 % 240) + "." + std::to_string(1 + v % 250) + ".1";
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5351);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      // The port is fixed by the protocol, so a bind that fails moves on to another address, not
      // another port.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        ip_ = ip;
        poll_.Start(fd, [this](int s) { Serve(s); });
        return;
      }
      ::close(fd);
    }
    throw std::runtime_error("nat-pmp fixture bind");
  }
  // The serving thread goes before the tables it writes: a late datagram
  // (a retry, the delete at shutdown) must not find them destroyed.
  ~NatPmpFixture() { poll_.Stop(); }

  const std::string& Ip() const { return ip_; }
  // Standing mappings by (opcode, internal port): external port, lifetime.
  std::map<std::pair<int, int>, std::pair<int, std::uint32_t>> Table() const {
    std::lock_guard lk(mu_);
    return table_;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Network byte order: 5351 = 0x14e7 becomes 14 e7. The braces build a string of two characters,
  // so zero bytes are kept.
  static std::string U16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
  static std::string U32(std::uint32_t v) { return U16(v >> 16) + U16(v & 0xffff); }
  static std::string AddressAnswer(int result, const std::string& ip) {
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    // Twelve bytes: version 0, opcode plus 128, result, the seconds counter fixed at 100, and the
    // address. ntohl undoes the network order because U32 applies it again.
    return std::string{0, static_cast<char>(128)} + U16(result) + U32(100) + U32(ntohl(a.s_addr));
  }
  static std::string MappingAnswer(int opcode, int result, int internal, int external, std::uint32_t lifetime) {
    // Sixteen bytes, with the internal port before the external one.
    return std::string{0, static_cast<char>(128 + opcode)} + U16(result) + U32(100) + U16(internal) + U16(external) +
           U32(lifetime);
  }

 private:
  void Serve(int s) {
    unsigned char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Datagrams that are too short or carry a version other than 0 are dropped without an answer
    // or a log entry.
    if (n < 2 || buf[0] != 0) return;
    Request r;
    r.opcode = buf[1];
    if (r.opcode != 0) {
      // Mapping requests are 12 bytes long, and the fields below are read at fixed offsets; bytes
      // 2 and 3 are reserved.
      if (n < 12) return;
      r.internal_port = buf[4] << 8 | buf[5];
      r.external_port = buf[6] << 8 | buf[7];
      // Widened before the shift, since a byte of 128 or more shifted by 24 would not fit a signed
      // int.
      r.lifetime = std::uint32_t{buf[8]} << 24 | std::uint32_t{buf[9]} << 16 | std::uint32_t{buf[10]} << 8 | buf[11];
    }
    {
      // As in the UPnP server, the lock ends before raw_answer is called, so the callback may use
      // Requests or Table.
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    std::string answer;
    if (auto raw = raw_answer ? raw_answer(r) : std::nullopt) {
      // A replaced answer skips the table, so a mapping confirmed this way does not show up in
      // Table().
      answer = *raw;
    } else if (r.opcode == 0) {
      answer = AddressAnswer(0, external_ip);
    } else {
      std::lock_guard lk(mu_);
      // A lifetime of 0 deletes the mapping. The answer reports success even when there was none,
      // with external port and lifetime 0.
      if (r.lifetime == 0) {
        table_.erase({r.opcode, r.internal_port});
        answer = MappingAnswer(r.opcode, 0, r.internal_port, 0, 0);
      } else {
        // An external port of 0 leaves the choice to the server, which takes the internal port: a
        // request for 4001 and 0 is mapped to 4001. Two clients' ports are not checked against
        // each other.
        int ext = r.external_port ? r.external_port : r.internal_port;
        table_[{r.opcode, r.internal_port}] = {ext, r.lifetime};
        answer = MappingAnswer(r.opcode, 0, r.internal_port, ext, r.lifetime);
      }
    }
    // An empty answer sends nothing, which lets a test exercise the client's retries and time
    // limit.
    if (!answer.empty()) ::sendto(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  PollThread poll_;
  std::string ip_;
  mutable std::mutex mu_;
  std::map<std::pair<int, int>, std::pair<int, std::uint32_t>> table_;
  std::vector<Request> requests_;
};

}  // namespace norvane::p2p::testing
