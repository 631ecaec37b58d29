#pragma once
// The JSON-lines handler: one object per record, keys in the order "time",
// "level", "msg", then the handler's attributes, then the record's; groups
// are nested objects; durations are whole nanoseconds; times are RFC 3339
// with up to nine fractional digits and the local offset; errors are their
// text. No source location.
//
// Each line is written with one call to the writer, under a lock shared by
// every handler derived from the same root, so lines never interleave.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log/handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::utils::log {

class JSONHandler final : public Handler {
 public:
  // Records below min_level are not enabled.
  JSONHandler(WriterPtr writer, int min_level = LevelInfo);

  bool Enabled(const Context* ctx, int level) const override;
  Result<void> Handle(const Context* ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

  int MinLevel() const { return min_level_; }

  // Appends the record's line (newline included) to out, as Handle writes it.
  void AppendLine(std::string& out, const Record& record) const;

 private:
  struct Sink {
    std::mutex mu;
    WriterPtr writer;
  };

  std::shared_ptr<Sink> sink_;
  int min_level_;
  // Handler attributes already encoded, each member preceded by a comma,
  // including the openings of the first open_groups_ groups of groups_.
  std::string preformatted_;
  std::vector<std::string> groups_;
  std::size_t open_groups_ = 0;
};

}  // namespace norvane::utils::log
