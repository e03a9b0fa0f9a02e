/*
 * Exercises GPUDevice and the driver-model switch against an emulated GPU and driver. A test
 * shapes the machine with use_gpu or arms a fault under the name of an API call, makes the call,
 * then checks the answer, the log and the emulator's counts of context references and host
 * registrations. An armed fault is used up by the call it hits, so the order of arming and calling
 * matters. Registrations are checked on the driver's side as well, since the GPU's count alone
 * would not show a process mapping left behind.
 */
#include "gpu/gpu_device.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_fixture.h"
#include "gpu/emulated_gpu.h"
#include "kdriver/dma_arena.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

namespace g = platform::gpu;
using testing::GpuEngineTest;

// Must equal the UUID of the emulated GPU: it is the key for NVML handles, scripted clocks and
// locked clocks, and the text expected from uuid_text().
constexpr const char* kUuid = "GPU-5b1e6f2a-7c3d-4e8f-9a0b-1c2d3e4f5a6b";

// Adds two probes to the engine fixture. kernel_mapping_left finds out by trying to unmap, so
// asking twice about one mapping gives true, then false; it belongs after the release under test.
class GpuDeviceTest : public GpuEngineTest {
 protected:
  // True while the driver still holds a process mapping of exactly these
  // values (it is then undone here).
  bool kernel_mapping_left(std::uint64_t phys, std::uint64_t va, std::uint64_t len) {
    return kernel_.kernel_unmap_phys(phys, va, len);
  }
  // Asks NVML directly rather than the device under test. The mode starts as default_mode, so a
  // query that writes nothing cannot pass for exclusive_process.
  g::ComputeMode compute_mode() {
    g::NvmlDevice h = nullptr;
    EXPECT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid, &h), g::NvmlReturn::success);
    g::ComputeMode mode = g::ComputeMode::default_mode;
    EXPECT_EQ(gpu().nvml_device_get_compute_mode(h, &mode), g::NvmlReturn::success);
    return mode;
  }
};

TEST_F(GpuDeviceTest, CreationPreparesTheGpuForPersistentKernels) {
  make_gpu();
  EXPECT_EQ(gpu_->pci_text(), "0000:17:00.0");
  EXPECT_EQ(gpu_->uuid_text(), kUuid);
  // One device holds one reference on the primary context; the second device further down raises
  // it to 2, and destroying both must bring it back to 0.
  EXPECT_EQ(emulated().primary_context_refs(0), 1);
  EXPECT_NE(emulated().device_flags(0) & g::kDeviceMapHost, 0u);
  EXPECT_EQ(compute_mode(), g::ComputeMode::exclusive_process);
  std::size_t stack = 0;
  ASSERT_EQ(gpu().device_get_limit(&stack, g::Limit::stack_size), g::CudaError::success);
  EXPECT_EQ(stack, 4096u);
  g::DevicePtr nr = 0, list = 0;
  // The addresses are asked of the runtime independently, so the device's stored values are
  // compared with a second source.
  ASSERT_EQ(gpu().get_symbol_address(&nr, g::DeviceVar::cc_event_nr), g::CudaError::success);
  ASSERT_EQ(gpu().get_symbol_address(&list, g::DeviceVar::cc_event_list), g::CudaError::success);
  EXPECT_EQ(gpu_->cc_event_nr_addr(), nr);
  EXPECT_EQ(gpu_->cc_event_list_addr(), list);
  EXPECT_EQ(gpu_multiprocessor_count(), 142);
  EXPECT_EQ(gpu_compute_major(), 8);
  // The driver answers the probe, but this platform has no BAR1 set-up.
  EXPECT_TRUE(log_.contains(spdlog::level::info, "GPU BAR1 support: true"));
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Failed to setup bar1 support, disable bar1 support"));
  EXPECT_FALSE(gpu_->bar1_supported());
  g::DevicePtr bar1 = 0;
  std::vector<std::uint64_t> pages;
  // The refusal comes from bar1_supported being false, not from the driver's probe, which answered
  // true.
  EXPECT_EQ(bar1_dma_alloc(*gpu_, &bar1, 1 << 20, &pages), -12);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "GPU PCI Device: 0000:17:00.0"));

  // NVML is initialised once per process, not per device.
  auto second = create_gpu_device(kernel_, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(emulated().nvml_init_count(), 1);
  EXPECT_EQ(emulated().primary_context_refs(0), 2);
  // The first device is still alive here, so the context goes only when gpu_ drops the last
  // reference on the next line.
  second.reset();
  gpu_.reset();
  EXPECT_EQ(emulated().primary_context_refs(0), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "GPUDevice releasing primary ctx"));
}

// Walks creation through failures at its successive steps. Wherever it stops, the answer is null,
// the step's own text is in the log and no context reference remains, which for steps after the
// retain means that it was given back.
TEST_F(GpuDeviceTest, EachFailedStepLogsItsTextAndReleasesTheContext) {
  struct Case {
    machine::Fault fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"cudaSetDevice", "", "fail", 101, 1, 0}, "Failed to set current CUDA device"},
      {{"cudaSetDeviceFlags", "", "fail", 3, 1, 0}, "Failed to set device flag: 3"},
      {{"cudaSetDevice", "", "fail", 101, 1, 0}, "Failed to set current CUDA device"},
      {{"cuDeviceGet", "", "fail", 101, 1, 0}, "Failed to get CUdevice"},
      {{"cuDevicePrimaryCtxRetain", "", "fail", 2, 1, 0}, "Failed to retain primary context"},
      {{"cudaGetDeviceProperties", "", "fail", 1, 1, 0}, "Failed to get CUDA device properties"},
      {{"nvmlDeviceGetHandleByUUID", "", "fail", 999, 1, 0}, "Failed to get NVML Device"},
      {{"cudaDeviceGetLimit", "", "fail", 1, 1, 0}, "Unable to get Stack Size"},
      {{"cudaDeviceSetLimit", "", "fail", 1, 1, 0}, "Unable to set Stack Size"},
      {{"cudaGetSymbolAddress", "cc_event_nr", "fail", 13, 1, 0}, "Unable to get symbol address of cc_event_nr, "},
      {{"cudaGetSymbolAddress", "cc_event_list", "fail", 13, 1, 0},
       "Unable to get symbol address of cc_event_list, "},
  };
  // Faults and log are cleared for each case, so a fault that was not reached cannot fire in a
  // later case and the text found was written by this one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    machine::clear_faults();
    log_.clear();
    machine::add_fault(c.fault);
    EXPECT_FALSE(create_gpu_device(kernel_, 0));
    EXPECT_TRUE(log_.contains(spdlog::level::err, c.text)) << log_.dump();
    EXPECT_EQ(emulated().primary_context_refs(0), 0);
  }
  // The symbol text carries the runtime's description of the code.
  machine::add_fault({"cudaGetSymbolAddress", "cc_event_nr", "fail", 13, 1, 0});
  // Code 13 is invalid_symbol, so the logged line must end with the runtime's description of that
  // error and not just the number.
  EXPECT_FALSE(create_gpu_device(kernel_, 0));
  EXPECT_TRUE(log_.contains(std::string("Unable to get symbol address of cc_event_nr, ") +
                            gpu().error_string(g::CudaError::invalid_symbol)));
}

// With the list of GPUs emptied, index 0 names nothing and selecting the device already fails,
// before any context is retained.
TEST_F(GpuDeviceTest, NoGpuFailsAtTheFirstStep) {
  use_gpu([](machine::Machine& m) { m.gpus.clear(); });
  EXPECT_FALSE(create_gpu_device(kernel_, 0));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to set current CUDA device"));
}

TEST_F(GpuDeviceTest, ComputeCapabilityMajorMustBeSixToEight) {
  // 7.5 lies inside the range, 9.0 just above it and 5.2 just below; major 8 is covered by the
  // creation test.
  for (const auto& [cc, ok] : std::vector<std::pair<std::string, bool>>{{"7.5", true}, {"9.0", false}, {"5.2", false}}) {
    SCOPED_TRACE(cc);
    // The init-capture gives the lambda an ordinary reference, because C++17 does not allow a
    // structured binding to be captured directly.
    use_gpu([&cc = cc](machine::Machine& m) { m.gpus[0].compute_capability = cc; });
    log_.clear();
    auto gpu = create_gpu_device(kernel_, 0);
    EXPECT_EQ(static_cast<bool>(gpu), ok);
    EXPECT_EQ(log_.contains("Unsupported compute capability: " + cc), !ok);
    // An accepted GPU still holds its context reference until this reset; for the rejected ones
    // the pointer is null and the count must be 0 already.
    gpu.reset();
    EXPECT_EQ(emulated().primary_context_refs(0), 0);
  }
}

// Three conditions that creation survives: a refused compute mode, an unreadable driver version
// and a driver version that rules out BAR1. The last two only turn BAR1 support to false.
TEST_F(GpuDeviceTest, SoftFailuresLetCreationGoOn) {
  machine::add_fault({"nvmlDeviceSetComputeMode", "", "fail", 4, 1, 0});
  make_gpu();
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Failed to set Exclusive Process Compute Mode"));
  gpu_.reset();

  machine::add_fault({"cudaDriverGetVersion", "", "fail", 35, 1, 0});
  make_gpu();
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get driver version: 35"));
  EXPECT_TRUE(log_.contains("GPU BAR1 support: false"));
  gpu_.reset();

  // CUDA encodes versions as major * 1000 + minor * 10, so 11030 is 11.3.
  use_gpu([](machine::Machine& m) { m.gpus[0].cuda_driver_version = 11030; });
  // The first creation in this test logged the BAR1 set-up warning; without clearing it, the check
  // for its absence below would fail.
  log_.clear();
  make_gpu();
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Driver have page release bug: 11030"));
  EXPECT_TRUE(log_.contains("GPU BAR1 support: false"));
  // The set-up is attempted only after a positive probe, so a false one leaves no warning about
  // it.
  EXPECT_FALSE(log_.contains("Failed to setup bar1 support"));
}

// A failed initialisation must not be remembered as done. It surfaces as a missing NVML device,
// and the next creation initialises again; the count of 1 after two attempts covers just the
// successful one.
TEST_F(GpuDeviceTest, FailedNvmlInitialisationIsTriedAgain) {
  machine::add_fault({"nvmlInit_v2", "", "fail", 12, 1, 0});
  EXPECT_FALSE(create_gpu_device(kernel_, 0));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get NVML Device"));
  make_gpu();
  EXPECT_EQ(emulated().nvml_init_count(), 1);
}

TEST_F(GpuDeviceTest, StackLimitAtOrAboveTheMinimumIsLeftAlone) {
  // Limits belong to the device current on the calling thread, so the device is selected before
  // its limit is raised.
  ASSERT_EQ(gpu().set_device(0), g::CudaError::success);
  // Has to precede the fault armed below, which would otherwise be used up by this call instead of
  // guarding the creation.
  ASSERT_EQ(gpu().device_set_limit(g::Limit::stack_size, 8192), g::CudaError::success);
  machine::add_fault({"cudaDeviceSetLimit", "", "fail", 1, 1, 0});  // would fail the creation if called
  make_gpu();
  std::size_t stack = 0;
  ASSERT_EQ(gpu().device_get_limit(&stack, g::Limit::stack_size), g::CudaError::success);
  EXPECT_EQ(stack, 8192u);
}

TEST_F(GpuDeviceTest, SelectDeviceAndClocks) {
  make_gpu();
  EXPECT_EQ(gpu_->select_device(), 0);
  machine::add_fault({"cudaSetDevice", "", "fail", 101, 1, 0});
  EXPECT_EQ(gpu_->select_device(), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to set current CUDA device: 101"));

  g::script_sm_clocks(kUuid, {1830});
  EXPECT_EQ(gpu_->read_clock(), 1830u);
  gpu_->set_locked_clocks(1500);
  // The pair is the lower and upper limit; both are 1500 because set_locked_clocks pins the clock
  // to a single value.
  EXPECT_EQ(g::locked_clocks(kUuid), std::make_optional(std::make_pair(1500u, 1500u)));

  machine::add_fault({"nvmlDeviceGetClockInfo", "", "fail", 999, 1, 0});
  EXPECT_EQ(gpu_->read_clock(), 0u);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get GPU clock"));
  // read_clock looks the handle up on each call, so this fault hits even though earlier reads
  // succeeded.
  machine::add_fault({"nvmlDeviceGetHandleByUUID", "", "fail", 999, 1, 0});
  EXPECT_EQ(gpu_->read_clock(), 0u);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get NVML Device"));
  machine::add_fault({"nvmlDeviceSetGpuLockedClocks", "", "fail", 999, 1, 0});
  gpu_->set_locked_clocks(900);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to set GPU clock"));
  // The refused request for 900 leaves the earlier lock at 1500 in force.
  EXPECT_EQ(g::locked_clocks(kUuid), std::make_optional(std::make_pair(1500u, 1500u)));
}

// ---- host memory registrations -------------------------------------------------

TEST_F(GpuDeviceTest, MappingTwiceAnswersTheRegistrationInPlace) {
  make_gpu();
  const std::uint64_t phys = kdriver::prealloc_address(0);
  const PageDesc first = gpu_->map_host_mem(phys, 4096, true);
  ASSERT_TRUE(first.valid()) << log_.dump();
  EXPECT_EQ(first.phys_addr, phys);
  // The emulator gives the GPU its own address for the memory, so a descriptor with the two
  // addresses mixed up would be noticed.
  EXPECT_NE(first.device_addr, first.host_addr);
  const PageDesc again = gpu_->map_host_mem(phys, 4096, true);
  EXPECT_EQ(again.host_addr, first.host_addr);
  EXPECT_EQ(again.device_addr, first.device_addr);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, fmt::format("GPUDevice: {:#x}~4096 already mapped", phys)));
  // Still one registration after two map calls: mappings are not counted, so one unmapping ends
  // the registration whatever the number of map calls.
  EXPECT_EQ(emulated().host_registration_count(0), 1u);

  // A different length for a registered address is refused, and the existing entry keeps its 4096
  // bytes.
  const PageDesc other = gpu_->map_host_mem(phys, 8192, true);
  EXPECT_FALSE(other.valid());
  EXPECT_EQ(other.host_addr, 0u);
  EXPECT_TRUE(log_.contains(fmt::format("GPUDevice: {:#x}~8192 already mapped with different len 4096", phys)));
  GPUDevice::Mapping m;
  ASSERT_TRUE(gpu_->find_mapping(phys, &m));
  EXPECT_EQ(m.length, 4096u);

  gpu_->unmap_host_mem_now(phys, 4096);
  // A null output pointer asks only whether the registration exists.
  EXPECT_FALSE(gpu_->find_mapping(phys, nullptr));
  EXPECT_EQ(emulated().host_registration_count(0), 0u);
  EXPECT_FALSE(kernel_mapping_left(phys, m.mapped_addr, 4096));
}

TEST_F(GpuDeviceTest, UnmappingNowUsesTheMappedLengthWhateverTheCallerSays) {
  make_gpu();
  const std::uint64_t phys = kdriver::prealloc_address(1);
  ASSERT_TRUE(gpu_->map_host_mem(phys, 65536, true).valid());
  // The entry disappears with the unmapping, so its mapped address is copied now for the driver
  // check afterwards.
  GPUDevice::Mapping m;
  ASSERT_TRUE(gpu_->find_mapping(phys, &m));
  // The caller claims 4096 bytes of a 65536-byte mapping. Undoing it with the caller's figure
  // would not match what the driver mapped, so the stored length decides and the mismatch is only
  // logged.
  gpu_->unmap_host_mem_now(phys, 4096);
  EXPECT_TRUE(log_.contains(spdlog::level::warn,
                            fmt::format("GPUDevice: {:#x}~4096 unmapped with its mapped length 65536", phys)));
  EXPECT_EQ(emulated().host_registration_count(0), 0u);
  EXPECT_FALSE(kernel_mapping_left(phys, m.mapped_addr, 65536));
}

TEST_F(GpuDeviceTest, QueuedUnmappingWaitsForTheFlushAndAMapCancelsIt) {
  make_gpu();
  const std::uint64_t a = kdriver::prealloc_address(1);  // 64 KiB
  const std::uint64_t b = kdriver::prealloc_address(2);
  ASSERT_TRUE(gpu_->map_host_mem(a, 65536, true).valid());
  ASSERT_TRUE(gpu_->map_host_mem(b, 65536, true).valid());
  // Both entries are saved while registered, because the driver checks below need the process
  // addresses after the entries have gone.
  GPUDevice::Mapping ma, mb;
  ASSERT_TRUE(gpu_->find_mapping(a, &ma));
  ASSERT_TRUE(gpu_->find_mapping(b, &mb));

  gpu_->unmap_host_mem(a);
  gpu_->unmap_host_mem(b);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, fmt::format("GPUDevice: {:#x}~65536 queued for unmapping", a)));
  EXPECT_EQ(emulated().host_registration_count(0), 2u) << "the GPU may still use both";
  // Mapping b again takes it off the queue, so the flush below must release a alone.
  ASSERT_TRUE(gpu_->map_host_mem(b, 65536, true).valid());
  EXPECT_FALSE(gpu_->unmap_queued(b));

  gpu_->flush_unmap_queue();
  EXPECT_TRUE(log_.contains(spdlog::level::debug, fmt::format("GPUDevice: {:#x}~65536 unmapped", a)));
  EXPECT_FALSE(log_.contains(fmt::format("GPUDevice: {:#x}~65536 unmapped", b)));
  EXPECT_FALSE(gpu_->find_mapping(a, nullptr));
  EXPECT_TRUE(gpu_->find_mapping(b, nullptr));
  EXPECT_EQ(emulated().host_registration_count(0), 1u);
  EXPECT_FALSE(kernel_mapping_left(a, ma.mapped_addr, 65536));

  // b is queued again because the destructor releases queued ranges only; a registration that was
  // merely in place would stay.
  gpu_->unmap_host_mem(b);
  gpu_.reset();  // the destructor flushes
  EXPECT_EQ(emulated().host_registration_count(0), 0u);
  EXPECT_FALSE(kernel_mapping_left(b, mb.mapped_addr, 65536));
}

TEST_F(GpuDeviceTest, RegisterRangeRegistersOnlyItsDoorbellPageAndUnmapsWhatWasMapped) {
  make_gpu();
  const std::uint64_t phys = kdriver::register_space_address(0);
  // The driver maps all 16384 bytes, but only bytes 4096 to 8191 are registered, so the descriptor
  // starts 4096 above the mapped address while the entry keeps the full length for unmapping.
  const PageDesc d = gpu_->map_host_mem(phys, 16384, false);
  ASSERT_TRUE(d.valid()) << log_.dump();
  GPUDevice::Mapping m;
  ASSERT_TRUE(gpu_->find_mapping(phys, &m));
  EXPECT_EQ(d.host_addr, m.mapped_addr + 4096);
  EXPECT_EQ(m.host_addr, d.host_addr);
  EXPECT_EQ(m.length, 16384u);
  g::DevicePtr last = 0;
  // Translating the last byte, offset 4095, shows that the registration covers the page to its end
  // and is contiguous on the GPU's side.
  EXPECT_EQ(gpu().host_get_device_pointer(&last, reinterpret_cast<void*>(d.host_addr + 4095), 0),
            g::CudaError::success);
  EXPECT_EQ(last, d.device_addr + 4095);

  // The whole range the driver mapped goes, from the address it was mapped at.
  gpu_->unmap_host_mem_now(phys, 16384);
  EXPECT_EQ(emulated().host_registration_count(0), 0u);
  EXPECT_FALSE(kernel_mapping_left(phys, m.mapped_addr, 16384));

  // A register range of one page is registered whole.
  const PageDesc one = gpu_->map_host_mem(phys, 4096, false);
  // With only 4096 bytes there is no second page, so no offset is added and the registered address
  // equals the mapped one.
  ASSERT_TRUE(gpu_->find_mapping(phys, &m));
  EXPECT_EQ(one.host_addr, m.mapped_addr);
  gpu_->unmap_host_mem_now(phys, 4096);
}

TEST_F(GpuDeviceTest, FailedMappingsUndoTheProcessMapping) {
  make_gpu();
  const std::uint64_t phys = kdriver::prealloc_address(0);

  // Fails after the driver has mapped the range but before registration, so only the process
  // mapping has to be undone.
  machine::add_fault({"cudaHostRegister", "", "fail", 2, 1, 0});
  EXPECT_FALSE(gpu_->map_host_mem(phys, 4096, true).valid());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Can not register host address: 0x"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, fmt::format("phy={:#x}, len=4096", phys)));

  // Fails one step later, when the range is registered too; both the registration and the process
  // mapping must go.
  machine::add_fault({"cudaHostGetDevicePointer", "", "fail", 1, 1, 0});
  EXPECT_FALSE(gpu_->map_host_mem(phys, 4096, true).valid());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get device pointer for: 0x"));
  EXPECT_EQ(emulated().host_registration_count(0), 0u);
  EXPECT_EQ(gpu_->mapping_count(), 0u);
  // Neither failure left a process mapping behind: one mapping made now is
  // the only one.
  const std::uint64_t va = kernel_.kernel_map_phys(phys, 4096);
  ASSERT_NE(va, 0u);
  // The first call removes the mapping just made; the second would succeed if a failed attempt had
  // left another at the same address.
  EXPECT_TRUE(kernel_mapping_left(phys, va, 4096));
  EXPECT_FALSE(kernel_mapping_left(phys, va, 4096));

  // An address the driver refuses to map fails before the GPU is involved.
  EXPECT_FALSE(gpu_->map_host_mem(0x1000, 4096, true).valid());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "GPUDevice: failed to mmap 0x1000"));

  // Cleared so that the count of 2 below stands for exactly these two calls, the queued and the
  // immediate form.
  log_.clear();
  gpu_->unmap_host_mem(phys);
  gpu_->unmap_host_mem_now(phys, 4096);
  EXPECT_EQ(log_.count("Physical address not mapped"), 2u);
}

// ---- driver model ------------------------------------------------------------------

TEST_F(GpuDeviceTest, TccModeIsKeptOrSwitchedWithAReboot) {
  // Starts as true, so the false expected afterwards must have been written by set_tcc_mode.
  bool need_reboot = true;
  EXPECT_TRUE(set_tcc_mode(0, need_reboot));
  EXPECT_FALSE(need_reboot);

  use_gpu([](machine::Machine& m) { m.gpus[0].driver_model = m.gpus[0].pending_driver_model = "WDDM"; });
  EXPECT_TRUE(set_tcc_mode(0, need_reboot));
  EXPECT_TRUE(need_reboot);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Current not run at TCC mode."));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Set TCC mode success, Please rebbot OS."));
  g::NvmlDevice h = nullptr;
  ASSERT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid, &h), g::NvmlReturn::success);
  // Both start as the opposite of what is expected, so a query that wrote nothing would fail. The
  // switch changes only the pending model; the current one stays WDDM until the reboot.
  g::DriverModel current = g::DriverModel::tcc, pending = g::DriverModel::wddm;
  ASSERT_EQ(gpu().nvml_device_get_driver_model(h, &current, &pending), g::NvmlReturn::success);
  EXPECT_EQ(current, g::DriverModel::wddm);
  EXPECT_EQ(pending, g::DriverModel::tcc);
}

TEST_F(GpuDeviceTest, TccModeFailures) {
  // The GPU must run WDDM, or set_tcc_mode would succeed without trying the switch and the last
  // case would never meet its fault.
  use_gpu([](machine::Machine& m) { m.gpus[0].driver_model = m.gpus[0].pending_driver_model = "WDDM"; });
  const std::vector<std::pair<machine::Fault, std::string>> cases = {
      {{"cudaGetDeviceProperties", "", "fail", 1, 1, 0}, "Failed to get CUDA device properties"},
      {{"nvmlDeviceGetHandleByUUID", "", "fail", 999, 1, 0}, "Failed to get NVML Device"},
      {{"nvmlDeviceGetDriverModel", "", "fail", 999, 1, 0}, "Failed to Get DriverModel!"},
      {{"nvmlDeviceSetDriverModel", "", "fail", 4, 1, 0}, "Failed to set TCC Mode."},
  };
  // No case completes the switch, so the GPU is still in WDDM for the next one and the rows can
  // run on one machine.
  for (const auto& [fault, text] : cases) {
    SCOPED_TRACE(text);
    machine::add_fault(fault);
    bool need_reboot = true;
    EXPECT_FALSE(set_tcc_mode(0, need_reboot));
    EXPECT_FALSE(need_reboot);
    EXPECT_TRUE(log_.contains(spdlog::level::err, text));
  }
}

}  // namespace
}  // namespace kalvo
