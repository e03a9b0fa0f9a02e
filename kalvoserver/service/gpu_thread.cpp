// The gpu thread and its kick: the kernels are relaunched on the state staged
// under the service mutex, and the kicker waits for the acknowledgement.
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "service/kalvo_service.h"
#include "common/enum_text.h"
#include "common/task_group.h"
#include "device/kernel_interface.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/virtual_drive.h"
#include "gpu/engine_device.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page.h"
#include "gpu/lost_block_table.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

void KalvoService::kick_gpu_thread(bool shutdown) {
  std::unique_lock<std::mutex> gpu_lock(gpu_mutex_);
  if (!gpu_running_) return;
  // A shutdown kick ends the thread's run however it returns: its caller then
  // decides whether the thread can be joined.
  if (shutdown) gpu_running_ = false;
  // After a GPU assertion the launcher keeps the kernels' state for the
  // diagnostic report and never acknowledges again.
  if (gpu_asserted()) {
    spdlog::warn("kick gpu thread: GPU asserted, nothing relaunched");
    return;
  }
  spdlog::debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  const std::uint64_t wanted = ipc::raise_requested_version(*ipc_);
  gpu_kick_cv_.notify_all();
  // The gpu thread holds the gpu mutex from its preparation until the
  // launcher acknowledges, so the applied version is seen only then.
  gpu_ack_cv_.wait(gpu_lock, [&] {
    return gpu_exited_ || ipc::applied_version(*ipc_) >= wanted || gpu_asserted();
  });
  if (!gpu_exited_ && gpu_asserted()) {
    spdlog::warn("kick gpu thread: GPU asserted, nothing relaunched");
    return;
  }

  // The kernels no longer serve the deleted groups: destroy them in the driver.
  for (int dg_id : dg_destroy_queue_) kernel_->kernel_dg_destroy(static_cast<std::uint32_t>(dg_id));
  dg_destroy_queue_.clear();
  flush_group_caches();
  if (!shutdown) {
    apply_vd_states();
    setup_started_stripe_caches();
  }
  spdlog::debug("kick gpu thread End");
}

void KalvoService::flush_group_caches() {
  // Bounded as every drive I/O under the service mutex is. The groups' members
  // are flushed at once, so the wait is for the slowest drive of all, not one
  // slowest drive after another; each group flushes its own members, which
  // belong to no other group.
  const std::uint64_t bound_ms = config_->metadata_write_bound_ms();
  TaskGroup flushes;
  for (auto& [id, dg] : dgs_)
    flushes.add([dg = dg, bound_ms] {
      dg->flush_vwc_pds(bound_ms);
      return 0;
    });
  // A group whose flush found no thread to run on is flushed here; a flush
  // done twice writes nothing more.
  if (flushes.wait_all() != 0)
    for (auto& [id, dg] : dgs_) dg->flush_vwc_pds(bound_ms);
}

void KalvoService::apply_vd_states() {
  for (auto& [id, dg] : dgs_) {
    const bool active = dg_state_is_active(dg->state);
    for (auto& [vd_id, vd] : dg->vds) {
      if (active) {
        if (vd.started) {
          vd.resume();
        } else {
          vd.start();
        }
      } else if (vd.started) {
        vd.stop();
      }
    }
  }
}

void KalvoService::setup_started_stripe_caches() {
  for (auto& [key, user] : cache_users_) {
    auto cache = vd_caches_.find(vd_key(user->dg_id, user->vd_id));
    if (cache == vd_caches_.end() || cache->second == nullptr) continue;
    if (user->started && cache->second->started) user->setup_stripe_cache(false);
  }
}

int KalvoService::setup_new_member(const std::shared_ptr<KalvoPhysicalDrive>& pd, std::set<int>& changed_qps,
                                   std::mutex& qps_mutex) {
  pd->disable();
  pd->setup_dblfwd();
  pd->reset();
  // A drive's descriptor entries and queue pages are its own (the entries
  // are indexed by its instance): the drives zero and describe their queues
  // at once, and only the set of changed entries they all add to is shared.
  std::set<int> own;
  pd->reset_qps(own);
  std::lock_guard<std::mutex> lock(qps_mutex);
  changed_qps.merge(own);
  return 0;
}

bool KalvoService::sync_lost_blocks(bool load) {
  if (!gpu_) return false;
  std::uint64_t version = 0;
  std::vector<LostRun> runs;
  const int read = read_lost_blocks(&version, &runs);
  if (read == 0 && version != lost_table_version_) {
    lost_table_version_ = version;
    bool changed = false;
    for (auto& [id, dg] : dgs_) {
      if (id < 0 || id >= kIpcDgCount || lost_table_owner_[id] != dg->uuid) continue;
      std::vector<LostRun> own;
      for (const LostRun& r : runs)
        if (r.dg == id) own.push_back(r);
      if (!dg->take_lost_runs(std::move(own))) continue;
      config_->update_dg(*dg);
      changed = true;
    }
    if (changed) store_config("LostBlocks: ");
  } else if (read != 0 && read != -11) {
    spdlog::error("Failed to read the lost-block table: {}", read);
  }
  if (!load) return read == 0;
  // What the engine changed since it was last read is lost to the records
  // when it could not be read now: the table is then left as it is.
  if (read != 0) {
    spdlog::error("The lost-block table is kept as the engine left it: it could not be read");
    return false;
  }
  std::vector<LostRun> all;
  std::array<std::uint64_t, kIpcDgCount> owners{};
  for (const auto& [id, dg] : dgs_) {
    if (id < 0 || id >= kIpcDgCount) continue;
    owners[id] = dg->uuid;
    all.insert(all.end(), dg->lost_runs.begin(), dg->lost_runs.end());
  }
  if (write_lost_blocks(std::move(all), lost_table_version_, &version) == 0) {
    lost_table_version_ = version;
    lost_table_owner_ = owners;
    publish_lost_stored();
  }
  return true;
}

bool KalvoService::keep_record() {
  // The table first: a member the engine failed before the version read is
  // seen failed by the look at the members that follows.
  const bool read = sync_lost_blocks(false);
  const bool changed = check_gpu_pd_state();
  if (read) publish_lost_stored();
  return changed;
}

void KalvoService::publish_lost_stored() {
  if (ipc_ != nullptr && config_ != nullptr && !config_->unstored()) ipc::set_lost_stored(*ipc_, lost_table_version_);
}

void KalvoService::ask_for_lost_record() {
  {
    std::lock_guard<std::mutex> wait_lock(worker_wait_mutex_);
    lost_record_asked_ = true;
  }
  worker_wake_cv_.notify_all();
}

std::set<int> KalvoService::prepare_launch(std::set<int>& left_qps) {
  for (auto& [id, dg] : dgs_) {
    dg->update_state();
    config_->update_dg(*dg);
  }
  sync_lost_blocks(true);
  store_config("GpuThread: ");

  const unsigned newly_active = ipc::newly_active_dgs(*ipc_);
  ipc::copy_staged_to_active(*ipc_);
  ipc::set_applied_version(*ipc_, ipc::requested_version(*ipc_));

  std::set<int> changed_qps = std::move(left_qps);
  left_qps.clear();

  // No kernel runs now: doorbells of drives that left are cleared before the
  // new members set theirs up, so a drive that left and came back since the
  // last launch keeps its forwarding. A member that left stays in its group's
  // table (failed or missing): its queue descriptors go with its doorbells,
  // so the relaunched kernels never link queues whose doorbell page is gone.
  release_removed_pds(changed_qps);
  // The new members set up their queues on threads of their own while this
  // one sets up the newly active groups': each group's queue pages and
  // descriptor entries are its own as each drive's are, and only the set of
  // changed entries they all add to is shared.
  std::mutex qps_mutex;
  TaskGroup tasks;
  for (const auto& pd : new_members_)
    tasks.add([this, pd, &changed_qps, &qps_mutex] { return setup_new_member(pd, changed_qps, qps_mutex); });
  for (auto& [id, dg] : dgs_) {
    if (id < 0 || id >= kMaxDriveGroups || (newly_active & (1u << id)) == 0) continue;
    dg->reset();
    std::set<int> own;
    setup_dg_queues(id, *dma_space_, own);
    std::lock_guard<std::mutex> lock(qps_mutex);
    changed_qps.merge(own);
  }
  tasks.wait_all();
  new_members_.clear();
  return changed_qps;
}

void KalvoService::release_removed_pds(std::set<int>& changed_qps) {
  for (const auto& pd : removed_pds_) {
    pd->clear_qps(changed_qps);
    pd->clear_dblfwd();
  }
  removed_pds_.clear();
}

namespace {

// A member the GPU failed is stopped from the gpu thread itself, which no
// service lock holds up: an NVMe controller is disabled, a block device reset
// onto empty queues. Either way it carries out nothing it was given before.
// Only a busy driver is asked again: any other refusal means the driver has
// no such device serving (it is gone), which moves no data either.
bool stop_member_io(KernelInterface& kernel, int inst, std::uint8_t pd_type, int dg) {
  const auto n = static_cast<std::uint32_t>(inst);
  const int rc = (pd_type & 0x3F) == kvapi::PDT_NVME_PCI ? kernel.kernel_pci_nvme_ctrler_disable(n)
                                                         : kernel.kernel_blk_reset(static_cast<std::uint32_t>(dg), n);
  return rc != -16;
}

}  // namespace

void KalvoService::gpu_thread() {
  spdlog::info("gpu thread: started");
  gpu_->select_device();
  GpuDeviceEngine engine(*gpu_);
  std::unique_lock<std::mutex> gpu_lock(gpu_mutex_);
  // Descriptors of drives that left after a run ended, for the next launch.
  std::set<int> left_qps;
  while (gpu_running_) {
    const std::uint64_t requested = ipc::requested_version(*ipc_);
    const std::uint64_t applied = ipc::applied_version(*ipc_);
    if (requested == applied) {
      spdlog::debug("gpu thread: ipc version {}={}, waiting...", requested, applied);
      gpu_->flush_unmap_queue();
      gpu_kick_cv_.wait(gpu_lock);
      continue;
    }
    spdlog::debug("gpu thread: version {}->{}, prepare to launch gpu kernel", applied, requested);
    const std::set<int> changed_qps = prepare_launch(left_qps);
    spdlog::debug("gpu thread: launch gpu kernel");
    run_gpu_kernels(engine, gpu_lock, gpu_kick_cv_, gpu_ack_cv_, ipc_desc_, cpu_nr_, pd_qp_nr_, changed_qps,
                    [this](int inst, std::uint8_t pd_type, int dg) {
                      return stop_member_io(*kernel_, inst, pd_type, dg);
                    },
                    // A relaunch's requester holds the service mutex while
                    // the kernels drain: the record is stored from here then.
                    LostRecordKeeper{[this] { ask_for_lost_record(); }, [this] { keep_record(); }});
    spdlog::debug("gpu thread: gpu kernel exited");
    release_removed_pds(left_qps);
    gpu_->flush_unmap_queue();
  }
  gpu_exited_ = true;
  gpu_ack_cv_.notify_all();
  spdlog::info("gpu thread: exited");
}

}  // namespace kalvo
