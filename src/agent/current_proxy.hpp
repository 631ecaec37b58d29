#pragma once
// The peer id of the proxy the agent last registered with. Registration
// writes it; the routing transport and the compliance shipper read it for
// every request, from any thread. Empty until the first registration.

#include <mutex>

#include "p2p/peer_id.hpp"

namespace norvane::agent {

class CurrentProxy {
 public:
  CurrentProxy() = default;
  explicit CurrentProxy(p2p::PeerId id) : id_(std::move(id)) {}

  p2p::PeerId Load() const {
    std::lock_guard lk(mu_);
    return id_;
  }
  void Store(p2p::PeerId id) {
    std::lock_guard lk(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  p2p::PeerId id_;
};

}  // namespace norvane::agent
