/*
 * Runs start_gpu_engine against an emulated machine and checks what it returns, what it logs and
 * what stays held on the GPU. Tests keep the result in engine_, so teardown can release it at a
 * known point. Failures are provoked by changing the machine through use_gpu, by adding faults to
 * named CUDA and NVML calls, or by a device-tables step that returns non-zero.
 */
#include "gpu/gpu_start.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_fixture.h"
#include "gpu/emulated_gpu.h"
#include "kdriver/dma_arena.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

using testing::GpuEngineTest;

class GpuStartTest : public GpuEngineTest {
 protected:
  // Drops the device and DMA space while the base fixture is still up. Left to the destructor,
  // engine_ would outlive GpuEngineTest::TearDown().
  void TearDown() override {
    engine_ = GpuEngine{};
    GpuEngineTest::TearDown();
  }

  // Finds the page by its DMA address and not through engine_, so a test can fill it before the
  // start and read it from inside the tables step.
  std::uint8_t* ipc_bytes() { return kdriver::host_address(kdriver::prealloc_address(0), 4096); }

  // A failed start holds nothing and left nothing held on the GPU.
  void expect_failed(int status) {
    EXPECT_EQ(engine_.status, status);
    EXPECT_FALSE(engine_.gpu);
    EXPECT_FALSE(engine_.dma);
    EXPECT_EQ(engine_.ipc, nullptr);
    EXPECT_EQ(emulated().primary_context_refs(0), 0);
    EXPECT_EQ(emulated().host_registration_count(0), 0u);
  }

  GpuEngine engine_;
};

TEST_F(GpuStartTest, BringsUpTheGpuTheDmaSpaceAndAFreshIpcPage) {
  std::memset(ipc_bytes(), 0xAB, 4096);  // what an earlier run left
  bool tables_step_saw_old_page = false;
  engine_ = start_gpu_engine(kernel_, read_gpu_start_settings(),
                             [&](const std::shared_ptr<GPUDevice>& gpu, const std::shared_ptr<DMASpace>& dma) {
                               tables_step_saw_old_page = gpu && dma && ipc_bytes()[0] == 0xAB;
                               return 0;
                             });
  ASSERT_EQ(engine_.status, 0) << log_.dump();
  EXPECT_FALSE(engine_.need_reboot);
  ASSERT_TRUE(engine_.gpu);
  ASSERT_TRUE(engine_.dma);
  EXPECT_TRUE(tables_step_saw_old_page) << "the device tables go between the DMA space and the page reset";
  EXPECT_EQ(engine_.ipc_desc.phys_addr, kdriver::prealloc_address(0));
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(engine_.ipc), ipc_bytes());
  EXPECT_EQ(engine_.ipc_desc.host_addr, reinterpret_cast<std::uint64_t>(engine_.ipc));
  for (int i = 0; i < 4096; ++i) {
    // bg_dg_id is a 16-bit field at offset 2688, so -1 sets two bytes to 0xFF. ASSERT stops at the
    // first wrong byte instead of reporting up to 4096 of them.
    const int expected = (i == 2688 || i == 2689) ? 0xFF : 0;  // bg_dg_id = -1
    ASSERT_EQ(ipc_bytes()[i], expected) << "byte " << i;
  }
  EXPECT_TRUE(log_.contains(spdlog::level::info, "GPU PCI Device: 0000:17:00.0"));
}

TEST_F(GpuStartTest, TccSettingComesFromTheSettingsFile) {
  EXPECT_TRUE(read_gpu_start_settings().tcc);
  sysroot_.write(sysroot_.c("Program Files/Morvane/conf/kalvoserver.conf"), "[global]\ntcc=false\n");
  // The new value shows without any reload because read_gpu_start_settings builds a new
  // KalvoServerConfig on each call.
  EXPECT_FALSE(read_gpu_start_settings().tcc);
}

TEST_F(GpuStartTest, WddmGpuIsSwitchedAndTheStartWaitsForTheReboot) {
  // Current and pending model are both WDDM, so no switch is under way when the start looks at the
  // GPU.
  use_gpu([](machine::Machine& m) { m.gpus[0].driver_model = m.gpus[0].pending_driver_model = "WDDM"; });
  engine_ = start_gpu_engine(kernel_, GpuStartSettings{});
  expect_failed(-22);
  EXPECT_TRUE(engine_.need_reboot);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Set TCC mode success, Please rebbot OS."));
  EXPECT_FALSE(log_.contains("GPU PCI Device")) << "no GPU device before the reboot";
  EXPECT_FALSE(log_.contains("Failed to get GPU device"));

  // With the setting off the driver model is not looked at.
  log_.clear();
  engine_ = start_gpu_engine(kernel_, GpuStartSettings{false, 0});
  EXPECT_EQ(engine_.status, 0) << log_.dump();
  EXPECT_FALSE(log_.contains("TCC"));
}

TEST_F(GpuStartTest, FailuresGiveTheirTextAndStatus) {
  struct Case {
    std::string what;
    bool no_gpu;
    bool tcc;
    std::vector<machine::Fault> faults;
    std::vector<std::string> texts;  // logged at error level
    int status;
    // Text that must be absent, which shows how far the start got; empty means there is nothing to
    // check.
    std::string not_logged;
  };
  // The same cudaGetDeviceProperties fault appears twice because the tcc flag decides who meets
  // it. With tcc off it hits device creation, so "Failed to get GPU device" follows; with tcc on
  // it hits the driver-model check, which returns -22 before create_gpu_device is called. Both
  // registration cases get past the device and fail in create_dma_space, hence -12.
  const std::vector<Case> cases = {
      {"no GPU", true, false, {}, {"Failed to set current CUDA device", "Failed to get GPU device"}, -22, ""},
      {"no GPU, tcc check first", true, true, {}, {"Failed to get CUDA device properties"}, -22,
       "Failed to get GPU device"},
      {"property query",
       false,
       false,
       {{"cudaGetDeviceProperties", "", "fail", 1, 1, 0}},
       {"Failed to get CUDA device properties", "Failed to get GPU device"},
       -22,
       ""},
      {"property query of the tcc check", false, true, {{"cudaGetDeviceProperties", "", "fail", 1, 1, 0}},
       {"Failed to get CUDA device properties"}, -22, "Failed to get GPU device"},
      {"driver model query", false, true, {{"nvmlDeviceGetDriverModel", "", "fail", 999, 1, 0}},
       {"Failed to Get DriverModel!"}, -22, "Failed to get GPU device"},
      {"registration",
       false,
       true,
       {{"cudaHostRegister", "", "fail", 2, 1, 0}},
       {"Can not register host address", "Failed to map Kern DMA pools from kernel", "Failed to setup host DMA memory"},
       -12,
       ""},
      {"a late registration",
       false,
       true,
       {{"cudaHostRegister", "len=4096", "fail", 2, 1, 0}},
       {"GPUDevice: failed to register host mem", "Failed to setup host DMA memory"},
       -12,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_gpu([&](machine::Machine& m) {
      if (c.no_gpu) m.gpus.clear();
    });
    for (const machine::Fault& f : c.faults) machine::add_fault(f);
    // Cleared for each case, so a text logged by an earlier case can neither satisfy nor break the
    // checks below.
    log_.clear();
    engine_ = start_gpu_engine(kernel_, GpuStartSettings{c.tcc, 0});
    EXPECT_EQ(engine_.status, c.status);
    EXPECT_FALSE(engine_.need_reboot);
    EXPECT_FALSE(engine_.gpu);
    EXPECT_FALSE(engine_.dma);
    // Without a GPU there is no device 0 whose references could be counted.
    if (!c.no_gpu) {
      EXPECT_EQ(emulated().primary_context_refs(0), 0);
      EXPECT_EQ(emulated().host_registration_count(0), 0u);
    }
    for (const std::string& text : c.texts) EXPECT_TRUE(log_.contains(spdlog::level::err, text)) << text;
    if (!c.not_logged.empty()) {
      EXPECT_FALSE(log_.contains(c.not_logged));
    }
  }
}

// The step runs when both the device and the DMA space exist, so expect_failed also proves that
// these two were released. The -12 in engine_.status is start_gpu_engine's own: any non-zero
// result of the step gives the same status.
TEST_F(GpuStartTest, FailedDeviceTablesReleaseEverything) {
  engine_ = start_gpu_engine(kernel_, GpuStartSettings{},
                             [](const std::shared_ptr<GPUDevice>&, const std::shared_ptr<DMASpace>&) { return -12; });
  expect_failed(-12);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to init GPU device resources"));
}

}  // namespace
}  // namespace kalvo
