// The words of consistency-check schedules and policies.
#pragma once

#include <optional>
#include <string>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::set {

// "stop_on_error" and "auto_fix"; nullopt for any other word.
inline std::optional<::kvapi::CCPolicy> parsePolicy(const std::string& word) {
  if (word == "stop_on_error") return ::kvapi::CCP_STOP_ON_ERROR;
  if (word == "auto_fix") return ::kvapi::CCP_AUTO_FIX;
  return std::nullopt;
}

inline constexpr const char* kPolicyList = "Policies:\n  stop_on_error, auto_fix";

}  // namespace kalvoctl::set
