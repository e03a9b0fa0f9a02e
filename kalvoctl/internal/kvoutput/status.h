// Status errors: every outcome of a command is a status code of the RPC code
// space (plus the tool's own 1001) and a message. Errors without a code of
// their own (files, processes, prompts, parsers) count as code 2.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "internal/kvoutput/sprintf.h"

namespace kalvoctl::kvoutput {

enum StatusCode : std::uint32_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kNotFound = 5,
  kFailedPrecondition = 9,
  kUnavailable = 14,
  kPartialFailure = 1001,
};

class Status {
 public:
  Status() = default;  // success
  Status(std::uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  // An error without a code of its own.
  static Status Unknown(std::string message) { return Status(kUnknown, std::move(message)); }
  // A service reply: its code and message pass through unchanged.
  static Status FromGrpc(const grpc::Status& status);

  bool ok() const { return code_ == kOk; }
  std::uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::uint32_t code_ = kOk;
  std::string message_;
};

// The code and message of an outcome: 0 and "" for success.
inline std::pair<std::uint32_t, std::string> ExtractCodeMessage(const Status& status) {
  return {status.code(), status.message()};
}

template <class... Args>
Status SyntaxError(std::string_view format, const Args&... args) {
  return Status(kInvalidArgument, Sprintf(format, args...));
}
template <class... Args>
Status GeneralError(std::string_view format, const Args&... args) {
  return Status(kFailedPrecondition, Sprintf(format, args...));
}
template <class... Args>
Status CommandPartialError(std::string_view format, const Args&... args) {
  return Status(kPartialFailure, Sprintf(format, args...));
}
template <class... Args>
Status NonExistError(std::string_view format, const Args&... args) {
  return Status(kNotFound, Sprintf(format, args...));
}

}  // namespace kalvoctl::kvoutput
