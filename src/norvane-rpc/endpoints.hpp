#pragma once
// The service's public and internal base URLs, as the proxy announces them
// with every request, and deferred values computed from them when a job
// record is answered.

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvane-rpc/errors.hpp"
#include "utils/error.hpp"

namespace norvane::rpc {

inline constexpr std::string_view kPublicBaseURL = "PUBLIC_BASE_URL";
inline constexpr std::string_view kInternalBaseURL = "INTERNAL_BASE_URL";

using HeaderMap = std::map<std::string, std::string>;

class Endpoint {
 public:
  Endpoint() = default;

  // No URL at all, as opposed to an empty one.
  bool HasURL() const { return url_.has_value(); }
  // True without a URL or with an empty URL text.
  bool Empty() const { return !url_ || url_->buffer().empty(); }
  std::string String() const { return url_ ? std::string(url_->buffer()) : std::string(); }
  const std::optional<boost::urls::url>& URL() const { return url_; }

  utils::Result<void> Set(std::string_view text);
  void SetEmpty() { url_ = boost::urls::url(); }
  void Clear() { url_.reset(); }

  // This URL with the segments appended to its path (single slashes, dot
  // segments resolved, a trailing slash of the last segment kept).
  Endpoint JoinPath(const std::vector<std::string>& segments) const;
  // {"Host": host[:port] of the public endpoint of the same pair}.
  HeaderMap HostHeader() const;

 private:
  friend class Endpoints;
  std::optional<boost::urls::url> url_;
  // The pair's public URL at the time this endpoint was taken from it.
  std::optional<boost::urls::url> public_url_;
};

class Endpoints {
 public:
  // Both endpoints present with empty URLs.
  static Endpoints Initialized();

  Endpoint Public() const { return WithPair(public_); }
  Endpoint Internal() const { return WithPair(internal_); }
  Endpoint& MutablePublic() { return public_; }
  Endpoint& MutableInternal() { return internal_; }

  bool Empty() const { return public_.Empty() && internal_.Empty(); }
  HeaderMap HostHeader() const { return Internal().HostHeader(); }

  // Reads "PUBLIC_BASE_URL" then "INTERNAL_BASE_URL" (non-empty values only);
  // the first parse error is returned at once.
  utils::Result<void> UnmarshalHeaders(const std::function<std::string(std::string_view)>& get_header);
  HeaderMap MarshalHeaders() const;
  utils::Result<void> LoadENV();

 private:
  Endpoint WithPair(const Endpoint& e) const {
    Endpoint out = e;
    out.public_url_ = public_.url_;
    return out;
  }
  Endpoint public_;
  Endpoint internal_;
};

// A URL for a peer together with the headers the peer must send.
struct HeaderURL {
  std::string url;
  HeaderMap headers;
  boost::json::value ToJSON() const;
  static HeaderURL FromEndpoint(const Endpoint& e) { return {e.String(), e.HostHeader()}; }
};

// A value computed from the endpoints of the request that answers a record.
// Copies are independent: fulfilling returns a new value.
template <typename T>
class FulfillmentValue {
 public:
  using Compute = std::function<utils::Result<T>(const Endpoints&)>;

  FulfillmentValue() = default;
  explicit FulfillmentValue(Compute run) : run_(std::make_shared<const Compute>(std::move(run))) {}

  const T& Value() const { return value_; }
  bool HasComputation() const { return run_ != nullptr; }
  FulfillmentValue SetValue(T v) const {
    FulfillmentValue out = *this;
    out.value_ = std::move(v);
    return out;
  }
  // A copy holding the computed value (zero value on failure) and the error.
  std::pair<FulfillmentValue, utils::Error> OnFulfillmentWithValue(const Endpoints& e) const {
    FulfillmentValue out = *this;
    out.value_ = T{};
    if (!run_) return {out, {}};
    auto r = (*run_)(e);
    if (!r) return {out, r.error()};
    out.value_ = std::move(*r);
    return {out, {}};
  }

 private:
  T value_{};
  std::shared_ptr<const Compute> run_;
};

// Deferred job data (Data of a Value) that renders itself as JSON.
template <typename T>
class FulfillmentData final : public Fulfillment {
 public:
  using ToJSONFn = std::function<boost::json::value(const T&)>;
  FulfillmentData(FulfillmentValue<T> v, ToJSONFn to_json) : v_(std::move(v)), to_json_(std::move(to_json)) {}
  utils::Result<std::shared_ptr<const Fulfillment>> OnFulfillment(const Endpoints& e) const override {
    auto [nv, err] = v_.OnFulfillmentWithValue(e);
    if (err) return utils::Fail(err);
    return std::shared_ptr<const Fulfillment>(std::make_shared<FulfillmentData>(std::move(nv), to_json_));
  }
  boost::json::value ToJSON() const override { return to_json_(v_.Value()); }
  const FulfillmentValue<T>& Get() const { return v_; }

 private:
  FulfillmentValue<T> v_;
  ToJSONFn to_json_;
};

// "internal endpoint is empty"
const utils::Error& ErrInternalEndpointEmpty();

}  // namespace norvane::rpc
