/*
 * Flattens a job, its parameters and its outcome into one compliance entry. JobToComplianceEntry
 * copies the job's own record first, then hands the entry to JobParamsToComplianceEntry, which
 * fills only fields still at their empty value. The Fetch helpers turn a missing key or a wrong
 * type into that same empty value, so incomplete parameters never fail the conversion. SetTimes is
 * a separate step that stamps an entry with the current time.
 */
#include "file-operations/compliance.hpp"

#include "utils/json.hpp"

namespace norvane::files {

namespace {

// The result points into container, so it must not outlive it. Null covers an absent container, a
// non-object and a missing key alike.
const bj::value* Lookup(const bj::value* container, std::string_view key) {
  if (!container || !container->is_object()) return nullptr;
  return container->get_object().if_contains(key);
}

// Drops the fraction toward zero: 1.9996 s gives 1999. The result is negative when to precedes
// from.
std::int64_t WholeMillis(utils::TimePoint from, utils::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

bj::value Instant::ToJSON() const {
  if (!time) return bj::value(kZeroInstant);
  return bj::value(utc ? utils::FormatRFC3339NanoUTC(*time) : utils::FormatRFC3339Nano(*time));
}

// Null and the zero instant both give an empty Instant, which ToJSON writes back as the zero
// instant.
utils::Result<Instant> Instant::FromJSON(const bj::value& v) {
  Instant out;
  if (v.is_null()) return out;
  if (!v.is_string()) return utils::Fail("json: cannot unmarshal a non-string into a time");
  std::string_view s(v.get_string().data(), v.get_string().size());
  if (s == kZeroInstant) return out;
  auto t = utils::ParseRFC3339(s);
  if (!t) return utils::Fail(t.error());
  out.time = *t;
  // Only a trailing Z marks UTC; "+00:00" names the same moment but leaves utc false.
  out.utc = !s.empty() && (s.back() == 'Z' || s.back() == 'z');
  return out;
}

std::string ComplianceEntry::Serialize() const { return utils::json::Serialize(ToJSON()); }

std::string FetchString(const bj::value* container, std::string_view key) {
  const bj::value* v = Lookup(container, key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Integers are converted to double, so those beyond 2^53 may be rounded. A stored 0 looks the same
// as a missing key.
double FetchNumber(const bj::value* container, std::string_view key) {
  const bj::value* v = Lookup(container, key);
  if (!v || !v->is_number()) return 0;
  return v->to_number<double>();
}

bool FetchBool(const bj::value* container, std::string_view key) {
  const bj::value* v = Lookup(container, key);
  return v && v->is_bool() && v->get_bool();
}

ComplianceEntry JobToComplianceEntry(const rpc::Context& ctx, const rpc::Job& job) {
  ComplianceEntry e;
  e.job_name = job.Name();
  e.job_id = job.Id();
  // A local copy that must stay alive while total points into it.
  bj::value metadata = job.Metadata() ? bj::value(job.Metadata()->Snapshot()) : bj::value(nullptr);
  if (const bj::value* total = Lookup(&metadata, "total_bytes_read"); total && total->is_int64())
    e.total_bytes_read = total->get_int64();
  bj::value post = ctx.post_event_logs ? bj::value(ctx.PostEventLogs()) : bj::value(nullptr);
  e.sock_server = FetchString(&post, "socks_server");
  rpc::JobResponse record = job.Record();
  e.status = record.status;
  e.started_at.time = record.started_at;
  e.finished_at.time = record.finished_at;
  // Needs both ends, so an unfinished job keeps the entry's default duration.
  if (record.started_at && record.finished_at) e.duration_ms = WholeMillis(*record.started_at, *record.finished_at);
  e.error_type = record.job_error.type;
  e.error_message = record.job_error.message;
  e.timestamp.time = record.finished_at;
  return JobParamsToComplianceEntry(std::move(e), job.GetRequest().job_params);
}

// Values already in e take precedence over the parameters. Because 0, false and "" count as unset,
// a caller cannot pin a field to one of them: a charge flag passed as false still becomes true if
// the parameters say so.
ComplianceEntry JobParamsToComplianceEntry(ComplianceEntry e, const rpc::JobParams& params) {
  const bj::value* src = params.if_contains("src");
  const bj::value* dest = params.if_contains("dest");
  // Wraps the parameters in a value so that top-level keys go through the same lookup as src and
  // dest.
  bj::value top(params);
  auto fill_text = [](std::string& field, const bj::value* c, std::string_view key) {
    if (field.empty()) field = FetchString(c, key);
  };
  auto fill_number = [](double& field, const bj::value* c, std::string_view key) {
    if (field == 0) field = FetchNumber(c, key);
  };
  auto fill_bool = [](bool& field, const bj::value* c, std::string_view key) {
    if (!field) field = FetchBool(c, key);
  };
  fill_text(e.src_server_type, src, "server_type");
  fill_text(e.src_name, src, "name");
  fill_number(e.src_id, src, "remote_server_id");
  fill_number(e.dest_id, dest, "remote_server_id");
  fill_text(e.dest_name, dest, "name");
  fill_bool(e.dest_charge, dest, "charge_bandwidth");
  fill_bool(e.src_charge, src, "charge_bandwidth");
  fill_number(e.site_id, src, "site_id");
  fill_text(e.path, &top, "path");
  fill_text(e.destination_path, &top, "dest_path");
  fill_text(e.source_path, &top, "src_path");
  fill_text(e.client_ip, &top, "client_ip");
  fill_text(e.run_context, &top, "run_context");
  return e;
}

// Replaces any earlier timestamp, including the finish time set from the job record. The duration
// is recomputed only when both times are present, otherwise it is kept: a start at 10:00:00 and a
// finish at 10:00:02.5 give 2500.
ComplianceEntry SetTimes(ComplianceEntry e) {
  e.timestamp.time = utils::Clock::now();
  e.timestamp.utc = true;
  if (e.started_at.time && e.finished_at.time) e.duration_ms = WholeMillis(*e.started_at.time, *e.finished_at.time);
  return e;
}

}  // namespace norvane::files
