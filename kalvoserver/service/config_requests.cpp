// ConfigEdit, ConfigDescribe and ConfigDelete: the enclosure LED configuration
// and the keys of self-encrypting drives. Keys are secrets: they are stored
// only in the store's protected form and never logged or answered.
#include <string>

#include "drives/kalvo_config.h"
#include "led/led_manager.h"
#include "service/kalvo_service.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

// Deletion always concerns the drive's first locking range.
constexpr std::uint32_t kSedRange0 = 0;

grpc::Status unknown_type(kvapi::ConfigType type) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "Unknown config type: " + std::to_string(static_cast<int>(type)));
}

bool served(kvapi::ConfigType type) { return type == kvapi::CT_LED || type == kvapi::CT_SED; }

}  // namespace

grpc::Status KalvoService::ConfigEdit(grpc::ServerContext*, const kvapi::ConfigEditRequest* request,
                                      kvapi::ConfigEditReply*) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_);
  if (!gate.open()) return gate.status();
  if (!served(request->type())) return unknown_type(request->type());
  if (request->type() == kvapi::CT_LED) {
    led_manager_->apply_config(request->led_conf());
    config_->set_led_conf(request->led_conf());
  } else {
    for (const auto& [guid, key] : request->sed_conf().key_map())
      for (const auto& [range, text] : key.range_key()) config_->set_sed_key(guid, range, text);
  }
  config_->save(pds_);
  return grpc::Status::OK;
}

grpc::Status KalvoService::ConfigDescribe(grpc::ServerContext*, const kvapi::ConfigDescribeRequest* request,
                                          kvapi::ConfigDescribeReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_);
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
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_);
  if (!gate.open()) return gate.status();
  if (!served(request->type())) return unknown_type(request->type());
  if (request->type() == kvapi::CT_LED) {
    led_manager_->clear_config();
    config_->record().clear_led_conf();
  } else if (const kvapi::SedDeleteRequest& sed = request->sed_req(); sed.flags() == 1) {
    config_->record().mutable_sed_conf()->mutable_key_map()->clear();
  } else {
    if (!config_->has_sed_key(sed.guid(), kSedRange0))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, sed.guid() + " not found in SED key map");
    config_->erase_sed_key(sed.guid(), kSedRange0);
  }
  config_->save(pds_);
  return grpc::Status::OK;
}

}  // namespace kalvo
