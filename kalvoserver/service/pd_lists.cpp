// PhysicalDriveList and PhysicalDriveListID: the live PDs, in GUID order.
#include <string>

#include "service/kalvo_service.h"
#include "service/pd_summary.h"
#include "service/request_gate.h"

namespace kalvo {

grpc::Status KalvoService::PhysicalDriveList(grpc::ServerContext*, const kvapi::PhysicalDriveListRequest* request,
                                             kvapi::PhysicalDriveListReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (!request->all() && !request->free() && !dgs_.count(request->dg_id()))
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "DG" + std::to_string(request->dg_id()) + " not found");
  for (const auto& [guid, pd] : pds_) {
    // Free means what a new drive group can take: a hot spare, a failed or a
    // missing drive outside every group is not. The group test names a group,
    // so a dg_id of -1 beside free does not bring those drives back.
    const bool free = pd->dg_id() < 0 && pd->state() == kvapi::PDS_UNCONFIGURED_GOOD;
    const bool in_group = pd->dg_id() >= 0 && pd->dg_id() == request->dg_id();
    const bool selected = request->all() || (request->free() && free) || in_group;
    if (!selected) continue;
    kvapi::PhysicalDriveAbstract* entry = reply->add_physical_drives();
    fill_pd_summary(*entry, *pd, drive_group_of(*pd, dgs_), ipc_);
    entry->set_is_locating((pd->flags() & kvapi::PDF_LOCATING) != 0);
  }
  return grpc::Status::OK;
}

grpc::Status KalvoService::PhysicalDriveListID(grpc::ServerContext*, const kvapi::PhysicalDriveListIDRequest*,
                                               kvapi::PhysicalDriveListIDReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  for (const auto& [guid, pd] : pds_) reply->add_pd_ids(static_cast<std::uint32_t>(pd->pd_id()));
  return grpc::Status::OK;
}

}  // namespace kalvo
