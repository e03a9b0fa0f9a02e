// A SCSI disk's answers to the storage property queries: the device
// identifiers (WWID designators), the device descriptor (product text) and the
// disk length.
#include <cstdint>
#include <string>

#include "canned_reply.h"
#include "device/disk_interfaces.h"
#include "fuzz_support.h"
#include "win/handles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::testing::CannedDisk disk(kalvo::fuzzing::answer_with(data, size));
  kalvo::win::HANDLE h = disk.open();
  std::string wwid, model;
  std::uint64_t bytes = 0;
  if (kalvo::scsi_get_dev_wwid(h, wwid) == 0) kalvo::wwid_matches(wwid, "naa.500a0751e5a1b2c3");
  kalvo::scsi_get_dev_model(h, model);
  kalvo::scsi_get_dev_size(h, bytes);
  kalvo::win::close_handle(h);
  return 0;
}
