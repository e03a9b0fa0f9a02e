// How a management request opens, and how its refusals are answered.
//
// Full gate: the service mutex for the whole call, then the service must be
// started and not waiting for a reboot. Lock only: the mutex, no readiness
// test, so the request answers in every state of the service. No gate: the
// handler takes nothing. Gate refusals are not logged and leave the reply
// untouched.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

inline constexpr char kRebootPendingText[] =
    "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.";
inline constexpr char kNotActivatedText[] = "Service not activated";

// The readiness test alone: OK, or UNAVAILABLE with the reboot-pending text
// (told even though the service is then also not ready) or "Service not
// activated", followed by ": " and `start_failure` when the start failed for
// that reason, so that the administrator knows what to mend.
grpc::Status readiness_status(bool ready, bool need_reboot, std::string_view start_failure = {});

// Why the start failed: written by the start, read by any request thread
// (status requests are answered while the start runs, without the service
// mutex).
class StartFailure {
 public:
  // Keeps the first cause told.
  void set_if_empty(const std::string& cause);
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class RequestGate {
 public:
  enum class Kind { kFull, kLockOnly };

  // Takes the mutex (kept until the gate is destroyed) and, for a full gate,
  // makes the readiness test; `start_failure`, when given, is told in a
  // refusal.
  RequestGate(Kind kind, std::mutex& mutex, const std::atomic<bool>& ready, const std::atomic<bool>& need_reboot,
              const StartFailure* start_failure = nullptr);
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // True when the body may run; otherwise status() is the answer.
  bool open() const { return status_.ok(); }
  const grpc::Status& status() const { return status_; }

 private:
  std::unique_lock<std::mutex> lock_;
  grpc::Status status_;
};

// A refusal after the gate: logs `prefix` followed by `text` at `level` and
// answers `code` with `text` alone.
grpc::Status refuse(grpc::StatusCode code, const char* prefix, spdlog::level::level_enum level,
                    const std::string& text);

// INVALID_ARGUMENT with `text`, not logged.
inline grpc::Status invalid_argument(const std::string& text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
}

// One refused object of a multi-object request: logs `prefix` followed by
// `text` at `level` and appends {id, code, text} to the reply's failed list.
void add_failed_id(google::protobuf::RepeatedPtrField<kvapi::FailedIDStatus>& failed, std::uint32_t id,
                   grpc::StatusCode code, const char* prefix, spdlog::level::level_enum level,
                   const std::string& text);

}  // namespace kalvo
