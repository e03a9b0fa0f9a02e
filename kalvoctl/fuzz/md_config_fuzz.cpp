// The md configuration file /etc/kalvo/kalvo_md.conf, written by software
// outside this system: loaded, every drive's and group's state told from it,
// and a drive group removed from it, as the tool's md commands do.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_info.h"
#include "linuxfs/linuxfs.h"

namespace {

namespace md = kalvoctl::mdutil;

// Each state asks the Linux view for devices: a few are enough.
constexpr int kMostLooked = 16;

void write_config(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = kalvo::linuxfs::host_path(md::kMDConfigPath);
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::create_directories(kalvo::linuxfs::host_path("/var/lock"));
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  write_config(data, size);
  ::kvapi::MDConfig config;
  if (!md::LoadMDConfig(config).empty()) return 0;
  int looked = 0;
  for (const auto& [id, pd] : config.pd_map()) {
    if (++looked > kMostLooked) break;
    md::GetMDPhysicalDriveState(config, pd);
  }
  looked = 0;
  for (const auto& [id, dg] : config.dg_map()) {
    if (++looked > kMostLooked) break;
    if (dg.pds_size() <= kMostLooked) md::GetDGState(dg);
  }
  if (!config.dg_map().empty()) md::DeleteDG(config.dg_map().begin()->first);
  return 0;
}
