// What `update mount_dependency` reads: /etc/fstab, and the table dmsetup
// gives for a device-mapper device the fstab names. Input: the fstab text,
// a 0xFF byte, then the table of dm-0 (a device the fstab may name as
// /dev/dm-0).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "internal/subcmd/update/mount_dependency.h"
#include "linuxfs/linuxfs.h"
#include "machine/machine.h"

namespace {

void write(const std::string& path, std::string_view content) {
  const std::filesystem::path file = kalvo::linuxfs::host_path(path);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  static const bool devices = [] {
    write("/dev/dm-0", "");
    write("/dev/kvd0n1", "");
    write("/sys/devices/virtual/block/kvd0n1/dev", "259:2\n");
    std::error_code ignored;
    std::filesystem::create_directories(kalvo::linuxfs::host_path("/sys/dev/block"));
    std::filesystem::create_symlink("../../devices/virtual/block/kvd0n1",
                                    kalvo::linuxfs::host_path("/sys/dev/block/259:2"), ignored);
    return true;
  }();
  (void)devices;
  const std::string_view text = kalvo::fuzzing::as_text(data, size);
  const std::size_t split = text.find('\xFF');
  write("/etc/fstab", text.substr(0, split));
  kalvo::machine::Machine machine = kalvo::machine::load_machine();
  machine.dm_tables["dm-0"] = split == std::string_view::npos ? std::string() : std::string(text.substr(split + 1));
  kalvo::machine::save_machine(machine);
  kalvoctl::update::UpdateMountDependencyResult result;
  kalvoctl::update::ScanFstab(result);
  kalvoctl::update::GetStripecacheBackendDev("dm-0");
  return 0;
}
