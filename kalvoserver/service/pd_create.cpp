// PhysicalDriveCreate: devices of the machine become physical drives. The
// cheap checks run on the handler thread, the slow drive set-up on one task
// per device; every device gets its own result record.
#include "service/pd_create.h"

#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/task_group.h"
#include "device/disk_interfaces.h"
#include "device/disk_table.h"
#include "device/nvme_binding.h"
#include "device/nvme_identity.h"
#include "device/os_util.h"
#include "drives/disk_config_copy.h"
#include "drives/drive_group.h"
#include "drives/fake_drive.h"
#include "drives/kalvo_config.h"
#include "kalvoapi/meta_header.h"
#include "common/event_db.h"
#include "service/kalvo_service.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"
#include "win/file.h"
#include "win/handles.h"

namespace kalvo {

namespace {

constexpr char kCreatePrefix[] = "PDCreate: ";
constexpr int kMaxPds = 32;
constexpr std::uint64_t kPdCreatedEvent = 10007;
// The smallest restricted size: a data area below the metadata area's header
// and configuration copy cannot hold them (every transfer is bounded by it),
// nor the partition tables a drive group wipes.
constexpr std::uint64_t kMinRestrictedBytes =
    kMetadataAreas[kMetaConfigArea].offset + kMetadataAreas[kMetaConfigArea].max_size;

// Fills a refused device's record and logs it.
void fail_pd_create(kvapi::PhysicalDriveCreateResult& result, grpc::StatusCode code, const std::string& text) {
  spdlog::warn("{}{}", kCreatePrefix, text);
  result.set_code(static_cast<int>(code));
  result.set_error_message(text);
}

// The identity texts a drive is known by are NVMe qualified names or of
// their length at most: a longer one would be copied into every save and
// every on-drive copy of the configuration.
constexpr std::size_t kMaxIdentityBytes = kMaxNqnLength;

// Where a device name leads: its identity, kind and device path.
struct ResolvedDevice {
  std::string identity;
  PhysicalDriveType type = kvapi::PDT_UNKNOWN;
  std::string path;
};

bool resolve(const std::string& name, const DiskTable& table, ResolvedDevice& device, std::string& error) {
  if (is_device_interface_path(name)) {
    std::uint32_t type = 0;
    // A disk that reports no identifier at all has none to be known by.
    if (get_disk_identity(name, device.identity, type) != 0 || device.identity.empty()) {
      error = "Invalid device path " + echoed(name);
      return false;
    }
    device.type = static_cast<PhysicalDriveType>(type);
    device.path = name;
    return true;
  }
  if (find_device_by_wwid(name, device.path, device.type, &table) != 0) {
    error = "Invalid GUID " + echoed(name);
    return false;
  }
  if (name.size() > kMaxIdentityBytes) {
    error = "Invalid GUID " + echoed(name) + ": longer than " + std::to_string(kMaxIdentityBytes) + " bytes";
    return false;
  }
  device.identity = name;
  return true;
}

// The bytes of the device a drive of `device` would use, 0 when unknown.
std::uint64_t device_bytes(const ResolvedDevice& device, std::uint64_t nvme_bytes, const DiskTable& table) {
  std::uint64_t bytes = 0;
  switch (device.type) {
    case kvapi::PDT_NVME_PCI:
      return nvme_bytes;
    case kvapi::PDT_NVME_FABRIC: {
      const auto disk = table.disks.find(device.identity);
      if (disk == table.disks.end() || disk->second.namespaces.empty()) return 0;
      return disk->second.namespaces.begin()->second.size;
    }
    case kvapi::PDT_SCSI:
    case kvapi::PDT_GENERIC_BLK:
      return get_disk_size(device.path, bytes) == 0 ? bytes : 0;
    case kvapi::PDT_FAKE:
      return FakeDrive::kMaxDataSectors * 512;
    default:
      return 0;
  }
}

// Moves the controller of `nqn` back to the inbox driver when the product
// driver holds it.
void give_back_controller(const std::string& nqn) {
  std::string path;
  if (get_devpath_by_nqn(nqn, path, true) == 0) unbind_nvme_by_path(nqn, path);
}

// The drives a save gives no copy: nothing to read back.
bool takes_no_copy(const KalvoPhysicalDrive& pd) {
  return pd.pd_type() == kvapi::PDT_FAKE || (pd.flags() & kvapi::PDF_NO_METADATA) != 0 ||
         !pd_state_is_healthy(pd.state());
}

// Which copy a drive must hold: the one of this configuration and save.
struct ExpectedCopy {
  std::uint64_t uuid_low;
  std::uint64_t uuid_high;
  std::uint64_t epoch;
};

// True when the drive holds the expected copy; read back, so a write that
// failed on the way shows.
bool holds_copy(KalvoPhysicalDrive& pd, const ExpectedCopy& expected) {
  MetaHeaderBytes bytes{};
  if (pd.read_metadata_area(kMetaHeaderArea, bytes.data(), bytes.size()) != 0) return false;
  const KalvoMetaHeader header = decode_meta_header(bytes);
  const std::uint32_t size = meta_copy_size(header);
  if (!meta_magic_matches(header) || header.UuidLow != expected.uuid_low || header.UuidHigh != expected.uuid_high ||
      size > kMetadataAreas[kMetaConfigArea].max_size)
    return false;
  std::string copy(size, '\0');
  if (pd.read_metadata_area(kMetaConfigArea, copy.data(), copy.size()) != 0) return false;
  kvapi::KalvoConfig parsed;
  return parsed.ParseFromString(copy) && parsed.config_epoch() == expected.epoch;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string device_key(const std::string& identity, kvapi::PhysicalDriveType type, const std::string& path,
                       const DiskTable& table) {
  switch (type) {
    case kvapi::PDT_NVME_PCI:
    case kvapi::PDT_NVME_FABRIC: {
      if (table.disks.count(identity)) return "nvme:" + identity;
      if (const auto ref = table.by_wwid.find(identity); ref != table.by_wwid.end()) return "nvme:" + ref->second.nqn;
      // A controller the product driver holds is no disk of the table; a
      // drive known by its subsystem name still names it.
      if (identity.rfind("nqn.", 0) == 0) return "nvme:" + identity;
      return "id:" + identity;
    }
    case kvapi::PDT_SCSI:
    case kvapi::PDT_GENERIC_BLK: {
      if (path.empty()) return "id:" + identity;
      const std::string disk = lowered(path);
      for (const auto& [nqn, info] : table.disks)
        for (const auto& [nsid, ns] : info.namespaces)
          if (!ns.path.empty() && lowered(ns.path) == disk) return "nvme:" + nqn;
      return "disk:" + disk;
    }
    default:
      return "id:" + identity;
  }
}

std::shared_ptr<KalvoPhysicalDrive> KalvoService::pd_on_device(const std::string& key, const DiskTable& table) const {
  for (const auto& [guid, pd] : pds_)
    if (device_key(guid, pd->pd_type(), pd->devpath(), table) == key) return pd;
  return nullptr;
}

std::string check_nvme_capability(const NvmeCapability& cap) {
  if (cap.max_queue_entries == kNvmeCapabilityNotRead) return {};
  if (cap.mdts >= 1 && cap.mdts <= 4) return "MDTS is too small: " + std::to_string(1u << cap.mdts) + " pages";
  if (cap.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(cap.mpsmin);
  if (cap.max_queue_entries < 256) return "queue len is too small: " + std::to_string(cap.max_queue_entries);
  if (cap.lba_shift != 9 && cap.lba_shift != 12) {
    const std::string size = cap.lba_shift < 64 ? std::to_string(std::uint64_t{1} << cap.lba_shift)
                                                : "2^" + std::to_string(cap.lba_shift);
    return "LBA size is not supported: " + size;
  }
  return {};
}

bool block_device_exists(const std::string& path) {
  win::HANDLE h = win::create_file_w(utf8_to_utf16(path.c_str()), 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                     win::OPEN_EXISTING, 0);
  if (h != win::INVALID_HANDLE_VALUE) {
    win::close_handle(h);
    return true;
  }
  const win::DWORD error = win::get_last_error();
  return error != win::ERROR_FILE_NOT_FOUND && error != win::ERROR_PATH_NOT_FOUND;
}

bool device_is_busy(kvapi::PhysicalDriveType type, const std::string& path) {
  if (type == kvapi::PDT_FAKE || type == kvapi::PDT_NVME_FABRIC_NS) return false;
  return list_volume_disks(path);
}

bool KalvoService::any_dg_has_vd() const {
  for (const auto& [id, dg] : dgs_)
    if (!dg->vds.empty()) return true;
  return false;
}

grpc::Status KalvoService::PhysicalDriveCreate(grpc::ServerContext*, const kvapi::PhysicalDriveCreateRequest* request,
                                               kvapi::PhysicalDriveCreateReply* reply) {
  if (grpc::Status status = check_list_bound(request->nvme_devs_size(), kDeviceList, kCreatePrefix); !status.ok())
    return status;
  if (grpc::Status status = check_list_bound(request->pd_ids_size(), kPdIdList, kCreatePrefix); !status.ok())
    return status;
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  // Only the replace handler's own call may skip the busy test, after making
  // it itself: a client's flag would let a disk with a mounted volume become
  // a drive whose metadata area is then written over the volume.
  if (request->replace()) {
    kvapi::PhysicalDriveCreateRequest checked = *request;
    checked.set_replace(false);
    return create_pds(checked, *reply);
  }
  return create_pds(*request, *reply);
}

grpc::Status KalvoService::create_pds(const kvapi::PhysicalDriveCreateRequest& request,
                                      kvapi::PhysicalDriveCreateReply& reply, bool store) {
  if (grpc::Status status = readiness_status(ready_.load(), need_reboot_.load(), start_failure_.text()); !status.ok()) return status;
  const std::set<std::string> system = get_system_disk();
  DiskTable table;
  list_disks(table);
  std::set<std::string> accepted;
  std::mutex call_mutex;
  TaskGroup tasks;

  // Records are appended first and then filled: the tasks keep pointers to
  // them, and a RepeatedPtrField never moves its elements.
  for (int i = 0; i < request.nvme_devs_size(); ++i) {
    kvapi::PhysicalDriveCreateResult& result = *reply.add_pds();
    result.set_pd_id(-1);
    result.set_reqname(trim_copy(request.nvme_devs(i)));
    const int wanted_id = i < request.pd_ids_size() ? request.pd_ids(i) : -1;
    const int pd_id = accept_device(request, result, wanted_id, table, system, accepted, call_mutex);
    if (pd_id < 0) continue;
    const std::string identity = result.guid();
    tasks.add([this, pd_id, identity, &result, &call_mutex, store] {
      return create_pd_task(pd_id, identity, result, call_mutex, store);
    });
  }
  tasks.wait_all();
  return grpc::Status::OK;
}

// A disk that carries a copy of another configuration (one lost with its
// file) is still taken; the result says so, since the drive's new copy
// replaces the one it carried.
static void note_carried_configuration(const ResolvedDevice& device, const std::string& own_uuid,
                                       kvapi::PhysicalDriveCreateResult& result) {
  if ((device.type != kvapi::PDT_NVME_PCI && device.type != kvapi::PDT_SCSI) || device.path.empty()) return;
  const std::optional<DiskConfigCopy> copy = read_disk_config_copy(device.path);
  if (!copy || copy->uuid == own_uuid) return;
  const std::string note = fmt::format(
      "Device {} carried a copy of configuration {} (epoch {}, {} drive groups), which its copy of this "
      "configuration replaces; drives that still carry that configuration can restore it with \"kalvoctl restore "
      "config\" while the service is stopped",
      echoed(device.identity), copy->uuid, copy->epoch, copy->drive_groups);
  spdlog::warn("{}{}", kCreatePrefix, note);
  result.set_error_message(note);
}

int KalvoService::accept_device(const kvapi::PhysicalDriveCreateRequest& request,
                                kvapi::PhysicalDriveCreateResult& result, int wanted_id, const DiskTable& table,
                                const std::set<std::string>& system, std::set<std::string>& accepted,
                                std::mutex& call_mutex) {
  ResolvedDevice device;
  std::string error;
  if (!resolve(result.reqname(), table, device, error)) {
    fail_pd_create(result, grpc::StatusCode::NOT_FOUND, error);
    return -1;
  }
  result.set_guid(device.identity);
  // One device named twice (its NQN and its disk as a block device, say) is
  // a duplicate as much as one name given twice.
  const std::string key = device_key(device.identity, device.type, device.path, table);
  if (!accepted.insert(key).second) {
    fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION,
         "Device " + echoed(device.identity) + " is being created (duplicated operation).");
    return -1;
  }
  if (system.count(device.identity)) {
    fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + echoed(device.identity) + " is used by rootfs.");
    return -1;
  }
  if (device.type == kvapi::PDT_GENERIC_BLK && !block_device_exists(device.path)) {
    fail_pd_create(result, grpc::StatusCode::NOT_FOUND, "Device " + echoed(device.identity) + " does not exist");
    return -1;
  }
  if (!request.replace() && device_is_busy(device.type, device.path)) {
    fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION, "Device " + echoed(device.identity) + " is busy");
    return -1;
  }
  std::uint32_t timeout_ms = kDefaultPdTimeoutMs;
  std::uint64_t nvme_bytes = 0;
  if (device.type == kvapi::PDT_NVME_PCI) {
    std::string nqn, model, serial, firmware, transport;
    NvmeCapability cap;
    if (kalvo_os_nvme_get_info(device.path, nqn, model, serial, firmware, nvme_bytes, transport, &cap) != 0) {
      fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION, "Can not get device info for " + echoed(device.path));
      return -1;
    }
    if (const std::string refusal = check_nvme_capability(cap); !refusal.empty()) {
      fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION, "nvme " + echoed(device.path) + " " + refusal);
      return -1;
    }
    // The sixth word of the record is the controller's time-out.
    if (cap.reserved5 != 0) timeout_ms = cap.reserved5;
  }

  if (request.restricted_size() != 0 && request.restricted_size() < kMinRestrictedBytes) {
    fail_pd_create(result, grpc::StatusCode::INVALID_ARGUMENT,
         "Restricted size " + std::to_string(request.restricted_size()) + " is below the " +
             std::to_string(kMinRestrictedBytes) + " bytes the drive's metadata area needs");
    return -1;
  }
  // A restriction beyond the device's end would be taken as the whole device,
  // so the drive would not be of the size asked for.
  if (request.restricted_size() != 0) {
    const std::uint64_t bytes = device_bytes(device, nvme_bytes, table);
    if (bytes != 0 && request.restricted_size() > bytes) {
      fail_pd_create(result, grpc::StatusCode::INVALID_ARGUMENT,
                     "Restricted size " + std::to_string(request.restricted_size()) + " is above the " +
                         std::to_string(bytes) + " bytes of device " + echoed(device.identity));
      return -1;
    }
  }

  note_carried_configuration(device, config_->uuid_text(), result);

  std::lock_guard<std::mutex> lock(call_mutex);
  if (pds_.count(device.identity)) {
    fail_pd_create(result, grpc::StatusCode::ALREADY_EXISTS, "Device " + echoed(device.identity) + " has already been created");
    return -1;
  }
  // A drive of the same device under another name: a second drive would take
  // the device from it (a member's controller moved away under its group).
  if (const auto same = pd_on_device(key, table)) {
    fail_pd_create(result, grpc::StatusCode::ALREADY_EXISTS,
                   "Device " + echoed(device.identity) + " has already been created as PD" +
                       std::to_string(same->pd_id()) + " (" + echoed(same->guid()) + ")");
    return -1;
  }
  std::uint32_t flags = 0;
  if (request.door_bell_forward()) flags |= kvapi::PDF_DBLFWD;
  if (request.no_metadata()) flags |= kvapi::PDF_NO_METADATA;
  const grpc::Status room = check_config_room(kCreatePrefix, [&](KalvoConfig& config) {
    config.add_pd(device.identity, device.type, flags, wanted_id, timeout_ms, request.restricted_size() / 512,
                  request.uuid());
  });
  if (!room.ok()) {
    result.set_code(static_cast<int>(room.error_code()));
    result.set_error_message(room.error_message());
    return -1;
  }
  const int pd_id = config_->add_pd(device.identity, device.type, flags, wanted_id, timeout_ms,
                                    request.restricted_size() / 512, request.uuid());
  if (pd_id >= 0) return pd_id;
  // An explicit id must name a free slot: the store would otherwise take the
  // record of another drive's id over.
  if (pd_id == -22)
    fail_pd_create(result, grpc::StatusCode::INVALID_ARGUMENT,
         "PD id " + std::to_string(wanted_id) + " is out of range 0-" + std::to_string(kMaxPds - 1));
  else if (pd_id == -17)
    fail_pd_create(result, grpc::StatusCode::ALREADY_EXISTS, "PD" + std::to_string(wanted_id) + " is already used");
  else
    fail_pd_create(result, grpc::StatusCode::RESOURCE_EXHAUSTED, "Exceed max PD number: " + std::to_string(kMaxPds));
  return -1;
}

// Why a locked self-encrypting drive was not taken, as the drive said it.
static std::string sed_refusal_text(const KalvoPhysicalDrive& pd, bool has_key) {
  if (!has_key) return ": it is a locked self-encrypting drive with no stored SED key";
  switch (pd.sed_refusal()) {
    case SedRefusal::locked_out:
      return ": the drive refused to unlock because its SED try limit is reached; it takes no key until it is "
             "power-cycled";
    case SedRefusal::key_refused:
      return ": its stored SED key did not unlock it, and the drive counted a failed try" +
             sed_tries_text(pd.sed_tries_left());
    default:
      return ": its stored SED key did not unlock it";
  }
}

std::int32_t KalvoService::create_pd_task(int pd_id, const std::string& identity,
                                          kvapi::PhysicalDriveCreateResult& result, std::mutex& call_mutex,
                                          bool store) {
  PhysicalDriveConfig record;
  {
    std::lock_guard<std::mutex> lock(call_mutex);
    record = config_->record().pd_map_v3().at(pd_id);
  }
  std::shared_ptr<KalvoPhysicalDrive> pd =
      create_physical_drive(*kernel_, dma_space_, gpu_, led_manager_, ipc_, record);

  std::unique_lock<std::mutex> lock(call_mutex);
  // A refused drive is put back as it was: no record, and its controller back
  // on the inbox driver, so it is offered again and can be retried.
  auto drop = [&](const std::string& text) {
    fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION, text);
    config_->erase_pd(pd_id);
    lock.unlock();
    const bool nvme = pd && pd->pd_type() == kvapi::PDT_NVME_PCI;
    pd.reset();
    if (nvme) give_back_controller(identity);
    return 0;
  };
  if (!pd || pd->state() == kvapi::PDS_MISSING) {
    const std::string refused = "Failed to create PD with \"" + echoed(identity) + "\"";
    if (pd && pd->sed_locked()) return drop(refused + sed_refusal_text(*pd, config_->has_sed_key(identity, 0)));
    return drop(refused);
  }
  const auto queues = static_cast<std::uint32_t>(pd->nr_queues());
  if (queues < static_cast<std::uint32_t>(pd_qp_nr_)) {
    if (any_dg_has_vd()) return drop("Failed to prepare PD: too few io queues " + std::to_string(queues));
    pd_qp_nr_ = static_cast<int>(queues);
  }
  config_->update_pd(*pd);
  if (pd->pd_type() == kvapi::PDT_NVME_PCI) config_->update_pd_slot(*pd);
  pds_.emplace(identity, pd);
  // Unstored, the drive is the caller's to store (its copy comes with that).
  const grpc::Status stored = store ? store_config(kCreatePrefix) : grpc::Status::OK;
  // The drive's own copy is what makes it known at the next start: a drive
  // whose copy is not there was not created. The read-back is bounded as
  // the save's writes are: a drive that does not answer is not created, and
  // keeps its device until its read has ended.
  if (store && stored.ok() && !takes_no_copy(*pd)) {
    const kvapi::KalvoConfig& record = config_->record();
    const ExpectedCopy expected{record.uuid_low(), record.uuid_high(), record.config_epoch()};
    std::vector<TaskGroup::Job> read_back;
    read_back.push_back([pd, expected] { return holds_copy(*pd, expected) ? 1 : 0; });
    BoundedJobs run(std::move(read_back));
    const std::uint64_t bound_ms = config_->metadata_write_bound_ms();
    const std::optional<std::int32_t> held = run.wait_within(bound_ms)[0];
    if (held != 1) {
      pds_.erase(identity);
      config_->erase_pd(pd_id);
      store_config(kCreatePrefix);
    }
    if (!held) {
      fail_pd_create(result, grpc::StatusCode::FAILED_PRECONDITION,
                     "Failed to create PD with \"" + echoed(identity) + "\": the drive did not answer the read-back " +
                         "of its metadata within " + std::to_string(bound_ms / 1000) + " s");
      lock.unlock();
      const bool nvme = pd->pd_type() == kvapi::PDT_NVME_PCI;
      run.when_ended(0, [pd = std::move(pd), pd_id, identity, nvme]() mutable {
        pd.reset();
        if (nvme) give_back_controller(identity);
        spdlog::info("PD{}: its metadata read-back has ended; the device is given back", pd_id);
      });
      return 0;
    }
    if (*held != 1) return drop("Failed to write the metadata of PD with \"" + echoed(identity) + "\"");
  }
  if (event_db_) event_db_->add_event(kPdCreatedEvent, {{"pd_id", std::to_string(pd_id)}});
  result.set_code(static_cast<int>(stored.error_code()));
  if (!stored.ok()) result.set_error_message(stored.error_message());
  result.set_pd_id(pd_id);
  return 0;
}

}  // namespace kalvo
