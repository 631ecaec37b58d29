#pragma once
// Shared by the transfer tests: a compliance logger that keeps its entries.

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "file-operations/compliance.hpp"

namespace norvane::files::transfers::testing {

class Entries final : public ComplianceLogger {
 public:
  void Log(const ComplianceEntry& e) override {
    std::lock_guard lk(mu_);
    list_.push_back(e);
  }
  std::vector<ComplianceEntry> Get() {
    std::lock_guard lk(mu_);
    return list_;
  }
  // Every entry as a JSON line.
  std::string Text() {
    std::string out;
    for (const auto& e : Get()) out += boost::json::serialize(e.ToJSON()) + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<ComplianceEntry> list_;
};

}  // namespace norvane::files::transfers::testing
