// What the service is and which local disks a client could make PDs of.
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "device/disk_interfaces.h"
#include "device/disk_table.h"
#include "device/kernel_interface.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "kalvoapi/api_constants.h"
#include "service/kalvo_service.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

// The model code of the one GPU model the engine is built for.
constexpr int kGpuType = 20;

// Calls `add(disk, ns, identity)` for every NVMe namespace that is neither on
// the system disk nor a PD already, in list order. Every namespace of a
// subsystem is offered: a subsystem whose disks were seen more than once
// (several namespaces, or a second disk reporting the same NQN) would
// otherwise vanish from the list. INTERNAL when the disks cannot be
// enumerated.
template <typename Add>
grpc::Status for_each_free_nvme(const PdMap& pds, Add add) {
  const std::set<std::string> system = get_system_disk();
  DiskTable table;
  if (const int rc = list_disks(table); rc < 0)
    return refuse(grpc::StatusCode::INTERNAL, "ListNVMe: ", spdlog::level::warn,
                  "Failed to get system NVMe device: " + std::to_string(rc));
  for (const auto& [key, disk] : table.disks) {
    const bool non_pcie = is_non_pcie_disk(disk);
    for (const auto& [nsid, ns] : disk.namespaces) {
      const std::string& identity = non_pcie ? ns.wwid : key;
      if (system.count(identity) || pds.count(identity)) continue;
      add(disk, ns, identity);
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status KalvoService::Version(grpc::ServerContext*, const kvapi::VersionRequest*, kvapi::VersionReply* reply) {
  reply->set_server_version(std::string(running_version_text()));
  std::string kmod;
  if (kernel_ && kernel_->kernel_get_version(kmod) == 0) reply->set_kmod_version(kmod);
  if (config_) {
    reply->set_uuid_low(config_->record().uuid_low());
    reply->set_uuid_high(config_->record().uuid_high());
  }
  reply->set_gpu_type(kGpuType);
  return grpc::Status::OK;
}

grpc::Status KalvoService::Ping(grpc::ServerContext*, const kvapi::PingRequest* request, kvapi::PingReply* reply) {
  reply->set_seed(request->seed() ^ kvapi::kPingHandshake);
  return grpc::Status::OK;
}

grpc::Status KalvoService::ServiceStatus(grpc::ServerContext*, const kvapi::ServiceStatusRequest*,
                                         kvapi::ServiceStatusReply* reply) {
  reply->set_service_ready(ready_.load());
  reply->set_controller_available(true);
  reply->set_need_reboot(need_reboot_.load());
  if (!ready_.load()) reply->set_start_failure(start_failure_.text());
  return grpc::Status::OK;
}

grpc::Status KalvoService::NVMeDriveList(grpc::ServerContext*, const kvapi::NVMeDriveListRequest*,
                                         kvapi::NVMeDriveListReply* reply) {
  RequestGate gate(RequestGate::Kind::kLockOnly, mutex_, ready_, need_reboot_);
  return for_each_free_nvme(pds_, [&](const DiskInfo& disk, const DiskNamespace& ns, const std::string& identity) {
    kvapi::NVMeDrive* drive = reply->add_nvme_drives();
    drive->set_nqn(identity);
    drive->set_model(disk.model);
    drive->set_serial(disk.serial);
    drive->set_fw_rev(disk.firmware);
    drive->set_capacity(ns.size);
    drive->set_dev_path(ns.path);
    drive->set_binded(false);
    drive->set_nsid(ns.nsid);
    drive->set_address(disk_ctrl_address(disk));
    drive->set_numa_node(disk_ctrl_numa_node(disk));
  });
}

grpc::Status KalvoService::NVMeDriveListPath(grpc::ServerContext*, const kvapi::NVMeDriveListPathRequest*,
                                             kvapi::NVMeDriveListPathReply* reply) {
  RequestGate gate(RequestGate::Kind::kLockOnly, mutex_, ready_, need_reboot_);
  return for_each_free_nvme(pds_, [&](const DiskInfo&, const DiskNamespace& ns, const std::string&) {
    reply->add_nvme_paths(ns.path);
  });
}

grpc::Status KalvoService::SCSIDriveList(grpc::ServerContext*, const kvapi::SCSIDriveListRequest*,
                                         kvapi::SCSIDriveListReply* reply) {
  RequestGate gate(RequestGate::Kind::kLockOnly, mutex_, ready_, need_reboot_);
  const std::set<std::string> system = get_system_disk();
  std::set<std::string> paths;
  if (const int rc = list_disk_paths(paths); rc < 0)
    return refuse(grpc::StatusCode::INTERNAL, "SCSIDriveList: ", spdlog::level::warn,
                  "Failed to get system SCSI device: " + std::to_string(rc));
  for (const std::string& path : paths) {
    std::string wwid, model;
    std::uint64_t size = 0;
    bool kind = false;
    if (const int rc = get_scsi_disk_info(path, wwid, model, size, kind); rc < 0) {
      spdlog::warn("Failed to get info of SCSI disk {}: {}", path, rc);
      continue;
    }
    if (system.count(wwid)) continue;
    kvapi::SCSIDrive* drive = reply->add_scsi_drives();
    drive->set_wwid(wwid);
    drive->set_model(model);
    drive->set_capacity(size);
    drive->set_dev_path(path);
    drive->set_binded(pds_.count(wwid) != 0);
  }
  return grpc::Status::OK;
}

}  // namespace kalvo
