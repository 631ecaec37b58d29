#pragma once
// Writes records that are already JSON objects (compliance entries) as log
// lines: {"time":...,"level":...,"msg":..., <the object's members>}.

#include <string_view>

#include "utils/log/level.hpp"
#include "utils/log/value.hpp"
#include "utils/log/writer.hpp"

namespace norvane::utils::log {

class RawJSONLogger {
 public:
  explicit RawJSONLogger(WriterPtr writer) : writer_(std::move(writer)) {}

  // json_object must be the text of a JSON object ("{...}", surrounding white
  // space allowed); anything else is refused and nothing is written. The
  // line is written with one call to the writer.
  Result<void> Log(std::string_view json_object, std::string_view message, int level, TimePoint timestamp) const;

  const WriterPtr& Writer() const { return writer_; }

 private:
  WriterPtr writer_;
};

}  // namespace norvane::utils::log
