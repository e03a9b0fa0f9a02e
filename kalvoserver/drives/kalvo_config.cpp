#include "drives/kalvo_config.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/process_globals.h"
#include "device/file_util.h"
#include "device/install_paths.h"
#include "drives/kalvo_version.h"
#include "drives/object_id.h"
#include "drives/sed_key_protection.h"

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
  return reveal_sed_key(key->second, guid);
}

void KalvoConfig::set_sed_key(const std::string& guid, std::uint32_t range, const std::string& key) {
  // When the platform cannot protect the key it is kept in the old obscured
  // form, never in the clear; the next load protects it.
  std::optional<std::string> stored = protect_sed_key(key);
  (*(*record_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] =
      stored ? *stored : xor_with_guid(key, guid);
}

void KalvoConfig::erase_sed_key(const std::string& guid, std::uint32_t range) {
  auto& keys = *record_.mutable_sed_conf()->mutable_key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return;
  it->second.mutable_range_key()->erase(range);
  if (it->second.range_key().empty()) keys.erase(it);
}

void KalvoConfig::protect_sed_keys() {
  auto adopt = [this](const kvapi::PhysicalDriveConfig& pd) {
    if (!pd.sed_key().empty() && !pd.guid().empty() && !has_sed_key(pd.guid(), 0))
      set_sed_key(pd.guid(), 0, pd.sed_key());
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

int KalvoConfig::save_file(std::string& bytes) {
  record_.set_config_epoch(record_.config_epoch() + 1);
  if (!serialize(bytes)) {
    spdlog::error("Failed to serialize config");
    return -5;
  }
  if (int rc = write_whole_file(path_, bytes); rc != 0) {
    spdlog::error("Failed to write config to file {}", path_);
    return rc;
  }
  return 0;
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

}  // namespace

std::shared_ptr<KalvoConfig> load_config(const std::string& path, std::uint64_t running_version,
                                         const DeviceFinder& device_found) {
  std::string bytes;
  const int rc = read_whole_file(path, bytes, false);
  if (rc < 0 && rc != -2) {
    spdlog::error("Failed to open config file {}: {}", path, fmt::format("Windows error {}", -rc));
    return nullptr;
  }
  if (rc == -2 || bytes.empty()) {
    kvapi::KalvoConfig record;
    record.set_config_ver(kConfigVersion);
    record.set_kalvo_ver(running_version);
    record.set_config_epoch(0);
    record.set_uuid_low(random_u64());
    record.set_uuid_high(random_u64());
    auto store = std::make_shared<KalvoConfig>(path, std::move(record));
    store->save();
    return store;
  }
  kvapi::KalvoConfig record;
  if (!record.ParseFromString(bytes)) {
    spdlog::error("Invalid Kalvo config file: {}", path);
    return nullptr;
  }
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
