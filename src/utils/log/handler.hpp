#pragma once
// Log records and the handler interface that turns them into output.
//
// Handlers are immutable once built and shared between threads: WithAttrs and
// WithGroup return new handlers, Handle may be called concurrently.

#include <memory>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/log/level.hpp"
#include "utils/log/value.hpp"

namespace norvane::utils {
class Context;
}

namespace norvane::utils::log {

struct Record {
  TimePoint time{};  // the epoch means "no time": handlers then leave "time" out
  Level level = LevelInfo;
  std::string message;
  std::vector<Attr> attrs;

  Record() = default;
  Record(TimePoint t, Level l, std::string msg, std::vector<Attr> a = {})
      : time(t), level(l), message(std::move(msg)), attrs(std::move(a)) {}

  void Add(Attr a) { attrs.push_back(std::move(a)); }
};

class Handler;
using HandlerPtr = std::shared_ptr<const Handler>;

class Handler {
 public:
  virtual ~Handler() = default;

  // Whether a record of this level would be written. ctx may be null.
  virtual bool Enabled(const Context* ctx, int level) const = 0;
  // Writes the record. Called only after Enabled said yes (callers that fan
  // out may skip that check on purpose). ctx may be null.
  virtual Result<void> Handle(const Context* ctx, const Record& record) const = 0;
  // A handler whose output carries these attributes before the record's own
  // (inside the groups opened so far).
  virtual HandlerPtr WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that nests all later attributes (handler's and record's) in an
  // object of this name. An empty name changes nothing.
  virtual HandlerPtr WithGroup(std::string name) const = 0;
};

// Discards everything: never enabled, handling succeeds.
class NullHandler final : public Handler {
 public:
  bool Enabled(const Context*, int) const override { return false; }
  Result<void> Handle(const Context*, const Record&) const override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return std::make_shared<NullHandler>(); }
  HandlerPtr WithGroup(std::string) const override { return std::make_shared<NullHandler>(); }
};

}  // namespace norvane::utils::log
