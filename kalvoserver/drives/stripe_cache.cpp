// The stripe cache of a virtual drive: a second virtual drive (the cache) put
// in front of it as a device-mapper "stripecache" target, driven by the
// dmsetup program. Where dmsetup cannot be launched every command fails to
// start and no cache device ever becomes active; a dmsetup that runs and
// fails (a non-zero exit status) fails its command the same way.
#include <cctype>
#include <cstdlib>

#include <fmt/printf.h>
#include <spdlog/spdlog.h>

#include "common/helpers.h"
#include "device/file_util.h"
#include "device/os_util.h"
#include "drives/drive_group.h"
#include "drives/virtual_drive.h"

namespace kalvo {

namespace {

constexpr int kDiskTries = 6;

bool disk_absent(const std::string& path) { return path.empty() || path == "N/A"; }

// A decimal number that makes up the field (the last field ends the line).
bool read_number(const std::string& field, double& value) {
  char* end = nullptr;
  value = std::strtod(field.c_str(), &end);
  if (end == field.c_str()) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  return *end == '\0';
}

// Runs a dmsetup command line: os_exec's result, or -5 when dmsetup ran and
// failed (a non-zero exit status), so that a device it did not set up is
// never taken as active.
int run_dmsetup(const std::string& command, std::string& output) {
  win::DWORD exit_code = 0;
  const int result = os_exec(command, output, &exit_code);
  if (result != 0) return result;
  if (exit_code != 0) {
    spdlog::debug("{}: dmsetup exited with {}: {}", command, exit_code, output);
    return -5;
  }
  return 0;
}

}  // namespace

std::string VirtualDrive::get_cache_status(const OwnDiskTable& disks) const {
  if (cached_vd != nullptr) return "= Stripe Cache =";
  if (cache_vd == nullptr) return get_disk_path(disks);
  if (started && dm_active) return "/dev/mapper/" + dm_name();
  return "";
}

int VirtualDrive::check_busy() const {
  spdlog::debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  const VirtualDrive* target = cache_vd != nullptr ? this : cached_vd;
  if (target == nullptr || !target->dm_active) return 0;
  const std::string command =
      fmt::sprintf("dmsetup info -c -o open --noheadings /dev/mapper/dg%dvd%d", target->dg_id, target->vd_id);
  std::string output;
  if (run_dmsetup(command, output) != 0) return -16;
  const std::size_t first = output.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(output[first]))) return -16;
  return std::strtoull(output.c_str() + first, nullptr, 10) == 0 ? 0 : -16;
}

int VirtualDrive::setup_stripe_cache(bool clear) {
  if (cache_vd == nullptr) {
    spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
    return -22;
  }
  if (!started) {
    spdlog::error("BUG: VD not started while setting up stripe-cache");
    return -22;
  }
  if (!cache_vd->started) {
    spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
    return -22;
  }
  if (dm_active) return 0;
  std::string cache_path, own_path;
  for (int attempt = 1;; ++attempt) {
    cache_path = cache_vd->get_disk_path();
    own_path = get_disk_path();
    if (!disk_absent(cache_path) && !disk_absent(own_path)) break;
    if (attempt == kDiskTries) return -19;
    sleep_seconds(1);
  }
  if (clear) {
    const int zeroed = write_file_at(cache_path, 0, 4096);
    if (zeroed < 0) return zeroed;
  }
  const std::string table = fmt::sprintf("0 %lu stripecache %d %s %s 0", block_count * 8, dg->get_data_disks(),
                                         own_path, cache_path);
  const std::string command = fmt::sprintf("dmsetup create dg%dvd%d --table ", dg_id, vd_id) + "\"" + table + "\"";
  std::string output;
  const int result = run_dmsetup(command, output);
  if (result != 0) {
    spdlog::error("Failed to add stripe cache: {}", result);
    return result;
  }
  dm_active = true;
  return 0;
}

int VirtualDrive::remove_stripe_cache(bool wait, double& progress) {
  if (!dm_active) return 0;
  if (wait) {
    const int result = get_cache_flush_progress(progress);
    if (result != 0) return result;
    if (progress != 1.0) return -11;
  }
  // The platform has no way to remove a device-mapper device.
  const int result = KernelInterface::unsupported_op();
  if (result < 0) {
    spdlog::error("Failed to remove stripe cache: {}", result);
    return result;
  }
  dm_active = false;
  return 0;
}

int VirtualDrive::start_cache_flush() {
  std::string output;
  const int result = run_dmsetup(fmt::sprintf("dmsetup message /dev/mapper/dg%dvd%d 0 cleaner", dg_id, vd_id), output);
  if (result != 0) {
    spdlog::error("Failed to start flushing stripe cache: {}", result);
    return result;
  }
  return 0;
}

int VirtualDrive::get_cache_flush_progress(double& ratio) const {
  if (cache_vd == nullptr) {
    ratio = 1;
    return 0;
  }
  std::string output;
  const int result = run_dmsetup(fmt::sprintf("dmsetup status /dev/mapper/dg%dvd%d", dg_id, vd_id), output);
  if (result != 0) {
    spdlog::debug("Failed to check flush progress: {}", result);
    return result;
  }
  const std::vector<std::string> fields = split_string(output, " ");
  double total = 0, flushed = 0;
  if (fields.size() < 6) {
    spdlog::debug("Failed to parse progress string");
    return -22;
  }
  if (!read_number(fields[4], total) || total == 0) {
    spdlog::debug("Failed to parse total dirty blocks");
    return -22;
  }
  if (!read_number(fields[5], flushed)) {
    spdlog::debug("Failed to parse progress string");
    return -22;
  }
  ratio = flushed / total;
  return 0;
}

}  // namespace kalvo
