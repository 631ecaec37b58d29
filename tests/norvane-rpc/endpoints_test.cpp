/*
 * Checks how base URLs taken from headers become a public and an internal endpoint, and how a
 * value that depends on them is worked out later. Endpoints::Initialized gives an empty pair,
 * UnmarshalHeaders fills it through a lookup function, and a FulfillmentValue then runs its own
 * function on the result.
 */
#include <gtest/gtest.h>

#include "norvane-rpc/endpoints.hpp"
#include "norvane-rpc/job.hpp"
#include "utils/json.hpp"

using namespace norvane::rpc;

namespace {
// The map is copied into the lambda, so the lookup outlives the argument. A header that is not in
// the map reads as an empty string.
std::function<std::string(std::string_view)> Headers(std::map<std::string, std::string> h) {
  return [h](std::string_view k) {
    auto it = h.find(std::string(k));
    return it == h.end() ? std::string() : it->second;
  };
}
}  // namespace

TEST(Endpoints, JoinPathAndHostHeader) {
  auto e = Endpoints::Initialized();
  ASSERT_TRUE(e.UnmarshalHeaders(Headers({{"PUBLIC_BASE_URL", "https://files.example.com:8443/pub"},
                                          {"INTERNAL_BASE_URL", "http://10.0.0.1/base/"}})));
  auto in = e.Internal();
  EXPECT_EQ(in.JoinPath({"norvane_rpc", "abc"}).String(), "http://10.0.0.1/base/norvane_rpc/abc");
  // The ".." removes "a" but stays below /base, and the slash ending the last part is kept.
  EXPECT_EQ(in.JoinPath({"a", "../b", "c/"}).String(), "http://10.0.0.1/base/b/c/");
  // The internal endpoint sends the public host and port, not 10.0.0.1. Without a public URL, as
  // in the next test, the header is empty.
  EXPECT_EQ(in.HostHeader().at("Host"), "files.example.com:8443");
  EXPECT_EQ(e.Public().HostHeader().at("Host"), "files.example.com:8443");
  EXPECT_EQ(e.MarshalHeaders().at("INTERNAL_BASE_URL"), "http://10.0.0.1/base/");
}

TEST(Endpoints, OnlyInternalLeavesPublicEmpty) {
  auto e = Endpoints::Initialized();
  ASSERT_TRUE(e.UnmarshalHeaders(Headers({{"INTERNAL_BASE_URL", "http://i/"}})));
  EXPECT_TRUE(e.Public().Empty());
  EXPECT_EQ(e.Internal().HostHeader().at("Host"), "");
  EXPECT_FALSE(e.Empty());
}

TEST(FulfillmentValue, UnfulfilledIsZeroAndFulfilmentCopies) {
  FulfillmentValue<std::string> v([](const Endpoints& e) -> norvane::utils::Result<std::string> {
    if (e.Internal().Empty()) return norvane::utils::Fail(ErrInternalEndpointEmpty());
    return e.Internal().String();
  });
  EXPECT_EQ(norvane::utils::json::Serialize(boost::json::value(v.Value())), R"("")");
  // The failure comes back beside the value instead of being thrown.
  auto [empty_res, err] = v.OnFulfillmentWithValue(Endpoints::Initialized());
  EXPECT_EQ(err.Message(), "internal endpoint is empty");
  auto e = Endpoints::Initialized();
  ASSERT_TRUE(e.MutableInternal().Set("http://x/"));
  auto [ok, err2] = v.OnFulfillmentWithValue(e);
  EXPECT_FALSE(err2);
  EXPECT_EQ(ok.Value(), "http://x/");
  EXPECT_EQ(v.Value(), "");  // the original is unchanged
  EXPECT_EQ(v.SetValue("set").Value(), "set");
}
