/*
 * Looks up the wording for a status in one fixed table, so a known word costs a short linear scan;
 * a word without a row falls back to text built from the input itself.
 */
#include "norvane-rpc/status.hpp"

#include <array>

namespace norvane::rpc {

namespace {

struct Forms {
  std::string_view status, noun, verb, past, participle;
};

constexpr std::array<Forms, 7> kForms{{
    {"error", "error", "errored", "errored", "errored"},
    {"failed", "failure", "fail", "failed", "failed"},
    {"canceled", "cancellation", "cancel", "canceled", "canceled"},
    {"complete", "completion", "complete", "completed", "completed"},
    {"enqueued", "enqueued", "enqueue", "enqueued", "enqueuing"},
    {"in_progress", "in_progress", "progress", "progressed", "progressing"},
    {"not_found", "not found", "not found", "not found", "not found"},
}};

// Matches the whole word, case included, and gives null when no row fits. The pointer refers to a
// constexpr table, so it stays valid for the life of the program.
const Forms* Find(std::string_view s) {
  for (const auto& f : kForms)
    if (f.status == s) return &f;
  return nullptr;
}

}  // namespace

std::string Noun(std::string_view s) {
  auto* f = Find(s);
  return std::string(f ? f->noun : s);
}
std::string Verb(std::string_view s) {
  auto* f = Find(s);
  return std::string(f ? f->verb : s);
}
// An unknown word simply gains "ed": "reject" becomes "rejected".
std::string PastTenseVerb(std::string_view s) {
  auto* f = Find(s);
  return f ? std::string(f->past) : std::string(s) + "ed";
}
std::string PresentParticiple(std::string_view s) {
  auto* f = Find(s);
  return f ? std::string(f->participle) : std::string(s) + "ed";
}

}  // namespace norvane::rpc
