// ConfigEdit, ConfigDescribe and ConfigDelete: the enclosure LED configuration
// and the keys of self-encrypting drives. Keys are secrets: they are stored
// only in the store's protected form and never logged or answered.
#include <string>

#include "drives/kalvo_config.h"
#include "led/led_manager.h"
#include "service/kalvo_service.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kConfigPrefix[] = "Config: ";

// Deletion always concerns the drive's first locking range.
constexpr std::uint32_t kSedRange0 = 0;

grpc::Status unknown_type(kvapi::ConfigType type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(static_cast<int>(type)));
}

// All keys of `keys` or none: a key that cannot be protected is not stored,
// and the ones stored before it are taken back. Empty when all were stored,
// else the GUID whose key could not be protected.
std::string add_sed_keys(KalvoConfig& config, const kvapi::SedConfig& keys) {
  const kvapi::SedConfig before = config.record().sed_conf();
  for (const auto& [guid, key] : keys.key_map())
    for (const auto& [range, text] : key.range_key())
      if (!config.set_sed_key(guid, range, text)) {
        *config.record().mutable_sed_conf() = before;
        return guid;
      }
  return {};
}

grpc::Status unprotected_key(const std::string& guid) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to protect the SED key of " + echoed(guid));
}

bool served(kvapi::ConfigType type) { return type == kvapi::CT_LED || type == kvapi::CT_SED; }

}  // namespace

grpc::Status KalvoService::ConfigEdit(grpc::ServerContext*, const kvapi::ConfigEditRequest* request,
                                      kvapi::ConfigEditReply*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (!served(request->type())) return unknown_type(request->type());
  // The room check stores the keys in a copy, so it protects them too: a key
  // that cannot be protected there fails the request as well.
  std::string unprotected;
  const grpc::Status room = check_config_room(kConfigPrefix, [request, &unprotected](KalvoConfig& config) {
    if (request->type() == kvapi::CT_LED) config.set_led_conf(request->led_conf());
    else unprotected = add_sed_keys(config, request->sed_conf());
  });
  if (!unprotected.empty()) return unprotected_key(unprotected);
  if (!room.ok()) return room;
  if (request->type() == kvapi::CT_LED) {
    led_manager_->apply_config(request->led_conf());
    config_->set_led_conf(request->led_conf());
  } else {
    if (const std::string guid = add_sed_keys(*config_, request->sed_conf()); !guid.empty())
      return unprotected_key(guid);
  }
  return store_config(kConfigPrefix);
}

grpc::Status KalvoService::ConfigDescribe(grpc::ServerContext*, const kvapi::ConfigDescribeRequest* request,
                                          kvapi::ConfigDescribeReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (!served(request->type())) return unknown_type(request->type());
  if (request->type() == kvapi::CT_LED) {
    if (!led_manager_->config_held()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "LED config does not exist");
    *reply->mutable_led_conf() = config_->record().led_conf();
    return grpc::Status::OK;
  }
  for (const auto& [guid, key] : config_->record().sed_conf().key_map()) reply->mutable_sed_reply()->add_guids(guid);
  return grpc::Status::OK;
}

grpc::Status KalvoService::ConfigDelete(grpc::ServerContext*, const kvapi::ConfigDeleteRequest* request,
                                        kvapi::ConfigDeleteReply*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (!served(request->type())) return unknown_type(request->type());
  if (request->type() == kvapi::CT_LED) {
    led_manager_->clear_config();
    config_->record().clear_led_conf();
  } else if (const kvapi::SedDeleteRequest& sed = request->sed_req(); sed.flags() == 1) {
    config_->record().mutable_sed_conf()->mutable_key_map()->clear();
  } else {
    if (!config_->has_sed_key(sed.guid(), kSedRange0))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, echoed(sed.guid()) + " not found in SED key map");
    config_->erase_sed_key(sed.guid(), kSedRange0);
  }
  return store_config(kConfigPrefix);
}

}  // namespace kalvo
