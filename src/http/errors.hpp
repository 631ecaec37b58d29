#pragma once
// Network failures as error values that keep what callers need to react to
// them: whether it was a time-out, a refused connection, an unknown host, or
// a certificate that could not be trusted. The outbound routing transport
// uses these to tell a blocked network from other failures.

#include <string>
#include <boost/system/error_code.hpp>

#include "utils/error.hpp"

namespace norvane::http {

enum class NetFailure {
  kOther,
  kTimeout,             // the operation or the request's deadline expired
  kConnectionRefused,   // the remote host refused the connection
  kHostNotFound,        // name resolution found no such host
  kTLSCertificate,      // the peer's certificate is not trusted
  kTLSHostname,         // the certificate does not name the host we dialled
  kClosed,              // the connection was closed or reset
};

// "dial tcp 127.0.0.1:9: connection refused", "read tcp 127.0.0.1:80: ...".
class NetError final : public utils::ErrorObject {
 public:
  NetError(std::string op, std::string network, std::string address, NetFailure failure, std::string detail,
           utils::Error inner = {})
      : op_(std::move(op)),
        network_(std::move(network)),
        address_(std::move(address)),
        failure_(failure),
        detail_(std::move(detail)),
        inner_(std::move(inner)) {}

  std::string Message() const override;
  std::string Kind() const override { return "net.OpError"; }
  utils::Error Unwrap() const override { return inner_; }

  const std::string& Op() const { return op_; }
  NetFailure Failure() const { return failure_; }

 private:
  std::string op_, network_, address_;
  NetFailure failure_;
  std::string detail_;
  utils::Error inner_;
};

// A NetError from a system error code (the failure kind is derived from it).
utils::Error MakeNetError(std::string op, std::string network, std::string address, boost::system::error_code ec);
utils::Error MakeNetError(std::string op, std::string network, std::string address, NetFailure failure,
                          std::string detail);

// "Get \"http://x/\": <inner>", wrapping inner. The URL is shown redacted
// (RedactURL): error texts reach logs and reports, and presigned URLs carry
// their credentials in the query.
utils::Error MakeURLError(std::string_view method, std::string_view url, utils::Error inner);

// The URL with its userinfo replaced by "xxxxx", a query by "REDACTED" and
// the fragment left out: "https://xxxxx@h/p?REDACTED".
std::string RedactURL(std::string_view url);

// An address check refused to dial (TransportOptions::check_address); the
// check's own error is wrapped by it.
const utils::Error& ErrAddressRefused();

// Whether anything in err's chain is such a failure. IsTimeout also holds
// for an expired context deadline.
bool IsTimeout(const utils::Error& err);
bool IsConnectionRefused(const utils::Error& err);
bool IsHostNotFound(const utils::Error& err);
bool IsTLSCertificateError(const utils::Error& err);
bool IsTLSHostnameError(const utils::Error& err);

}  // namespace norvane::http
