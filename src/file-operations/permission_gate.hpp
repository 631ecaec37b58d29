#pragma once
// The agent's permission set applied to the file jobs that change files:
// under "read_only" (and under any set other than "read_write" and
// "write_only") they answer status "error", type "permissions",
// "permissions are set to read_only" without touching anything. Jobs that
// only read (list, metadata) stay open under every permission set.

#include <string>
#include <vector>

#include "file-operations/client.hpp"

namespace norvane::files {

// Whether a job changes files (mkdir, delete, rmdir_r, move_file, copy_file,
// upload, upload_from_url).
bool ChangesFiles(std::string_view job_name);

// The error outcome of a job refused by the permission set.
rpc::Value PermissionsValue(std::string_view permissions);

// Wraps every job that changes files in a gate for this permission set; the
// others are returned unchanged.
std::vector<FileJobPtr> GatePermissions(std::vector<FileJobPtr> jobs, std::string permissions);

}  // namespace norvane::files
