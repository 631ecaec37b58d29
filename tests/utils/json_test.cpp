#include <gtest/gtest.h>

#include "utils/fields.hpp"
#include "utils/json.hpp"

namespace nu = norvane::utils;
namespace bj = boost::json;

TEST(JsonWriter, NumbersLikeTheService) {
  // Expected texts are what the service's JSON writer produces.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {7.0, "7"},       {2.5, "2.5"},          {0.1, "0.1"},         {-3.0, "-3"},
      {1e20, "100000000000000000000"},         {1e21, "1e+21"},      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"}, {1e-7, "1e-07"},     {123456789.125, "123456789.125"},
      {0.0, "0"},       {-0.5, "-0.5"},        {3.0000000000000004, "3.0000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    nu::json::AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  EXPECT_EQ(nu::json::Serialize(bj::value(std::int64_t{-42})), "-42");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t\x01", true, R"("\n\r\t\u0001")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"caf\xC3\xA9", true, "\"caf\xC3\xA9\""},
      {"bad\xFFutf", true, R"("bad\ufffdutf")"},
      {"\xE2\x80\xA8", true, R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    nu::json::AppendString(out, c.in, {.escape_html = c.html});
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, ObjectsKeepInsertionOrder) {
  bj::object o;
  o["z"] = 1;
  o["a"] = bj::array{true, nullptr, "x"};
  o["m"] = bj::object{{"k", 2.5}};
  EXPECT_EQ(nu::json::Serialize(o), R"({"z":1,"a":[true,null,"x"],"m":{"k":2.5}})");
}

namespace {
struct Inner {
  std::string name;
  static constexpr auto Fields() { return std::make_tuple(nu::Field("name", &Inner::name)); }
};
struct Rec {
  std::string path;
  std::int64_t limit = 0;
  bool recursive = false;
  nu::FloatSeconds timeout;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  std::string secret;
  static constexpr auto Fields() {
    return std::make_tuple(nu::Field("path", &Rec::path), nu::Field("limit", &Rec::limit),
                           nu::Field("recursive", &Rec::recursive), nu::Field("timeout", &Rec::timeout),
                           nu::Field("inner", &Rec::inner), nu::Field("tags", &Rec::tags, {.omit_empty = true}),
                           nu::Field("secret", &Rec::secret, {.log_hidden = true}));
  }
};
}  // namespace

TEST(MapToStruct, MatchesExactThenCaseInsensitiveAndIgnoresUnknown) {
  auto v = nu::json::Parse(R"({"PATH":"/a","path":"/b","Limit":5,"unknown":1,"inner":{"NAME":"n"},"timeout":1.5})");
  ASSERT_TRUE(v);
  auto r = nu::MapToStruct<Rec>(*v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->path, "/b");
  EXPECT_EQ(r->limit, 5);
  ASSERT_TRUE(r->inner);
  EXPECT_EQ(r->inner->name, "n");
  EXPECT_FLOAT_EQ(r->timeout.value, 1.5f);
}

TEST(MapToStruct, WrongKindsAreErrors) {
  const char* bad[] = {R"({"path":5})", R"({"limit":"x"})", R"({"limit":1.5})", R"({"recursive":"true"})",
                       R"({"tags":"a"})", R"({"inner":[]})", R"([1])"};
  for (const char* text : bad) {
    auto v = nu::json::Parse(text);
    ASSERT_TRUE(v);
    EXPECT_FALSE(nu::MapToStruct<Rec>(*v)) << text;
  }
  auto v = nu::json::Parse(R"({"limit":"x"})");
  EXPECT_EQ(nu::MapToStruct<Rec>(*v).error().Message(),
            "json: cannot unmarshal string into field limit of type integer");
}

TEST(StructToMap, EncodesInDeclaredOrderWithOmitEmpty) {
  Rec r;
  r.path = "p";
  r.timeout.value = 0.25f;
  auto m = nu::StructToMap(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(nu::json::Serialize(*m),
            R"({"path":"p","limit":0,"recursive":false,"timeout":0.25,"inner":null,"secret":""})");
}

TEST(Merge, DeepMergeRules) {
  auto a = nu::json::Parse(R"({"keep":1,"both":1,"nest":{"x":1,"y":{"z":1}},"obj":{"a":1}})")->get_object();
  auto b = nu::json::Parse(R"({"both":2,"nest":{"y":{"w":2}},"obj":3,"new":true})")->get_object();
  nu::json::MergeInto(a, b);
  EXPECT_EQ(nu::json::Serialize(a),
            R"({"keep":1,"both":2,"nest":{"x":1,"y":{"z":1,"w":2}},"obj":3,"new":true})");
}
