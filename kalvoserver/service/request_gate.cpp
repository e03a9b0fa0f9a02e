/*
 * Decides whether a request may run and forms its refusals. A gate takes the service mutex before
 * it looks at the flags and keeps it until destroyed, while the start's failure cause has a mutex
 * of its own. Past the gate, a refusal's prefix goes to the log and the caller gets the bare text.
 */
#include "service/request_gate.h"

namespace kalvo {

grpc::Status readiness_status(bool ready, bool need_reboot, std::string_view start_failure) {
  if (need_reboot) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kRebootPendingText);
  if (!ready) {
    if (start_failure.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kNotActivatedText) + ": " + std::string(start_failure));
  }
  return grpc::Status::OK;
}

void StartFailure::set_if_empty(const std::string& cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty cause leaves the place free, so a later one can still be kept.
  if (text_.empty()) text_ = cause;
}

std::string StartFailure::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

RequestGate::RequestGate(Kind kind, std::mutex& mutex, const std::atomic<bool>& ready,
                         const std::atomic<bool>& need_reboot, const StartFailure* start_failure)
    : lock_(mutex) {
  // A lock-only gate skips this, and its default-constructed status is OK, so open() is true.
  if (kind == Kind::kFull)
    status_ = readiness_status(ready.load(), need_reboot.load(), start_failure ? start_failure->text() : std::string());
}

grpc::Status refuse(grpc::StatusCode code, const char* prefix, spdlog::level::level_enum level,
                    const std::string& text) {
  spdlog::log(level, "{}{}", prefix, text);
  return grpc::Status(code, text);
}

void add_failed_id(google::protobuf::RepeatedPtrField<kvapi::FailedIDStatus>& failed, std::uint32_t id,
                   grpc::StatusCode code, const char* prefix, spdlog::level::level_enum level,
                   const std::string& text) {
  spdlog::log(level, "{}{}", prefix, text);
  kvapi::FailedIDStatus* entry = failed.Add();
  entry->set_id(id);
  entry->set_code(static_cast<std::uint32_t>(code));
  entry->set_error_message(text);
}

}  // namespace kalvo
