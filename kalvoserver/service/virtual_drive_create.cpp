// VirtualDriveCreate: a new virtual drive at the end of a group's used space,
// stored, made, and started in the kernel driver when the group allows it.
#include <string>

#include <spdlog/spdlog.h>

#include "common/event_db.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/virtual_drive.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kCreateVdPrefix[] = "CreateVD: ";
constexpr std::uint64_t kEventVdCreated = 30002;
constexpr std::uint64_t kBlockSize = 4096;

grpc::Status fail_vd_create(grpc::StatusCode code, const std::string& text) {
  return refuse(code, kCreateVdPrefix, spdlog::level::err, text);
}

}  // namespace

// Every refusal for the group, the engine, the count or the space comes before anything is
// changed. Then the drive is added to the configuration, to the group object and to the kernel
// driver, in that order, and the configuration is saved. A driver that refuses the start does not
// fail the request.
grpc::Status KalvoService::VirtualDriveCreate(grpc::ServerContext*, const kvapi::VirtualDriveCreateRequest* request,
                                              kvapi::VirtualDriveCreateReply* reply) {
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const int dg_id = request->dg_id();
  const auto it = dgs_.find(dg_id);
  if (it == dgs_.end()) return fail_vd_create(grpc::StatusCode::NOT_FOUND, dg_not_found(dg_id));
  const std::shared_ptr<KalvoDriveGroup>& dg = it->second;
  // A new drive would be listed and never served: the kernels stay stopped.
  if (grpc::Status engine = gpu_engine_status(kCreateVdPrefix); !engine.ok()) return engine;
  const std::string name = "DG" + std::to_string(dg_id);
  if (dg->vds.size() >= static_cast<std::size_t>(kMaxVdsPerDg))
    return fail_vd_create(grpc::StatusCode::RESOURCE_EXHAUSTED, name + ": Exceed max VD number " + std::to_string(kMaxVdsPerDg));

  std::uint64_t length = 0;
  if (request->all_size()) {
    length = dg->free;
  } else if (request->size() != 0) {
    // Rounds up to whole stripes and gives blocks: 12289 bytes on a four-drive RAID 5 become 6
    // blocks, two stripes of three.
    length = dg->align_vd_size(request->size());
    if (dg->free < length)
      return fail_vd_create(grpc::StatusCode::RESOURCE_EXHAUSTED, name + ": No enough size, free = " +
                                                            std::to_string(dg->free * kBlockSize) +
                                                            ", need = " + std::to_string(request->size()));
  }
  // Reached by `all_size` on a full group and by a request that gives no size at all.
  if (length == 0) return fail_vd_create(grpc::StatusCode::RESOURCE_EXHAUSTED, name + ": No enough size, free = 0");

  if (grpc::Status room =
          check_config_room(kCreateVdPrefix, [&](KalvoConfig& config) { config.add_vd(dg, dg->used, length); });
      !room.ok())
    return room;
  // The drive begins where the used space ends, so drives lie back to back. This is why deletion
  // accepts only the last one.
  const kvapi::VirtualDriveConfig* added = config_->add_vd(dg, dg->used, length);
  if (added == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "");
  // A copy, so that the id can still be read after erase_vd() has removed the stored record.
  const kvapi::VirtualDriveConfig record = *added;
  VirtualDrive* vd = dg->create_vd(record);
  if (vd == nullptr) {
    config_->erase_vd(dg_id, record.vd_id());
    return grpc::Status(grpc::StatusCode::INTERNAL, "");
  }
  // The marks are set before start(), so they are in place when the started disk arrives.
  VdMarks& marks = vd_marks_[{dg_id, record.vd_id()}];
  marks.wcache_pending = true;
  if (!request->force_clean()) marks.clean_pending = true;
  // A VD that did not start is started by the next relaunch of the kernels.
  if (vd->start() < 0) marks.clean_pending = false;
  // A failed save becomes the status of the call, but the drive stays and its event is still
  // written.
  const grpc::Status stored = store_config(kCreateVdPrefix);
  reply->set_vd_id(record.vd_id());
  event_db_->add_event(kEventVdCreated,
                       {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(record.vd_id())}});
  return stored;
}

}  // namespace kalvo
