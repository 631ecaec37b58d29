#pragma once
// Compliance (access-log) entries: one record per finished job or transfer,
// shipped to the service in batches.

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "norvane-rpc/job.hpp"
#include "utils/fields.hpp"
#include "utils/time.hpp"

namespace norvane::files {

namespace bj = boost::json;

// A time that is always written: the zero instant "0001-01-01T00:00:00Z"
// while unset; RFC 3339 with trimmed fractional seconds otherwise, in UTC
// ("Z") or with the local offset.
struct Instant {
  std::optional<utils::TimePoint> time;
  bool utc = false;

  bool IsZero() const { return !time.has_value(); }
  bj::value ToJSON() const;
  static utils::Result<Instant> FromJSON(const bj::value& v);
};

inline constexpr std::string_view kZeroInstant = "0001-01-01T00:00:00Z";

struct ComplianceEntry {
  std::string job_name;
  std::string job_id;
  std::string status;
  std::string src_server_type;
  std::string src_name;
  std::string sock_server;
  std::string dest_name;
  double site_id = 0;
  double src_id = 0;
  double dest_id = 0;
  bool dest_charge = false;
  bool src_charge = false;
  std::string run_context;
  std::string source_path;
  std::string destination_path;
  std::string path;
  std::string client_ip;
  std::int64_t bytes_submitted = 0;
  std::int64_t total_bytes_read = 0;
  bj::object src_connection_info;
  bj::object dest_connection_info;
  std::string error_type;
  std::string error_message;
  std::string error_operation;
  std::int64_t duration_ms = 0;
  Instant started_at;
  Instant finished_at;
  Instant timestamp;

  static constexpr auto Fields() {
    using E = ComplianceEntry;
    constexpr utils::FieldTags o{.omit_empty = true};
    return std::make_tuple(
        utils::Field("job_name", &E::job_name, o), utils::Field("job_id", &E::job_id, o),
        utils::Field("status", &E::status, o), utils::Field("src_server_type", &E::src_server_type, o),
        utils::Field("src_name", &E::src_name, o), utils::Field("connection_socks_server", &E::sock_server, o),
        utils::Field("dest_name", &E::dest_name, o), utils::Field("site_id", &E::site_id, o),
        utils::Field("src_id", &E::src_id, o), utils::Field("dest_id", &E::dest_id, o),
        utils::Field("dest_charge", &E::dest_charge, o), utils::Field("src_charge", &E::src_charge, o),
        utils::Field("run_context", &E::run_context, o), utils::Field("source_path", &E::source_path, o),
        utils::Field("destination_path", &E::destination_path, o), utils::Field("path", &E::path, o),
        utils::Field("client_ip", &E::client_ip, o), utils::Field("bytes_submitted", &E::bytes_submitted, o),
        utils::Field("total_bytes_read", &E::total_bytes_read, o),
        utils::Field("src_connection_info", &E::src_connection_info, o),
        utils::Field("dest_connection_info", &E::dest_connection_info, o),
        utils::Field("error_type", &E::error_type, o), utils::Field("error_message", &E::error_message, o),
        utils::Field("error_operation", &E::error_operation, o), utils::Field("duration_ms", &E::duration_ms, o),
        utils::Field("started_at", &E::started_at), utils::Field("finished_at", &E::finished_at),
        utils::Field("@timestamp", &E::timestamp, {.log_hidden = true}));
  }

  // The entry's JSON object (keys in the order above, empty ones left out
  // except the three times).
  bj::object ToJSON() const { return utils::ToJSONObject(*this); }
  // One NDJSON line, without the newline.
  std::string Serialize() const;
};

// Receives entries to ship.
class ComplianceLogger {
 public:
  virtual ~ComplianceLogger() = default;
  virtual void Log(const ComplianceEntry& entry) = 0;
};

// A new entry for a finished job (its context gives the post-event logs).
ComplianceEntry JobToComplianceEntry(const rpc::Context& ctx, const rpc::Job& job);
// Completes the entry's empty fields from the job parameters.
ComplianceEntry JobParamsToComplianceEntry(ComplianceEntry entry, const rpc::JobParams& params);
// Stamps @timestamp with the current time (UTC) and derives duration_ms from
// the start and finish times when both are set.
ComplianceEntry SetTimes(ComplianceEntry entry);

// Typed lookups in a JSON object: the value under key when it has exactly the
// expected JSON kind (any number for double), the zero value otherwise.
std::string FetchString(const bj::value* container, std::string_view key);
double FetchNumber(const bj::value* container, std::string_view key);
bool FetchBool(const bj::value* container, std::string_view key);

}  // namespace norvane::files
