// PhysicalDriveReplace: a new device takes the place of a failed, offline or
// missing member. The old drive leaves its group and is deleted, the new one
// is created under the old PD id and joins the group at the old position to
// be rebuilt; when the creation fails the old drive is put back.
#include <memory>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_interfaces.h"
#include "device/disk_table.h"
#include "device/kernel_interface.h"
#include "device/nvme_identity.h"
#include "device/os_util.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "service/kalvo_service.h"
#include "service/pd_create.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kReplacePdPrefix[] = "PDReplace: ";
// What a drive with a metadata area keeps for itself at its end.
constexpr std::uint64_t kMetadataReserveBytes = 64ull << 20;
// The size a fake device counts as, in sectors.
constexpr std::uint64_t kFakeDeviceSectors = 1ull << 31;

grpc::Status fail_pd_replace(grpc::StatusCode code, const std::string& text) {
  return refuse(code, kReplacePdPrefix, spdlog::level::err, text);
}

grpc::Status precondition(const std::string& text) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, text);
}

}  // namespace

// The new device, the old member and its group, as the checks found them.
struct PdReplacement {
  std::string name;  // the request's device name without trailing blanks
  std::string identity;
  std::string path;
  PhysicalDriveType type = kvapi::PDT_UNKNOWN;
  int old_pd = -1;
  std::shared_ptr<KalvoPhysicalDrive> old_drive;
  std::shared_ptr<KalvoDriveGroup> dg;
  // What the old drive needs to be made again, kept before it is deleted.
  std::string old_guid;
  PhysicalDriveType old_type = kvapi::PDT_UNKNOWN;
  std::uint32_t old_flags = 0;
  std::uint32_t old_timeout_ms = 0;
  std::uint64_t old_restricted_sects = 0;
  std::uint64_t old_uuid = 0;
  bool old_dblfwd = false;
  int position = -1;
};

grpc::Status KalvoService::PhysicalDriveReplace(grpc::ServerContext*,
                                                const kvapi::PhysicalDriveReplaceRequest* request,
                                                kvapi::PhysicalDriveReplaceReply*) {
  // Told before the mutex is waited for; the gate tests again once it is held.
  if (grpc::Status status = readiness_status(ready_.load(), need_reboot_.load(), start_failure_.text()); !status.ok()) return status;
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (grpc::Status engine = gpu_engine_status(kReplacePdPrefix); !engine.ok()) return engine;

  PdReplacement plan;
  plan.name = trim_copy(request->new_dev_id());
  plan.old_pd = request->old_pd();
  if (grpc::Status status = check_pd_replacement(plan); !status.ok()) return status;
  return replace_pd(plan);
}

grpc::Status KalvoService::identify_new_device(PdReplacement& plan) {
  if (is_device_interface_path(plan.name)) {
    std::uint32_t type = 0;
    if (get_disk_identity(plan.name, plan.identity, type) != 0 || plan.identity.empty())
      return fail_pd_replace(grpc::StatusCode::NOT_FOUND, "Not found device path " + echoed(plan.name));
    plan.path = plan.name;
    plan.type = static_cast<PhysicalDriveType>(type);
    return grpc::Status::OK;
  }
  DiskTable table;
  if (list_disks(table) < 0) return fail_pd_replace(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
  // No drive identity is longer than an NVMe qualified name.
  if (plan.name.size() > kMaxNqnLength || find_device_by_wwid(plan.name, plan.path, plan.type, &table) != 0)
    return fail_pd_replace(grpc::StatusCode::NOT_FOUND, "Not found device guid " + echoed(plan.name));
  plan.identity = plan.name;
  return grpc::Status::OK;
}

namespace {

// The new device's data sectors, by its kind.
grpc::Status new_device_sectors(const PdReplacement& plan, bool no_metadata, std::uint64_t& sectors) {
  switch (plan.type) {
    case kvapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, firmware, transport;
      std::uint64_t bytes = 0;
      NvmeCapability cap;
      if (kalvo_os_nvme_get_info(plan.path, nqn, model, serial, firmware, bytes, transport, &cap) != 0)
        return fail_pd_replace(grpc::StatusCode::NOT_FOUND, "Failed to get info of " + echoed(plan.path));
      if (const std::string refusal = check_nvme_capability(cap); !refusal.empty())
        return fail_pd_replace(grpc::StatusCode::FAILED_PRECONDITION, "New device " + echoed(plan.name) + " " + refusal);
      // A device smaller than the reserve has no room for data at all.
      if (!no_metadata) bytes = bytes > kMetadataReserveBytes ? bytes - kMetadataReserveBytes : 0;
      sectors = bytes / 512;
      return grpc::Status::OK;
    }
    case kvapi::PDT_NVME_FABRIC: {
      DiskTable table;
      if (list_disks(table) < 0) return fail_pd_replace(grpc::StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      const auto disk = table.disks.find(plan.identity);
      if (disk == table.disks.end() || disk->second.namespaces.empty())
        return fail_pd_replace(grpc::StatusCode::NOT_FOUND, "Failed to find " + echoed(plan.path));
      sectors = disk->second.namespaces.begin()->second.size / 512;
      return grpc::Status::OK;
    }
    case kvapi::PDT_SCSI:
    case kvapi::PDT_GENERIC_BLK: {
      std::uint64_t bytes = 0;
      if (get_disk_size(plan.path, bytes) != 0)
        return fail_pd_replace(grpc::StatusCode::NOT_FOUND, "Failed to get size of " + echoed(plan.path));
      sectors = bytes / 512;
      return grpc::Status::OK;
    }
    case kvapi::PDT_FAKE:
      sectors = kFakeDeviceSectors;
      return grpc::Status::OK;
    default:
      return fail_pd_replace(grpc::StatusCode::FAILED_PRECONDITION, "Unknown new device type " + pd_type_text(plan.type));
  }
}

}  // namespace

grpc::Status KalvoService::check_pd_replacement(PdReplacement& plan) {
  if (grpc::Status status = identify_new_device(plan); !status.ok()) return status;
  if (plan.type == kvapi::PDT_GENERIC_BLK && !block_device_exists(plan.path))
    return fail_pd_replace(grpc::StatusCode::NOT_FOUND, "Device " + echoed(plan.identity) + " does not exist");
  if (device_is_busy(plan.type, plan.path))
    return refuse(grpc::StatusCode::FAILED_PRECONDITION, kReplacePdPrefix, spdlog::level::warn,
                  "Device " + echoed(plan.identity) + " is busy");

  const std::string old_name = "PD" + std::to_string(plan.old_pd);
  const auto old = config_->get_pd_guid(plan.old_pd, plan.old_guid) == 0 ? pds_.find(plan.old_guid) : pds_.end();
  if (old == pds_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, old_name + " not found");
  plan.old_drive = old->second;
  const KalvoPhysicalDrive& old_drive = *plan.old_drive;
  spdlog::info("PD{}: Replace with {}", plan.old_pd, echoed(plan.name));

  if (plan.type != old_drive.pd_type())
    return fail_pd_replace(grpc::StatusCode::UNAVAILABLE, "New device " + echoed(plan.path) + " type " + pd_type_text(plan.type) +
                                                   " not match " + old_name + " type " +
                                                   pd_type_text(old_drive.pd_type()));
  // A group id that names no live group counts as none.
  const auto dg = old_drive.dg_id() < 0 ? dgs_.end() : dgs_.find(old_drive.dg_id());
  if (dg == dgs_.end())
    return precondition("Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
                        "\"create\" desired PD");
  plan.dg = dg->second;
  if (!dg_state_is_active(plan.dg->state))
    return precondition("DG" + std::to_string(plan.dg->id) + " not active; Replacing PD of it does not make sense.");

  std::uint64_t sectors = 0;
  if (grpc::Status status = new_device_sectors(plan, old_drive.flags() & kvapi::PDF_NO_METADATA, sectors);
      !status.ok())
    return status;
  const std::uint64_t required = plan.dg->get_required_pd_sects();
  if (sectors < required)
    return fail_pd_replace(grpc::StatusCode::FAILED_PRECONDITION,
                echoed(plan.name) + " is too small (" + std::to_string(sectors) + " < " + std::to_string(required) + ")");
  if (pds_.count(plan.identity))
    return fail_pd_replace(grpc::StatusCode::ALREADY_EXISTS, "New device " + echoed(plan.name) + " has already created");
  // The same device under another name is a drive already as well.
  DiskTable table;
  list_disks(table);
  if (const auto same = pd_on_device(device_key(plan.identity, plan.type, plan.path, table), table))
    return fail_pd_replace(grpc::StatusCode::ALREADY_EXISTS, "New device " + echoed(plan.name) +
                                                                 " has already created as PD" +
                                                                 std::to_string(same->pd_id()) + " (" +
                                                                 echoed(same->guid()) + ")");
  const PhysicalDriveState state = old_drive.state();
  if (state != kvapi::PDS_FAILED && state != kvapi::PDS_OFFLINE && state != kvapi::PDS_MISSING)
    return precondition(old_name + " not in FAILED|OFFLINE|MISSING state");
  if (get_system_disk().count(plan.identity))
    return fail_pd_replace(grpc::StatusCode::FAILED_PRECONDITION, "New device " + echoed(plan.name) + " is used by rootfs.");
  // The new identity takes the old one's place in the drive's record and in
  // the group's member list.
  return check_config_room(kReplacePdPrefix, [&plan](KalvoConfig& config) {
    kvapi::KalvoConfig& record = config.record();
    auto pd = record.mutable_pd_map_v3()->find(plan.old_pd);
    if (pd != record.mutable_pd_map_v3()->end()) pd->second.set_guid(plan.identity);
    auto dg = record.mutable_dg_map()->find(plan.dg->id);
    if (dg == record.mutable_dg_map()->end()) return;
    for (auto& [position, guid] : *dg->second.mutable_physical_drives_map())
      if (guid == plan.old_guid) guid = plan.identity;
  });
}

grpc::Status KalvoService::replace_pd(PdReplacement& plan) {
  KalvoDriveGroup& dg = *plan.dg;
  plan.position = dg.remove_pd(plan.old_drive);
  if (plan.position < 0)
    return refuse(grpc::StatusCode::NOT_FOUND, "DGReplace: ", spdlog::level::err,
                  "Failed to remove PD" + std::to_string(plan.old_pd) + " from DG" + std::to_string(dg.id));
  plan.old_type = plan.old_drive->pd_type();
  plan.old_flags = plan.old_drive->flags();
  plan.old_dblfwd = plan.old_drive->dblfwd();
  plan.old_timeout_ms = plan.old_drive->timeout_ms();
  plan.old_restricted_sects = plan.old_drive->restricted_nr_sects();
  plan.old_uuid = plan.old_drive->uuid();
  // The deletion's task must hold the last reference, so that the drive
  // releases its device before the new one is made of it.
  plan.old_drive.reset();

  kvapi::PhysicalDriveDeleteRequest deletion;
  deletion.add_pd_ids(static_cast<std::uint32_t>(plan.old_pd));
  deletion.set_replace(true);
  kvapi::PhysicalDriveDeleteReply deleted;
  // The deletion, the creation and the new member are one change, stored
  // once at its end: a stored configuration never names a member that is no
  // drive, nor the new drive as a free one.
  grpc::Status status = delete_pds(deletion, deleted, false);
  if (status.ok() && deleted.failed_pds_size() > 0)
    status = grpc::Status(static_cast<grpc::StatusCode>(deleted.failed_pds(0).code()),
                          deleted.failed_pds(0).error_message());
  if (!status.ok()) {
    spdlog::error("{}Failed to delete PD{}", kReplacePdPrefix, plan.old_pd);
    return status;
  }

  kvapi::PhysicalDriveCreateRequest creation;
  creation.add_nvme_devs(plan.identity);
  creation.add_pd_ids(plan.old_pd);
  creation.set_replace(true);
  creation.set_door_bell_forward(plan.old_dblfwd);
  creation.set_no_metadata(plan.old_flags & kvapi::PDF_NO_METADATA);
  creation.set_uuid(plan.old_uuid);
  creation.set_restricted_size(0);
  kvapi::PhysicalDriveCreateReply created;
  status = create_pds(creation, created, false);
  if (!status.ok()) {
    spdlog::error("{}Unexpected error to create PD with new device {}", kReplacePdPrefix, echoed(plan.name));
    return recover_replaced_pd(plan, status);
  }
  if (created.pds_size() > 0 && created.pds(0).code() != 0) {
    spdlog::error("{}Failed to create PD with new device {}", kReplacePdPrefix, echoed(plan.name));
    return recover_replaced_pd(plan, grpc::Status(static_cast<grpc::StatusCode>(created.pds(0).code()),
                                                  created.pds(0).error_message()));
  }
  const auto made = pds_.find(plan.identity);
  if (made == pds_.end()) {
    const std::string text = "Cannot find new created PD" + std::to_string(plan.old_pd);
    spdlog::error("{}{}", kReplacePdPrefix, text);
    return recover_replaced_pd(plan, grpc::Status(grpc::StatusCode::UNKNOWN, text));
  }

  const std::shared_ptr<KalvoPhysicalDrive> pd = made->second;
  dg.insert_pd(pd, plan.position);
  new_members_.push_back(pd);
  kick_gpu_thread(false);
  config_->update_dg(dg);
  const grpc::Status stored = store_config(kReplacePdPrefix);
  spdlog::info("PD{}: Replace with {} successfully", plan.old_pd, echoed(plan.name));
  return stored;
}

grpc::Status KalvoService::recover_replaced_pd(const PdReplacement& plan, const grpc::Status& failure) {
  spdlog::error("{}Replace failed, trying to recover previous PD {}", kReplacePdPrefix, plan.old_guid);
  KalvoDriveGroup& dg = *plan.dg;
  std::shared_ptr<KalvoPhysicalDrive> pd;
  if (config_->add_pd(plan.old_guid, plan.old_type, plan.old_flags, plan.old_pd, plan.old_timeout_ms,
                      plan.old_restricted_sects, plan.old_uuid) == plan.old_pd)
    pd = create_physical_drive(*kernel_, dma_space_, gpu_, led_manager_, ipc_,
                               config_->record().pd_map_v3().at(plan.old_pd));
  if (!pd) {
    // Nothing can be put back: the group goes on without that member.
    spdlog::error("{}Cannot recover PD{}; DG{} stays short of a member", kReplacePdPrefix, plan.old_pd, dg.id);
    config_->erase_pd(plan.old_pd);
    config_->update_dg(dg);
    store_config(kReplacePdPrefix);
    return failure;
  }
  pds_[plan.old_guid] = pd;
  dg.insert_pd(pd, plan.position);
  if (plan.old_type == kvapi::PDT_NVME_PCI &&
      kernel_->kernel_pd_set_dgid(plan.old_guid, static_cast<std::uint32_t>(pd->dg_id())) != 0)
    spdlog::warn(
        "{}Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD any more",
        kReplacePdPrefix);
  config_->update_pd(*pd);
  store_config(kReplacePdPrefix);
  return failure;
}

}  // namespace kalvo
