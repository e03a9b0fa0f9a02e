// The metadata area a drive holds (the 4096-byte header, then the
// configuration copy it describes), checked as the service checks each
// drive's copy at start.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drives/testing/memory_drive.h"
#include "fuzz_support.h"
#include "kalvoapi/meta_header.h"

namespace {

constexpr std::uint64_t kSectors = 8192;  // the metadata area starts at 4 MiB

std::uint64_t u64_at(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && offset + i < size; ++i) v |= std::uint64_t{data[offset + i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::testing::MemoryDrive drive(kalvo::testing::test_drive_config(3, "nqn.fuzz", kvapi::PDT_NVME_PCI), kSectors);
  drive.write_bytes(kalvo::meta_area_offset(kSectors), std::string(kalvo::fuzzing::as_text(data, size)));
  // The store's UUID is the header's own, so the checks behind it are reached.
  drive.check_metadata(1, u64_at(data, size, 48), u64_at(data, size, 40));
  return 0;
}
