/*
 * Puts a gate in front of the jobs that change files. GatePermissions picks them by name through
 * ChangesFiles and swaps each for a Gate holding the original. The permission set is then checked
 * on every Do, before the wrapped job runs.
 */
#include "file-operations/permission_gate.hpp"

#include <array>

namespace norvane::files {

namespace {

class Gate final : public rpc::JobValue, public FileJob {
 public:
  Gate(FileJobPtr inner, std::string permissions) : inner_(std::move(inner)), permissions_(std::move(permissions)) {}

  std::string JobName() const override { return inner_->JobName(); }
  FileJobPtr SetClients(const FileClients& clients) const override {
    // The new inner job is wrapped again with the same permissions; returning it bare would drop
    // the gate whenever clients are set.
    return std::make_shared<Gate>(inner_->SetClients(clients), permissions_);
  }

  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override {
    // Only the two sets that allow writing let a changing job through: an
    // unknown or misspelt set must not open the folder to changes.
    if (permissions_ != "read_write" && permissions_ != "write_only") return PermissionsValue(permissions_);
    const rpc::JobDef* def = inner_.get();
    // The gate is itself a JobValue, so the wrapped job's kind must be found at run time and its
    // answer converted to an rpc::Value. A job of none of the three kinds ends in InvalidJob.
    if (const auto* d = dynamic_cast<const rpc::JobData*>(def)) {
      rpc::DataResult r = d->Do(ctx, params);
      rpc::Value v;
      v.data = std::move(r.data);
      return rpc::FromError(ctx, std::move(v), r.err);
    }
    if (const auto* d = dynamic_cast<const rpc::JobValue*>(def)) return rpc::DefaultStatus(ctx, d->Do(ctx, params));
    if (const auto* d = dynamic_cast<const rpc::JobError*>(def)) return rpc::FromError(ctx, rpc::Value{}, d->Do(ctx, params));
    return rpc::FromError(ctx, rpc::Value{}, rpc::InvalidJob(JobName()));
  }

 private:
  FileJobPtr inner_;
  std::string permissions_;
};

}  // namespace

bool ChangesFiles(std::string_view job_name) {
  // Matching is exact and case-sensitive. A new job that changes files must be added here, or
  // GatePermissions leaves it ungated.
  static constexpr std::array<std::string_view, 7> kChanging{"mkdir",     "delete", "rmdir_r",        "move_file",
                                                             "copy_file", "upload", "upload_from_url"};
  for (auto n : kChanging)
    if (n == job_name) return true;
  return false;
}

rpc::Value PermissionsValue(std::string_view permissions) {
  return rpc::ErrorValue({rpc::Type("permissions"), rpc::Message("permissions are set to " + std::string(permissions))});
}

std::vector<FileJobPtr> GatePermissions(std::vector<FileJobPtr> jobs, std::string permissions) {
  // j is a reference, so a match is replaced in place and the order and number of jobs stay the
  // same. The pointers must not be null, as each is asked for its name.
  for (auto& j : jobs)
    if (ChangesFiles(j->JobName())) j = std::make_shared<Gate>(j, permissions);
  return jobs;
}

}  // namespace norvane::files
