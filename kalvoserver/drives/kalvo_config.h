// The configuration store: the service's whole storage configuration, one
// kvapi::KalvoConfig record, loaded once from the configuration file, brought
// up to date, changed by the management handlers and written back by save,
// together with a copy on every usable drive's metadata area.
//
// Only get_config takes a lock; every other call expects the caller to hold
// the service mutex, as the service's handlers do.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drives/config_upgrade.h"
#include "drives/physical_drive.h"
#include "drives/writer_pool.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

class KalvoDriveGroup;
class VirtualDrive;

// The NQN prefix of the virtual drives: "nqn.", year and month, reversed
// domain, ":" (26 characters, so prefix, model and serial stay far within the
// 222 characters a virtual drive's NQN may have).
inline constexpr char kVdNqnPrefix[] = "nqn.2024-01.com.kalvotech:";

class KalvoConfig {
 public:
  // A store for the file at `path` (a Windows path) holding `record`.
  KalvoConfig(std::string path, kvapi::KalvoConfig record);
  KalvoConfig(const KalvoConfig&) = delete;
  KalvoConfig& operator=(const KalvoConfig&) = delete;

  kvapi::KalvoConfig& record() { return record_; }
  const kvapi::KalvoConfig& record() const { return record_; }
  const std::string& path() const { return path_; }

  // The bytes a save writes: the record with every PD's sed_key cleared (keys
  // live protected in sed_conf only). False when serialization fails.
  bool serialize(std::string& bytes) const;

  // Raises config_epoch and writes the file (replaced whole: a crash leaves
  // the old or the new one). 0; -5 when serialization fails; -132, with
  // nothing written, when the record outgrows what a drive's metadata area
  // holds; the file write's negative status.
  int save();
  // save, then the metadata header and the copy on every drive of `pds` that
  // is no fake drive, has a metadata area and is usable, written in parallel.
  // Failed drive writes are logged, never returned: the file is the truth. A
  // drive that has not answered within the write bound (real time) fails its
  // copy: the save returns without it, its writer ends alone, and the drive
  // takes no copy until that writer has ended.
  int save(const PdMap& pds);
  // The copies of the record as it stands, without a save: for drives whose
  // copies were taken while the file still names them (a deletion that could
  // not be stored). 0, or -5 when serialization fails.
  int rewrite_copies(const PdMap& pds);
  static constexpr std::uint64_t kMetadataWriteBoundMs = 30000;
  void set_metadata_write_bound_ms(std::uint64_t ms) { metadata_write_bound_ms_.store(ms); }
  // The same bound holds for the service's other I/O to a drive's metadata
  // and partition areas: wipes at deletion and group creation, the copies
  // put back after a deallocation, a new drive's copy read back, and the
  // reads that check a drive's copies at start.
  std::uint64_t metadata_write_bound_ms() const { return metadata_write_bound_ms_.load(); }

  // Waits up to `ms` (real time) for the drive writers still running (hung
  // ones) to end: true when none runs.
  bool wait_metadata_writers(std::uint64_t ms) const;

  // True while the last save failed: the record in memory holds changes the
  // file does not. The next save that lands clears it.
  bool unstored() const { return unstored_; }

  // True when this start found no configuration file (missing or empty) and
  // made a new configuration: the drives may carry the one that was lost.
  bool made_new() const { return made_new_; }
  void set_made_new() { made_new_ = true; }

  // The serialized size the record would have after `change` is made to a
  // copy of it; the record itself is left alone. 0 when it does not serialize.
  std::size_t size_after(const std::function<void(KalvoConfig&)>& change) const;

  // Adds or overwrites the PD record of `pd_id` (-1: the lowest free id) and
  // returns the id used; -28 when -1 finds no free id, -22 for an id outside
  // 0-31, -17 when the id's record belongs to another guid. A SED key stored
  // for the guid (range 0) is filled into the record in memory only.
  int add_pd(const std::string& guid, kvapi::PhysicalDriveType pd_type, std::uint32_t flags, int pd_id,
             std::uint32_t timeout_ms, std::uint64_t restricted_nr_sects, std::uint64_t uuid);

  // Adds the record of a new drive group under the lowest free id and returns
  // it (it lives in the store until erased); the members' records take their
  // drive's dg_id, flags, rebuild_pos and timeout_ms.
  kvapi::DriveGroupConfig* add_dg(kvapi::DriveGroupMode mode, kvapi::DriveGroupInitType init_type,
                                  const std::vector<std::shared_ptr<KalvoPhysicalDrive>>& members);

  // Copy a drive's state / its slot's PCI location into its record, which must
  // exist (logged and left alone otherwise).
  void update_pd(const KalvoPhysicalDrive& pd);
  void update_pd_slot(const KalvoPhysicalDrive& pd);

  // 0 with the guid of `pd_id`'s record; -2 when there is none.
  int get_pd_guid(int pd_id, std::string& guid) const;
  void erase_pd(int pd_id);
  void erase_dg(int dg_id);
  void erase_vd(int dg_id, int vd_id);

  // ---- drive groups and virtual drives (config_drive_groups.cpp) ----
  // Adds the record of a new virtual drive of `dg` (the lowest free VD id, a
  // serial from the group's members, the NQN from kVdNqnPrefix) and returns
  // it; null (logged) when the group has no record. Nothing is saved.
  kvapi::VirtualDriveConfig* add_vd(const std::shared_ptr<KalvoDriveGroup>& dg, std::uint64_t block_offset,
                                    std::uint64_t length);
  // Copies the group's flags, rebuild speed, progress (as sync_pos) and member
  // list into its record, and each member's group, flags, rebuild position and
  // timeout into the member's record.
  void update_dg(const KalvoDriveGroup& dg);
  // Stores the drive's cache link (the cache drive's dg_id << 16 | vd_id, -1
  // for none) and exported mark in its record. A missing record is logged
  // and not created.
  void update_vd(const VirtualDrive& vd);
  void set_led_conf(const kvapi::LedConfig& led_conf);

  bool has_sed_key(const std::string& guid, std::uint32_t range) const;
  // The plain key; empty when none is stored, or when the stored value cannot
  // be unprotected now (logged with the guid; the stored value is kept as it
  // is, so a later call or the next start tries again).
  std::string get_sed_key(const std::string& guid, std::uint32_t range) const;
  // Stores the key in its protected form. False (logged) when the platform
  // cannot protect it: nothing is stored and an earlier key stays.
  bool set_sed_key(const std::string& guid, std::uint32_t range, const std::string& key);
  void erase_sed_key(const std::string& guid, std::uint32_t range);

  // The configuration UUID in the 8-4-4-4-12 form.
  std::string uuid_text() const;

  // Puts every key into its protected form: keys a PD record carried in the
  // clear move to sed_conf (when sed_conf has none for that guid), keys in the
  // old obscured form are protected. Values that carry the protected marker
  // are never touched. Done once when the store is loaded.
  void protect_sed_keys();

 private:
  // Writes the file; the serialized bytes are left in `bytes`.
  int save_file(std::string& bytes);
  // The header and `bytes` on every drive of `pds` that takes a copy, as save
  // writes them.
  void write_copies(std::string bytes, const PdMap& pds);
  int write_record(std::string& bytes);
  kvapi::PhysicalDriveConfig* find_pd_record(const KalvoPhysicalDrive& pd);

  struct CopyJob;
  // The drives whose metadata writer still runs, shared with the writers.
  struct Writers {
    std::mutex mutex;
    std::condition_variable idle_cv;
    std::set<std::string> busy;  // guids
  };
  void start_copy_writer(const std::shared_ptr<CopyJob>& job, const std::string& guid,
                         const std::shared_ptr<KalvoPhysicalDrive>& pd);

  std::string path_;
  kvapi::KalvoConfig record_;
  bool unstored_ = false;
  bool made_new_ = false;
  // Set by tests while handlers read it on other threads.
  std::atomic<std::uint64_t> metadata_write_bound_ms_{kMetadataWriteBoundMs};
  std::shared_ptr<Writers> writers_ = std::make_shared<Writers>();
  // The writers' threads: a save wakes them rather than starting one a drive.
  std::shared_ptr<WriterPool> pool_ = std::make_shared<WriterPool>();
};

// The most a stored configuration may serialize to: what the config sub-area
// of a drive's metadata area holds.
std::size_t max_stored_config_bytes();
// The most a request may make it grow to: every request that adds records or
// names is held to it before it changes anything, and the rest of the
// sub-area stays free for what the service itself writes into the record
// later without a request (save counter, drive flags and slots, group
// progress, a scheduled check task: well under 2 KiB for 32 drives and four
// groups), so a configuration a request filled can still be saved.
std::size_t max_requested_config_bytes();

// Loads the store from the file at `path`: a missing or empty file gives a new
// configuration (saved at once); a file that cannot be read or parsed, or is
// of a newer layout, or cannot be upgraded gives none, with its log line, and
// is left as it is. `running_version` is the packed version of this service.
std::shared_ptr<KalvoConfig> load_config(const std::string& path, std::uint64_t running_version,
                                         const DeviceFinder& device_found = find_drive_device);

// The process-wide store, loaded from the configuration file on first use;
// empty when it cannot be loaded (tried again at the next call). Its reset is
// registered with the process-wide cleaner.
std::shared_ptr<KalvoConfig> get_config();

}  // namespace kalvo
