// DriveGroupEdit: one setting of one live group (rebuild speed, locate LEDs,
// rescue mode, the forced return of a failed group).
#include <algorithm>
#include <cctype>
#include <string>

#include <spdlog/spdlog.h>

#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "led/led_manager.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

// Changes one setting of one live drive group per request, chosen by the attribute name. The
// request passes the gate, the group is looked up in the live map, and the branch for the
// attribute checks the value before it touches the group. An accepted change goes to the live
// object first, then into the configuration, then to storage through store_config, whose status
// becomes the reply. A kick of the GPU thread comes before the save for rebuild speed and after it
// for the flag changes.
constexpr char kEditDgPrefix[] = "DriveGroupEdit: ";

// Matches lower case only, so the caller folds the value first. An unknown word returns false and
// leaves speed as it was.
bool parse_rebuild_speed(const std::string& text, kvapi::RebuildSpeed& speed) {
  if (text == "low") speed = kvapi::RBS_LOW;
  else if (text == "normal") speed = kvapi::RBS_NORMAL;
  else if (text == "high") speed = kvapi::RBS_HIGH;
  else return false;
  return true;
}

grpc::Status not_failed(int dg_id) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "DG" + std::to_string(dg_id) + " is not in failed state");
}

}  // namespace

grpc::Status KalvoService::DriveGroupEdit(grpc::ServerContext*, const kvapi::DriveGroupEditRequest* request,
                                          kvapi::DriveGroupEditReply*) {
  const std::string attr = request->attr();
  // A copy, because rebuild_speed lower-cases it in place. The other attributes compare it as
  // sent, so "Start" is not "start".
  std::string value = request->val();
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const int dg_id = request->dg_id();
  const auto it = dgs_.find(dg_id);
  if (it == dgs_.end()) return refuse(grpc::StatusCode::NOT_FOUND, kEditDgPrefix, spdlog::level::warn, dg_not_found(dg_id));
  KalvoDriveGroup& dg = *it->second;

  if (attr == "rebuild_speed") {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    kvapi::RebuildSpeed speed{};
    // The prefix is part of the text here, so the client sees it too; the not-found refusal above
    // shows it only in the log.
    if (!parse_rebuild_speed(value, speed))
      return refuse(grpc::StatusCode::INVALID_ARGUMENT, "", spdlog::level::warn,
                    std::string(kEditDgPrefix) + "invalid speed value: " + echoed(value));
    if (dg.rebuild_speed == speed)
      return refuse(grpc::StatusCode::FAILED_PRECONDITION, "", spdlog::level::warn,
                    std::string(kEditDgPrefix) + "rebuild_speed is already " + echoed(value));
    dg.rebuild_speed = speed;
    // A running background operation takes the new speed only when restaged.
    if (dg.state == kvapi::DGS_RECOVERY || dg.state == kvapi::DGS_INIT || dg.state == kvapi::DGS_RESYNC)
      kick_gpu_thread(false);
    config_->update_dg(dg);
    const grpc::Status stored = store_config(kEditDgPrefix);
    spdlog::info("DG{}: rebuild speed changed to {}", dg_id, value);
    return stored;
  }

  if (attr == "locating") {
    const bool start = value == "start";
    if (!start && value != "stop") return invalid_argument("Unknown value: " + echoed(value));
    spdlog::info("DG{}: {} locating", dg_id, start ? "Start" : "Stop");
    for (const auto& pd : dg.members) {
      if (start) {
        led_manager_->locate_pd(pd->led_target());
        pd->set_flags(pd->flags() | kvapi::PDF_LOCATING);
      } else {
        led_manager_->update_pd_led(pd->led_target());
        pd->set_flags(pd->flags() & ~static_cast<std::uint32_t>(kvapi::PDF_LOCATING));
      }
      // Members are recorded one by one, and the single save after the loop stores them together.
      config_->update_pd(*pd);
    }
    return store_config(kEditDgPrefix);
  }

  // With the engine not ready even a bad value gets the engine's status, since this runs before
  // the value is looked at.
  if (attr == "rescue_mode" || attr == "marker") {
    // Both restart the group in the kernels.
    if (grpc::Status engine = gpu_engine_status(kEditDgPrefix); !engine.ok()) return engine;
  }
  if (attr == "rescue_mode") {
    if (value != "on") return invalid_argument("Invalid value: " + echoed(value));
    // The inconsistent flag is required but not cleared, so forced_online can still follow rescue
    // mode.
    if ((dg.flags & kvapi::DGF_INCONSISTENT) == 0) return not_failed(dg.id);
    if ((dg.flags & kvapi::DGF_RESCUE) != 0)
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          "DG" + std::to_string(dg.id) + " is already in rescue mode");
    dg.flags |= kvapi::DGF_RESCUE;
  } else if (attr == "marker") {
    // "forced_online" is the one marker there is; anything else is refused
    // rather than answered OK with nothing done.
    if (value != "forced_online") return invalid_argument("Unknown value: " + echoed(value));
    if ((dg.flags & kvapi::DGF_INCONSISTENT) == 0) return not_failed(dg.id);
    dg.flags &= ~static_cast<std::uint32_t>(kvapi::DGF_INCONSISTENT);
  } else {
    return invalid_argument("Unknown attribute: " + echoed(attr));
  }
  config_->update_dg(dg);
  const grpc::Status stored = store_config(kEditDgPrefix);
  // The kick follows the save whatever its status, as the live flags have already changed.
  kick_gpu_thread(false);
  return stored;
}

}  // namespace kalvo
