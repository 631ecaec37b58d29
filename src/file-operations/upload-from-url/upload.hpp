#pragma once
// The `upload` job: fetch a URL given by the service and write its body to a
// path below the root, publishing progress as job metadata while it streams.
//
// The URL and its headers may carry credentials (presigned queries, tokens):
// they are never logged, and error texts and the error path carry the URL
// without its query. Only http and https are fetched; redirects are followed
// up to 10 times, without any download_header entry (nor Authorization and
// Cookie) once they lead to another host or from https to http. A body shorter than its declared length fails the job.
//
// The file is written in place (through the write operation, as a transfer
// would): a failed fetch can leave a partial file, which the service learns
// about from the failed job.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "file-operations/client_job.hpp"
#include "file-operations/source.hpp"
#include "file-operations/upload-from-url/meter.hpp"
#include "http/client.hpp"

namespace norvane::files::upload_from_url {

struct Params : ClientSource {
  std::string path;
  std::map<std::string, std::string> download_header;
  std::string download_url;
  utils::FloatSeconds file_status_interval;
  bool mkdir_parents = false;

  static constexpr auto Fields() {
    return std::tuple_cat(
        ClientSource::Fields(),
        std::make_tuple(utils::Field("path", &Params::path),
                        utils::Field("download_header", &Params::download_header, {.log_hidden = true, .omit_empty = true}),
                        utils::Field("download_url", &Params::download_url, {.log_hidden = true}),
                        utils::Field("file_status_interval", &Params::file_status_interval, {.omit_empty = true}),
                        utils::Field("mkdir_parents", &Params::mkdir_parents)));
  }
  static Result<Params> BuildFrom(const JobParams& params) { return DecodeParams<Params>(params); }
};

// How the job reaches the internet: the agent's outbound client and the
// executor its exchanges run on (the job waits for them on its worker).
struct HttpClient {
  std::shared_ptr<http::Doer> doer;
  boost::asio::any_io_executor ex;
  // For the progress meter and throttle.
  std::function<MeterClock::time_point()> now = [] { return MeterClock::now(); };
};

inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

class Job final : public rpc::JobValue, public FileJob {
 public:
  Job(HttpClient http, FileClients clients = {}) : http_(std::move(http)), base_(std::move(clients)) {}

  std::string JobName() const override { return "upload"; }
  FileJobPtr SetClients(const FileClients& clients) const override;
  rpc::Value Do(rpc::Context& ctx, const JobParams& params) const override;

 private:
  rpc::Value Run(rpc::Context& ctx, const ClientPtr& client, const Params& p) const;

  HttpClient http_;
  FileClientJob<Params> base_;
};

// Go's canonical header form: "x-custom-token" -> "X-Custom-Token"; a key
// with characters outside a token is kept as it is.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace norvane::files::upload_from_url
