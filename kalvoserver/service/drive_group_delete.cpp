// DriveGroupDelete: groups without virtual drives are taken apart; the kick
// that ends the call destroys them in the kernel driver once the GPU kernels
// have stopped using them.
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/event_db.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kDeleteDgPrefix[] = "DeleteDG: ";
constexpr std::uint64_t kEventDgDeleted = 20010;

}  // namespace

grpc::Status KalvoService::DriveGroupDelete(grpc::ServerContext*, const kvapi::DriveGroupDeleteRequest* request,
                                            kvapi::DriveGroupDeleteReply* reply) {
  if (grpc::Status status = check_list_bound(request->dg_ids_size(), kDgIdList, kDeleteDgPrefix); !status.ok()) return status;
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();

  std::vector<std::shared_ptr<KalvoDriveGroup>> doomed;
  std::set<int> accepted;
  for (const std::uint32_t raw_id : request->dg_ids()) {
    const int dg_id = static_cast<std::int32_t>(raw_id);
    const auto it = dgs_.find(dg_id);
    if (it == dgs_.end()) {
      add_failed_id(*reply->mutable_failed_dgs(), raw_id, grpc::StatusCode::NOT_FOUND, kDeleteDgPrefix, spdlog::level::warn,
                    dg_not_found(dg_id));
      continue;
    }
    if (!it->second->vds.empty()) {
      add_failed_id(*reply->mutable_failed_dgs(), raw_id, grpc::StatusCode::FAILED_PRECONDITION, kDeleteDgPrefix,
                    spdlog::level::warn,
                    "DG" + std::to_string(dg_id) + " still has " + std::to_string(it->second->vds.size()) + "VD(s)");
      continue;
    }
    // A group named twice is deleted once.
    if (accepted.insert(dg_id).second) doomed.push_back(it->second);
  }
  if (doomed.empty()) return grpc::Status::OK;

  for (const auto& dg : doomed) {
    const int dg_id = dg->id;
    const kalvo::PhysicalDriveList former = dg->members;
    // A spare of only this group stops being one, so a later group of the
    // same id inherits no spare.
    hotspare_manager_.remove_dg(dg_id);
    dg_destroy_queue_.push_back(dg_id);
    dg->remove();
    dgs_.erase(dg_id);
    for (const auto& pd : former) {
      removed_pds_.push_back(pd);
      config_->update_pd(*pd);
    }
    config_->erase_dg(dg_id);
    event_db_->add_event(kEventDgDeleted, {{"dg_id", std::to_string(dg_id)}});
  }
  hotspare_manager_.save();
  const grpc::Status stored = store_config(kDeleteDgPrefix);
  kick_gpu_thread(false);
  return stored;
}

}  // namespace kalvo
