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
#include "linux_file.h"
#include "internal/subcmd/update/mount_dependency.h"
#include "linuxfs/linuxfs.h"
#include "machine/machine.h"

namespace {

using kalvo::fuzzing::write_linux_file;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  static const bool devices = [] {
    write_linux_file("/dev/dm-0", "");
    write_linux_file("/dev/kvd0n1", "");
    write_linux_file("/sys/devices/virtual/block/kvd0n1/dev", "259:2\n");
    std::error_code ignored;
    std::filesystem::create_directories(kalvo::linuxfs::host_path("/sys/dev/block"));
    std::filesystem::create_symlink("../../devices/virtual/block/kvd0n1",
                                    kalvo::linuxfs::host_path("/sys/dev/block/259:2"), ignored);
    return true;
  }();
  (void)devices;
  const std::string_view text = kalvo::fuzzing::as_text(data, size);
  const std::size_t split = text.find('\xFF');
  write_linux_file("/etc/fstab", text.substr(0, split));
  kalvo::machine::Machine machine = kalvo::machine::load_machine();
  machine.dm_tables["dm-0"] = split == std::string_view::npos ? std::string() : std::string(text.substr(split + 1));
  kalvo::machine::save_machine(machine);
  kalvoctl::update::UpdateMountDependencyResult result;
  kalvoctl::update::ScanFstab(result);
  kalvoctl::update::GetStripecacheBackendDev("dm-0");
  return 0;
}
