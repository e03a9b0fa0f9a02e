// The one object of the running service: the management API's implementation
// and the owner of the live storage state, the GPU, the DMA space with the
// IPCPage, the event store, the gpu thread and the worker thread.
//
// Lock order everywhere: the service mutex, then the gpu mutex. The gpu thread
// takes only the gpu mutex; it touches the service's state only while a kicker,
// who holds the service mutex, waits for its acknowledgement.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/shutdown_cleaner.h"
#include "drives/hotspare_manager.h"
#include "drives/physical_drive.h"
#include "gpu/page_desc.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"

namespace kalvo {

class DMASpace;
class GPUDevice;
class KalvoDriveGroup;
class VirtualDrive;
class KalvoConfig;
class KalvoEventDB;
class KalvoLedManager;
class KernelInterface;
struct IPCPage;
namespace testing {
class ServiceHarness;
}

// A VD key packs a DG id and a VD id into one int: DG id << 16 | VD id.
constexpr int vd_key(int dg_id, int vd_id) { return dg_id << 16 | vd_id; }

using DgMap = std::map<int, std::shared_ptr<KalvoDriveGroup>>;

// What the disk-arrival handler still has to do to a new VD's disk, set when
// the VD is created; keyed by (DG id, VD id), so one group's marks never act
// on another group's VD of the same id.
struct VdMarks {
  bool clean_pending = false;   // delete the disk's partition layout once
  bool wcache_pending = false;  // switch the disk's write cache on once
};
using VdMarkMap = std::map<std::pair<int, int>, VdMarks>;

class KalvoService final : public kvapi::KalvoAPI::Service {
 public:
  // Takes shared ownership of the kernel interface and the store; does no I/O.
  // `cpu_nr` is at most 128 (the host limits it).
  KalvoService(std::shared_ptr<KernelInterface> kernel, std::shared_ptr<KalvoConfig> config, int cpu_nr);
  // Both threads must have been joined by shutdown, or never started.
  ~KalvoService() override;
  KalvoService(const KalvoService&) = delete;
  KalvoService& operator=(const KalvoService&) = delete;

  // Starts the service: 0 when ready; -103 when it was ready already; -22, -12
  // or -5 when a step failed (its undo actions have run, nothing is held).
  int init();
  // True when the service may stop now: not started, or started without a GPU
  // assertion.
  bool prepare_shutdown();
  // The orderly stop; afterwards the service is not ready and its threads
  // have ended (except after a GPU assertion, which keeps everything).
  void shutdown();
  // Called with the service mutex held: makes the gpu thread apply the staged
  // state and relaunch the kernels (`shutdown` false), or end (true). Returns
  // once the thread acknowledged; at once when the thread does not run.
  void kick_gpu_thread(bool shutdown);

  bool is_ready();
  bool needs_reboot();

  // Hot-plug entry points: each takes the service mutex and does nothing
  // while the service is not ready.
  void handle_pd_error(std::uint32_t code, const std::string& nqn);
  void handle_disk_removed(const std::string& path);
  void handle_nvme_subsys_added(const std::string& nqn);
  void handle_disk_added(const std::string& path);

  // ---- service queries (no gate; the device lists lock only) ----
  grpc::Status Version(grpc::ServerContext*, const kvapi::VersionRequest*, kvapi::VersionReply*) override;
  grpc::Status Ping(grpc::ServerContext*, const kvapi::PingRequest*, kvapi::PingReply*) override;
  grpc::Status ServiceStatus(grpc::ServerContext*, const kvapi::ServiceStatusRequest*,
                             kvapi::ServiceStatusReply*) override;
  grpc::Status NVMeDriveList(grpc::ServerContext*, const kvapi::NVMeDriveListRequest*,
                             kvapi::NVMeDriveListReply*) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext*, const kvapi::NVMeDriveListPathRequest*,
                                 kvapi::NVMeDriveListPathReply*) override;
  grpc::Status SCSIDriveList(grpc::ServerContext*, const kvapi::SCSIDriveListRequest*,
                             kvapi::SCSIDriveListReply*) override;

  // ---- fabric targets: fixed answers on this platform ----
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext*, const kvapi::NVMeoFTargetCreateRequest*,
                                  kvapi::NVMeoFTargetCreateReply*) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext*, const kvapi::NVMeoFTargetDeleteRequest*,
                                  kvapi::NVMeoFTargetDeleteReply*) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext*, const kvapi::NVMeoFTargetExportRequest*,
                                  kvapi::NVMeoFTargetExportReply*) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext*, const kvapi::NVMeoFTargetUnexportRequest*,
                                    kvapi::NVMeoFTargetUnexportReply*) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext*, const kvapi::NVMeoFTargetListRequest*,
                                kvapi::NVMeoFTargetListReply*) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext*, const kvapi::NVMeoFTargetDescribeRequest*,
                                    kvapi::NVMeoFTargetDescribeReply*) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext*, const kvapi::RemoteTargetConnectRequest*,
                                   kvapi::RemoteTargetConnectReply*) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext*, const kvapi::RemoteTargetDisconnectRequest*,
                                      kvapi::RemoteTargetDisconnectReply*) override;
  grpc::Status RemoteTargetList(grpc::ServerContext*, const kvapi::RemoteTargetListRequest*,
                                kvapi::RemoteTargetListReply*) override;

  // ---- drive groups and virtual drives: create, delete, edit, list, describe ----
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const kvapi::DriveGroupCreateRequest*,
                                kvapi::DriveGroupCreateReply*) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext*, const kvapi::DriveGroupDeleteRequest*,
                                kvapi::DriveGroupDeleteReply*) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext*, const kvapi::DriveGroupEditRequest*,
                              kvapi::DriveGroupEditReply*) override;
  grpc::Status DriveGroupList(grpc::ServerContext*, const kvapi::DriveGroupListRequest*,
                              kvapi::DriveGroupListReply*) override;
  grpc::Status DriveGroupListID(grpc::ServerContext*, const kvapi::DriveGroupListIDRequest*,
                                kvapi::DriveGroupListIDReply*) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext*, const kvapi::DriveGroupDescribeRequest*,
                                  kvapi::DriveGroupDescribeReply*) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const kvapi::VirtualDriveCreateRequest*,
                                  kvapi::VirtualDriveCreateReply*) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext*, const kvapi::VirtualDriveDeleteRequest*,
                                  kvapi::VirtualDriveDeleteReply*) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext*, const kvapi::VirtualDriveEditRequest*,
                                kvapi::VirtualDriveEditReply*) override;
  grpc::Status VirtualDriveList(grpc::ServerContext*, const kvapi::VirtualDriveListRequest*,
                                kvapi::VirtualDriveListReply*) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext*, const kvapi::VirtualDriveListIDRequest*,
                                  kvapi::VirtualDriveListIDReply*) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext*, const kvapi::VirtualDriveDescribeRequest*,
                                    kvapi::VirtualDriveDescribeReply*) override;

  // For tests: the worker's ticks so far.
  std::uint64_t worker_ticks() const { return worker_ticks_.load(); }

 private:
  friend class testing::ServiceHarness;

  void gpu_thread();
  void worker_thread();
  bool gpu_asserted() const;

  std::mutex mutex_;  // the service mutex
  // Written only under the service mutex; ServiceStatus reads them without it.
  std::atomic<bool> need_reboot_{false};
  std::atomic<bool> ready_{false};
  PdMap pds_;  // every live PD by GUID (NQN for NVMe drives)
  DgMap dgs_;  // every live DG, ids 0 to 3, iterated in ascending order
  HotspareManager hotspare_manager_;  // rebuilt from the store by init
  std::unique_ptr<ShutdownCleaner> undo_cleaner_;
  std::shared_ptr<KalvoLedManager> led_manager_;
  std::shared_ptr<KernelInterface> kernel_;
  std::shared_ptr<KalvoConfig> config_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_space_;
  int cpu_nr_;
  int pd_qp_nr_ = 65;
  PageDesc ipc_desc_{};
  IPCPage* ipc_ = nullptr;

  std::thread gpu_thread_handle_;
  bool gpu_running_ = false;  // under gpu_mutex_
  bool gpu_exited_ = false;   // under gpu_mutex_
  std::mutex gpu_mutex_;
  std::condition_variable gpu_kick_cv_;
  std::condition_variable gpu_ack_cv_;

  std::thread worker_thread_handle_;
  std::mutex worker_wait_mutex_;
  std::condition_variable worker_wake_cv_;
  std::atomic<bool> worker_running_{false};
  std::atomic<std::uint64_t> worker_ticks_{0};

  // Handed to the gpu thread by the next kick (under the service mutex):
  // PDs awaiting their GPU set-up and PDs whose doorbells are to be cleared.
  std::vector<std::shared_ptr<KalvoPhysicalDrive>> new_members_;
  std::vector<std::shared_ptr<KalvoPhysicalDrive>> removed_pds_;
  // Stripe-cache links by VD key; the pointers point into the DGs' VD maps
  // and own nothing. cache_users_: cache VD's key -> the VD using it;
  // vd_caches_: a VD's key -> its cache VD.
  std::map<int, VirtualDrive*> cache_users_;
  std::map<int, VirtualDrive*> vd_caches_;
  // DG ids deleted since the last kick, destroyed in the kernel driver by the
  // next kick, in queue order, while the GPU kernels are stopped.
  std::vector<int> dg_destroy_queue_;
  VdMarkMap vd_marks_;

  std::shared_ptr<KalvoEventDB> event_db_;
};

}  // namespace kalvo
