// A test on a fresh simulated machine whose GPU is the emulated one. A misuse
// of the emulated GPU (a device address that is nothing, a host range never
// registered) fails the test, unless the test takes it with take_misuse().
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gpu/emulated_gpu.h"
#include "gpu/gpu_api.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::testing {

class EmulatedGpuTest : public SysrootTest {
 protected:
  // Starts on default_machine(0): one GPU, no drives.
  void SetUp() override;
  void TearDown() override;

  // Replaces the machine and restarts the emulated GPU on it.
  void use_machine(const machine::Machine& m);

  platform::gpu::GpuApi& gpu() { return platform::gpu::gpu_api(); }
  // The emulated GPU answering gpu(); fails the test when there is none.
  platform::gpu::EmulatedGpu& emulated();

  // The misuse reports since the last call.
  std::vector<std::string> take_misuse();

 private:
  std::mutex mutex_;
  std::vector<std::string> misuse_;
  platform::gpu::emu::MisuseHandler previous_;
};

}  // namespace kalvo::testing
