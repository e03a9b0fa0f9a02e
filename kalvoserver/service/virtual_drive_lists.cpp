// VirtualDriveList, VirtualDriveListID and VirtualDriveDescribe: the live
// virtual drives of the groups.
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "device/disk_interfaces.h"
#include "drives/drive_group.h"
#include "drives/virtual_drive.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kNoDiskPath[] = "N/A";

// What a drive's disk is reachable by; empty while it has none.
std::string shown_dev_path(const VirtualDrive& vd, const OwnDiskTable& disks) {
  std::string path = vd.get_cache_status(disks);
  if (path == kNoDiskPath) path.clear();
  return path;
}

// `disks`: the disks present, read once per request (each read enumerates
// every disk of the system).
template <typename Record>
void fill_vd_common(const VirtualDrive& vd, const OwnDiskTable& disks, Record& out) {
  out.set_dg_id(vd.dg_id);
  out.set_vd_id(vd.vd_id);
  out.set_block_num(vd.block_count);
  out.set_state(vd.get_state());
  out.set_dev_path(shown_dev_path(vd, disks));
  out.set_uuid(vd.uuid);
}

}  // namespace

grpc::Status KalvoService::VirtualDriveList(grpc::ServerContext*, const kvapi::VirtualDriveListRequest* request,
                                            kvapi::VirtualDriveListReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  // Repeated ids collapse and ids that name nothing select nothing, so only
  // the ids of existing drives are kept: however long the lists, the sets
  // stay as small as the groups and drives are many.
  const bool all_dgs = request->all() || request->dg_ids().empty();
  const bool all_vds = request->all() || request->vd_ids().empty();
  std::set<int> dg_ids, vd_ids;
  if (!all_dgs)
    for (const int dg_id : request->dg_ids())
      if (dgs_.count(dg_id)) dg_ids.insert(dg_id);
  if (!all_vds)
    for (const int vd_id : request->vd_ids())
      for (const auto& [dg_id, dg] : dgs_)
        if (dg->vds.count(vd_id)) {
          vd_ids.insert(vd_id);
          break;
        }
  const OwnDiskTable disks = list_own_disks();
  for (const auto& [dg_id, dg] : dgs_) {
    if (!all_dgs && !dg_ids.count(dg_id)) continue;
    for (const auto& [vd_id, vd] : dg->vds) {
      if (!all_vds && !vd_ids.count(vd_id)) continue;
      kvapi::VirtualDriveAbstract& out = *reply->add_virtual_drives();
      fill_vd_common(vd, disks, out);
      out.set_state(shown_dg_state(vd.get_state()));
      out.set_exported(vd.exported != 0);
    }
  }
  return grpc::Status::OK;
}

grpc::Status KalvoService::VirtualDriveListID(grpc::ServerContext*, const kvapi::VirtualDriveListIDRequest* request,
                                              kvapi::VirtualDriveListIDReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const auto it = dgs_.find(static_cast<std::int32_t>(request->dg_id()));
  if (it == dgs_.end()) return grpc::Status::OK;
  for (const auto& [vd_id, vd] : it->second->vds) reply->add_vd_ids(vd_id);
  return grpc::Status::OK;
}

grpc::Status KalvoService::VirtualDriveDescribe(grpc::ServerContext*,
                                                const kvapi::VirtualDriveDescribeRequest* request,
                                                kvapi::VirtualDriveDescribeReply* reply) {
  constexpr char kPrefix[] = "VirtualDriveDescribe: ";
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const int dg_id = request->dg_id();
  const int vd_id = request->vd_id();
  const auto it = dgs_.find(dg_id);
  if (it == dgs_.end()) return refuse(grpc::StatusCode::NOT_FOUND, kPrefix, spdlog::level::warn, dg_not_found(dg_id));
  const auto vd = it->second->vds.find(vd_id);
  if (vd == it->second->vds.end())
    return refuse(grpc::StatusCode::NOT_FOUND, kPrefix, spdlog::level::warn, dg_vd_name(dg_id, vd_id) + " not found");
  kvapi::VirtualDriveInfo& out = *reply->mutable_virtual_drive();
  fill_vd_common(vd->second, list_own_disks(), out);
  out.set_state(shown_dg_state(vd->second.get_state()));
  out.set_nqn(vd->second.nqn);
  out.set_model(vd->second.model);
  return grpc::Status::OK;
}

}  // namespace kalvo
