/*
 * Checks how an error record becomes text, JSON, log attributes and status words. The JSON tests
 * encode through one helper and compare whole strings, so key order and explicit nulls are part of
 * what they hold fixed. Decoding is tested by reading a record, looking at its fields and encoding
 * it again. The remaining tests cover the options that build a result value and the table of word
 * forms for a status.
 */
#include <gtest/gtest.h>

#include "norvane-rpc/errors.hpp"
#include "utils/json.hpp"

using namespace norvane::rpc;
namespace nu = norvane::utils;

namespace {
// A failed encode is reported with its message and gives an empty string, so the caller's
// comparison fails too instead of reading a missing value.
std::string J(const ErrorResponse& r) {
  auto v = r.ToJSON();
  EXPECT_TRUE(v) << (v ? "" : v.error().Message());
  return v ? nu::json::Serialize(*v) : "";
}
}  // namespace

// A message wins over everything else. Without one the text is the operation, with the path added
// if there is one. A path alone gives no text, and the record then counts as empty.
TEST(ErrorResponseText, ComposesFromOperationAndPath) {
  struct Case {
    std::string message, operation, path, want;
  } cases[] = {
      {"", "Stat", "/a/b", "Stat for `/a/b`"},
      {"", "Stat", "", "Stat"},
      {"boom", "Stat", "/a", "boom"},
      {"", "", "/a", ""},
  };
  for (const auto& c : cases) {
    ErrorResponse r;
    r.message = c.message;
    r.operation = c.operation;
    r.path = c.path;
    EXPECT_EQ(r.Text(), c.want);
    EXPECT_EQ(r.Empty(), c.want.empty());
  }
}

TEST(ErrorResponseJSON, HandWrittenFixtures) {
  // Internal detail alone does not make a record worth writing: the whole record becomes null and
  // the detail is not shown.
  ErrorResponse only_internal;
  only_internal.internal = boost::json::object{{"k", 1}};
  EXPECT_EQ(J(only_internal), "null");

  // With neither an original error nor other detail, "internal" still holds an empty "error"
  // object.
  ErrorResponse msg_type;
  msg_type.message = "m";
  msg_type.type = "t";
  EXPECT_EQ(J(msg_type),
            R"({"error":"m","instance":"","type":"t","operation":"","path":"","backtrace":null,"internal":{"error":{}}})");

  // The composed text is written under "error", while operation and path also keep their own keys.
  ErrorResponse composed;
  composed.operation = "RunJob";
  composed.path = "/x";
  EXPECT_EQ(J(composed),
            R"({"error":"RunJob for `/x`","instance":"","type":"","operation":"RunJob","path":"/x","backtrace":null,"internal":{"error":{}}})");

  // A nested chain: innermost first under "errors", the outer error on top.
  ErrorResponse chained = NewErrorResponse(nu::Error::Wrap(nu::Error::Wrap(nu::Error::New("inner"), "mid"), "outer"));
  // The list holds the two inner links only; the outermost text stands beside it and is not
  // repeated there.
  EXPECT_EQ(J(chained),
            R"({"error":"outer: mid: inner","instance":"","type":"","operation":"","path":"","backtrace":null,)"
            R"("internal":{"error":{"error":"outer: mid: inner","errors":[{"error":"inner"},{"error":"mid: inner"}]}}})");

  // Other detail beside a description: keys in lexical order, "error" added.
  ErrorResponse with_other = NewErrorResponse(nu::Error::Kinded("*fs.PathError", "open x: denied"));
  // Set as scope, then retry_strategy, but written the other way round, after the added "error".
  with_other.internal = boost::json::object{{"scope", "file"}, {"retry_strategy", "never"}};
  EXPECT_EQ(J(with_other),
            R"({"error":"open x: denied","instance":"","type":"","operation":"","path":"","backtrace":null,)"
            R"("internal":{"error":{"type":"*fs.PathError","error":"open x: denied"},"retry_strategy":"never","scope":"file"}})");

  // Other detail alone (no original error): written as it is.
  ErrorResponse other_alone;
  other_alone.message = "m";
  // The keys stay as inserted, z before a; sorting applies only when an original error is merged
  // in.
  other_alone.internal = boost::json::object{{"z", 1}, {"a", 2}};
  EXPECT_EQ(J(other_alone),
            R"({"error":"m","instance":"","type":"","operation":"","path":"","backtrace":null,"internal":{"z":1,"a":2}})");

  // Other detail that is not an object with a description: encoding fails.
  ErrorResponse bad = NewErrorResponse(nu::Error::New("x"));
  // A bare number has no place for the "error" key, so encoding reports a failure instead of
  // dropping either part.
  bad.internal = boost::json::value(5);
  EXPECT_FALSE(bad.ToJSON());
}

TEST(ErrorResponseJSON, DecodesPeerRecords) {
  auto v = nu::json::Parse(
      R"({"error":"e","instance":"i","type":"t","operation":"o","path":"p","backtrace":["a.go:1 f"],)"
      R"("internal":{"error":{"type":"T","error":"inner","errors":[{"error":"x"}]},"retry_strategy":"never"}})");
  ASSERT_TRUE(v);
  auto r = ErrorResponse::FromJSON(*v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->message, "e");
  EXPECT_EQ(r->path, "p");
  // Decoding splits "internal": its "error" object becomes internal_err, and what is left stays in
  // internal.
  EXPECT_EQ(r->internal_err.Message(), "inner");
  ASSERT_TRUE(r->internal);
  EXPECT_EQ(nu::json::Serialize(*r->internal), R"({"retry_strategy":"never"})");
  // Re-encoded: the stack is empty, so backtrace is null; the decoded chain is kept.
  EXPECT_EQ(J(*r),
            R"({"error":"e","instance":"i","type":"t","operation":"o","path":"p","backtrace":null,)"
            R"("internal":{"error":{"type":"T","error":"inner","errors":[{"error":"x"}]},"retry_strategy":"never"}})");

  // Inside "internal", "error" must be an object. A plain string there makes decoding fail.
  auto bad = nu::json::Parse(R"({"error":"e","internal":{"error":"not an object"}})");
  EXPECT_FALSE(ErrorResponse::FromJSON(*bad));
}

TEST(ValueOptions, LaterOptionWinsAndStackIsCaptured) {
  // Options are applied from left to right: "second" overwrites "first", and the type set between
  // them stays.
  Value v = ErrorValue({Message("first"), Type("a"), Message("second")});
  EXPECT_EQ(v.status, "error");
  EXPECT_EQ(v.error_response.message, "second");
  EXPECT_EQ(v.error_response.type, "a");
  ASSERT_TRUE(v.error_response.stack);
  EXPECT_FALSE(v.error_response.stack->Empty());
  EXPECT_EQ(NotFoundValue().status, "not_found");
  EXPECT_EQ(FailedValue().status, "failed");

  // WithInstance fills in an identifier only where there is none, so one that is already set
  // survives.
  ErrorResponse r;
  r.instance = "keep";
  EXPECT_EQ(r.WithInstance().instance, "keep");
  EXPECT_EQ(ErrorResponse{}.WithInstance().instance.size(), 15u);
}

TEST(ErrorResponseLogAttrs, OnlyNonEmptyInOrder) {
  ErrorResponse r = NewErrorResponse(nu::Error::New("orig"));
  r.message = "msg";
  r.type = "t";
  auto attrs = r.LogAttrs();
  std::vector<std::string> keys;
  // Comparing the full list of keys checks the order and also that unset fields, such as operation
  // and path, add nothing.
  for (auto& a : attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"error_original", "error_message", "error_type"}));
}

// Each row gives a status and its noun, verb, past tense and participle. The last row is a word
// without an entry of its own: "jump" stays as noun and verb, and gets "ed" for the other two.
TEST(StatusWords, Table) {
  struct Case {
    const char *s, *noun, *verb, *past, *part;
  } cases[] = {
      {"error", "error", "errored", "errored", "errored"},
      {"failed", "failure", "fail", "failed", "failed"},
      {"canceled", "cancellation", "cancel", "canceled", "canceled"},
      {"complete", "completion", "complete", "completed", "completed"},
      {"enqueued", "enqueued", "enqueue", "enqueued", "enqueuing"},
      {"in_progress", "in_progress", "progress", "progressed", "progressing"},
      {"not_found", "not found", "not found", "not found", "not found"},
      {"jump", "jump", "jump", "jumped", "jumped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Noun(c.s), c.noun);
    EXPECT_EQ(Verb(c.s), c.verb);
    EXPECT_EQ(PastTenseVerb(c.s), c.past);
    EXPECT_EQ(PresentParticiple(c.s), c.part);
  }
}
