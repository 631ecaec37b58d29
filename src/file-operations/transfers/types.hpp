#pragma once
// The records transfer jobs exchange with the service and with the file
// clients that issue their own URLs: download and upload parameters, the
// transfer response (internal and public URL, transfer id) and the
// capability of issuing download URLs.

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "file-operations/client.hpp"
#include "file-operations/source.hpp"
#include "norvane-rpc/endpoints.hpp"
#include "norvane-rpc/job.hpp"
#include "file-operations/access-token/access_token.hpp"
#include "utils/time.hpp"

namespace norvane::files::transfers {

inline constexpr std::string_view kReadOnly = "read_only";
inline constexpr std::string_view kReadWrite = "read_write";
inline constexpr std::string_view kWriteOnly = "write_only";

struct DownloadParams : ClientSource {
  std::string path;
  utils::FloatSeconds expires_override;
  bool directory = false;
  std::string content_type;
  std::string content_disposition;
  std::string client_ip;

  static constexpr auto Fields() {
    using P = DownloadParams;
    constexpr utils::FieldTags o{.omit_empty = true};
    return std::tuple_cat(ClientSource::Fields(),
                          std::make_tuple(utils::Field("path", &P::path),
                                          utils::Field("expires_override", &P::expires_override, o),
                                          utils::Field("directory", &P::directory),
                                          utils::Field("content_type", &P::content_type, o),
                                          utils::Field("content_disposition", &P::content_disposition, o),
                                          utils::Field("client_ip", &P::client_ip, o)));
  }
  static Result<DownloadParams> BuildFrom(const JobParams& params) { return DecodeParams<DownloadParams>(params); }
  utils::Duration Expires(utils::Duration def) const {
    return expires_override.IsZero() ? def : expires_override.ToDuration();
  }
};

struct UploadParams : ClientSource {
  std::string path;
  utils::FloatSeconds expires_override;
  bool asynchronous = false;
  std::string client_ip;

  static constexpr auto Fields() {
    using P = UploadParams;
    constexpr utils::FieldTags o{.omit_empty = true};
    return std::tuple_cat(ClientSource::Fields(),
                          std::make_tuple(utils::Field("path", &P::path),
                                          utils::Field("expires_override", &P::expires_override, o),
                                          utils::Field("asynchronous", &P::asynchronous),
                                          utils::Field("client_ip", &P::client_ip, o)));
  }
  static Result<UploadParams> BuildFrom(const JobParams& params) { return DecodeParams<UploadParams>(params); }
  utils::Duration Expires(utils::Duration def) const {
    return expires_override.IsZero() ? def : expires_override.ToDuration();
  }
};

struct UploadFinalizeParams : ClientSource {
  std::string id;

  static constexpr auto Fields() {
    return std::tuple_cat(ClientSource::Fields(), std::make_tuple(utils::Field("id", &UploadFinalizeParams::id)));
  }
  static Result<UploadFinalizeParams> BuildFrom(const JobParams& params) {
    return DecodeParams<UploadFinalizeParams>(params);
  }
};

struct TransferResponse {
  rpc::HeaderURL internal;
  rpc::HeaderURL public_url;
  std::string id;

  bj::value ToJSON() const {
    return bj::object{{"internal", internal.ToJSON()}, {"public", public_url.ToJSON()}, {"id", id}};
  }
};

using DeferredTransfer = rpc::FulfillmentValue<TransferResponse>;

// Job data that renders a deferred transfer response.
inline rpc::Data TransferData(DeferredTransfer v) {
  return std::shared_ptr<const rpc::Fulfillment>(std::make_shared<rpc::FulfillmentData<TransferResponse>>(
      std::move(v), [](const TransferResponse& r) { return r.ToJSON(); }));
}

// A deferred response from two URL templates in which "{{.Public.String}}"
// and "{{.Internal.String}}" stand for the service's base URLs.
DeferredTransfer DeferredFromTemplates(std::string internal_tpl, std::string public_tpl, std::string id,
                                       bool public_host_header);
// Fills the two placeholders; any other "{{" is an error.
Result<std::string> RenderURLTemplate(std::string_view tpl, const rpc::Endpoints& e, std::string_view name);

// A file client builder whose clients serve the token downloads it issued.
// The download route hands over claims it has already validated (signature,
// times, scope, client address, the transfer mark); the builder roots the
// client where the token's path is relative to. Job sessions never come
// this way, and transfer tokens never open job sessions.
class TransferClientBuilder {
 public:
  virtual ~TransferClientBuilder() = default;
  virtual Result<ClientPtr> InitForTransfer(rpc::Context& ctx, const utils::token::ScopedClaims& claims) const = 0;
};

// A session client that can say who opened it: an upload belongs to the
// session that requested it, and only that session may finalize it.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  virtual std::string Owner() const = 0;
};

// A file client that issues its own download URLs.
class DownloadURLGetter {
 public:
  virtual ~DownloadURLGetter() = default;
  virtual Result<DeferredTransfer> GetDownloadURL(rpc::Context& ctx, const DownloadParams& params) const = 0;
};

}  // namespace norvane::files::transfers
