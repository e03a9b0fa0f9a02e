/*
 * Checks which backend gpu_api() settles on for four states of the machine file: the default one,
 * one asking for CUDA, none at all and a broken one. The first gpu_api() call fixes the choice, so
 * a test puts the machine file in place before making it. The two real-backend cases share one
 * helper, which passes only where CUDA finds no device.
 */
#include "gpu/gpu_api.h"

#include <gtest/gtest.h>

#include "gpu/emulated_gpu.h"
#include "log_capture.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::platform::gpu {
namespace {

using kalvo::testing::LogCapture;

class GpuApiChoiceTest : public kalvo::testing::SysrootTest {
 protected:
  // Without this, a backend chosen by an earlier test in the same process would still answer.
  void SetUp() override { reset_gpu_api(); }
  void TearDown() override { reset_gpu_api(); }
};

// On this host the CUDA backend loads, finds no driver and says so through the
// ordinary results: no device, no NVML, no driver API.
void expect_real_backend_without_gpu() {
  // Capture starts before the first gpu_api() call, since that call makes the choice and may log a
  // failed load.
  LogCapture log;
  EXPECT_EQ(EmulatedGpu::active(), nullptr);
  // Starting at -1 shows that the failing call still writes 0.
  int count = -1;
  EXPECT_NE(gpu_api().get_device_count(&count), CudaError::success);
  EXPECT_EQ(count, 0);
  EXPECT_NE(gpu_api().set_device(0), CudaError::success);
  int device = -1;
  EXPECT_NE(gpu_api().cu_device_get(&device, 0), CuResult::success);
  EXPECT_NE(gpu_api().nvml_init(), NvmlReturn::success);
  EXPECT_NE(std::string(gpu_api().error_string(CudaError::no_device)), "");
#ifdef KALVO_GPU_CUDA_MODULE_BUILT
  EXPECT_FALSE(log.contains("is unavailable")) << "the CUDA module did not load: " << log.dump();
#endif
}

TEST_F(GpuApiChoiceTest, MachineFileChoosesTheEmulatedGpuByDefault) {
  machine::init_machine(machine::default_machine(0), false);
  int count = 0;
  EXPECT_EQ(gpu_api().get_device_count(&count), CudaError::success);
  EXPECT_EQ(count, 1);
  EXPECT_NE(EmulatedGpu::active(), nullptr);
}

TEST_F(GpuApiChoiceTest, MachineAskingForCudaGetsTheRealBackendNeverTheEmulatedOne) {
  machine::Machine m = machine::default_machine(0);
  m.gpu_backend = machine::GpuBackend::cuda;
  machine::init_machine(m, false);
  expect_real_backend_without_gpu();
}

TEST_F(GpuApiChoiceTest, WithoutMachineFileTheRealBackendAnswers) {
  ASSERT_FALSE(machine::machine_exists());
  expect_real_backend_without_gpu();
}

TEST_F(GpuApiChoiceTest, BrokenMachineFileLeavesNoGpuAndSaysWhy) {
  machine::init_machine(machine::default_machine(0), false);
  // The file still exists, so this must not end like the case without one, where the real backend
  // answers.
  sysroot_.write(machine::machine_dir() / "machine.yaml", "gpu_backend: quantum\n");
  LogCapture log;
  int count = -1;
  EXPECT_EQ(gpu_api().get_device_count(&count), CudaError::no_device);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gpu_api().nvml_init(), NvmlReturn::library_not_found);
  EXPECT_TRUE(log.contains(spdlog::level::err, "GPU backend emulated is unavailable")) << log.dump();
  EXPECT_TRUE(log.contains("gpu_backend")) << log.dump();
}

}  // namespace
}  // namespace kalvo::platform::gpu
