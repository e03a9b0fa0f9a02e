// PhysicalDriveEdit: one attribute of one drive — its marker (offline,
// online, bad, good), its hot-spare assignment or its locate LED.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/helpers.h"
#include "drives/drive_group.h"
#include "drives/hotspare_manager.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "led/led_manager.h"
#include "service/kalvo_service.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kDgListDelimiters[] = ", ";
constexpr char kEditPrefix[] = "EditPD: ";

grpc::Status not_in_valid_state(const KalvoPhysicalDrive& pd) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      "PD" + std::to_string(pd.pd_id()) + " not in valid state: " + pd_state_text(pd.state()));
}

// A drive-group id as written: "0x" hexadecimal, a leading "0" octal, else
// decimal; text that is no number reads as 0. Out of the int range is -1 (no
// group has it).
int parse_dg_id(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 0);
  return value < INT_MIN || value > INT_MAX ? -1 : static_cast<int>(value);
}

}  // namespace

grpc::Status KalvoService::PhysicalDriveEdit(grpc::ServerContext*, const kvapi::PhysicalDriveEditRequest* request,
                                             kvapi::PhysicalDriveEditReply*) {
  if (request->attr() == "hotspare") {
    const std::size_t listed = split_string(request->val(), kDgListDelimiters).size();
    if (grpc::Status status = check_list_bound(listed, kDgIdList, "PhysicalDriveEdit: "); !status.ok()) return status;
  }
  // The request is logged once the mutex is held, before the readiness test.
  RequestGate gate(RequestGate::Kind::kLockOnly, mutex_, ready_, need_reboot_);
  spdlog::debug("PhysicalDriveEdit: pd_id {} attr {} val {}", request->pd_id(), echoed(request->attr()),
                echoed(request->val()));
  if (grpc::Status status = readiness_status(ready_.load(), need_reboot_.load(), start_failure_.text()); !status.ok()) return status;

  std::string guid;
  const auto it = config_->get_pd_guid(request->pd_id(), guid) == 0 ? pds_.find(guid) : pds_.end();
  if (it == pds_.end())
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(request->pd_id()) + " not found");
  const std::shared_ptr<KalvoPhysicalDrive> pd = it->second;

  const std::string& attr = request->attr();
  if (attr == "marker" || attr == "hotspare") {
    // Both change what the kernels do with the drive (its state, a rebuild).
    if (grpc::Status engine = gpu_engine_status(kEditPrefix); !engine.ok()) return engine;
  }
  if (attr == "marker") return edit_pd_marker(pd, request->val());
  if (attr == "hotspare") return edit_pd_hotspare(pd, request->val());
  if (attr == "locating") return edit_pd_locating(pd, request->val());
  return invalid_argument("Unknown attribute: " + echoed(attr));
}

grpc::Status KalvoService::edit_pd_marker(const std::shared_ptr<KalvoPhysicalDrive>& pd, const std::string& value) {
  const PhysicalDriveMarker marker = pd_marker_from_text(value);
  if (marker == kvapi::PDM_UNKNOWN) return invalid_argument("Unknown marker");
  const int change = pd->set_marker(marker);
  if (change < 0) return not_in_valid_state(*pd);

  // Only a member whose state changed concerns the GPU.
  const bool relaunch = change != kPdStateUnchanged && pd->dg_id() >= 0;
  if (relaunch && change == kPdStateEnteredOnline) {
    // A member whose group is gone has nothing to rejoin.
    const auto dg = dgs_.find(pd->dg_id());
    if (dg != dgs_.end()) {
      KalvoDriveGroup& group = *dg->second;
      if (group.state == kvapi::DGS_RESYNC) {
        // The resync starts again from the beginning.
        group.progress = 0;
        group.restart_mark = true;
      }
      if (pd->reset() == 0) new_members_.push_back(pd);
      config_->update_dg(group);
    }
  } else if (relaunch && change == kPdStateLeftOnline) {
    removed_pds_.push_back(pd);
  }
  config_->update_pd(*pd);
  const grpc::Status stored = store_config(kEditPrefix);
  if (relaunch) kick_gpu_thread(false);
  return stored;
}

grpc::Status KalvoService::edit_pd_hotspare(const std::shared_ptr<KalvoPhysicalDrive>& pd,
                                            const std::string& value) {
  if (pd->state() != kvapi::PDS_UNCONFIGURED_GOOD && pd->state() != kvapi::PDS_HOTSPARE)
    return not_in_valid_state(*pd);
  // A spare joins a group: a fake drive, whose queues nothing serves, would
  // take a member's place and lose what is rebuilt onto it.
  if (value != "none" && pd->pd_type() == kvapi::PDT_FAKE)
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "PD" + std::to_string(pd->pd_id()) + " guid " + pd->guid() + " is a fake drive and cannot hold data");
  HotspareManager::DgIdSet dg_ids;
  if (value == "global") {
    dg_ids.insert(kGlobalSpareList);
  } else if (value != "none") {
    for (const std::string& item : split_string(value, kDgListDelimiters)) {
      const int dg_id = parse_dg_id(item);
      if (dgs_.count(dg_id) == 0) {
        spdlog::warn("Invalid DG ID for hotspare: {}", dg_id);
        continue;
      }
      dg_ids.insert(dg_id);
    }
  }
  // The drive's name goes onto every list it is a spare of.
  const std::string& guid = pd->guid();
  if (grpc::Status room = check_config_room(kEditPrefix,
                                            [&](KalvoConfig& config) {
                                              auto& lists = *config.record().mutable_hotspares();
                                              for (auto& [dg_id, list] : lists) {
                                                auto& guids = *list.mutable_pd_guids();
                                                guids.erase(std::remove(guids.begin(), guids.end(), guid), guids.end());
                                              }
                                              for (const std::int32_t dg_id : dg_ids) lists[dg_id].add_pd_guids(guid);
                                            });
      !room.ok())
    return room;
  hotspare_manager_.remove_pd(guid);
  if (value != "none") hotspare_manager_.set_pd_dgs(pd, dg_ids);
  hotspare_manager_.save();
  return store_config(kEditPrefix);
}

grpc::Status KalvoService::edit_pd_locating(const std::shared_ptr<KalvoPhysicalDrive>& pd,
                                            const std::string& value) {
  if (value == "start") {
    spdlog::info("PD{}: Start locating", pd->pd_id());
    led_manager_->locate_pd(pd->led_target());
    pd->set_flags(pd->flags() | kvapi::PDF_LOCATING);
  } else if (value == "stop") {
    spdlog::info("PD{}: Stop locating", pd->pd_id());
    led_manager_->update_pd_led(pd->led_target());
    pd->set_flags(pd->flags() & ~static_cast<std::uint32_t>(kvapi::PDF_LOCATING));
  } else {
    return invalid_argument("Unknown value: " + echoed(value));
  }
  config_->update_pd(*pd);
  return store_config(kEditPrefix);
}

}  // namespace kalvo
