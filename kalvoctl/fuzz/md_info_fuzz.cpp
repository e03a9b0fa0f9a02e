// What mdadm and sysfs tell the tool's md mode about an array: the KEY=VALUE
// lines of `mdadm --detail -Y` and the md folder's files (member count,
// array state, degraded flag, sync progress, size, member states). Input:
// the texts of those files separated by 0xFF bytes, in the order of kFiles;
// the simulated mdadm builds its answer from them, and the first text is
// also read as mdadm output itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "linux_file.h"
#include "internal/mdutil/md_info.h"
#include "linuxfs/linuxfs.h"

namespace {

namespace md = kalvoctl::mdutil;

constexpr const char* kMd = "/sys/devices/virtual/block/md127/";
constexpr const char* kFiles[] = {"md/level",     "md/raid_disks",     "md/metadata_version",
                                  "md/array_state", "md/degraded",     "md/sync_completed",
                                  "size",         "md/rd1/state",      "md/rd1/recovery_start"};

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\xFF', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

using kalvo::fuzzing::write_linux_file;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  const std::string_view text = kalvo::fuzzing::as_text(data, size);
  // Slot 1 is a member (its link and state files), slot 0 an unreadable one.
  static const bool linked = [] {
    std::error_code ignored;
    std::filesystem::create_directories(kalvo::linuxfs::host_path("/sys/devices/virtual/block/nvme1n1p1"));
    std::filesystem::create_directories(kalvo::linuxfs::host_path(std::string(kMd) + "md"));
    std::filesystem::create_symlink("../../nvme1n1p1", kalvo::linuxfs::host_path(std::string(kMd) + "md/rd1"),
                                    ignored);
    return true;
  }();
  (void)linked;
  md::parseKeyValuePair(text);
  const std::vector<std::string_view> parts = pieces(text);
  for (std::size_t i = 0; i < std::size(kFiles); ++i)
    write_linux_file(std::string(kMd) + kFiles[i], i < parts.size() ? parts[i] : std::string_view());
  md::MD array;
  md::GetMDInfo("/dev/md127", array);
  if (array.Devices.size() > 1920) __builtin_trap();  // no md array has more members
  return 0;
}
