// VirtualDriveDelete: the last virtual drives of a group, one by one in the
// order asked; each deletion gives its blocks back to the group and is saved
// at once.
#include <string>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/event_db.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/virtual_drive.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"
#include "service/stripe_cache_links.h"

namespace kalvo {

namespace {

constexpr char kDeleteVdPrefix[] = "DeleteVD: ";
constexpr std::uint64_t kEventVdDeleted = 30003;

}  // namespace

// A list that is too long, a closed gate or a missing group fails the whole call; trouble with one
// id goes into `failed_vds` and the loop moves on. The order of the ids matters: with VD0 to VD2
// present, {0, 1, 2} deletes only VD2, while {2, 1, 0} deletes all three.
grpc::Status KalvoService::VirtualDriveDelete(grpc::ServerContext*, const kvapi::VirtualDriveDeleteRequest* request,
                                              kvapi::VirtualDriveDeleteReply* reply) {
  if (grpc::Status status = check_list_bound(request->vd_ids_size(), kVdIdList, kDeleteVdPrefix); !status.ok()) return status;
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const int dg_id = request->dg_id();
  const auto it = dgs_.find(dg_id);
  if (it == dgs_.end()) return refuse(grpc::StatusCode::NOT_FOUND, kDeleteVdPrefix, spdlog::level::warn, dg_not_found(dg_id));
  KalvoDriveGroup& dg = *it->second;
  auto& failed = *reply->mutable_failed_vds();
  const auto refuse_vd = [&](std::uint32_t id, grpc::StatusCode code, const std::string& text) {
    add_failed_id(failed, id, code, kDeleteVdPrefix, spdlog::level::warn, text);
  };

  // Starts as OK. A later good save does not clear an earlier failure, so the caller learns of it
  // even if the remaining ids went well.
  grpc::Status stored;
  for (const std::uint32_t raw_id : request->vd_ids()) {
    // The lookup uses the signed value, while failures carry `raw_id`, the number the client sent.
    const int vd_id = static_cast<std::int32_t>(raw_id);
    VirtualDrive* vd = dg.find_vd(vd_id);
    if (vd == nullptr) {
      refuse_vd(raw_id, grpc::StatusCode::NOT_FOUND,
                "VD" + std::to_string(vd_id) + " not found in DG" + std::to_string(dg_id));
      continue;
    }
    // `force` lifts only the busy check further down, not this rule or the last-drive rule.
    if (const auto user = cache_users_.find(vd_key(dg_id, vd_id)); user != cache_users_.end()) {
      refuse_vd(raw_id, grpc::StatusCode::FAILED_PRECONDITION,
                dg_vd_name(dg_id, vd_id) + " is a cache VD for " + dg_vd_name(user->second->dg_id, user->second->vd_id));
      continue;
    }
    // remove_vd() below changes `last_vd_id`, so the next id in the same request is measured
    // against the new last drive.
    if (vd_id != dg.last_vd_id) {
      refuse_vd(raw_id, grpc::StatusCode::FAILED_PRECONDITION,
                "Need to delete from last VD" + std::to_string(dg.last_vd_id));
      continue;
    }
    if (!request->force() && dg.check_vd(vd_id) < 0) {
      refuse_vd(raw_id, grpc::StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(vd_id) + " is busy");
      continue;
    }

    // The cache is unlinked before the drive is stopped and is not linked again if the stop fails.
    if (VirtualDrive* cache = vd->cache_vd) {
      if (!dg_state_is_active(cache->get_state())) cache->stop();
      double flushed = 0;
      vd->remove_stripe_cache(false, flushed);
      unlink_stripe_cache(*vd, vd_caches_, cache_users_);
      config_->update_vd(*vd);
    }
    // Stopped first: a drive the kernel driver keeps must keep its record and
    // its blocks, or a later drive would be placed over it.
    if (dg.stop_vd(vd_id) != 0) {
      // Saved here too, because the drive's record may just have lost its cache link.
      if (grpc::Status st = store_config(kDeleteVdPrefix); !st.ok()) stored = st;
      refuse_vd(raw_id, grpc::StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(vd_id) + " could not be stopped");
      continue;
    }
    config_->erase_vd(dg_id, vd_id);
    // `vd` points into the group's own map, so its last use has to come before remove_vd().
    vd->warn_if_running();
    dg.remove_vd(vd_id);
    // Ids are used again, and a new drive with this id must not inherit old marks.
    vd_marks_.erase({dg_id, vd_id});
    if (grpc::Status st = store_config(kDeleteVdPrefix); !st.ok()) stored = st;
    event_db_->add_event(kEventVdDeleted, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
  }
  return stored;
}

}  // namespace kalvo
