#include "drives/kalvo_config.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/enum_text.h"
#include "common/process_globals.h"
#include "device/file_util.h"
#include "device/install_paths.h"
#include "device/os_util.h"
#include "drives/kalvo_version.h"
#include "drives/object_id.h"
#include "drives/sed_key_protection.h"
#include "kalvoapi/meta_header.h"

namespace kalvo {

namespace {

constexpr int kMaxPdId = 31;

void clear_sed_keys(kvapi::KalvoConfig& record) {
  for (auto& [id, pd] : *record.mutable_pd_map_v3()) pd.clear_sed_key();
  for (auto& [guid, pd] : *record.mutable_pd_map()) pd.clear_sed_key();
}

bool any_sed_key(const kvapi::KalvoConfig& record) {
  auto has = [](const auto& map) {
    return std::any_of(map.begin(), map.end(), [](const auto& e) { return !e.second.sed_key().empty(); });
  };
  return has(record.pd_map_v3()) || has(record.pd_map());
}

}  // namespace

KalvoConfig::KalvoConfig(std::string path, kvapi::KalvoConfig record)
    : path_(std::move(path)), record_(std::move(record)) {}

bool KalvoConfig::serialize(std::string& bytes) const {
  if (!any_sed_key(record_)) return record_.SerializeToString(&bytes);
  kvapi::KalvoConfig copy = record_;
  clear_sed_keys(copy);
  return copy.SerializeToString(&bytes);
}

int KalvoConfig::add_pd(const std::string& guid, kvapi::PhysicalDriveType pd_type, std::uint32_t flags, int pd_id,
                        std::uint32_t timeout_ms, std::uint64_t restricted_nr_sects, std::uint64_t uuid) {
  auto& pds = *record_.mutable_pd_map_v3();
  if (pd_id == -1) {
    for (int id = 0; id <= kMaxPdId && pd_id == -1; ++id)
      if (!pds.contains(id)) pd_id = id;
    if (pd_id == -1) return -28;
  } else if (pd_id < 0 || pd_id > kMaxPdId) {
    return -22;
  } else if (auto it = pds.find(pd_id); it != pds.end() && it->second.guid() != guid) {
    return -17;
  }
  kvapi::PhysicalDriveConfig& pd = pds[pd_id];
  pd.Clear();
  pd.set_uuid(uuid != 0 ? uuid : generate_id(kObjectPd));
  pd.set_pd_id(pd_id);
  pd.set_dg_id(-1);
  pd.set_guid(guid);
  pd.set_flags(flags);
  pd.set_rebuild_pos(~0ull);
  pd.set_pd_type(pd_type);
  pd.set_timeout_ms(timeout_ms);
  pd.set_restricted_nr_sects(restricted_nr_sects);
  if (has_sed_key(guid, 0)) pd.set_sed_key(get_sed_key(guid, 0));
  return pd_id;
}

int KalvoConfig::get_pd_guid(int pd_id, std::string& guid) const {
  auto it = record_.pd_map_v3().find(pd_id);
  if (it == record_.pd_map_v3().end()) return -2;
  guid = it->second.guid();
  return 0;
}

void KalvoConfig::erase_pd(int pd_id) { record_.mutable_pd_map_v3()->erase(pd_id); }

void KalvoConfig::erase_dg(int dg_id) { record_.mutable_dg_map()->erase(dg_id); }

void KalvoConfig::erase_vd(int dg_id, int vd_id) {
  auto it = record_.mutable_dg_map()->find(dg_id);
  if (it != record_.mutable_dg_map()->end()) it->second.mutable_virtual_drives_map()->erase(vd_id);
}

void KalvoConfig::set_led_conf(const kvapi::LedConfig& led_conf) { *record_.mutable_led_conf() = led_conf; }

bool KalvoConfig::has_sed_key(const std::string& guid, std::uint32_t range) const {
  auto it = record_.sed_conf().key_map().find(guid);
  return it != record_.sed_conf().key_map().end() && it->second.range_key().contains(range);
}

std::string KalvoConfig::get_sed_key(const std::string& guid, std::uint32_t range) const {
  auto it = record_.sed_conf().key_map().find(guid);
  if (it == record_.sed_conf().key_map().end()) return {};
  auto key = it->second.range_key().find(range);
  if (key == it->second.range_key().end()) return {};
  std::optional<std::string> plain = reveal_sed_key(key->second, guid);
  if (!plain) {
    spdlog::error("The SED key of {} range {} cannot be unprotected now; it is kept as stored", guid, range);
    return {};
  }
  return std::move(*plain);
}

bool KalvoConfig::set_sed_key(const std::string& guid, std::uint32_t range, const std::string& key) {
  std::optional<std::string> stored = protect_sed_key(key);
  if (!stored) return false;
  (*(*record_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = std::move(*stored);
  return true;
}

void KalvoConfig::erase_sed_key(const std::string& guid, std::uint32_t range) {
  auto& keys = *record_.mutable_sed_conf()->mutable_key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return;
  it->second.mutable_range_key()->erase(range);
  if (it->second.range_key().empty()) keys.erase(it);
}

void KalvoConfig::protect_sed_keys() {
  // A key an old file carried in the clear is kept in the old obscured form
  // when it cannot be protected now: dropping it would lose it, and the next
  // load tries again.
  auto adopt = [this](const kvapi::PhysicalDriveConfig& pd) {
    if (pd.sed_key().empty() || pd.guid().empty() || has_sed_key(pd.guid(), 0)) return;
    if (!set_sed_key(pd.guid(), 0, pd.sed_key()))
      (*(*record_.mutable_sed_conf()->mutable_key_map())[pd.guid()].mutable_range_key())[0] =
          xor_with_guid(pd.sed_key(), pd.guid());
  };
  for (const auto& [id, pd] : record_.pd_map_v3()) adopt(pd);
  for (const auto& [guid, pd] : record_.pd_map()) adopt(pd);
  for (auto& [guid, ranges] : *record_.mutable_sed_conf()->mutable_key_map())
    for (auto& [range, stored] : *ranges.mutable_range_key())
      if (!is_protected_sed_key(stored))
        if (auto protected_form = protect_sed_key(xor_with_guid(stored, guid))) stored = *protected_form;
}

std::string KalvoConfig::uuid_text() const {
  std::uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(record_.uuid_low() >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(record_.uuid_high() >> (8 * i));
  }
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

int KalvoConfig::save() {
  std::string bytes;
  return save_file(bytes);
}

std::size_t max_stored_config_bytes() { return kMetadataAreas[kMetaConfigArea].max_size; }

std::size_t max_requested_config_bytes() { return max_stored_config_bytes() - 4096; }

std::size_t KalvoConfig::size_after(const std::function<void(KalvoConfig&)>& change) const {
  KalvoConfig scratch(path_, record_);
  change(scratch);
  std::string bytes;
  return scratch.serialize(bytes) ? bytes.size() : 0;
}

int KalvoConfig::save_file(std::string& bytes) {
  record_.set_config_epoch(record_.config_epoch() + 1);
  const int rc = write_record(bytes);
  unstored_ = rc != 0;
  return rc;
}

int KalvoConfig::write_record(std::string& bytes) {
  if (!serialize(bytes)) {
    spdlog::error("Failed to serialize config");
    return -5;
  }
  // Refused before anything is written: a file the drives cannot hold would
  // leave every drive's copy behind it, and no drive could start from it.
  if (bytes.size() > max_stored_config_bytes()) {
    spdlog::error("Config of {} bytes exceeds the {} bytes a drive's metadata holds; not saved", bytes.size(),
                  max_stored_config_bytes());
    return -132;
  }
  // The configuration names drives and holds their protected keys: only its
  // owner reads it.
  if (int rc = write_whole_file(path_, bytes, FileAccess::kOwnerOnly); rc != 0) {
    spdlog::error("Failed to write config to file {}", path_);
    return rc;
  }
  return 0;
}

namespace {

// Drives that take a copy: not fake, with a metadata area, in a usable state.
bool takes_metadata_copy(const KalvoPhysicalDrive& pd) {
  return pd.pd_type() != kvapi::PDT_FAKE && !(pd.flags() & kvapi::PDF_NO_METADATA) && pd_state_is_healthy(pd.state());
}

// One sub-area written and, where the drive's internal I/O can, flushed from
// its volatile write cache before the next write starts: a cache may put a
// later write on the medium before an earlier one, and a power loss between
// them would leave a header describing bytes that never landed.
int write_through(KalvoPhysicalDrive& pd, int area, const void* data, std::size_t size) {
  if (int rc = pd.write_metadata_area(area, data, size); rc < 0) return rc;
  if (!pd.flushes_internally()) return 0;
  if (int rc = pd.flush_cache(); rc != 0) {
    spdlog::error("PD{}: Failed to flush {}: {}", pd.pd_id(), kMetadataAreas.at(static_cast<std::size_t>(area)).name,
                  rc);
    return rc < 0 ? rc : -5;
  }
  return 0;
}

// The spare copy first, then the main one, each configuration before the
// header that describes it: wherever a save stops, the drive keeps a whole
// copy, the old main one or the new spare.
int write_metadata_task(KalvoPhysicalDrive& pd, const MetaHeaderBytes& header, const std::string& bytes) {
  if (write_through(pd, kMetaSpareConfigArea, bytes.data(), bytes.size()) < 0 ||
      write_through(pd, kMetaSpareHeaderArea, header.data(), header.size()) < 0) {
    // The main copy is left as it was: still whole, if older.
    spdlog::error("Failed to write spare metadata copy to PD{} ", pd.pd_id());
    return -5;
  }
  if (int rc = write_through(pd, kMetaConfigArea, bytes.data(), bytes.size()); rc < 0) {
    spdlog::error("Failed to write config to PD{} ", pd.pd_id());
    return rc;
  }
  // Flushed too: the next save's spare write must not reach the medium before
  // this header.
  const int rc = write_through(pd, kMetaHeaderArea, header.data(), header.size());
  if (rc < 0) {
    spdlog::error("Failed to write meta header to PD{} ", pd.pd_id());
    return rc;
  }
  spdlog::debug("PD{}: metadata updated successfully", pd.pd_id());
  // The copy is stored; without the locator only a reader that knows the
  // drive's restricted size finds it, so a failure is told, not returned.
  if (int located = pd.write_area_locator(); located < 0)
    spdlog::warn("PD{}: Failed to write the metadata locator: {}", pd.pd_id(), located);
  return 0;
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(platform::system_now().time_since_epoch()).count());
}

void copy_drive_state(kvapi::PhysicalDriveConfig& record, const KalvoPhysicalDrive& pd) {
  record.set_dg_id(pd.dg_id());
  record.set_flags(pd.flags());
  record.set_rebuild_pos(pd.rebuild_pos());
  record.set_timeout_ms(pd.timeout_ms());
}

}  // namespace

// One save's drive copies, shared with the writers: a writer whose drive
// hangs outlives the save that started it.
struct KalvoConfig::CopyJob {
  MetaHeaderBytes header;
  std::string bytes;
  std::mutex mutex;
  std::condition_variable done_cv;
  std::map<std::int32_t, bool> done;  // pd_id -> finished, under mutex
  int failures = 0;                    // under mutex
};

int KalvoConfig::save(const PdMap& pds) {
  std::string bytes;
  if (int rc = save_file(bytes); rc != 0) return rc;
  write_copies(std::move(bytes), pds);
  return 0;
}

int KalvoConfig::rewrite_copies(const PdMap& pds) {
  std::string bytes;
  if (!serialize(bytes)) {
    spdlog::error("Failed to serialize config");
    return -5;
  }
  write_copies(std::move(bytes), pds);
  return 0;
}

void KalvoConfig::write_copies(std::string bytes, const PdMap& pds) {
  auto job = std::make_shared<CopyJob>();
  job->header = encode_meta_header(make_meta_header(now_seconds(), record_.uuid_low(), record_.uuid_high(), bytes));
  job->bytes = std::move(bytes);
  for (const auto& [guid, pd] : pds) {
    if (!pd || !takes_metadata_copy(*pd)) continue;
    start_copy_writer(job, guid, pd);
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  // Real time, not the machine's: the bound is for a drive that does not
  // answer, and drive I/O is not sped up.
  job->done_cv.wait_for(lock, std::chrono::milliseconds(metadata_write_bound_ms()), [&job] {
    return std::all_of(job->done.begin(), job->done.end(), [](const auto& d) { return d.second; });
  });
  for (const auto& [pd_id, finished] : job->done) {
    if (finished) continue;
    // Its writer goes on alone; the drive takes no new copy until it ends.
    spdlog::error("PD{}: metadata write did not finish within {} ms; its copy failed", pd_id,
                  metadata_write_bound_ms());
    ++job->failures;
  }
  if (job->failures != 0) spdlog::error("Failed to write config to metadata");
}

void KalvoConfig::start_copy_writer(const std::shared_ptr<CopyJob>& job, const std::string& guid,
                                    const std::shared_ptr<KalvoPhysicalDrive>& pd) {
  const std::int32_t pd_id = pd->pd_id();
  {
    std::lock_guard<std::mutex> lock(writers_->mutex);
    if (!writers_->busy.insert(guid).second) {
      spdlog::error("PD{}: an earlier metadata write has not finished; copy skipped", pd_id);
      std::lock_guard<std::mutex> job_lock(job->mutex);
      ++job->failures;
      return;
    }
  }
  {
    std::lock_guard<std::mutex> job_lock(job->mutex);
    job->done[pd_id] = false;
  }
  auto writer = [job, guid, drive = std::shared_ptr<KalvoPhysicalDrive>(pd), pd_id, writers = writers_]() mutable {
    const int rc = write_metadata_task(*drive, job->header, job->bytes);
    // The drive is let go before the save hears of the end, so that the last
    // reference never ends in this thread after the service let its drives go.
    drive.reset();
    {
      std::lock_guard<std::mutex> lock(writers->mutex);
      writers->busy.erase(guid);
    }
    writers->idle_cv.notify_all();
    std::lock_guard<std::mutex> lock(job->mutex);
    job->done[pd_id] = true;
    if (rc != 0) ++job->failures;
    job->done_cv.notify_all();
  };
  if (pool_->run(std::move(writer))) return;
  spdlog::error("PD{}: failed to start the metadata write", pd_id);
  {
    std::lock_guard<std::mutex> lock(writers_->mutex);
    writers_->busy.erase(guid);
  }
  std::lock_guard<std::mutex> job_lock(job->mutex);
  job->done[pd_id] = true;
  ++job->failures;
}

bool KalvoConfig::wait_metadata_writers(std::uint64_t ms) const {
  std::unique_lock<std::mutex> lock(writers_->mutex);
  return writers_->idle_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return writers_->busy.empty(); });
}

kvapi::DriveGroupConfig* KalvoConfig::add_dg(kvapi::DriveGroupMode mode, kvapi::DriveGroupInitType init_type,
                                             const std::vector<std::shared_ptr<KalvoPhysicalDrive>>& members) {
  auto& dgs = *record_.mutable_dg_map();
  int dg_id = 0;
  while (dgs.contains(dg_id)) ++dg_id;
  std::uint64_t d = members.empty() ? 0 : ~0ull;
  bool type_flag = false;
  for (const auto& pd : members) {
    d = std::min(d, pd->data_sectors());
    type_flag = type_flag || pd->get_type_flag();
  }
  const std::uint64_t n = members.size();
  std::uint64_t blocks = 0;
  switch (mode) {
    case kvapi::DGM_RAID0: blocks = n * (d >> 3); break;
    case kvapi::DGM_RAID1: blocks = d >> 3; break;
    case kvapi::DGM_RAID10: blocks = n * (d / 16); break;
    case kvapi::DGM_RAID5: blocks = n >= 1 ? (n - 1) * (d >> 3) : 0; break;
    case kvapi::DGM_RAID6: blocks = n >= 2 ? (n - 2) * (d >> 3) : 0; break;
    default: break;
  }
  kvapi::DriveGroupConfig& dg = dgs[dg_id];
  dg.set_uuid(generate_id(kObjectDg));
  dg.set_dg_id(dg_id);
  dg.set_mode(mode);
  dg.set_block_num(blocks);
  dg.set_rebuild_speed(type_flag ? kvapi::RBS_LOW : kvapi::RBS_HIGH);
  dg.set_init_type(init_type);
  if (mode == kvapi::DGM_RAID0 || init_type == kvapi::DGIT_FORCE_CLEAN) {
    dg.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE);
    dg.set_sync_pos(~0ull);
  } else {
    dg.set_flags(kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT);
    dg.set_sync_pos(0);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    (*dg.mutable_physical_drives_map())[static_cast<int>(i)] = members[i]->guid();
    update_pd(*members[i]);
  }
  return &dg;
}

kvapi::PhysicalDriveConfig* KalvoConfig::find_pd_record(const KalvoPhysicalDrive& pd) {
  auto it = record_.mutable_pd_map_v3()->find(pd.pd_id());
  if (it != record_.mutable_pd_map_v3()->end()) return &it->second;
  // Callers only update drives they added; a record is never made up here.
  spdlog::error("PD{}: no stored record to update", pd.pd_id());
  return nullptr;
}

void KalvoConfig::update_pd(const KalvoPhysicalDrive& pd) {
  if (kvapi::PhysicalDriveConfig* record = find_pd_record(pd)) copy_drive_state(*record, pd);
}

void KalvoConfig::update_pd_slot(const KalvoPhysicalDrive& pd) {
  kvapi::PhysicalDriveConfig* record = find_pd_record(pd);
  if (!record) return;
  record->set_backup_slot_domain(static_cast<std::uint32_t>((pd.slot_bdf() >> 24) & 0xFF));
  record->set_backup_slot_bdf(static_cast<std::uint32_t>(pd.slot_bdf() & 0xFFFFFF));
}

namespace {

// Drops nothing on the disk: a store that fails to come up leaves the file as
// it was found.
std::shared_ptr<KalvoConfig> upgrade_loaded(std::shared_ptr<KalvoConfig> store, std::uint64_t running_version,
                                            const DeviceFinder& device_found) {
  kvapi::KalvoConfig& record = store->record();
  const std::uint32_t layout = record.config_ver();
  if (layout > kConfigVersion) {
    spdlog::error("Detected config of newer version; abort...");
    return nullptr;
  }
  if (layout < kConfigVersion) {
    spdlog::info("Detected config of previous version; upgrade config...");
    if (!upgrade_config_layout(record)) {
      spdlog::error("Failed to upgrade config from version {} to {}", layout, kConfigVersion);
      return nullptr;
    }
    record.set_config_ver(kConfigVersion);
    store->save();
    spdlog::info("KALVO config upgrade done");
  } else if (record.uuid_low() == 0 && record.uuid_high() == 0) {
    record.set_uuid_low(random_u64());
    record.set_uuid_high(random_u64());
  }
  const std::uint64_t stored = record.kalvo_ver();
  if (stored < running_version) {
    spdlog::info("Detected old Kalvo version {}; upgrade Kalvo version to v{}...", version_text(stored),
                 version_text(running_version));
    if (!upgrade_running_version(record, stored, device_found)) {
      spdlog::error("Failed to upgrade running version from {} to {}", version_text(stored), running_version_text());
      return nullptr;
    }
    record.set_kalvo_ver(running_version);
    store->save();
    spdlog::info("KALVO running version upgrade done");
  }
  return store;
}

// A file cut short at a field boundary still parses: what it lost is its
// tail, the fields of the highest numbers. What is missing from it, or empty
// when it looks whole. The current layout always ends with the service
// version; from layout 2 on a configuration has a UUID; the older layouts
// name every member and spare in their PD list. A file cut before its
// layout version reads as layout 0 and keeps only the fields numbered below
// it; a layout-0 configuration worth upgrading names drives or groups, so
// such a head without either is what is left of a cut file, not an old
// configuration to upgrade over the drives' copies.
bool only_a_head_without_drives(const kvapi::KalvoConfig& record) {
  if (!record.pd_map().empty() || !record.pd_id_map().empty() || !record.dg_map().empty()) return false;
  std::vector<const google::protobuf::FieldDescriptor*> present;
  record.GetReflection()->ListFields(record, &present);
  for (const auto* field : present)
    if (field->number() >= kvapi::KalvoConfig::kConfigVerFieldNumber) return false;
  return true;
}

std::string missing_part(const kvapi::KalvoConfig& record) {
  const std::uint32_t layout = record.config_ver();
  if (layout == 0 && only_a_head_without_drives(record)) return "no layout version, drive or drive group";
  if (layout == kConfigVersion && record.kalvo_ver() == 0) return "no service version";
  if (layout >= 2 && layout < kConfigVersion && record.uuid_low() == 0 && record.uuid_high() == 0)
    return "no configuration UUID";
  if (layout < 3) {
    for (const auto& [dg_id, dg] : record.dg_map())
      for (const auto& [position, guid] : dg.physical_drives_map())
        if (!record.pd_map().contains(guid)) return fmt::format("DG{} member {} has no PD record", dg_id, guid);
    for (const auto& [dg_id, spares] : record.hotspares())
      for (const std::string& guid : spares.pd_guids())
        if (!record.pd_map().contains(guid)) return fmt::format("hot spare {} has no PD record", guid);
  }
  return {};
}

// Writes the file's bytes, as they were before an upgrade, to
// "<path>.v<layout>" unless that is there already: 0 or the write's status.
int keep_original(const std::string& path, std::uint32_t layout, const std::string& bytes) {
  const std::string kept = fmt::format("{}.v{}", path, layout);
  std::string existing;
  if (read_whole_file(kept, existing, false) == 0) return 0;
  const int rc = write_whole_file(kept, bytes, FileAccess::kOwnerOnly);
  if (rc != 0) spdlog::error("Failed to keep config file {} before its upgrade as {}: {}", path, kept, rc);
  else spdlog::info("Config file {} kept as {} before its upgrade", path, kept);
  return rc;
}

}  // namespace

std::shared_ptr<KalvoConfig> load_config(const std::string& path, std::uint64_t running_version,
                                         const DeviceFinder& device_found) {
  remove_temporary_siblings(path);
  std::string bytes;
  const int rc = read_whole_file(path, bytes, false);
  if (rc < 0 && rc != -2) {
    spdlog::error("Failed to open config file {}: {}", path, system_error_text(static_cast<std::uint32_t>(-rc)));
    return nullptr;
  }
  if (rc == -2 || bytes.empty()) {
    // A missing file is a first start. An empty one is a file that was lost
    // (cut to nothing, or emptied by hand): the drives may still carry the
    // configuration it held, which a new one would be written over.
    if (rc != -2)
      spdlog::warn("Config file {} is empty: the service starts with nothing configured. If the drives carry a "
                   "configuration, stop the service and restore it with \"kalvoctl restore config\"",
                   path);
    kvapi::KalvoConfig record;
    record.set_config_ver(kConfigVersion);
    record.set_kalvo_ver(running_version);
    record.set_config_epoch(0);
    record.set_uuid_low(random_u64());
    record.set_uuid_high(random_u64());
    auto store = std::make_shared<KalvoConfig>(path, std::move(record));
    store->set_made_new();
    store->save();
    return store;
  }
  kvapi::KalvoConfig record;
  if (!record.ParseFromString(bytes)) {
    spdlog::error("Invalid Kalvo config file: {}", path);
    return nullptr;
  }
  if (const std::string missing = missing_part(record); !missing.empty()) {
    spdlog::error("Config file {} is not a whole configuration ({}); it is left as it is. "
                  "Restore it from the drives with \"kalvoctl restore config\"",
                  path, missing);
    return nullptr;
  }
  // An upgrade replaces the file: the file as it was is kept beside it.
  if (record.config_ver() < kConfigVersion && keep_original(path, record.config_ver(), bytes) != 0) return nullptr;
  auto store = std::make_shared<KalvoConfig>(path, std::move(record));
  store->protect_sed_keys();
  return upgrade_loaded(std::move(store), running_version, device_found);
}

namespace {

std::shared_ptr<KalvoConfig>& store_pointer() {
  static std::shared_ptr<KalvoConfig> store;
  return store;
}

}  // namespace

std::shared_ptr<KalvoConfig> get_config() {
  std::lock_guard lock(singleton_mutex());
  std::shared_ptr<KalvoConfig>& store = store_pointer();
  if (store) return store;
  const std::int64_t running = get_running_version();
  if (running < 0) return nullptr;
  store = load_config(get_config_path(), static_cast<std::uint64_t>(running));
  if (!store) return nullptr;
  add_singleton_reset([] { store_pointer().reset(); });
  spdlog::info("Config UUID: {}", store->uuid_text());
  return store;
}

}  // namespace kalvo
