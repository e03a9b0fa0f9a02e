// The kernel driver's NVMe drive record (IOCTL_NVME_QUERY_INFO), answered by a
// scripted driver device with the input, and the texts read from it.
#include <cstring>

#include "device/kernel_interface.h"
#include "fuzz_support.h"
#include "kernel_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  static kalvo::testing::ScriptedDriver driver;
  static kalvo::KernelInterface kernel(driver.open());
  driver.script().output.assign(data, data + size);
  kalvo::NVMeDriveInfo info{};
  info.instance = 3;
  if (kernel.kernel_nvme_query_info(info) == 0) {
    kalvo::field_text(info.nqn, sizeof info.nqn);
    kalvo::field_text(info.model, sizeof info.model);
  }
  return 0;
}
