// The one object of the running service: the management API's implementation
// and the owner of the live storage state, the GPU, the DMA space with the
// IPCPage, the event store, the gpu thread and the worker thread.
//
// Lock order everywhere: the service mutex, then the gpu mutex. The gpu thread
// takes only the gpu mutex; it touches the service's state only while a kicker,
// who holds the service mutex, waits for its acknowledgement.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/shutdown_cleaner.h"
#include "drives/hotspare_manager.h"
#include "drives/physical_drive.h"
#include "gpu/page_desc.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "service/request_gate.h"

namespace grpc {
class ServerContext;
}

namespace kalvo {

class CCManager;
class DMASpace;
class GPUDevice;
class KalvoDriveGroup;
class VirtualDrive;
class KalvoConfig;
class KalvoEventDB;
class KalvoLedManager;
class KernelInterface;
struct IPCPage;
struct PdReplacement;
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

// The worker waits for a busy service mutex only when its last step began
// more than 3 whole seconds ago.
bool worker_waits_for_mutex(std::int64_t last_step_s, std::int64_t now_s);

// `text` without trailing blanks, tabs, carriage returns and line feeds.
std::string trim_copy(const std::string& text);
// Removes the trailing characters of `text` that are in `chars`.
void rtrim(std::string& text, const std::string& chars);

// The API calls are this class's methods of the same names; the gRPC server
// serves them through kvapi::ApiService (kalvoapi/api_service.h), so that
// the handlers compile without the generated service header.
class KalvoService final {
 public:
  // Takes shared ownership of the kernel interface and the store; does no I/O.
  // `cpu_nr` is at most 128 (the host limits it).
  KalvoService(std::shared_ptr<KernelInterface> kernel, std::shared_ptr<KalvoConfig> config, int cpu_nr);
  // Both threads must have been joined by shutdown, or never started.
  ~KalvoService();
  KalvoService(const KalvoService&) = delete;
  KalvoService& operator=(const KalvoService&) = delete;

  // Starts the service: 0 when ready; -103 when it was ready already; -22, -12
  // or -5 when a step failed (its undo actions have run, nothing is held).
  // A failed start is logged at error with its cause, which every refused
  // request ("Service not activated: ...") and ServiceStatus tell from then on.
  int init();
  // For a start that found no configuration file: when disks that are no
  // physical drives carry copies of another configuration, logs a warning and
  // stores an event per configuration that name `kalvoctl restore config`.
  // Run once the drives of no physical drive are back on the inbox driver.
  void report_lost_configuration();
  // True when the service may stop now: not started, or started without a GPU
  // assertion.
  bool prepare_shutdown();
  // The orderly stop; afterwards the service is not ready and its threads
  // have ended (except after a GPU assertion, which keeps everything: the
  // service stays ready, and only the end of the process ends its threads).
  void shutdown();
  // For the end of a process whose shutdown found a GPU assertion: ends the
  // worker thread, which first finishes a diagnostic report it began, and
  // writes the run's one report when the worker did not. False when the
  // worker did not end within `limit` (nothing written here then).
  bool finish_after_assertion(std::chrono::milliseconds limit);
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
  grpc::Status Version(grpc::ServerContext*, const kvapi::VersionRequest*, kvapi::VersionReply*);
  grpc::Status Ping(grpc::ServerContext*, const kvapi::PingRequest*, kvapi::PingReply*);
  grpc::Status ServiceStatus(grpc::ServerContext*, const kvapi::ServiceStatusRequest*,
                             kvapi::ServiceStatusReply*);
  grpc::Status NVMeDriveList(grpc::ServerContext*, const kvapi::NVMeDriveListRequest*,
                             kvapi::NVMeDriveListReply*);
  grpc::Status NVMeDriveListPath(grpc::ServerContext*, const kvapi::NVMeDriveListPathRequest*,
                                 kvapi::NVMeDriveListPathReply*);
  grpc::Status SCSIDriveList(grpc::ServerContext*, const kvapi::SCSIDriveListRequest*,
                             kvapi::SCSIDriveListReply*);

  // ---- fabric targets: fixed answers on this platform ----
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext*, const kvapi::NVMeoFTargetCreateRequest*,
                                  kvapi::NVMeoFTargetCreateReply*);
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext*, const kvapi::NVMeoFTargetDeleteRequest*,
                                  kvapi::NVMeoFTargetDeleteReply*);
  grpc::Status NVMeoFTargetExport(grpc::ServerContext*, const kvapi::NVMeoFTargetExportRequest*,
                                  kvapi::NVMeoFTargetExportReply*);
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext*, const kvapi::NVMeoFTargetUnexportRequest*,
                                    kvapi::NVMeoFTargetUnexportReply*);
  grpc::Status NVMeoFTargetList(grpc::ServerContext*, const kvapi::NVMeoFTargetListRequest*,
                                kvapi::NVMeoFTargetListReply*);
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext*, const kvapi::NVMeoFTargetDescribeRequest*,
                                    kvapi::NVMeoFTargetDescribeReply*);
  grpc::Status RemoteTargetConnect(grpc::ServerContext*, const kvapi::RemoteTargetConnectRequest*,
                                   kvapi::RemoteTargetConnectReply*);
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext*, const kvapi::RemoteTargetDisconnectRequest*,
                                      kvapi::RemoteTargetDisconnectReply*);
  grpc::Status RemoteTargetList(grpc::ServerContext*, const kvapi::RemoteTargetListRequest*,
                                kvapi::RemoteTargetListReply*);

  // ---- drive groups and virtual drives: create, delete, edit, list, describe ----
  grpc::Status DriveGroupCreate(grpc::ServerContext*, const kvapi::DriveGroupCreateRequest*,
                                kvapi::DriveGroupCreateReply*);
  grpc::Status DriveGroupDelete(grpc::ServerContext*, const kvapi::DriveGroupDeleteRequest*,
                                kvapi::DriveGroupDeleteReply*);
  grpc::Status DriveGroupEdit(grpc::ServerContext*, const kvapi::DriveGroupEditRequest*,
                              kvapi::DriveGroupEditReply*);
  grpc::Status DriveGroupList(grpc::ServerContext*, const kvapi::DriveGroupListRequest*,
                              kvapi::DriveGroupListReply*);
  grpc::Status DriveGroupListID(grpc::ServerContext*, const kvapi::DriveGroupListIDRequest*,
                                kvapi::DriveGroupListIDReply*);
  grpc::Status DriveGroupDescribe(grpc::ServerContext*, const kvapi::DriveGroupDescribeRequest*,
                                  kvapi::DriveGroupDescribeReply*);
  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const kvapi::VirtualDriveCreateRequest*,
                                  kvapi::VirtualDriveCreateReply*);
  grpc::Status VirtualDriveDelete(grpc::ServerContext*, const kvapi::VirtualDriveDeleteRequest*,
                                  kvapi::VirtualDriveDeleteReply*);
  grpc::Status VirtualDriveEdit(grpc::ServerContext*, const kvapi::VirtualDriveEditRequest*,
                                kvapi::VirtualDriveEditReply*);
  grpc::Status VirtualDriveList(grpc::ServerContext*, const kvapi::VirtualDriveListRequest*,
                                kvapi::VirtualDriveListReply*);
  grpc::Status VirtualDriveListID(grpc::ServerContext*, const kvapi::VirtualDriveListIDRequest*,
                                  kvapi::VirtualDriveListIDReply*);
  grpc::Status VirtualDriveDescribe(grpc::ServerContext*, const kvapi::VirtualDriveDescribeRequest*,
                                    kvapi::VirtualDriveDescribeReply*);

  // ---- consistency checks: schedule, policy, excluded groups, manual tasks ----
  grpc::Status CCSetScheduleMode(grpc::ServerContext*, const kvapi::CCSetScheduleModeRequest*,
                                 kvapi::Void*);
  grpc::Status CCSetPolicy(grpc::ServerContext*, const kvapi::CCSetPolicyRequest*, kvapi::Void*);
  grpc::Status CCSetExcludedDGs(grpc::ServerContext*, const kvapi::CCSetExcludedDGsRequest*, kvapi::Void*);
  grpc::Status CCDescribe(grpc::ServerContext*, const kvapi::Void*, kvapi::CCDescribeReply*);
  grpc::Status CCStartManualTask(grpc::ServerContext*, const kvapi::CCStartManualTaskRequest*,
                                 kvapi::Void*);
  grpc::Status CCStopCurrentTask(grpc::ServerContext*, const kvapi::Void*, kvapi::Void*);

  // For tests: the worker's ticks so far.
  // ---- physical drives, events and configuration ----
  grpc::Status PhysicalDriveCreate(grpc::ServerContext*, const kvapi::PhysicalDriveCreateRequest*,
                                   kvapi::PhysicalDriveCreateReply*);
  grpc::Status PhysicalDriveList(grpc::ServerContext*, const kvapi::PhysicalDriveListRequest*,
                                 kvapi::PhysicalDriveListReply*);
  grpc::Status PhysicalDriveListID(grpc::ServerContext*, const kvapi::PhysicalDriveListIDRequest*,
                                   kvapi::PhysicalDriveListIDReply*);
  grpc::Status PhysicalDriveDelete(grpc::ServerContext*, const kvapi::PhysicalDriveDeleteRequest*,
                                   kvapi::PhysicalDriveDeleteReply*);
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext*, const kvapi::PhysicalDriveDescribeRequest*,
                                     kvapi::PhysicalDriveDescribeReply*);
  grpc::Status EventList(grpc::ServerContext*, const kvapi::EventListRequest*, kvapi::EventListReply*);
  grpc::Status EventDelete(grpc::ServerContext*, const kvapi::EventDeleteRequest*, kvapi::EventDeleteReply*);
  grpc::Status EventJson(grpc::ServerContext*, const kvapi::EventJsonRequest*, kvapi::EventJsonReply*);
  grpc::Status ConfigEdit(grpc::ServerContext*, const kvapi::ConfigEditRequest*, kvapi::ConfigEditReply*);
  grpc::Status ConfigDescribe(grpc::ServerContext*, const kvapi::ConfigDescribeRequest*,
                              kvapi::ConfigDescribeReply*);
  grpc::Status ConfigDelete(grpc::ServerContext*, const kvapi::ConfigDeleteRequest*,
                            kvapi::ConfigDeleteReply*);
  // ---- physical drives: edit and replace (pd_edit.cpp, pd_replace.cpp) ----
  grpc::Status PhysicalDriveEdit(grpc::ServerContext*, const kvapi::PhysicalDriveEditRequest*,
                                 kvapi::PhysicalDriveEditReply*);
  grpc::Status PhysicalDriveReplace(grpc::ServerContext*, const kvapi::PhysicalDriveReplaceRequest*,
                                    kvapi::PhysicalDriveReplaceReply*);

  // For tests: the worker's ticks and periodic steps so far.
  std::uint64_t worker_ticks() const { return worker_ticks_.load(); }
  std::uint64_t worker_steps() const { return worker_steps_.load(); }

 private:
  friend class testing::ServiceHarness;

  void gpu_thread();
  void worker_thread();
  bool gpu_asserted() const;
  // OK while the GPU kernels can still serve a change; after an assertion
  // (they stay stopped for the rest of the run) FAILED_PRECONDITION with a
  // text saying so, logged after `prefix`: a change that only the kernels
  // can carry out (a new group, a member's state, a rebuild, a check) is
  // refused instead of answered as done. Service mutex held.
  grpc::Status gpu_engine_status(const char* prefix) const;
  // The state a list or describe shows for a group (and its virtual drives)
  // in `state`: after an assertion no group is served, so a group the kernels
  // served shows DGS_OFFLINE; the stored state stays as it was for the next
  // run. Service mutex held.
  kvapi::DriveGroupState shown_dg_state(kvapi::DriveGroupState state) const;
  // The worker's first step after an assertion: each group the kernels served
  // gets the event of its going offline, once per run. Service mutex held.
  void note_gpu_assertion();

  // The steps of init, under the service mutex.
  int start_steps(std::vector<std::shared_ptr<KalvoDriveGroup>>& started, ShutdownCleaner& undo_on_failure);
  // Records why the start fails (the first cause given) and returns `status`.
  int start_failed(int status, const std::string& cause);

  // ---- the drives at start and stop (service_drives_start.cpp) ----
  // Each runs with the service mutex held.
  // Creates a PD of every stored record, in parallel: 0 or the failing
  // tasks' status.
  int start_pds();
  int pd_init_task(const PhysicalDriveConfig& record, std::mutex& init_mutex);
  // Restores every stored DG into `dgs_`; each one started in the kernel is
  // added to `started`. 0, -5 or the kernel driver's refusal.
  int restore_drive_groups(std::vector<std::shared_ptr<KalvoDriveGroup>>& started);
  int restore_drive_group(const kvapi::DriveGroupConfig& record,
                          std::vector<std::shared_ptr<KalvoDriveGroup>>& started);
  // Starts a group in the kernel driver. A service that ended without its
  // stop (killed, crashed) leaves its groups there, since the driver outlives
  // it: a group the driver already holds under the id, that no group of this
  // service stands for (none in dgs_ or the destroy queue), is taken down and
  // `dg` is started afresh. 0 or the driver's refusal (of the second start).
  int start_group_in_driver(KalvoDriveGroup& dg);
  // A drive for member `guid` at `position` of the stored group `record`,
  // which the configuration holds no drive record of: a record made anew
  // (its kind from the machine or from the group's other members) of a
  // member taken out of service, offline or missing, until it is replaced.
  // None when it cannot be made.
  std::shared_ptr<KalvoPhysicalDrive> restore_lost_member(const kvapi::DriveGroupConfig& record, int position,
                                                         const std::string& guid);
  // Destroys in the kernel driver whatever it holds under `dg_id`: every
  // virtual drive the group may have, then the group. Failures are the
  // driver's (there may be nothing to destroy) and are not returned.
  void take_down_driver_group(int dg_id);
  void link_stripe_caches();
  // 0, or the first negative check_vd result (logged).
  int check_vds_idle();
  void remove_stripe_caches();
  // Stops every VD and DG in the kernel, then stores the groups, clean
  // unless inconsistent or a stop failed.
  void stop_drive_groups();
  // Drops every PD, each on a thread of its own.
  void release_pds();
  static std::int32_t release_pd(std::shared_ptr<KalvoPhysicalDrive> pd);
  // ---- physical drives: the bodies the replace handler runs with the
  // service mutex held (they test readiness but take no lock) ----
  // With `store` false (the replace handler's calls) nothing is stored: the
  // caller stores its whole change once, so no stored configuration ever
  // holds half of it.
  grpc::Status create_pds(const kvapi::PhysicalDriveCreateRequest& request, kvapi::PhysicalDriveCreateReply& reply,
                          bool store = true);
  // Steps of create_pds: the checks of one device up to its configuration
  // record (its PD id, or -1 with `result` filled), and the task that builds it.
  int accept_device(const kvapi::PhysicalDriveCreateRequest& request, kvapi::PhysicalDriveCreateResult& result,
                    int wanted_id, const DiskTable& table, const std::set<std::string>& system,
                    std::set<std::string>& accepted, std::mutex& call_mutex);
  std::int32_t create_pd_task(int pd_id, const std::string& identity, kvapi::PhysicalDriveCreateResult& result,
                              std::mutex& call_mutex, bool store);
  // The PD whose device has `key` (device_key, pd_create.h), whatever name
  // it was made by; none when no PD has it.
  std::shared_ptr<KalvoPhysicalDrive> pd_on_device(const std::string& key, const DiskTable& table) const;
  // True when some drive group holds a virtual drive (the PDs' queue count is
  // then fixed).
  bool any_dg_has_vd() const;
  grpc::Status delete_pds(const kvapi::PhysicalDriveDeleteRequest& request, kvapi::PhysicalDriveDeleteReply& reply,
                          bool store = true);
  std::uint32_t smallest_pd_queue_count() const;
  // ---- gpu thread, worker and hot plug (gpu_thread.cpp, worker_thread.cpp,
  // diag_report.cpp, hot_plug.cpp) ----
  // The gpu thread's preparation of a launch (gpu mutex held, the kicker
  // waiting with the service mutex): the staged state saved and applied, new
  // groups reset and given queues, new members set up. The changed
  // queue-pair entries, `left_qps` (descriptors taken out since the last
  // launch) among them.
  std::set<int> prepare_launch(std::set<int>& left_qps);
  // Takes what the engine's lost-block table holds for each group into the
  // group's record (reporting what is new, storing what changed); with
  // `load`, while no kernel runs, then writes the table anew from the
  // records of the groups there are now.
  // True when the table was read whole.
  bool sync_lost_blocks(bool load);
  // The engine's record, stored: its lost-block table, then the members it
  // failed; then the engine is told the table version that is stored (a
  // completion held for a loss or a failed member goes). True when a member
  // changed what the GPU must see.
  bool keep_record();
  // Tells the engine (IPCPage::lost_stored) the table version the stored
  // records hold, when the configuration is stored.
  void publish_lost_stored();
  // From the gpu thread's watch: the engine holds a completion until the
  // record of a loss is stored; the worker stores it at once.
  void ask_for_lost_record();
  // One new member's GPU set-up; reset_qps under `qps_mutex`. Returns 0.
  int setup_new_member(const std::shared_ptr<KalvoPhysicalDrive>& pd, std::set<int>& changed_qps,
                       std::mutex& qps_mutex);
  // Takes the queue descriptors of every drive of removed_pds_ out of the
  // table (their entries added to `changed_qps`, for the next launch to
  // copy), clears their doorbell forwarding and empties the list. Only while
  // no kernel runs: the next launch then links none of their queues.
  void release_removed_pds(std::set<int>& changed_qps);
  // The kick's flush of the volatile write caches of every group's members,
  // all groups at once, each drive bounded.
  void flush_group_caches();
  // The restart kick's VD steps: start, resume or stop every VD as its group's
  // state says; set up the stripe caches of started VDs.
  void apply_vd_states();
  void setup_started_stripe_caches();
  // The worker's step, service mutex held, and its parts: each true when it
  // changed something the GPU must see.
  void periodic_step();
  // The worker's wait for its next tick, storing the lost-block record
  // whenever the engine asks meanwhile; false once the worker is to end.
  bool wait_for_next_tick();
  bool check_gpu_pd_state();
  bool poll_rebuild_progress();
  bool replace_failed_pds();
  // Replaces failed members of `dg` by the smallest of `candidates` first,
  // taking each spare used out of the set.
  bool replace_members_of(KalvoDriveGroup& dg, HotspareManager::GuidSet& candidates);
  bool run_cc_step();
  bool poll_smart();
  // Once per run after a GPU assertion: the report file (without the service
  // mutex, on the worker thread). make_diag_report writes the file of `stamp`.
  void write_diag_report();
  void make_diag_report(std::uint64_t stamp);
  // Ends the worker thread and joins it; `lock` (the service mutex) is
  // released around the join and held again afterwards.
  void stop_worker(std::unique_lock<std::mutex>& lock);
  // Hot-plug steps, service mutex held: true when a drive group changed and
  // the kernels must be relaunched.
  bool handle_pd_added(const std::string& identity, bool from_driver);
  bool handle_pd_removed(const std::string& guid);
  // The settings a new VD's disk still needs, or read-only in a rescued group.
  void apply_vd_disk_marks(const std::string& disk_path);
  std::string hotspare_text(const std::string& guid) const;
  // ---- the edit request's branches and the replace request's steps
  // (pd_edit.cpp, pd_replace.cpp), service mutex held ----
  grpc::Status edit_pd_marker(const std::shared_ptr<KalvoPhysicalDrive>& pd, const std::string& value);
  grpc::Status edit_pd_hotspare(const std::shared_ptr<KalvoPhysicalDrive>& pd, const std::string& value);
  grpc::Status edit_pd_locating(const std::shared_ptr<KalvoPhysicalDrive>& pd, const std::string& value);
  // The replace request's checks (nothing changes), the replacement itself,
  // and the return of the old drive after a failed creation.
  grpc::Status check_pd_replacement(PdReplacement& plan);
  grpc::Status identify_new_device(PdReplacement& plan);
  grpc::Status replace_pd(PdReplacement& plan);
  grpc::Status recover_replaced_pd(const PdReplacement& plan, const grpc::Status& failure);
  // ---- storing the configuration (config_store.cpp), service mutex held ----
  // Saves the configuration (file and on-drive copies) after a change. A
  // change that could not be stored stays in effect, since the objects it
  // made or removed are live, and the worker retries the save every tick
  // until it lands; the answer is then INTERNAL, logged after `prefix`, so no
  // caller takes the change as stored. OK when the file was written. A
  // deletion of drives wipes their copies, is stored, and only then gives the
  // devices away; when it cannot be stored the drives are put back.
  grpc::Status store_config(const char* prefix);
  // The worker's retry of a save that failed; nothing when none is pending.
  void retry_unstored_config();
  // RESOURCE_EXHAUSTED, logged after `prefix`, when making `change` to the
  // configuration would outgrow what a drive's metadata area holds; OK
  // otherwise. Nothing is changed either way: callers check before they
  // change anything.
  grpc::Status check_config_room(const char* prefix, const std::function<void(KalvoConfig&)>& change) const;

  std::mutex mutex_;  // the service mutex
  // Written only under the service mutex; ServiceStatus reads them without it.
  std::atomic<bool> need_reboot_{false};
  std::atomic<bool> ready_{false};
  // Why the start failed, empty while it has not: written by init, read by
  // the gates and by ServiceStatus while the start runs.
  StartFailure start_failure_;
  PdMap pds_;  // every live PD by GUID (NQN for NVMe drives)
  DgMap dgs_;  // every live DG, ids 0 to 3, iterated in ascending order
  // The engine's lost-block table: its version when last read or written,
  // and the uuid of the group each DG id's entries were loaded for (0: none),
  // so that entries of a group deleted since are never taken by a new group
  // of the same id.
  std::uint64_t lost_table_version_ = 0;
  std::array<std::uint64_t, kIpcDgCount> lost_table_owner_{};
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
  // Set by the worker thread as it ends, under worker_wait_mutex_.
  bool worker_exited_ = false;
  // The engine waits for the lost-block record (ask_for_lost_record), under
  // worker_wait_mutex_: the worker stores it before its next tick.
  bool lost_record_asked_ = false;
  std::condition_variable worker_exit_cv_;
  std::atomic<std::uint64_t> worker_ticks_{0};
  std::atomic<std::uint64_t> worker_steps_{0};
  // note_gpu_assertion has recorded this run's assertion (service mutex).
  bool assertion_noted_ = false;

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
  std::shared_ptr<CCManager> cc_manager_;
};

}  // namespace kalvo
