#pragma once
// Helpers for the file-operation tests: temporary trees and job contexts.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "file-operations/errors.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/json.hpp"

namespace norvane::files::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  // base: the directory to create it in (the system's temporary directory
  // when empty).
  explicit TempDir(const fs::path& base = {}) {
    std::string tmpl = ((base.empty() ? fs::temp_directory_path() : base) / "norvane-files-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = fs::path(p);
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// A memory-backed directory for tests that create and remove many trees
// (falls back to the system's temporary directory).
inline fs::path MemoryTempBase() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return {};
}

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A job context for a job of the given name, as a worker would hand it over
// (no processor): its own uuid, metadata store and post-event logs.
inline rpc::Context JobContext(const std::string& job_name, rpc::JobParams params = {},
                               std::string uuid = "0123456789ab4cd") {
  rpc::Request r;
  r.job = job_name;
  r.job_params = std::move(params);
  rpc::Context ctx;
  ctx.job = std::make_shared<rpc::Job>(std::move(uuid), std::move(r),
                                       std::make_shared<rpc::RouteJob>(job_name));
  ctx.Init();
  return ctx;
}

// The outcome carried by an error (fails the test when there is none).
inline rpc::Value ValueOf(const utils::Error& err) {
  const rpc::Value* v = AsValue(err);
  EXPECT_NE(v, nullptr) << "not a job outcome: " << err.Message();
  return v ? *v : rpc::Value{};
}

inline bj::value Parse(std::string_view text) {
  auto v = utils::json::Parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + v.error().Message());
  return *v;
}

inline bj::object Obj(std::string_view text) { return Parse(text).as_object(); }

}  // namespace norvane::files::testing
