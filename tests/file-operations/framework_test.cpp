// The client framework: message grammar, error helpers, the registry, client
// creation, charging, SOCKS choice and the File record.

#include <gtest/gtest.h>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <set>

#include "file-operations/client_job.hpp"
#include "file-operations/clients/filesystem/filesystem.hpp"
#include "file-operations/errors.hpp"
#include "file-operations/file.hpp"
#include "file-operations/list/list.hpp"
#include "file-operations/metadata/metadata.hpp"
#include "http/request_logging.hpp"
#include "test_util.hpp"

namespace norvane::files {
namespace {

using namespace testing;

// Each input goes through SnakeCase and the result through Humanize, because messages are built
// from identifiers in mixed spellings. Hyphens and spaces become underscores. A capital gets an
// underscore in front when it follows a lower-case letter or a digit, so "file2Name" gives
// "file2_name", while a run of capitals stays one word: "HTTPServer" gives "httpserver".
TEST(MessageGrammar, SnakeCaseAndHumanize) {
  struct Case {
    std::string in, snake, human;
  };
  const Case cases[] = {
      {"moveFile", "move_file", "Move file"},
      {"path_is_filename", "path_is_filename", "Path is filename"},
      {"not_found", "not_found", "Not found"},
      {"unsupported-remote-server-feature", "unsupported_remote_server_feature", "Unsupported remote server feature"},
      {"HTTPServer", "httpserver", "Httpserver"},
      {"file2Name", "file2_name", "File2 name"},
      {"Move file", "move_file", "Move file"},
      {"RunJob", "run_job", "Run job"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnakeCase(c.in), c.snake) << c.in;
    EXPECT_EQ(Humanize(SnakeCase(c.in)), c.human) << c.in;
  }
  // Called without SnakeCase first, Humanize must lower every letter after the first by itself.
  EXPECT_EQ(Humanize("ALL_CAPS"), "All caps");
}

// FileError joins the client name, the humanized operation and type, and the path in backticks.
// Each missing part takes its own punctuation with it, so no stray colon or empty pair of
// backticks is left.
TEST(MessageGrammar, FileErrorMessages) {
  // "move_file" becomes "Move file" and "not_found" becomes "Not found", but the path is copied
  // unchanged, since humanizing it would name a different file.
  auto v = FileError("norvane_agent", {rpc::Operation("move_file"), rpc::Type("not_found"), rpc::Path("a/b.txt")});
  EXPECT_EQ(v.status, "error");
  EXPECT_EQ(v.error_response.message, "norvane_agent - Move file: Not found `a/b.txt`");
  EXPECT_FALSE(v.error_response.stack == nullptr || v.error_response.stack->Empty());

  // A message set by an option is replaced; without a type the status's
  // past tense stands in.
  v = FileError("c", {rpc::Message("ignored"), rpc::Operation("metadata"), rpc::Path("x")});
  // The status is "error", so "errored" fills the place where the type would stand.
  EXPECT_EQ(v.error_response.message, "c - Metadata: errored `x`");
  v = FileError("c", {});
  // With no operation and no path only the client name, the dash and the status word remain.
  EXPECT_EQ(v.error_response.message, "c - errored");

  // The not-found type wins over a type given in the options.
  v = FileNotFound("c", {rpc::Type("timeout"), rpc::Path("p")});
  EXPECT_EQ(v.error_response.type, "not_found");
  EXPECT_EQ(v.error_response.message, "c - Not found `p`");
  EXPECT_EQ(v.status, "error");
}

// With no type to show, BuildMessage turns the status into a past tense. Words already in that
// form stay as they are, "in_progress" has its own form, and an unknown word simply gets "ed", as
// "weird" shows.
TEST(MessageGrammar, StatusPastTenseAndDataMarkers) {
  const std::pair<std::string, std::string> words[] = {
      {"error", "errored"},   {"failed", "failed"},         {"canceled", "canceled"}, {"complete", "completed"},
      {"enqueued", "enqueued"}, {"not_found", "not found"}, {"in_progress", "progressed"}, {"weird", "weirded"}};
  for (const auto& [status, word] : words) {
    // Only the status is set, so the word under test is all that follows the dash.
    rpc::Value v;
    v.status = status;
    EXPECT_EQ(BuildMessage("c", v).error_response.message, "c - " + word) << status;
  }

  // A marker string in data steers BuildMessage: "skip_error_ctx" keeps the caller's message word
  // for word, even though a type is present that would otherwise be used. The marker is an
  // instruction and not a result, so data must be empty afterwards.
  rpc::Value skip = rpc::ErrorValue({rpc::Message("my own words"), rpc::Type("timeout")});
  skip.data = bj::value("skip_error_ctx");
  auto out = BuildMessage("c", skip);
  EXPECT_EQ(out.error_response.message, "my own words");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out.data));

  // The opposite marker has the message rebuilt from the type: "replaced" gives way to "c -
  // Timeout". It is removed from data in the same way.
  rpc::Value ensure = rpc::ErrorValue({rpc::Message("replaced"), rpc::Type("timeout")});
  ensure.data = bj::value("ensure_error_ctx");
  out = BuildMessage("c", ensure);
  EXPECT_EQ(out.error_response.message, "c - Timeout");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out.data));
}

// The retry hint and the original error share the one "internal" object, so adding either must not
// overwrite the other. Of the scopes passed to RetryStrategy, the first is the one reported.
TEST(ErrorHelpers, RetryHintInInternal) {
  auto v = FileError("c", {RetryStrategy("none", {"resource", "ignored"}), rpc::Type("not_found"),
                           rpc::OriginalError(utils::Error::New("boom"))});
  auto j = v.error_response.ToJSON();
  ASSERT_TRUE(j.has_value());
  const auto& internal = j->at("internal").as_object();
  EXPECT_EQ(internal.at("retry_strategy"), "none");
  EXPECT_EQ(internal.at("scope"), "resource");
  EXPECT_EQ(internal.at("error").at("error"), "boom");

  // Without a scope the key is still present with an empty string, so a reader can look it up
  // unconditionally.
  auto none = FileError("c", {RetryStrategy("exponential_backoff")});
  EXPECT_EQ(none.error_response.internal->at("scope"), "");
}

// An unsupported feature has the status "failed", unlike FileError's "error", and its text carries
// no client prefix. The same sentence must come out of the plain error, the value's Text and the
// JSON.
TEST(ErrorHelpers, UnsupportedFeature) {
  EXPECT_EQ(UnsupportedFeature("norvane_agent", "list").Message(), "remote type: norvane_agent is unable to list");
  auto v = UnsupportedFeatureValue("norvane_agent", "read_at");
  EXPECT_EQ(v.status, "failed");
  EXPECT_EQ(v.error_response.type, "unsupported-remote-server-feature");
  EXPECT_EQ(v.error_response.Text(), "remote type: norvane_agent is unable to read_at");
  auto j = v.error_response.ToJSON();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->at("error"), "remote type: norvane_agent is unable to read_at");
  // This type name is part of the output and matches no C++ namespace here, so renaming classes
  // must not alter it.
  EXPECT_EQ(j->at("internal").at("error").at("type"), "*fileoperations.UnsupportedFeature");
}

// A builder that remembers which one answered.
class FakeClient final : public Client {
 public:
  FakeClient(std::string name, int id) : name_(std::move(name)), id_(id) {}
  std::string ClientName() const override { return name_; }
  int id() const { return id_; }

 private:
  std::string name_;
  int id_;
};

// Init ignores the context and the source and hands its own id to the client. Two builders may
// therefore share a name and a test can still tell which of them served the request. The aliases
// are offered through the second base, ClientAliases.
class FakeBuilder final : public ClientBuilder, public ClientAliases {
 public:
  FakeBuilder(std::string name, int id, std::vector<std::string> aliases = {})
      : name_(std::move(name)), id_(id), aliases_(std::move(aliases)) {}
  std::string ClientName() const override { return name_; }
  std::vector<std::string> ClientNames() const override { return aliases_; }
  Result<ClientPtr> Init(rpc::Context&, const ClientSourcer&) const override {
    return std::make_shared<FakeClient>(name_, id_);
  }

 private:
  std::string name_;
  int id_;
  std::vector<std::string> aliases_;
};

ClientSource Src(std::string_view json) {
  ClientSource s;
  s.src = Obj(json);
  return s;
}

// Gives -1 for a failed result as well as for a client of another kind, so an expected id such as
// 1 or 3 cannot match by accident.
int IdOf(const Result<ClientPtr>& c) {
  auto* f = c ? dynamic_cast<FakeClient*>(c->get()) : nullptr;
  return f ? f->id() : -1;
}

// The order of lookup is a bound client first, then exact names, then aliases. Among builders with
// the same name the earliest registered wins.
TEST(FileClients, Lookup) {
  auto ctx = JobContext("list");
  FileClients empty;
  auto r = empty.CreateClient(ctx, Src(R"({"server_type":"a"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no set clients");

  // "a" is the name of two builders and also an alias of the third, so one request for it tests
  // both the order and the handling of duplicates.
  FileClients reg({std::make_shared<FakeBuilder>("a", 1), std::make_shared<FakeBuilder>("a", 2),
                   std::make_shared<FakeBuilder>("b", 3, std::vector<std::string>{"a", "bee"})});
  EXPECT_EQ(IdOf(reg.CreateClient(ctx, Src(R"({"server_type":"a"})"))), 1);  // exact names before aliases
  // No builder is named "bee", so the search goes on to the aliases and ends at the third builder.
  EXPECT_EQ(IdOf(reg.CreateClient(ctx, Src(R"({"server_type":"bee"})"))), 3);
  // Names are compared with case, and the error repeats the requested name as it was given.
  r = reg.CreateClient(ctx, Src(R"({"server_type":"A"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown server_type: A");
  r = reg.CreateClient(ctx, Src(R"({})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown server_type: ");
  // An undecodable server_type counts as none.
  r = reg.CreateClient(ctx, Src(R"({"server_type":5})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown server_type: ");

  EXPECT_TRUE(reg.Has("b"));
  // Has looks at names alone: "bee" can create a client, as shown above, and is still not reported
  // here.
  EXPECT_FALSE(reg.Has("bee"));
  // Contains goes by the client's name. Id 9 belongs to no builder in the registry, yet the client
  // counts as contained.
  EXPECT_TRUE(reg.Contains(FakeClient("a", 9)));
  // Builders with a duplicate name are kept, not merged.
  EXPECT_EQ(reg.Clients().size(), 3u);
  EXPECT_EQ(reg.ClientName(), "");

  // A bound client is used whatever the source asks for.
  FileClients bound({std::make_shared<FakeBuilder>("a", 1)}, std::make_shared<FakeClient>("z", 7));
  EXPECT_EQ(IdOf(bound.CreateClient(ctx, Src(R"({"server_type":"nothing"})"))), 7);
  EXPECT_EQ(bound.ClientName(), "z");
  // Calling Init with nothing must not lose the bound client.
  EXPECT_EQ(bound.Init({}).ClientName(), "z");
}

// Implements Chargable in order to refuse, which lets the test separate a client's veto from the
// source's own settings.
class NoCharge final : public Client, public Chargable {
 public:
  std::string ClientName() const override { return "nc"; }
  bool ChargeBandwidth() const override { return false; }
};

// Charging needs the flag and a non-zero remote server id in the source, and a client that does
// not refuse. If any of these is missing the answer is false.
TEST(Charging, Rule) {
  struct Case {
    const char* src;
    bool want;
  };
  const Case cases[] = {
      {R"({"charge_bandwidth":true,"remote_server_id":7})", true},
      {R"({"charge_bandwidth":true,"remote_server_id":0})", false},
      {R"({"charge_bandwidth":true})", false},
      {R"({"charge_bandwidth":false,"remote_server_id":7})", false},
      {R"({"charge_bandwidth":"yes","remote_server_id":7})", false},  // undecodable: zero values
  };
  for (const auto& c : cases) {
    auto s = Src(c.src);
    // A null client is allowed and leaves the decision to the source alone.
    EXPECT_EQ(ChargeBandwidth(nullptr, &s), c.want) << c.src;
  }
  // The first case would be charged, so the difference between the next two results can come only
  // from the client.
  auto s = Src(cases[0].src);
  NoCharge nc;
  FakeClient plain("p", 0);
  EXPECT_FALSE(ChargeBandwidth(&nc, &s));
  // A client that does not implement Chargable has no say and changes nothing.
  EXPECT_TRUE(ChargeBandwidth(&plain, &s));
  EXPECT_FALSE(ChargeBandwidth(&plain, nullptr));
}

// The chosen server is kept in three places: the job's metadata, the logs sent after the job, and
// the execution context, where it is stored as a proxy URL.
TEST(Socks, SingleEntryIsRecordedEverywhere) {
  auto ctx = JobContext("list");
  ASSERT_TRUE(ApplySocksServers(ctx, Src(R"({"socks_ips":["10.0.0.1"]})")));
  EXPECT_EQ(ctx.job->Metadata()->Snapshot().at("socks_server"), "10.0.0.1");
  EXPECT_EQ(ctx.PostEventLogs().at("socks_server"), "10.0.0.1");
  auto proxy = ctx.exec.ValueAs<boost::urls::url>(kProxyURLKey);
  ASSERT_TRUE(proxy.has_value());
  // The entry is a bare host, so the scheme and the port are added to it.
  EXPECT_EQ(proxy->buffer(), "socks5://10.0.0.1:1080");

  // No list: nothing happens.
  auto quiet = JobContext("list");
  ASSERT_TRUE(ApplySocksServers(quiet, Src(R"({})")));
  EXPECT_FALSE(quiet.exec.ValueAs<boost::urls::url>(kProxyURLKey).has_value());
  EXPECT_TRUE(quiet.PostEventLogs().empty());
}

// The choice depends on the job's uuid, so running the same job again goes through the same
// server, while different jobs are spread over the list.
TEST(Socks, PickIsStablePerJobAndSpreads) {
  auto src = Src(R"({"socks_ips":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4"]})");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // Produces 15 hex digits, different for each round; the first is "000000001234567".
    std::string uuid = fmt::format("{:015x}", 0x1234567u * (i + 1));
    // Two separate contexts share only the uuid, so equal picks cannot come from state left in one
    // of them.
    auto a = JobContext("list", {}, uuid);
    auto b = JobContext("list", {}, uuid);
    ASSERT_TRUE(ApplySocksServers(a, src));
    ASSERT_TRUE(ApplySocksServers(b, src));
    auto pa = a.job->Metadata()->Snapshot().at("socks_server");
    EXPECT_EQ(pa, b.job->Metadata()->Snapshot().at("socks_server"));
    seen.insert(std::string(pa.as_string()));
  }
  // Three of the four servers are enough, because hashing does not promise an even spread over 64
  // jobs.
  EXPECT_GE(seen.size(), 3u);
  // Known FNV-1a values fix the hash: an empty input returns the 64-bit offset basis, and "a"
  // covers one round of mixing.
  EXPECT_EQ(FNV1a64(""), 14695981039346656037ull);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(Socks, BadEntryFailsTheJob) {
  auto ctx = JobContext("list");
  // A host with a space cannot form a URL, and the error is returned instead of going on without a
  // proxy.
  EXPECT_FALSE(ApplySocksServers(ctx, Src(R"({"socks_ips":["bad host"]})")));
  EXPECT_FALSE(ApplySocksServers(ctx, Src(R"({"socks_ips":"10.0.0.1"})")));  // not a list
}

// Keeps order and duplicates, since the tests compare the whole sequence.
std::vector<std::string> AttrKeys(const rpc::Context& ctx) {
  std::vector<std::string> keys;
  // Read through the HTTP layer: the attributes must reach its outbound log line.
  for (const auto& a : http::OutgoingRequestLogAttrs(ctx.exec)) keys.push_back(a.key);
  return keys;
}

TEST(CreateClient, OutgoingLogAttributes) {
  auto ctx = JobContext("list");
  // An id of zero counts as not set and is left out, while the job id is logged regardless.
  ASSERT_TRUE(AddContextLogAttrs(ctx, Obj(R"({"site_id":0,"remote_server_id":0})")));
  EXPECT_EQ(AttrKeys(ctx), (std::vector<std::string>{"job_id"}));

  auto ctx2 = JobContext("list");
  ASSERT_TRUE(AddContextLogAttrs(ctx2, Obj(R"({"site_id":3,"remote_server_id":7})")));
  EXPECT_EQ(AttrKeys(ctx2), (std::vector<std::string>{"job_id", "site_id", "remote_server_id"}));
  // Attributes already on the context stay in front.
  ASSERT_TRUE(AddContextLogAttrs(ctx2, Obj(R"({})")));
  // The second call appends without looking for duplicates, which is why "job_id" appears twice.
  EXPECT_EQ(AttrKeys(ctx2), (std::vector<std::string>{"job_id", "site_id", "remote_server_id", "job_id"}));

  auto bad = JobContext("list");
  // A number given as a string is an error and is not converted.
  EXPECT_FALSE(AddContextLogAttrs(bad, Obj(R"({"site_id":"3"})")));
}

// Runs the whole path: the params are decoded, the registry finds the builder by server_type, and
// the params and the client's details are added to the job's logs. The source holds credentials,
// so it must not be logged as a whole.
TEST(CreateClient, RecordsParamsAndClientWithoutSecrets) {
  TempDir dir;
  FileClients reg({std::make_shared<filesystem::Builder>("local", filesystem::Config{dir.str(), false, ""})});
  FileClientJob<metadata::Params> job(reg);
  auto params = Obj(R"({"src":{"server_type":"local","root":"site","name":"Site","access_token":"secret-token"},
                        "path":"a.txt","site_id":3})");
  auto ctx = JobContext("metadata", params);
  auto created = job.CreateClient(ctx, params);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->params.path, "a.txt");
  EXPECT_EQ(created->params.ServerName(), "Site");
  auto logs = ctx.PostEventLogs();
  EXPECT_EQ(logs.at("path"), "a.txt");
  EXPECT_FALSE(logs.contains("src"));
  // The relative root "site" is logged as the full path below the builder's directory.
  EXPECT_EQ(logs.at("root"), bj::value((dir.path() / "site").string()));
  EXPECT_EQ(logs.at("server_type"), "local");
  // Searches the serialized text, so the token would be found under any key and at any depth.
  EXPECT_EQ(utils::json::Serialize(logs).find("secret-token"), std::string::npos);
  EXPECT_EQ(AttrKeys(ctx), (std::vector<std::string>{"job_id", "site_id"}));

  // Decoding failures end the run before a client exists.
  for (const char* bad : {R"({"src":{"server_type":"local"},"path":5})", R"({"src":"local","path":"a"})",
                          R"({"src":{"server_type":"local","root":7}})"}) {
    // A fresh context for each case keeps records of an earlier run out of this one.
    auto c2 = JobContext("metadata", Obj(bad));
    EXPECT_FALSE(job.CreateClient(c2, Obj(bad))) << bad;
  }
}

// Size and time are written as null when absent, so the keys are the same for each record.
// Fractions of a second lose their trailing zeros: 250 ms gives ".25", and a whole second has no
// fraction.
TEST(FileRecord, JSON) {
  File folder{"docs", "folder", std::nullopt, utils::TimePoint(std::chrono::seconds(1700000000)), false};
  EXPECT_EQ(utils::json::Serialize(folder.ToJSON()),
            R"({"name":"docs","type":"folder","size":null,"modified_at":"2023-11-14T22:13:20Z","read_only":false})");
  File file{"docs/a.txt", "file", 12,
            utils::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)), false};
  EXPECT_EQ(utils::json::Serialize(file.ToJSON()),
            R"({"name":"docs/a.txt","type":"file","size":12,"modified_at":"2023-11-14T22:13:20.25Z","read_only":false})");
  EXPECT_TRUE(file.ToJSON().at("size").is_int64());
  EXPECT_FALSE(file.IsDir());
  EXPECT_TRUE(folder.IsDir());
  File unknown{"x", "file", std::nullopt, std::nullopt, false};
  EXPECT_TRUE(unknown.ToJSON().at("modified_at").is_null());
  // A default Files is null, while one built from an empty vector is "[]", as checked at the end.
  // The two must stay distinct.
  EXPECT_EQ(utils::json::Serialize(Files().ToJSON()), "null");

  // The listing's own time formatter agrees with the general one.
  for (std::int64_t ns : {0LL, 1LL, 999999999LL, 1700000000123456789LL, 951782400000000000LL /* 2000-02-29 */,
                          4102444799999999999LL, -1LL, -86400000000001LL, 1000000LL}) {
    // The values cover the epoch, a leap day, full nine-digit fractions and times before 1970. For
    // a negative value the seconds must be rounded down: -1 ns belongs to the last second of 1969,
    // not to second zero.
    utils::TimePoint t{std::chrono::duration_cast<utils::Clock::duration>(std::chrono::nanoseconds(ns))};
    EXPECT_EQ(FormatModifiedAt(t), utils::FormatRFC3339NanoUTC(t)) << ns;
  }
  EXPECT_EQ(utils::json::Serialize(Files(std::vector<File>{}).ToJSON()), "[]");
}

// A listing in a job record is written straight from its entries: the text
// must be exactly what the record's JSON value gives, escapes included.
TEST(FileRecord, ListingInAJobRecordIsWrittenDirectly) {
  const utils::TimePoint t(std::chrono::seconds(1700000000) + std::chrono::microseconds(5));
  // The entries hold what a hand-written serializer easily gets wrong: HTML characters, quotes, a
  // line separator, a newline, missing fields and a size of 2^53, past which a double no longer
  // holds every integer.
  std::vector<File> entries{
      {"a <b> & \"c\"", "file", 0, t, true},
      {"dir/\u00e9\u2028\n", "folder", std::nullopt, std::nullopt, false},
      {"big", "file", std::int64_t{1} << 53, t, false},
  };
  for (auto files : {Files(), Files(std::vector<File>{}), Files(entries)}) {
    rpc::JobResponse r;
    r.status = "complete";
    r.uuid = "0123456789ab4cd";
    r.job = "list";
    r.metadata = bj::object{};
    r.data = list::ListData(files);
    auto text = r.MarshalJSON();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, utils::json::Serialize(*r.ToJSON()));
  }
  rpc::JobResponse r;
  // The comparison above would also pass if both writers made the same mistake, so one text is
  // spelled out. It also shows that a size of 0 stays 0 and does not become null.
  r.data = list::ListData(Files(std::vector<File>{entries[0]}));
  EXPECT_NE(r.MarshalJSON()->find(
                R"("data":[{"name":"a \u003cb\u003e \u0026 \"c\"","type":"file","size":0,)"
                R"("modified_at":"2023-11-14T22:13:20.000005Z","read_only":true}],"log":"")"),
            std::string::npos)
      << *r.MarshalJSON();
}

}  // namespace
}  // namespace norvane::files
