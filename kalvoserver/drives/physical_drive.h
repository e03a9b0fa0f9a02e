// A physical drive (PD): one drive the service uses as a member or candidate
// member of a drive group. KalvoPhysicalDrive is the abstract base of the
// five drive kinds (NVMe PCIe, SCSI, NVMe-oF namespace, generic block device
// and the fake drive); create_physical_drive makes the right kind from a
// stored PhysicalDriveConfig.
//
// The base keeps the drive's identity, geometry and flags and derives the
// drive's state from its flags in one place, update_state, which tells the
// GPU (the PD's slots of the IPCPage), the LED manager and the event store of
// every change.
//
// Thread safety: a PD has no lock of its own for these fields. Its operations
// run either in the one task that creates or initialises the PD, before it is
// shared, or with the service mutex held. The NVMe drive's SMART data has its
// own lock (nvme_pci_drive.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "device/disk_table.h"
#include "device/kernel_interface.h"
#include "device/kernel_records.h"
#include "device/opal_device.h"
#include "gpu/ipc_page.h"
#include "gpu/page_desc.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"
#include "led/led_manager.h"

namespace kalvo {

class DMASpace;
class GPUDevice;

using kvapi::PhysicalDriveConfig;
using kvapi::PhysicalDriveMarker;
using kvapi::PhysicalDriveState;
using kvapi::PhysicalDriveType;

// Queue pairs a drive may have in the device table: queue ids 1 to 65.
constexpr int kPdMaxQueueIds = 65;
// rebuild_pos of a drive that has no rebuild pending.
constexpr std::uint64_t kNoRebuild = ~std::uint64_t{0};
// slot_bdf of a drive whose slot is unknown.
constexpr std::uint64_t kNoSlotBdf = 0xFFFFFFFFull;

// Statuses of the drive operations besides 0.
constexpr int kPdNotSupported = -129;    // the drive kind does not do this
constexpr int kPdAlreadyInState = -103;  // hot-plugged or hot-removed twice
constexpr int kPdTooLong = -132;         // longer than the target area
constexpr int kPdNoAnswer = -110;        // the drive did not answer within its bound

// An NVMe SMART / health log page with its composite temperature.
struct SmartLog {
  std::array<std::uint8_t, 512> page{};
  bool valid = false;
  std::int16_t temperature = 0;  // degrees Celsius (kelvin at bytes 1-2 minus 273)
};

// The temperature of a log page in degrees Celsius.
std::int16_t smart_temperature(const std::uint8_t* page);

// Results of update_state.
enum PdStateChange : int {
  kPdStateUnchanged = 0,
  kPdStateChanged = 1,
  kPdStateEnteredOnline = 2,  // became online or rebuilding
  kPdStateLeftOnline = 3,     // stopped being online or rebuilding
};

// Modes of update_state.
constexpr int kPdForceMissing = -1;
constexpr int kPdDerive = 0;
constexpr int kPdRederive = 1;  // leaves the sticky missing state

// The words a refusal adds about the tries a drive has left: " (2 tries are
// left before it locks out ...)"; empty when not known (-1).
std::string sed_tries_text(int tries_left);

class KalvoPhysicalDrive {
 public:
  // The PD keeps its own copy of `kernel` and shares the three services;
  // `ipc_page` is the service's host copy of the IPCPage and must outlive
  // the PD. Construction only stores the fields; each kind sets itself up.
  KalvoPhysicalDrive(const KernelInterface& kernel, std::shared_ptr<DMASpace> dma_space,
                     std::shared_ptr<GPUDevice> gpu, std::shared_ptr<KalvoLedManager> led_manager,
                     IPCPage* ipc_page, const PhysicalDriveConfig& config);
  virtual ~KalvoPhysicalDrive();

  KalvoPhysicalDrive(const KalvoPhysicalDrive&) = delete;
  KalvoPhysicalDrive& operator=(const KalvoPhysicalDrive&) = delete;

  // ---- the kinds' operations --------------------------------------------------

  // The page the GPU writes this PD's doorbells to, and their stride in bytes.
  virtual PageDesc get_dbl_addr() = 0;
  virtual std::uint32_t get_dbl_stride() = 0;
  // The drive-kind flag a new drive group reads (low rebuild speed and zero
  // initialisation when set).
  virtual bool get_type_flag() = 0;
  // Doorbell forwarding of a drive-group member: turned on (or the
  // controller's doorbell page mapped) before its reset, off after the GPU
  // kernels stopped. A failed set-up makes the PD missing.
  virtual void setup_dblfwd() {}
  virtual void clear_dblfwd() {}
  // Shows the PD's state on its slot LED.
  virtual void update_led() {}
  // One controller reset / disable through the kernel driver: 0 or the
  // request's status (-16 while busy).
  virtual int reset_device() { return 0; }
  // Rewrites this PD's queue-pair descriptors in the host copy of nvme_qps
  // (entry 65 x instance + qid - 1) and adds their entry numbers to `entries`.
  // Nothing for a missing PD.
  virtual void reset_qps(std::set<int>& entries);
  // Takes this PD's queue-pair descriptors out of the host copy of nvme_qps
  // again (the never-set-up fill) and adds their entry numbers to `entries`:
  // a launch that copies them gives the kernels no queue of this PD to use,
  // so its doorbell page can go. The entries are those the last reset_qps
  // wrote, whatever became of the instance since.
  void clear_qps(std::set<int>& entries);
  // Deallocates the whole drive: 0 or a negative status.
  virtual int dealloc() = 0;
  virtual int disable_ctrl() { return 0; }
  // The periodic SMART check: true when the drive was declared removed.
  virtual bool check_smart() { return false; }
  // The volatile write cache: 0, kPdNotSupported, or the request's status.
  virtual int get_vwc(bool& enabled) = 0;
  virtual int set_vwc(bool enabled) = 0;
  virtual int get_nsid() { return 1; }
  // Carries one internal read (type 0), write (1) or cache flush (2) to the
  // drive; request.buffer addresses the caller's data.
  virtual int internal_io(InternalIoRequest& request) = 0;
  // Whether internal_io carries a cache flush to this kind of drive.
  virtual bool flushes_internally() const { return true; }
  // The device arrived again / went away: 0; kPdAlreadyInState when the drive
  // already was there / missing; kPdNotSupported for a kind that cannot be
  // hot-plugged; or the failed set-up's status.
  virtual int hot_plugged() = 0;
  virtual int hot_removed() = 0;

  // ---- state ------------------------------------------------------------------

  // Derives the state from the flags (mode kPdForceMissing, kPdRederive or
  // kPdDerive), writes it to the PD's IPCPage slots, and on a change updates
  // the LED and adds the state event. Returns a PdStateChange.
  int update_state(int mode);
  // -1 when the marker is in effect already, -2 for an unknown one, else the
  // result of update_state.
  int set_marker(PhysicalDriveMarker marker);
  int join_dg(std::int32_t dg_id, bool rebuild);
  int leave_dg();
  // True when online or rebuilding; otherwise marks the member degraded from
  // position 0 (the drive group recomputes the state) and returns false.
  bool check_member_usable();
  int finish_rebuild();
  void update_rebuild_progress(std::uint64_t position);
  // The NUMA node of a healthy NVMe PCIe drive, else -1.
  std::int32_t get_numa_node();

  // reset_device / disable_ctrl with two immediate retries while busy; a
  // drive that keeps failing is declared removed. 0 for a missing drive.
  int reset();
  int disable();
  // Unlocks a locked self-encrypting drive with sed_key: 0, or the lock query's
  // or the unlock's status. A drive that does not speak the security protocol
  // ignores a key (logged); a drive that reports itself locked while there is
  // no key fails (-13): it could serve no read or write.
  int unlock_sed();
  // True when the last unlock_sed failed: the drive is locked, or its lock
  // state could not be read, and it serves nothing.
  bool sed_locked() const { return sed_locked_; }
  // Why the last unlock_sed failed, as far as the drive said.
  SedRefusal sed_refusal() const { return sed_refusal_; }
  // After a refused key: the tries the drive has left before it locks out,
  // when it tells them; -1 otherwise.
  int sed_tries_left() const { return sed_tries_left_; }
  // The key the next unlock tries: a drive set up again takes the key stored
  // now, which may have come after the drive was made.
  void set_sed_key(std::string key) { sed_key_ = std::move(key); }

  // ---- metadata area and internal I/O (physical_drive_metadata.cpp) ----------

  int read_metadata_area(int area, void* buffer, std::uint64_t length);
  int write_metadata_area(int area, const void* data, std::uint64_t length);
  int internal_write(const void* data, std::uint64_t offset, std::uint64_t length);
  int flush_cache();
  int wipe_metadata();
  // A drive restricted to a smaller data area keeps, at the place every
  // reader of the disk looks, a locator naming where its metadata area is.
  // 0 when written or when the drive needs none.
  int write_area_locator();
  // Deallocates the whole drive (dealloc) and puts back the metadata copies it
  // held, spare first: the driver's deallocate takes no range, and a drive
  // left without a copy is taken offline at the next start when the
  // configuration that was to follow is never stored. Nothing is deallocated
  // when the copies cannot be read first. 0, or the first failure.
  int dealloc_keeping_metadata();
  // Checks the main copy, and the spare copy when the main one is damaged or
  // older: a save stopped half-way leaves the drive with a whole copy.
  int check_metadata(std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low);
  // check_metadata with the drive's reads bounded by `bound_ms` (real time).
  // A drive that has not answered by then is held out for this run (see
  // held_out) and kPdNoAnswer returned; its reads go on alone, holding the
  // drive, and change nothing of it when they end.
  static int check_metadata_within(const std::shared_ptr<KalvoPhysicalDrive>& pd, std::uint64_t bound_ms,
                                   std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low);
  // True while the drive is offline because it did not answer when it was
  // brought up: for this run only, since nothing of it is stored (its flags
  // stay as they were), so the next start checks it afresh. Marking it
  // online ends it; marking it offline makes it lasting.
  bool held_out() const { return held_out_; }

  // ---- fields -------------------------------------------------------------------

  const KernelInterface& kernel() const { return kernel_; }
  PhysicalDriveType pd_type() const { return pd_type_; }
  const std::string& guid() const { return guid_; }
  const std::string& devpath() const { return devpath_; }
  std::int32_t slot_id() const { return slot_id_; }
  std::int32_t dg_id() const { return dg_id_; }
  std::int32_t pd_id() const { return pd_id_; }
  std::int32_t instance() const { return instance_; }
  std::uint64_t slot_bdf() const { return slot_bdf_; }
  const std::string& model() const { return model_; }
  std::uint64_t data_sectors() const { return data_sectors_; }
  std::int32_t nr_queues() const { return nr_queues_; }
  std::int32_t queue_len() const { return queue_len_; }
  std::int32_t lba_shift() const { return lba_shift_; }
  std::uint32_t flags() const { return flags_; }
  PhysicalDriveState state() const { return state_; }
  std::uint64_t rebuild_pos() const { return rebuild_pos_; }
  std::uint32_t timeout_ms() const { return timeout_ms_; }
  std::uint64_t uuid() const { return uuid_; }
  bool dblfwd() const { return dblfwd_; }
  bool force_kmem() const { return force_kmem_; }
  std::uint64_t restricted_nr_sects() const { return restricted_nr_sects_; }
  std::uint64_t pci_location() const { return pci_location_; }
  const SmartLog& smart_log() const { return smart_log_; }

  // The flag word is the administrator's and the drive group's to change
  // (PDF_LOCATING, PDF_DEGRADED, ...); the state follows at the next
  // update_state.
  void set_flags(std::uint32_t flags) { flags_ = flags; }
  void set_timeout_ms(std::uint32_t timeout_ms) { timeout_ms_ = timeout_ms; }

  // What the LED manager is told of this drive.
  LedTarget led_target() const;

 protected:
  bool missing() const { return state_ == kvapi::PDS_MISSING; }
  bool has_flag(std::uint32_t flag) const { return (flags_ & flag) != 0; }
  // Writes the rebuild position into the IPCPage when the drive has an instance.
  void publish_rebuild_pos();

  KernelInterface kernel_;
  std::shared_ptr<DMASpace> dma_space_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<KalvoLedManager> led_manager_;
  IPCPage* ipc_page_;
  PhysicalDriveType pd_type_;
  std::string guid_;
  std::string devpath_;
  std::int32_t slot_id_ = -1;
  std::int32_t dg_id_;
  std::int32_t pd_id_;
  std::int32_t instance_ = -1;
  std::uint64_t slot_bdf_ = kNoSlotBdf;
  std::string model_;
  std::uint64_t data_sectors_ = 0;
  // The data area the drive would have without a restricted size: behind it
  // lies the place every reader of the disk looks for the metadata area. 0
  // when not known (no locator is kept then).
  std::uint64_t whole_data_sectors_ = 0;
  std::int32_t nr_queues_ = 0;
  std::int32_t queue_len_ = 0;
  std::int32_t lba_shift_ = 0;
  std::uint32_t flags_;
  PhysicalDriveState state_ = kvapi::PDS_UNKNOWN;
  std::uint64_t rebuild_pos_;
  std::string sed_key_;
  bool sed_locked_ = false;
  SedRefusal sed_refusal_ = SedRefusal::none;
  int sed_tries_left_ = -1;
  std::uint32_t timeout_ms_;
  std::uint64_t uuid_;
  bool dblfwd_ = false;
  bool force_kmem_ = false;
  std::uint64_t restricted_nr_sects_;
  std::uint64_t pci_location_ = 0;
  SmartLog smart_log_;

 private:
  int try_unlock_sed();
  void warn_sed_refusal();
  enum class CopyVerdict {
    kIntact, kUnreadableHeader, kForeign, kBadVersion, kBadHeaderCrc, kOtherConfig,
    kUnreadableConfig, kBadConfigCrc, kUnparsable,
  };
  // read_metadata_area without the legacy test, which the caller has made:
  // reads nothing of the drive that changes while it runs but its instance.
  int read_area(int area, void* buffer, std::uint64_t length);
  CopyVerdict read_metadata_copy(bool spare, std::uint64_t uuid_high, std::uint64_t uuid_low,
                                 KalvoMetaHeader& header, kvapi::KalvoConfig& config);
  // check_metadata's two halves: the reads, which change nothing of the
  // drive, and the verdict on what they found.
  struct MetadataReading;
  bool metadata_check_applies() const;
  void read_metadata_copies(std::uint64_t uuid_high, std::uint64_t uuid_low, MetadataReading& reading);
  int judge_metadata(std::uint64_t epoch, MetadataReading& reading);
  bool held_out_ = false;

  // The instance whose descriptors reset_qps last wrote, -1 for none.
  std::int32_t qps_instance_ = -1;
  // reset / disable: `step` with the retry rule; `texts` their log lines.
  struct ControllerStep;
  int run_controller_step(int (KalvoPhysicalDrive::*step)(), const ControllerStep& texts);

  // The state this drive last wrote into its pd_state slot, to tell the GPU's
  // own report (failed or missing) from it.
  std::int32_t written_pd_state_ = -1;
  std::int32_t written_instance_ = -1;
};

// The service's physical drives by guid; the caller holds the service mutex.
using PdMap = std::map<std::string, std::shared_ptr<KalvoPhysicalDrive>>;

// Resolves a drive identifier to its kind and device path: the "kalvo.nvmeof:",
// "kalvo.fake:" and "kalvo.blk:" prefixes, SCSI WWIDs ("t10.", "naa."), NVMe
// subsystem NQNs ("nqn.") and namespace WWIDs looked up in `table` (or in a
// fresh disk table when none is given). 0; -2 when not found; or the failing
// lookup's status.
int find_device_by_wwid(const std::string& wwid, std::string& path, PhysicalDriveType& type,
                        const DiskTable* table = nullptr);

// Makes and sets up the drive of `config.pd_type()`. A drive whose set-up
// failed is still returned, in state PDS_MISSING; none for an unknown kind.
std::shared_ptr<KalvoPhysicalDrive> create_physical_drive(const KernelInterface& kernel,
                                                          std::shared_ptr<DMASpace> dma_space,
                                                          std::shared_ptr<GPUDevice> gpu,
                                                          std::shared_ptr<KalvoLedManager> led_manager,
                                                          IPCPage* ipc_page, const PhysicalDriveConfig& config);

}  // namespace kalvo
