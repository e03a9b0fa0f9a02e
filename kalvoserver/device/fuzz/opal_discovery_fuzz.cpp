// A self-encrypting drive's Level 0 Discovery answer, as the Opal client
// reads it to learn the lock state and the ComID.
#include <memory>

#include "device/opal_device.h"
#include "fuzz_support.h"
#include "testing/scripted_invoker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  auto script = std::make_shared<kalvo::testing::ScriptedExchange>();
  kalvo::CKalvoOpalDevice device(0, std::make_unique<kalvo::testing::ScriptedInvoker>(script));
  device.read_discovery(data, size);
  device.is_locked();
  device.get_comid();
  return 0;
}
