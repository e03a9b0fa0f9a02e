// DriveGroupCreate: unconfigured PDs become a new drive group.
#include "service/drive_group_create.h"

#include <algorithm>
#include <array>
#include <optional>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/event_db.h"
#include "common/task_group.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "service/kalvo_service.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

// Turns free drives into a running drive group, in stages whose order decides what a failure must
// undo. Ids are resolved and checked first, so a refusal there changes nothing; the wipe that
// follows cannot be taken back, but leaves the drives free. From add_dg on, the configuration
// record in memory and the drives' membership must agree, and each failure path takes both back by
// hand. Only a group the kernel driver has accepted is saved, entered in dgs_ and followed by a
// kick.
constexpr char kCreateDgPrefix[] = "CreateDG: ";
constexpr std::uint64_t kWipeBytes = 4096;
constexpr std::uint64_t kBackupGptSectors = 0x1FFF8;
constexpr std::uint64_t kEventDgCreated = 20009;

// The least number of members of each mode; RAID10 also needs an even count.
bool member_count_fits(kvapi::DriveGroupMode mode, std::size_t n) {
  switch (mode) {
    case kvapi::DGM_RAID0: return n >= 1;
    case kvapi::DGM_RAID1: return n >= 2;
    case kvapi::DGM_RAID10: return n >= 2 && n % 2 == 0;
    case kvapi::DGM_RAID5: return n >= 3;
    case kvapi::DGM_RAID6: return n >= 4;
    // A value outside the enum, such as 9, lands here too; validate_dg_members then reports it as
    // a wrong member count.
    default: return false;
  }
}

grpc::Status fail_dg_create(grpc::StatusCode code, const std::ostringstream& reason) {
  return refuse(code, kCreateDgPrefix, spdlog::level::err, reason.str());
}

}  // namespace

bool validate_dg_members(kvapi::DriveGroupMode mode, const PhysicalDriveList& members, std::ostream& reason) {
  if (!member_count_fits(mode, members.size())) {
    reason << "Invalid number of PDs for " << raid_mode_text(mode) << ": " << members.size();
    return false;
  }
  for (const auto& pd : members) {
    if (pd->state() != kvapi::PDS_UNCONFIGURED_GOOD) {
      reason << "PD" << pd->pd_id() << " guid " << pd->guid() << " not in valid state: " << pd_state_text(pd->state());
      return false;
    }
    // The driver only numbers a fake drive: nothing serves its queues, so a
    // group could keep no byte on it. Refused before any member is wiped.
    if (pd->pd_type() == kvapi::PDT_FAKE) {
      reason << "PD" << pd->pd_id() << " guid " << pd->guid() << " is a fake drive and cannot hold data";
      return false;
    }
  }
  return true;
}

int clean_pd_gpt(const std::shared_ptr<KalvoPhysicalDrive>& pd) {
  static const std::array<std::uint8_t, kWipeBytes> zeros{};
  if (pd->internal_write(zeros.data(), 0, kWipeBytes) != 0) return -5;
  // A byte offset, from 512-byte sectors. The 4096 bytes span 8 sectors, so the area ends at
  // sector data_sectors + 0x20000; with 1000000 data sectors it starts at byte 1131064 * 512 =
  // 579104768.
  const std::uint64_t backup = (pd->data_sectors() + kBackupGptSectors) * 512;
  if (pd->internal_write(zeros.data(), backup, kWipeBytes) != 0) return -5;
  return 0;
}

grpc::Status KalvoService::DriveGroupCreate(grpc::ServerContext*, const kvapi::DriveGroupCreateRequest* request,
                                            kvapi::DriveGroupCreateReply* reply) {
  if (grpc::Status status = check_list_bound(request->pd_ids_size(), kPdIdList, kCreateDgPrefix); !status.ok()) return status;
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  if (grpc::Status engine = gpu_engine_status(kCreateDgPrefix); !engine.ok()) return engine;
  // Checked before the ids are resolved, so a fifth group gets this answer even when its ids are
  // unknown. It bypasses fail_dg_create and is not logged.
  if (dgs_.size() >= static_cast<std::size_t>(kMaxDriveGroups))
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");

  std::ostringstream reason;
  kalvo::PhysicalDriveList members;
  std::set<int> seen;
  for (std::size_t position = 0; position < static_cast<std::size_t>(request->pd_ids_size()); ++position) {
    // An id above the signed range turns negative: 4294967295 is looked up and reported as PD-1.
    const int pd_id = static_cast<std::int32_t>(request->pd_ids(static_cast<int>(position)));
    std::string guid;
    if (config_->get_pd_guid(pd_id, guid) != 0) {
      reason << "Failed to get PD" << pd_id << " guid";
      return fail_dg_create(grpc::StatusCode::NOT_FOUND, reason);
    }
    const auto it = pds_.find(guid);
    if (it == pds_.end()) {
      reason << "PD" << pd_id << " not in physical_drives";
      return fail_dg_create(grpc::StatusCode::NOT_FOUND, reason);
    }
    // One drive must never become two members of a group.
    if (!seen.insert(pd_id).second) {
      reason << "PD" << pd_id << " is listed more than once";
      return fail_dg_create(grpc::StatusCode::FAILED_PRECONDITION, reason);
    }
    spdlog::debug("Create DG disk[{}] with guid: {}", position, guid);
    // Request order becomes member order: ids 2, 0, 1 make PD2 member 0, in the group and in its
    // stored entry.
    members.push_back(it->second);
  }
  const kvapi::DriveGroupMode mode = request->mode();
  if (!validate_dg_members(mode, members, reason)) return fail_dg_create(grpc::StatusCode::FAILED_PRECONDITION, reason);
  // Before the members are wiped: a group that cannot be stored is not made.
  if (grpc::Status room = check_config_room(
          kCreateDgPrefix, [&](KalvoConfig& config) { config.add_dg(mode, request->init_type(), members); });
      !room.ok())
    return room;

  {
    // Bounded as a configuration copy is: a member that does not answer
    // fails this request, not the service. Its wipe goes on alone, and the
    // drive stays what it was, a free drive.
    std::vector<TaskGroup::Job> wipes;
    // The job holds its own shared_ptr, so a wipe that outlasts this request still has its drive.
    for (const auto& pd : members) wipes.push_back([pd] { return clean_pd_gpt(pd); });
    const std::uint64_t bound_ms = config_->metadata_write_bound_ms();
    const std::vector<std::optional<std::int32_t>> wiped = run_within(std::move(wipes), bound_ms);
    // Results stand in member order, and an empty one means no answer in time. These must be ruled
    // out first, because the check after this loop dereferences every result.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (wiped[i].has_value()) continue;
      reason << "Failed to clean PD GPT: PD" << members[i]->pd_id() << " did not answer within " << bound_ms / 1000
             << " s";
      return fail_dg_create(grpc::StatusCode::FAILED_PRECONDITION, reason);
    }
    if (std::any_of(wiped.begin(), wiped.end(), [](const auto& rc) { return *rc != 0; })) {
      reason << "Failed to clean PD GPT";
      return fail_dg_create(grpc::StatusCode::FAILED_PRECONDITION, reason);
    }
  }

  // Takes the lowest free group id and changes the record in memory, not yet the file. The entry
  // is a copy, so it stays valid whatever happens to the record; every failure after this line
  // must call erase_dg, or the id stays taken.
  const kvapi::DriveGroupConfig entry = *config_->add_dg(mode, request->init_type(), members);
  const int dg_id = entry.dg_id();
  for (const auto& pd : members) {
    pd->join_dg(dg_id, false);
    spdlog::info("Binding PD{} -> DG{}", pd->pd_id(), dg_id);
  }
  // The members' deallocation is bounded as their wipes are: a member that
  // does not answer fails the request and every member is free again.
  MemberIoBound bound{config_->metadata_write_bound_ms()};
  // Null means a member did not answer in time. A deallocation that answers with a failure still
  // yields a group: a RAID5 of the default type then starts with DGF_INIT at position 0.
  std::shared_ptr<KalvoDriveGroup> dg = create_drive_group(
      dg_id, mode, entry.block_num(), members, ipc_, *kernel_, entry.flags(), entry.uuid(), entry.sync_pos(),
      request->init_type(), entry.rebuild_speed(), true, &bound);
  if (!dg) {
    for (const auto& pd : members) {
      // The drive leaves first, so that update_pd records it as free.
      pd->leave_dg();
      config_->update_pd(*pd);
    }
    config_->erase_dg(dg_id);
    reason << "Failed to create DG" << dg_id << ": PD" << bound.unanswered_pd << " did not answer within "
           << bound.ms / 1000 << " s";
    return fail_dg_create(grpc::StatusCode::FAILED_PRECONDITION, reason);
  }

  if (start_group_in_driver(*dg) != 0) {
    // Copied before remove() takes the group apart and frees its drives, since the loop below must
    // still record each of them.
    const kalvo::PhysicalDriveList former = dg->members;
    dg->remove();
    for (const auto& pd : former) {
      spdlog::info("Restore PD{} state", pd->pd_id());
      config_->update_pd(*pd);
    }
    config_->erase_dg(dg_id);
    reason << "Failed to create DG" << dg_id << " in kernel module";
    return fail_dg_create(grpc::StatusCode::UNAVAILABLE, reason);
  }

  // Creation may have settled other flags and another position than add_dg recorded, as after a
  // failed deallocation. They must reach the record before store_config writes it.
  config_->update_dg(*dg);
  // A failed save does not undo the group, which already runs in the driver: the status is kept,
  // the group is entered as usual, and the caller learns of the failure at the end.
  const grpc::Status stored = store_config(kCreateDgPrefix);
  event_db_->add_event(kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
  new_members_.insert(new_members_.end(), dg->members.begin(), dg->members.end());
  dgs_[dg_id] = dg;
  kick_gpu_thread(false);
  reply->set_dg_id(dg_id);
  return stored;
}

}  // namespace kalvo
