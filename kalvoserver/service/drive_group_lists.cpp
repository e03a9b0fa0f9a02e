// DriveGroupList, DriveGroupListID and DriveGroupDescribe: the live groups,
// GPU progress included, as they are at this instant.
#include <atomic>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "drives/cc_manager.h"
#include "drives/dg_geometry.h"
#include "drives/drive_group.h"
#include "drives/physical_drive.h"
#include "gpu/ipc_page.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

// The summary fields DriveGroupAbstract and DriveGroupInfo share; `cc_error`
// is the check manager's finding for the group.
template <typename Summary>
void fill_dg_summary(const KalvoDriveGroup& dg, const IPCPage& ipc, bool cc_error, Summary& out) {
  out.set_dg_id(dg.id);
  out.set_block_num(dg.size);
  out.set_free_block_num(dg.free);
  out.set_used_block_num(dg.used);
  out.set_mode(dg.mode);
  out.set_state(dg.state);
  for (const auto& pd : dg.members) out.add_pd_ids(pd->pd_id());
  out.set_vd_num(static_cast<std::int32_t>(dg.vds.size()));
  out.set_sync_cur_pos(progress_rows_to_sects(dg.progress));
  out.set_sync_end_pos(dg.get_pd_used_sects());
  // Both are written by the running GPU kernels: read once each.
  out.set_rebuilding_dg_id(std::atomic_ref<const std::int16_t>(ipc.bg_dg_id).load(std::memory_order_relaxed));
  out.set_cc_running(
      std::atomic_ref<const std::uint8_t>(ipc.active_dgs[dg.id].cc_policy).load(std::memory_order_relaxed) != 0);
  out.set_cc_error(cc_error);
  out.set_uuid(dg.uuid);
}

}  // namespace

grpc::Status KalvoService::DriveGroupList(grpc::ServerContext*, const kvapi::DriveGroupListRequest* request,
                                          kvapi::DriveGroupListReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  // With `all` the ids are not looked at. Otherwise each must name a group,
  // so a list of any length that passes repeats at most the few groups there
  // are: one look-up per entry, and the set of wanted ids stays that small.
  const bool all = request->all();
  std::set<int> wanted;
  if (!all) {
    for (const int dg_id : request->dg_ids()) {
      if (!dgs_.count(dg_id)) return refuse(grpc::StatusCode::NOT_FOUND, "ListDG: ", spdlog::level::warn,
                                            dg_not_found(dg_id));
      wanted.insert(dg_id);
    }
  }
  for (const auto& [dg_id, dg] : dgs_) {
    if (!all && !wanted.count(dg_id)) continue;
    kvapi::DriveGroupAbstract& out = *reply->add_drive_groups();
    fill_dg_summary(*dg, *ipc_, cc_manager_->get_dg_cc_error(dg_id), out);
    out.set_state(shown_dg_state(dg->state));
  }
  return grpc::Status::OK;
}

grpc::Status KalvoService::DriveGroupListID(grpc::ServerContext*, const kvapi::DriveGroupListIDRequest*,
                                            kvapi::DriveGroupListIDReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  for (const auto& [dg_id, dg] : dgs_) reply->add_dg_ids(static_cast<std::uint32_t>(dg_id));
  return grpc::Status::OK;
}

grpc::Status KalvoService::DriveGroupDescribe(grpc::ServerContext*, const kvapi::DriveGroupDescribeRequest* request,
                                              kvapi::DriveGroupDescribeReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const auto it = dgs_.find(request->dg_id());
  if (it == dgs_.end())
    return refuse(grpc::StatusCode::NOT_FOUND, "DriveGroupDescribe: ", spdlog::level::warn,
                  dg_not_found(request->dg_id()));
  const KalvoDriveGroup& dg = *it->second;
  kvapi::DriveGroupInfo& info = *reply->mutable_drive_group();
  fill_dg_summary(dg, *ipc_, cc_manager_->get_dg_cc_error(dg.id), info);
  info.set_state(shown_dg_state(dg.state));
  (*info.mutable_attrs())["rebuild_speed"] = rebuild_speed_text(dg.rebuild_speed);
  info.set_is_rescue_mode_enabled((dg.flags & kvapi::DGF_RESCUE) != 0);
  return grpc::Status::OK;
}

}  // namespace kalvo
