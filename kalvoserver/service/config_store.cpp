// Storing the configuration after a change. Every handler, the worker, the
// hot-plug handlers and the gpu thread save through store_config, so a save
// that fails is treated the same way everywhere: the change stays in effect,
// the failure is told to the caller and logged, and the worker retries until
// the file holds what the service holds.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "drives/kalvo_config.h"
#include "service/kalvo_service.h"
#include "service/request_gate.h"

namespace kalvo {

grpc::Status KalvoService::store_config(const char* prefix) {
  const int rc = config_->save(pds_);
  if (rc == 0) return grpc::Status::OK;
  return refuse(grpc::StatusCode::INTERNAL, prefix, spdlog::level::err,
                fmt::format("The change is in effect but the configuration could not be stored (error {}); "
                            "the service retries the save",
                            rc));
}

void KalvoService::retry_unstored_config() {
  if (!config_ || !config_->unstored()) return;
  if (config_->save(pds_) == 0) spdlog::info("The configuration is stored again");
}

grpc::Status KalvoService::check_config_room(const char* prefix,
                                             const std::function<void(KalvoConfig&)>& change) const {
  const std::size_t size = config_->size_after(change);
  if (size != 0 && size <= max_requested_config_bytes()) return grpc::Status::OK;
  return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, prefix, spdlog::level::err,
                size == 0 ? std::string("The changed configuration cannot be serialized")
                          : fmt::format("The configuration would grow to {} bytes; the drives hold at most {}", size,
                                        max_requested_config_bytes()));
}

}  // namespace kalvo
