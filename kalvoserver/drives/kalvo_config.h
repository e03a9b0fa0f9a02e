// The configuration store: the service's whole storage configuration, one
// kvapi::KalvoConfig record, loaded once from the configuration file, brought
// up to date, changed by the management handlers and written back by save,
// together with a copy on every usable drive's metadata area.
//
// Only get_config takes a lock; every other call expects the caller to hold
// the service mutex, as the service's handlers do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drives/config_upgrade.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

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
  // the old or the new one). 0; -5 when serialization fails; the file write's
  // negative status.
  int save();

  // Adds or overwrites the PD record of `pd_id` (-1: the lowest free id) and
  // returns the id used; -28 when -1 finds no free id, -22 for an id outside
  // 0-31, -17 when the id's record belongs to another guid. A SED key stored
  // for the guid (range 0) is filled into the record in memory only.
  int add_pd(const std::string& guid, kvapi::PhysicalDriveType pd_type, std::uint32_t flags, int pd_id,
             std::uint32_t timeout_ms, std::uint64_t restricted_nr_sects, std::uint64_t uuid);

  // 0 with the guid of `pd_id`'s record; -2 when there is none.
  int get_pd_guid(int pd_id, std::string& guid) const;
  void erase_pd(int pd_id);
  void erase_dg(int dg_id);
  void erase_vd(int dg_id, int vd_id);
  void set_led_conf(const kvapi::LedConfig& led_conf);

  bool has_sed_key(const std::string& guid, std::uint32_t range) const;
  // The plain key; empty when none is stored.
  std::string get_sed_key(const std::string& guid, std::uint32_t range) const;
  void set_sed_key(const std::string& guid, std::uint32_t range, const std::string& key);
  void erase_sed_key(const std::string& guid, std::uint32_t range);

  // The configuration UUID in the 8-4-4-4-12 form.
  std::string uuid_text() const;

  // Puts every key into its protected form: keys a PD record carried in the
  // clear move to sed_conf (when sed_conf has none for that guid), keys in the
  // old obscured form are protected. Done once when the store is loaded.
  void protect_sed_keys();

 private:
  // Writes the file; the serialized bytes are left in `bytes`.
  int save_file(std::string& bytes);

  std::string path_;
  kvapi::KalvoConfig record_;
};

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
