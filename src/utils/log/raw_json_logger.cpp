#include "utils/log/raw_json_logger.hpp"

#include "utils/json.hpp"
#include "utils/time.hpp"

namespace norvane::utils::log {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<void> RawJSONLogger::Log(std::string_view json_object, std::string_view message, int level,
                                TimePoint timestamp) const {
  std::string_view obj = Trim(json_object);
  if (obj.size() < 2 || obj.front() != '{' || obj.back() != '}')
    return Fail("RawJSONLogger.Log: input is not a JSON object");
  std::string_view members = obj.substr(1, obj.size() - 2);

  constexpr json::WriteOptions opt{.escape_html = false};
  std::string line;
  line.reserve(obj.size() + 96);
  line += "{\"time\":";
  json::AppendString(line, FormatRFC3339Nano(timestamp), opt);
  line += ",\"level\":";
  json::AppendString(line, LevelName(level), opt);
  line += ",\"msg\":";
  json::AppendString(line, message, opt);
  if (!Trim(members).empty()) {
    line += ',';
    std::size_t from = line.size();
    line.append(members);
    // In valid JSON a raw line break can only be white space between tokens
    // (inside strings it must be escaped), so flattening keeps the line one
    // line without changing the object.
    for (std::size_t i = from; i < line.size(); ++i)
      if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  line += "}\n";
  auto r = writer_->WriteString(line);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace norvane::utils::log
