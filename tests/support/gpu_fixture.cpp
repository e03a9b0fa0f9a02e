/*
 * Collects the misuse reports of the emulated GPU while a test runs and turns those nobody took
 * into failures at its end.
 */
#include "gpu_fixture.h"

#include <gtest/gtest.h>

namespace kalvo::testing {

namespace gpu = platform::gpu;

void EmulatedGpuTest::SetUp() {
  previous_ = gpu::emu::set_misuse_handler([this](const std::string& what) {
    std::lock_guard lock(mutex_);
    misuse_.push_back(what);
  });
  use_machine(machine::default_machine(0));
}

void EmulatedGpuTest::TearDown() {
  // The GPU goes first, while the handler is still installed; the handler captures this fixture,
  // so it must be gone before the fixture is.
  gpu::reset_gpu_api();
  gpu::emu::set_misuse_handler(previous_);
  for (const std::string& what : take_misuse()) ADD_FAILURE() << "emulated GPU misuse: " << what;
}

void EmulatedGpuTest::use_machine(const machine::Machine& m) {
  gpu::reset_gpu_api();
  machine::init_machine(m, true);
}

gpu::EmulatedGpu& EmulatedGpuTest::emulated() {
  gpu::gpu_api();
  gpu::EmulatedGpu* e = gpu::EmulatedGpu::active();
  if (!e) throw std::runtime_error("the GPU of this test is not the emulated one");
  return *e;
}

std::vector<std::string> EmulatedGpuTest::take_misuse() {
  std::lock_guard lock(mutex_);
  // Leaves the list empty, so TearDown fails only on reports made after the last take.
  return std::exchange(misuse_, {});
}

}  // namespace kalvo::testing
