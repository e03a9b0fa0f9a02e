// Tests of the GPU engine on the emulated GPU and the kernel-driver stand-in
// of a fresh simulated machine.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "device/kalvo_handle.h"
#include "device/kernel_interface.h"
#include "gpu/dma_space.h"
#include "gpu/gpu_device.h"
#include "gpu_fixture.h"
#include "log_capture.h"
#include "machine/machine.h"

namespace kalvo::testing {

class GpuEngineTest : public EmulatedGpuTest {
 protected:
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    open_kernel();
  }
  // What the test made goes before the GPU backend it was made on.
  void TearDown() override {
    dma_.reset();
    gpu_.reset();
    EmulatedGpuTest::TearDown();
  }

  // A machine with one GPU (changed by `edit`) and one controller on NUMA
  // node 1, so the driver has pools on nodes 0 and 1.
  template <typename Edit>
  void use_gpu(Edit edit) {
    machine::Machine m = machine::default_machine(1, 64ull << 20);
    m.nvme[0].numa_node = 1;
    edit(m);
    use_machine(m);
    open_kernel();
  }

  void open_kernel() {
    forget_nvml_init();  // a new backend starts with NVML uninitialised
    auto handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    kernel_ = KernelInterface(handle);
  }

  void make_gpu() {
    gpu_ = create_gpu_device(kernel_, 0);
    ASSERT_TRUE(gpu_) << log_.dump();
  }

  KernelInterface kernel_;
  LogCapture log_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
};

}  // namespace kalvo::testing
