/*
 * Defines the status words that jobs carry as plain strings, and declares the lookups that turn
 * such a word into message text.
 */
#pragma once
// The job status word and its word forms for human messages.

#include <string>
#include <string_view>

namespace norvane::rpc {

using Status = std::string;

// The table in status.cpp matches these exact spellings; a word changed only here would get the
// fallback forms.
inline constexpr std::string_view kEnqueued = "enqueued";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kNotFound = "not_found";

std::string Noun(std::string_view status);
std::string Verb(std::string_view status);
std::string PastTenseVerb(std::string_view status);
std::string PresentParticiple(std::string_view status);

}  // namespace norvane::rpc
