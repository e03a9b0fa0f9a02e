// A storage device's answers to the NVMe admin commands: Identify Controller,
// Identify Namespace and the SMART / Health log page, and what is read out of
// the identify data (the NQN, the namespace size).
#include <cstdint>
#include <string>
#include <vector>

#include "canned_reply.h"
#include "device/nvme_identity.h"
#include "device/nvme_passthru.h"
#include "fuzz_support.h"
#include "win/handles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::testing::CannedDisk disk(kalvo::fuzzing::answer_with(data, size));
  kalvo::win::HANDLE h = disk.open();
  std::vector<std::uint8_t> out(kalvo::kNvmeIdentifySize);
  if (kalvo::nvme_identify_ctrl(h, out.data()) == 0) kalvo::nvme_nqn_from_identify(out.data());
  std::uint64_t bytes = 0;
  if (kalvo::nvme_identify_ns(h, 1, out.data()) == 0) kalvo::nvme_ns_size(out.data(), bytes);
  kalvo::nvme_get_smart(h, out.data());
  std::uint32_t dword0 = 0;
  kalvo::nvme_get_feature(h, kalvo::kNvmeFeatureVolatileWriteCache, 0, dword0);
  kalvo::win::close_handle(h);
  return 0;
}
