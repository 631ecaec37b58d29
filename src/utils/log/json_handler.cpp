/*
 * Turns a log record into one JSON line by appending text straight to a string. WithAttrs encodes
 * handler attributes once into a fragment that later lines copy, while WithGroup only remembers a
 * name; AppendLine opens the remembered groups when a record has something for them. Handlers
 * derived this way share one sink, whose mutex is held for the write but not for the formatting.
 * Groups that turn out empty are removed by cutting the string back to a mark.
 */
#include "utils/log/json_handler.hpp"

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/time.hpp"

namespace norvane::utils::log {

namespace {

// Log lines keep <, > and & readable.
constexpr json::WriteOptions kLogJSON{.escape_html = false};

// Members are separated by commas except right after an opening brace.
void Separate(std::string& out) {
  // An empty string also gets a comma, because the fragment built by WithAttrs starts empty but is
  // later placed behind "msg". Encoded strings end in a quote, so a brace inside text is never
  // taken for an opening one.
  if (out.empty() || out.back() != '{') out += ',';
}

void AppendKey(std::string& out, std::string_view key) {
  Separate(out);
  json::AppendString(out, key, kLogJSON);
  out += ':';
}

void AppendScalar(std::string& out, const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::Any: json::AppendValue(out, v.AsAny(), kLogJSON); break;
    case Value::Kind::String: json::AppendString(out, v.AsString(), kLogJSON); break;
    case Value::Kind::Int64: out += fmt::format_int(v.AsInt64()).c_str(); break;
    case Value::Kind::Uint64: out += fmt::format_int(v.AsUint64()).c_str(); break;
    case Value::Kind::Float64: json::AppendDouble(out, v.AsFloat64()); break;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Kind::Duration: out += fmt::format_int(v.AsDuration().count()).c_str(); break;
    case Value::Kind::Time: json::AppendString(out, FormatRFC3339Nano(v.AsTime()), kLogJSON); break;
    case Value::Kind::Error:
      if (v.AsError()) json::AppendString(out, v.AsError().Message(), kLogJSON);
      else out += "null";
      break;
    case Value::Kind::Group: break;  // handled by AppendAttr
  }
}

// Appends one member; returns false (and leaves out untouched) when the
// attribute writes nothing: empty attributes and groups with nothing in them.
bool AppendAttr(std::string& out, const Attr& a) {
  if (a.IsEmpty()) return false;
  if (a.value.GetKind() != Value::Kind::Group) {
    AppendKey(out, a.key);
    AppendScalar(out, a.value);
    return true;
  }
  const auto& members = a.value.AsGroup();
  if (members.empty()) return false;
  // Taken before the key is written, so cutting back to it also removes the comma, the key and the
  // brace.
  std::size_t mark = out.size();
  // A group without a key is inlined into the enclosing object.
  if (!a.key.empty()) {
    AppendKey(out, a.key);
    out += '{';
  }
  bool wrote = false;
  // |= still calls AppendAttr after wrote has become true; a short-circuiting || would drop the
  // remaining members.
  for (const auto& m : members) wrote |= AppendAttr(out, m);
  if (!wrote) {
    out.resize(mark);
    return false;
  }
  if (!a.key.empty()) out += '}';
  return true;
}

}  // namespace

JSONHandler::JSONHandler(WriterPtr writer, int min_level) : sink_(std::make_shared<Sink>()), min_level_(min_level) {
  sink_->writer = std::move(writer);
}

bool JSONHandler::Enabled(const Context*, int level) const { return level >= min_level_; }

void JSONHandler::AppendLine(std::string& out, const Record& r) const {
  out += '{';
  if (r.time != TimePoint{}) {
    out += "\"time\":";
    json::AppendString(out, FormatRFC3339Nano(r.time), kLogJSON);
    out += ',';
  }
  out += "\"level\":";
  json::AppendString(out, LevelName(r.level), kLogJSON);
  out += ",\"msg\":";
  json::AppendString(out, r.message, kLogJSON);
  // Either empty or starting with a comma, so it fits directly behind "msg". It leaves
  // open_groups_ braces unclosed.
  out += preformatted_;

  // Groups opened after the last handler attributes appear only when the
  // record has something to put in them.
  std::size_t mark = out.size();
  for (std::size_t i = open_groups_; i < groups_.size(); ++i) {
    AppendKey(out, groups_[i]);
    out += '{';
  }
  bool wrote = false;
  for (const auto& a : r.attrs) wrote |= AppendAttr(out, a);
  // Braces opened inside preformatted_ must be closed in either case, those opened above only if
  // they were kept. With two groups and open_groups_ at 1, a record with attributes closes two,
  // one without closes one; the line's own brace follows separately.
  std::size_t closing = open_groups_;
  if (wrote) closing = groups_.size();
  else out.resize(mark);
  out.append(closing, '}');
  out += "}\n";
}

Result<void> JSONHandler::Handle(const Context*, const Record& record) const {
  std::string line;
  line.reserve(256);
  AppendLine(line, record);
  std::lock_guard lock(sink_->mu);
  auto r = sink_->writer->WriteString(line);
  if (!r) return Fail(r.error());
  return {};
}

HandlerPtr JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  // Changes go to the copy only, so threads logging through this handler are not disturbed.
  auto h = std::make_shared<JSONHandler>(*this);
  std::string& pre = h->preformatted_;
  std::size_t mark = pre.size();
  // Pending groups are opened in the fragment and stay open for AppendLine to close. With group
  // req pending, an attribute id of 7 adds ,"req":{"id":7 and open_groups_ becomes 1. If nothing
  // is written, the groups remain pending.
  for (std::size_t i = open_groups_; i < groups_.size(); ++i) {
    AppendKey(pre, groups_[i]);
    pre += '{';
  }
  bool wrote = false;
  for (const auto& a : attrs) wrote |= AppendAttr(pre, a);
  if (!wrote) pre.resize(mark);
  else h->open_groups_ = groups_.size();
  return h;
}

HandlerPtr JSONHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<JSONHandler>(*this);
  if (!name.empty()) h->groups_.push_back(std::move(name));
  return h;
}

}  // namespace norvane::utils::log
