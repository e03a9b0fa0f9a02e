// The metadata area at the end of a disk, as the restore command reads it
// with the service stopped: the input is the area's bytes (the header, then
// the configuration copy it describes).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "internal/subcmd/restore/config_scan.h"
#include "internal/subcmd/restore/testing/meta_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kBlocks = (96ull << 20) / 512;  // a 96 MiB disk of 512-byte blocks
  kalvoctl::restore::testing::MemoryDisk disk(512, kBlocks);
  disk.Place(kalvoctl::restore::testing::HeaderOffsetFor(kBlocks * 512),
             std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, err;
  kalvoctl::restore::ScanDisk("\\\\.\\PhysicalDrive1", disk, out, err);
  return 0;
}
