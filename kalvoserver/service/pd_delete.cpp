// PhysicalDriveDelete: free drives leave the configuration and the PD map;
// one task per drive wipes its metadata header, and once the configuration
// without them is stored each drive is destroyed and an NVMe device given
// back to the inbox driver.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/event_db.h"
#include "common/task_group.h"
#include "device/nvme_binding.h"
#include "drives/hotspare_manager.h"
#include "drives/kalvo_config.h"
#include "service/kalvo_service.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

constexpr char kDeletePrefix[] = "DeletePD: ";
constexpr std::uint64_t kPdDeletedEvent = 10008;

// The drive leaves: normally the last reference, so it releases what it holds
// in the kernel driver, on the GPU and in the LED manager here, and an NVMe
// device goes back to the inbox driver.
void release_deleted_pd(std::shared_ptr<KalvoPhysicalDrive> pd) {
  const std::string guid = pd->guid();
  pd.reset();
  unbind_nvme(guid);
}

}  // namespace

grpc::Status KalvoService::PhysicalDriveDelete(grpc::ServerContext*, const kvapi::PhysicalDriveDeleteRequest* request,
                                               kvapi::PhysicalDriveDeleteReply* reply) {
  if (grpc::Status status = check_list_bound(request->pd_ids_size(), kPdIdList, kDeletePrefix); !status.ok())
    return status;
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  return delete_pds(*request, *reply);
}

// The smallest queue count among the drives still there and not missing,
// starting from the most a drive can have.
std::uint32_t KalvoService::smallest_pd_queue_count() const {
  std::uint32_t smallest = kPdMaxQueueIds;
  for (const auto& [guid, pd] : pds_)
    if (pd->state() != kvapi::PDS_MISSING) smallest = std::min(smallest, static_cast<std::uint32_t>(pd->nr_queues()));
  return smallest;
}

grpc::Status KalvoService::delete_pds(const kvapi::PhysicalDriveDeleteRequest& request,
                                      kvapi::PhysicalDriveDeleteReply& reply, bool store) {
  if (grpc::Status status = readiness_status(ready_.load(), need_reboot_.load(), start_failure_.text()); !status.ok()) return status;
  // A deletion wipes the drives' copies and gives the devices away: when the
  // configuration without them cannot be stored, every drive is put back as
  // it was, with the copies of the configuration still stored.
  const kvapi::KalvoConfig record_before = config_->record();
  const int qp_nr_before = pd_qp_nr_;
  struct Removed {
    std::int32_t id;
    std::shared_ptr<KalvoPhysicalDrive> pd;
    HotspareManager::DgIdSet spare_of;  // empty: no spare
  };
  std::vector<Removed> removed;
  for (const std::uint32_t requested : request.pd_ids()) {
    const auto id = static_cast<std::int32_t>(requested);
    const std::string pd_name = "PD" + std::to_string(id);
    std::string guid;
    if (config_->get_pd_guid(id, guid) != 0) {
      add_failed_id(*reply.mutable_failed_pds(), requested, grpc::StatusCode::NOT_FOUND, kDeletePrefix,
                    spdlog::level::warn, pd_name + " not in kalvo config");
      continue;
    }
    const auto it = pds_.find(guid);
    if (it == pds_.end()) {
      add_failed_id(*reply.mutable_failed_pds(), requested, grpc::StatusCode::NOT_FOUND, kDeletePrefix,
                    spdlog::level::warn, pd_name + " not in physical_drives");
      continue;
    }
    std::shared_ptr<KalvoPhysicalDrive> pd = it->second;
    if (pd->flags() & kvapi::PDF_USED) {
      add_failed_id(*reply.mutable_failed_pds(), requested, grpc::StatusCode::FAILED_PRECONDITION, kDeletePrefix,
                    spdlog::level::warn, pd_name + " is still used by DG" + std::to_string(pd->dg_id()));
      continue;
    }
    pds_.erase(it);
    if (!any_dg_has_vd() && static_cast<std::uint32_t>(pd_qp_nr_) == static_cast<std::uint32_t>(pd->nr_queues()))
      pd_qp_nr_ = static_cast<int>(smallest_pd_queue_count());
    Removed entry{id, pd, {}};
    hotspare_manager_.get_pd_dgs(guid, entry.spare_of);
    hotspare_manager_.remove_pd(guid);
    config_->erase_pd(id);
    hotspare_manager_.save();
    removed.push_back(std::move(entry));
  }

  // Each drive's metadata is wiped on a thread of its own, bounded as a
  // configuration copy is: a drive that does not answer fails its own
  // deletion, not the service. Its wipe goes on alone; the drive is kept
  // aside, and given back once the wipe has ended. The copies go before the configuration
  // without the drives is stored: a deletion cut short there leaves a free
  // drive that takes its copy again at the next start, never a drive that is
  // no drive of the configuration yet holds its copies.
  std::vector<TaskGroup::Job> wipes;
  for (const Removed& entry : removed) wipes.push_back([pd = entry.pd] { return pd->wipe_metadata(); });
  const std::uint64_t bound_ms = config_->metadata_write_bound_ms();
  BoundedJobs run(std::move(wipes));
  const std::vector<std::optional<std::int32_t>> wiped = run.wait_within(bound_ms);

  // Unstored, the deletion is part of the caller's change, stored by it.
  const int rc = store ? config_->save(pds_) : 0;
  if (rc != 0) {
    // The devices are still the service's: every drive is put back with the
    // copies of the configuration that is still stored.
    PdMap put_back;
    for (Removed& entry : removed) {
      if (!entry.spare_of.empty()) hotspare_manager_.set_pd_dgs(entry.pd, entry.spare_of);
      put_back.emplace(entry.pd->guid(), entry.pd);
      pds_.emplace(entry.pd->guid(), std::move(entry.pd));
    }
    pd_qp_nr_ = qp_nr_before;
    config_->record() = record_before;
    config_->rewrite_copies(put_back);
    return refuse(grpc::StatusCode::INTERNAL, kDeletePrefix, spdlog::level::err,
                  fmt::format("The configuration could not be stored (error {}); no drive was deleted", rc));
  }
  std::vector<Removed> deleted;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    Removed& entry = removed[i];
    if (wiped[i].has_value()) {
      release_deleted_pd(std::move(entry.pd));
      deleted.push_back(std::move(entry));
      continue;
    }
    add_failed_id(*reply.mutable_failed_pds(), static_cast<std::uint32_t>(entry.id),
                  grpc::StatusCode::FAILED_PRECONDITION, kDeletePrefix, spdlog::level::err,
                  fmt::format("PD{}: the drive did not answer the metadata wipe within {} s; it has left the "
                              "configuration, but its device stays taken until the wipe ends",
                              entry.id, bound_ms / 1000));
    run.when_ended(i, [id = entry.id, pd = std::move(entry.pd)]() mutable {
      release_deleted_pd(std::move(pd));
      spdlog::info("PD{}: its metadata wipe has ended; the device is given back", id);
    });
  }
  removed = std::move(deleted);
  if (event_db_)
    for (const Removed& entry : removed) event_db_->add_event(kPdDeletedEvent, {{"pd_id", std::to_string(entry.id)}});
  return grpc::Status::OK;
}

}  // namespace kalvo
