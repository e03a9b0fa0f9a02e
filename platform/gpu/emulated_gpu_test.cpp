/*
 * Drives the emulated GPU through the same calls that production code makes and checks results,
 * error codes and side effects. Most tests work on a fixture GPU, reached as gpu() for the API and
 * as emulated() for its inspection counters; use_machine() swaps the machine beneath it, and
 * reset_gpu_api() ends it so that the next gpu() call starts a fresh one. Kernel tests register a
 * body, launch it, and synchronise before they read what the body wrote. Wrong addresses are also
 * recorded as misuse, which a test collects with take_misuse(). The last two tests need no
 * fixture: they exercise doorbell waiting and handed-off work directly.
 */
#include "gpu/emulated_gpu.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "gpu/host_kernel.h"
#include "gpu_fixture.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo::platform::gpu {
namespace {

using kalvo::testing::LogCapture;

// The mapped flag gives a registration a device address, which host_get_device_pointer then
// answers; the portable flag makes it valid for other contexts too.
constexpr unsigned kMapped = kHostRegisterPortable | kHostRegisterMapped;
// Must equal the UUID of the default machine's first GPU: it is used for NVML lookups, as the key
// into the machine's state, and its bytes are checked in the device properties.
const std::string kUuid = "GPU-5b1e6f2a-7c3d-4e8f-9a0b-1c2d3e4f5a6b";

// Page-aligned host memory, as the kernel driver maps it.
class HostPages {
 public:
  // Anonymous pages start zeroed, and the persistent grid test relies on that: its stop word must
  // read 0 until the test sets it.
  explicit HostPages(std::size_t pages) : size_(pages * 4096) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~HostPages() { release(); }
  // Clearing data_ makes a second call harmless. Without it the destructor would unmap the address
  // again after an early release, and could tear down an unrelated mapping that had since been
  // placed there.
  void release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
  }
  char* data() const { return data_; }

 private:
  std::size_t size_;
  char* data_;
};

// Adds kernel clean-up and a second GPU to the shared fixture. Tests may register kernel bodies
// freely, since none outlives its test.
class EmulatedGpuApiTest : public kalvo::testing::EmulatedGpuTest {
 protected:
  // Some bodies capture a test's locals by reference, and those are gone once the test returns.
  // Dropping the bodies here keeps a later test from launching one that refers to dead variables.
  // The loop covers the whole range of kernel ids, so a test need not say which it registered.
  void TearDown() override {
    for (int k = 0; k < kKernelCount; ++k) emu::unregister_kernel(static_cast<KernelId>(k));
    EmulatedGpuTest::TearDown();
  }
  // Differs from the default GPU in both UUID and PCI address (bus 0x65 against 0x17), so that
  // either one identifies a single device. The remaining fields keep their defaults.
  machine::Gpu second_gpu() const {
    machine::Gpu g;
    g.uuid = "GPU-00000000-1111-2222-3333-444444444444";
    g.pci_address = "0000:65:00.0";
    return g;
  }
};

TEST_F(EmulatedGpuApiTest, DevicesAndPropertiesComeFromTheMachine) {
  int count = -1;
  EXPECT_EQ(gpu().get_device_count(&count), CudaError::success);
  EXPECT_EQ(count, 1);
  DeviceProperties p;
  ASSERT_EQ(gpu().get_device_properties(&p, 0), CudaError::success);
  EXPECT_EQ(p.name, "NVIDIA RTX 6000 Ada Generation");
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 9);
  EXPECT_EQ(p.multiprocessor_count, 142);
  // 48 GiB in bytes. The ull suffix is needed, as the shift would overflow a 32-bit int.
  EXPECT_EQ(p.total_global_mem, 48ull << 30);
  EXPECT_EQ(p.pci_domain, 0);
  EXPECT_EQ(p.pci_bus, 0x17);
  EXPECT_EQ(p.pci_device, 0);
  // The UUID's bytes stand in the order of its text, dashes skipped: 5b 1e 6f 2a fill bytes 0 to
  // 3, 7c is byte 4 and the closing 6b is byte 15.
  EXPECT_EQ(p.uuid[0], 0x5b);
  EXPECT_EQ(p.uuid[4], 0x7c);
  EXPECT_EQ(p.uuid[15], 0x6b);
  int version = 0;
  EXPECT_EQ(gpu().driver_get_version(&version), CudaError::success);
  // CUDA encodes a version as major * 1000 + minor * 10, so 12020 is 12.2.
  EXPECT_EQ(version, 12020);
  // With one GPU, index 0 is the sole valid one; the index just past the end and a negative one
  // are both refused.
  EXPECT_EQ(gpu().get_device_properties(&p, 1), CudaError::invalid_device);
  EXPECT_EQ(gpu().set_device(1), CudaError::invalid_device);
  EXPECT_EQ(gpu().set_device(-1), CudaError::invalid_device);
}

TEST_F(EmulatedGpuApiTest, CurrentDeviceIsPerThread) {
  machine::Machine m = machine::default_machine(0);
  m.gpus.push_back(second_gpu());
  use_machine(m);
  ASSERT_EQ(gpu().set_device(1), CudaError::success);
  int mine = -1, other = -1;
  // Joining before the checks makes it safe to read the value that the other thread wrote.
  std::thread([&] { gpu().get_device(&other); }).join();
  gpu().get_device(&mine);
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(other, 0) << "a thread that chose no device works on device 0";
  // The current device's flags are its own.
  ASSERT_EQ(gpu().set_device_flags(kDeviceMapHost), CudaError::success);
  EXPECT_EQ(emulated().device_flags(1), kDeviceMapHost);
  EXPECT_EQ(emulated().device_flags(0), 0u);
  // A flag bit that the call does not know is refused rather than ignored.
  EXPECT_EQ(gpu().set_device_flags(0x100), CudaError::invalid_value);
}

TEST_F(EmulatedGpuApiTest, MachineWithoutGpuReportsNoDevice) {
  machine::Machine m = machine::default_machine(0);
  m.gpus.clear();
  use_machine(m);
  int count = -1;
  EXPECT_EQ(gpu().get_device_count(&count), CudaError::no_device);
  // The count is written even though the call fails: it started at -1, so the 0 comes from the
  // call.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gpu().set_device(0), CudaError::no_device);
  HostPages page(1);
  // The page itself is valid, so the refusal comes from the absent GPU and not from the range.
  EXPECT_EQ(gpu().host_register(page.data(), 4096, kMapped), CudaError::no_device);
  int device = -1;
  EXPECT_EQ(gpu().cu_device_get(&device, 0), CuResult::no_device);
  ASSERT_EQ(gpu().nvml_init(), NvmlReturn::success);
  NvmlDevice handle = nullptr;
  // NVML still initialises on a machine without a GPU. Index 0 is then simply out of range, hence
  // an argument error and not a missing-device one.
  EXPECT_EQ(gpu().nvml_device_get_handle_by_index(0, &handle), NvmlReturn::invalid_argument);
}

TEST_F(EmulatedGpuApiTest, RegisteredHostMemoryHasADeviceAddressOfItsOwn) {
  HostPages pages(4);
  ASSERT_EQ(gpu().host_register(pages.data(), 16384, kMapped), CudaError::success);
  DevicePtr device = 0;
  // The pointer may lie inside the registered range: an address one page in translates to a device
  // address that reaches that same page.
  ASSERT_EQ(gpu().host_get_device_pointer(&device, pages.data() + 4096, 0), CudaError::success);
  // Keeping the two addresses apart exposes code that passes a host pointer where a device address
  // belongs. If they were equal, such a mistake would go unnoticed.
  EXPECT_NE(device, reinterpret_cast<std::uintptr_t>(pages.data() + 4096));
  // The device address reaches the same bytes.
  const std::uint32_t value = 0xfeedbeef;
  ASSERT_EQ(gpu().memcpy_htod(device, &value, sizeof value), CudaError::success);
  EXPECT_EQ(std::memcmp(pages.data() + 4096, &value, sizeof value), 0);
  // A second registration of any part of the range is refused.
  EXPECT_EQ(gpu().host_register(pages.data() + 8192, 4096, kMapped), CudaError::host_memory_already_registered);
  // This range is registered already as well, yet the answer is invalid_value: the flags are
  // judged before the overlap.
  EXPECT_EQ(gpu().host_register(pages.data(), 4096, 0x40), CudaError::invalid_value);
  EXPECT_EQ(emulated().host_registration_count(0), 1u);
  EXPECT_EQ(gpu().host_unregister(pages.data()), CudaError::success);
  EXPECT_EQ(emulated().host_registration_count(0), 0u);
  // Device registers (I/O memory) register the same way.
  ASSERT_EQ(gpu().host_register(pages.data() + 4096, 4096, kMapped | kHostRegisterIoMemory), CudaError::success);
  EXPECT_EQ(gpu().host_unregister(pages.data() + 4096), CudaError::success);
}

TEST_F(EmulatedGpuApiTest, UnregisteredAddressesFailLoudly) {
  // Has to exist before the failing calls, since it is asked afterwards for the error they logged.
  LogCapture log;
  HostPages pages(2);
  ASSERT_EQ(gpu().host_register(pages.data(), 4096, kMapped), CudaError::success);
  // Starts non-zero so that the 0 found after the failed call is known to have been written by it.
  DevicePtr device = 1;
  EXPECT_EQ(gpu().host_get_device_pointer(&device, pages.data() + 4096, 0), CudaError::invalid_value);
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(gpu().host_unregister(pages.data() + 4096), CudaError::host_memory_not_registered);
  std::uint32_t value = 0;
  // A host address where a device address belongs.
  EXPECT_EQ(gpu().memcpy_dtoh(&value, reinterpret_cast<std::uintptr_t>(pages.data()), sizeof value),
            CudaError::invalid_value);
  // One entry each for the pointer lookup, the unregister and the copy. Taking the record also
  // empties it, which is why the later check can expect to find nothing.
  EXPECT_EQ(take_misuse().size(), 3u);
  EXPECT_TRUE(log.contains(spdlog::level::err, "emulated GPU: ")) << log.dump();

  // Memory that is not mapped cannot be registered (an error, no misuse).
  HostPages gone(1);
  // The address is saved first, because release() clears what data() returns.
  char* address = gone.data();
  gone.release();
  EXPECT_EQ(gpu().host_register(address, 4096, kMapped), CudaError::invalid_value);
  EXPECT_TRUE(take_misuse().empty());
  EXPECT_EQ(gpu().host_unregister(pages.data()), CudaError::success);
}

TEST_F(EmulatedGpuApiTest, DeviceVariablesHaveTheirExactSizes) {
  std::vector<std::pair<DevicePtr, std::size_t>> spans;
  for (int i = 0; i < kDeviceVarCount; ++i) {
    const auto var = static_cast<DeviceVar>(i);
    const std::size_t size = device_var_info(var).size;
    SCOPED_TRACE(std::string(device_var_info(var).name));
    DevicePtr address = 0;
    ASSERT_EQ(gpu().get_symbol_address(&address, var), CudaError::success);
    spans.emplace_back(address, size);
    const std::uint8_t last = 0x5c;
    // Probes the end of the variable from both sides. For one of 4 bytes, offset 3 with count 1 is
    // the last byte and fits; offset 4 with count 1 starts past the end; offset 3 with count 2
    // begins inside and runs over.
    EXPECT_EQ(gpu().memcpy_to_symbol(var, &last, 1, size - 1), CudaError::success);
    EXPECT_EQ(gpu().memcpy_to_symbol(var, &last, 1, size), CudaError::invalid_value);
    EXPECT_EQ(gpu().memcpy_to_symbol(var, &last, 2, size - 1), CudaError::invalid_value);
    std::uint8_t back[2] = {1, 1};
    // Reads the last two bytes: the one before the end was never written and must be 0, and the
    // last holds the value copied in. Both start as 1, so neither result can be left over from the
    // initialiser.
    ASSERT_EQ(gpu().memcpy_from_symbol(back, var, 2, size - 2), CudaError::success);
    EXPECT_EQ(back[0], 0) << "device variables start zeroed";
    EXPECT_EQ(back[1], last);
  }
  // Pairs sort by address first, so comparing neighbours is enough to show that no two variables
  // overlap. Variables may touch, hence less-or-equal.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
  // Past its end a variable is no device memory.
  std::uint16_t two = 0;
  // Begins on the variable's last byte and runs one byte over, so the copy must be refused as a
  // whole even if another variable were to start right there.
  EXPECT_EQ(gpu().memcpy_htod(spans[0].first + spans[0].second - 1, &two, 2), CudaError::invalid_value);
  // Only this raw address counts as misuse. The out-of-range symbol copies in the loop returned
  // invalid_value without being recorded.
  EXPECT_EQ(take_misuse().size(), 1u);
}

TEST_F(EmulatedGpuApiTest, AllocationsCopiesAndFrees) {
  DevicePtr p = 0;
  ASSERT_EQ(gpu().device_malloc(&p, 1 << 20), CudaError::success);
  EXPECT_EQ(emulated().allocated_bytes(0), 1u << 20);
  ASSERT_EQ(gpu().device_memset(p, 0xab, 1 << 20), CudaError::success);
  std::uint8_t tail[4] = {};
  // Reads the last 4 of the 1048576 bytes, so a memset that stopped short would show up here.
  ASSERT_EQ(gpu().memcpy_dtoh(tail, p + (1 << 20) - 4, 4), CudaError::success);
  EXPECT_EQ(tail[3], 0xab);
  DevicePtr q = 0;
  // 49 GiB against the 48 GiB that the default GPU holds.
  EXPECT_EQ(gpu().device_malloc(&q, 49ull << 30), CudaError::memory_allocation) << "more than the GPU holds";
  ASSERT_EQ(gpu().device_free(p), CudaError::success);
  EXPECT_EQ(emulated().allocated_bytes(0), 0u);
  EXPECT_EQ(gpu().device_free(p), CudaError::invalid_device_pointer);
  EXPECT_EQ(gpu().memcpy_htod(p, tail, 4), CudaError::invalid_value) << "a freed address is no memory";
  // The second free and the copy to the freed address. The oversized allocation is an ordinary
  // failure and leaves no entry.
  EXPECT_EQ(take_misuse().size(), 2u);
}

TEST_F(EmulatedGpuApiTest, LastErrorIsPerThreadAndClearedByReadingIt) {
  EXPECT_EQ(gpu().set_device(7), CudaError::invalid_device);
  int count = 0;
  EXPECT_EQ(gpu().get_device_count(&count), CudaError::success) << "success leaves the last error";
  EXPECT_EQ(gpu().peek_at_last_error(), CudaError::invalid_device);
  CudaError other = CudaError::unknown;
  // The other thread reads its own last error, which is still success, and in doing so must not
  // clear this thread's.
  std::thread([&] { other = gpu().get_last_error(); }).join();
  EXPECT_EQ(other, CudaError::success);
  // The peek above left the error in place; this read returns it and clears it, so the next one
  // finds success.
  EXPECT_EQ(gpu().get_last_error(), CudaError::invalid_device);
  EXPECT_EQ(gpu().get_last_error(), CudaError::success);
}

TEST_F(EmulatedGpuApiTest, KernelFaultIsStickyForTheContext) {
  emu::register_kernel(KernelId::f80, [](emu::KernelContext& k) { k.trap(CudaError::assert_triggered); });
  // The launch itself succeeds although the body traps: a kernel's fault reaches the caller at a
  // later call, here device_synchronize.
  ASSERT_EQ(gpu().launch_kernel(KernelId::f80, {4}, {512}, 0, nullptr, KernelArgs()), CudaError::success);
  EXPECT_EQ(gpu().device_synchronize(), CudaError::assert_triggered);
  EXPECT_EQ(gpu().get_last_error(), CudaError::assert_triggered);
  EXPECT_EQ(gpu().get_last_error(), CudaError::assert_triggered) << "reading does not clear a sticky error";
  DevicePtr p = 0;
  // Once the context is spoiled, a call that needs it returns the kernel's error in place of its
  // own result, and the allocation is not attempted.
  EXPECT_EQ(gpu().device_malloc(&p, 4096), CudaError::assert_triggered);
  int count = 0;
  EXPECT_EQ(gpu().get_device_count(&count), CudaError::success) << "device queries still answer";
}

TEST_F(EmulatedGpuApiTest, LaunchesAreCheckedAgainstKernelAndShape) {
  // The figures matter to the cases below: 136 registers per thread and 19168 bytes of static
  // shared memory, to which each launch adds 8 dynamic bytes.
  emu::register_kernel(KernelId::gpu_nvme_main, [](emu::KernelContext&) {}, {136, 19168, 1024});
  // Points at no stream, so the launch has to turn it down from the handle's value alone.
  Stream bogus = reinterpret_cast<Stream>(std::uintptr_t{12345});
  // One launch and the error it must give. Apart from the first, each row breaks a single rule, so
  // the expected code can be traced to that rule.
  struct Case {
    const char* what;
    KernelId kernel;
    Dim3 grid, block;
    KernelArgs args;
    Stream stream;
    CudaError expected;
  };
  // The register case has an allowed block size but needs 1024 * 136 = 139264 registers, while the
  // accepted launch needs 192 * 136 = 26112. The row without device code names a kernel that this
  // test does not register.
  const Case cases[] = {
      {"fits", KernelId::gpu_nvme_main, {18}, {192}, KernelArgs(65), nullptr, CudaError::success},
      {"no device code", KernelId::f81, {4}, {512}, KernelArgs(), nullptr, CudaError::invalid_device_function},
      {"empty grid", KernelId::gpu_nvme_main, {0}, {192}, KernelArgs(65), nullptr, CudaError::invalid_configuration},
      {"block too large", KernelId::gpu_nvme_main, {1}, {1025}, KernelArgs(65), nullptr,
       CudaError::invalid_configuration},
      {"registers", KernelId::gpu_nvme_main, {1}, {1024}, KernelArgs(65), nullptr,
       CudaError::launch_out_of_resources},
      {"argument count", KernelId::gpu_nvme_main, {1}, {192}, KernelArgs(), nullptr, CudaError::invalid_value},
      {"unknown stream", KernelId::gpu_nvme_main, {1}, {192}, KernelArgs(65), bogus,
       CudaError::invalid_resource_handle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gpu().launch_kernel(c.kernel, c.grid, c.block, 8, c.stream, c.args), c.expected);
    // Reading the last error also clears it, so each row starts clean and cannot pass on the error
    // of the row before.
    EXPECT_EQ(gpu().get_last_error(), c.expected) << "the launch result is also the last error";
  }
  // A refused launch must not spoil the context: the device still synchronises without error after
  // six of them.
  EXPECT_EQ(gpu().device_synchronize(), CudaError::success);
}

TEST_F(EmulatedGpuApiTest, KernelBodySeesItsLaunchAndDeviceMemory) {
  HostPages page(1);
  ASSERT_EQ(gpu().host_register(page.data(), 4096, kMapped), CudaError::success);
  DevicePtr page_device = 0;
  ASSERT_EQ(gpu().host_get_device_pointer(&page_device, page.data(), 0), CudaError::success);
  std::atomic<bool> had_context{false};
  unsigned seen_grid = 0, seen_block = 0;
  // The body writes to this test's locals through references, so they must outlive it. It stores
  // argument 1 eight bytes into the page named by argument 0, and 77 into a device variable, which
  // covers both ways a kernel reaches memory.
  emu::register_kernel(KernelId::f78, [&](emu::KernelContext& k) {
    had_context = emu::KernelContext::current() == &k;
    seen_grid = k.grid().x;
    seen_block = k.block().x;
    *k.at<std::int32_t>(k.arg_ptr(0) + 8) = k.arg_i32(1);
    *static_cast<std::uint32_t*>(k.variable(DeviceVar::cc_event_nr)) = 77;
  });
  Stream s = nullptr;
  ASSERT_EQ(gpu().stream_create(&s), CudaError::success);
  ASSERT_EQ(gpu().launch_kernel(KernelId::f78, {4}, {512}, 0, s, KernelArgs(page_device, std::int32_t{-7})),
            CudaError::success);
  // Waits until the body has ended. The grid and block values are plain variables written by the
  // body, so reading them earlier would be a race.
  ASSERT_EQ(gpu().stream_synchronize(s), CudaError::success);
  EXPECT_TRUE(had_context);
  EXPECT_EQ(seen_grid, 4u);
  EXPECT_EQ(seen_block, 512u);
  std::int32_t written = 0;
  // The kernel wrote through the device address; the same bytes are read here through the host
  // mapping, without a copy back.
  std::memcpy(&written, page.data() + 8, sizeof written);
  EXPECT_EQ(written, -7);
  std::uint32_t events = 0;
  ASSERT_EQ(gpu().memcpy_from_symbol(&events, DeviceVar::cc_event_nr, 4, 0), CudaError::success);
  EXPECT_EQ(events, 77u);
  EXPECT_EQ(gpu().stream_destroy(s), CudaError::success);
  EXPECT_EQ(gpu().host_unregister(page.data()), CudaError::success);
}

TEST_F(EmulatedGpuApiTest, PersistentGridsKeepTheirStreamsNotReadyUntilTheyEnd) {
  HostPages page(1);
  ASSERT_EQ(gpu().host_register(page.data(), 4096, kMapped), CudaError::success);
  DevicePtr page_device = 0;
  ASSERT_EQ(gpu().host_get_device_pointer(&page_device, page.data(), 0), CudaError::success);
  // Each grid polls a word of mapped memory, pausing between polls.
  auto persistent = [](emu::KernelContext& k) {
    // The word is shared with the host while the body runs, so both sides must access it
    // atomically.
    std::atomic_ref<std::uint64_t> stop(*k.at<std::uint64_t>(k.arg_ptr(0)));
    // The acquire load pairs with the host's release store. The pause reports false when the GPU
    // is being reset, and the body must then return, or the reset would wait for a grid that never
    // ends.
    while (stop.load(std::memory_order_acquire) == 0)
      if (!k.sleep_for(std::chrono::milliseconds(1))) return;
  };
  emu::register_kernel(KernelId::f78, persistent);
  emu::register_kernel(KernelId::read_ptr, persistent);
  Stream one = nullptr, two = nullptr, copies = nullptr;
  ASSERT_EQ(gpu().stream_create(&one), CudaError::success);
  ASSERT_EQ(gpu().stream_create(&two), CudaError::success);
  // Both grids get the same page as argument 0, so a single store ends them both; the body ignores
  // argument 1.
  ASSERT_EQ(gpu().launch_kernel(KernelId::f78, {16}, {192}, 8, one, KernelArgs(page_device, 0)), CudaError::success);
  ASSERT_EQ(gpu().launch_kernel(KernelId::read_ptr, {4}, {1024}, 8, two, KernelArgs(page_device, page_device)),
            CudaError::success);
  EXPECT_EQ(gpu().stream_query(one), CudaError::not_ready);
  EXPECT_EQ(gpu().stream_query(two), CudaError::not_ready);
  EXPECT_EQ(gpu().get_last_error(), CudaError::success) << "not ready is no error";

  // A stream of its own copies while the grids run.
  ASSERT_EQ(gpu().stream_create(&copies), CudaError::success);
  // Starts at 1 so that the 0 read below proves that the copy ran. The copy is asynchronous, so
  // the variable may be read only after its stream is synchronised.
  std::uint32_t count = 1;
  ASSERT_EQ(gpu().memcpy_from_symbol_async(&count, DeviceVar::cc_event_nr, 4, 0, copies), CudaError::success);
  ASSERT_EQ(gpu().stream_synchronize(copies), CudaError::success);
  EXPECT_EQ(count, 0u);
  // The grid is still running, so the copy above was not held up behind it.
  EXPECT_EQ(gpu().stream_query(one), CudaError::not_ready);

  // Lets both grids leave their loops. It has to come before the synchronise calls, which would
  // otherwise wait for ever.
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(page.data())).store(1, std::memory_order_release);
  EXPECT_EQ(gpu().stream_synchronize(one), CudaError::success);
  EXPECT_EQ(gpu().stream_synchronize(two), CudaError::success);
  EXPECT_EQ(gpu().stream_query(one), CudaError::success);
  for (Stream s : {one, two, copies}) EXPECT_EQ(gpu().stream_destroy(s), CudaError::success);
  // Comes after both grids have ended, because their bodies read the page through this
  // registration.
  EXPECT_EQ(gpu().host_unregister(page.data()), CudaError::success);
}

TEST_F(EmulatedGpuApiTest, RunningGridEndsWhenTheGpuIsReset) {
  emu::register_kernel(KernelId::f80, [](emu::KernelContext& k) {
    // The hour is never waited out: a reset cuts the pause short and makes it return false, which
    // ends the loop.
    while (k.sleep_for(std::chrono::hours(1))) {
    }
  });
  ASSERT_EQ(gpu().launch_kernel(KernelId::f80, {1}, {32}, 0, nullptr, KernelArgs()), CudaError::success);
  reset_gpu_api();  // returns once the body saw the reset
  EXPECT_EQ(EmulatedGpu::active(), nullptr);
}

TEST_F(EmulatedGpuApiTest, KernelReachingNoMemoryFaultsWithIllegalAddress) {
  // 0x1234 is no device address, so the lookup has to stop the body. Otherwise the store would go
  // to a stray address in the test's own process.
  emu::register_kernel(KernelId::f81, [](emu::KernelContext& k) { *k.at<int>(0x1234) = 1; });
  ASSERT_EQ(gpu().launch_kernel(KernelId::f81, {4}, {512}, 0, nullptr, KernelArgs()), CudaError::success);
  EXPECT_EQ(gpu().device_synchronize(), CudaError::illegal_address);
  EXPECT_EQ(gpu().get_last_error(), CudaError::illegal_address);
  // The bad access is recorded once, although the launch has four blocks.
  EXPECT_EQ(take_misuse().size(), 1u);
}

TEST_F(EmulatedGpuApiTest, FunctionAttributesAndLimits) {
  emu::register_kernel(KernelId::gpu_nvme_main, [](emu::KernelContext&) {}, {136, 19168, 1024});
  FuncAttributes a;
  ASSERT_EQ(gpu().func_get_attributes(&a, KernelId::gpu_nvme_main), CudaError::success);
  EXPECT_EQ(a.shared_size_bytes, 19168u);
  EXPECT_EQ(a.num_regs, 136);
  // What remains of 49152 bytes of shared memory after the kernel's static part: 49152 - 19168 =
  // 29984.
  EXPECT_EQ(a.max_dynamic_shared_size_bytes, 49152 - 19168);
  // -1 means that no preference has been set.
  EXPECT_EQ(a.preferred_shmem_carveout, -1);
  EXPECT_EQ(gpu().func_set_attribute(KernelId::gpu_nvme_main, FuncAttribute::preferred_shared_memory_carveout, 33),
            CudaError::success);
  // The preference is a percentage, so 101 is out of range. The refused call must also leave the
  // earlier 33 in place, as the attributes read next confirm.
  EXPECT_EQ(gpu().func_set_attribute(KernelId::gpu_nvme_main, FuncAttribute::preferred_shared_memory_carveout, 101),
            CudaError::invalid_value);
  ASSERT_EQ(gpu().func_get_attributes(&a, KernelId::gpu_nvme_main), CudaError::success);
  EXPECT_EQ(a.preferred_shmem_carveout, 33);
  // No body is registered for this kernel, so it counts as having no device code.
  EXPECT_EQ(gpu().func_get_attributes(&a, KernelId::gpu_k2), CudaError::invalid_device_function);

  std::size_t stack = 0;
  ASSERT_EQ(gpu().device_get_limit(&stack, Limit::stack_size), CudaError::success);
  EXPECT_EQ(stack, 1024u);
  ASSERT_EQ(gpu().device_set_limit(Limit::stack_size, 4096), CudaError::success);
  ASSERT_EQ(gpu().device_get_limit(&stack, Limit::stack_size), CudaError::success);
  EXPECT_EQ(stack, 4096u);
  EXPECT_EQ(gpu().device_set_limit(Limit::printf_fifo_size, 4096), CudaError::unsupported_limit);
}

TEST_F(EmulatedGpuApiTest, PrimaryContextIsReferenceCounted) {
  int device = -1;
  ASSERT_EQ(gpu().cu_device_get(&device, 0), CuResult::success);
  EXPECT_EQ(gpu().cu_device_get(&device, 3), CuResult::invalid_device);
  PrimaryContext context = nullptr;
  ASSERT_EQ(gpu().cu_primary_ctx_retain(&context, 0), CuResult::success);
  ASSERT_EQ(gpu().cu_primary_ctx_retain(&context, 0), CuResult::success);
  EXPECT_NE(context, nullptr);
  EXPECT_EQ(emulated().primary_context_refs(0), 2);
  EXPECT_EQ(gpu().cu_primary_ctx_release(0), CuResult::success);
  EXPECT_EQ(gpu().cu_primary_ctx_release(0), CuResult::success);
  EXPECT_EQ(emulated().primary_context_refs(0), 0);
  // A release without a matching retain is an error, and the count does not drop below zero.
  EXPECT_EQ(gpu().cu_primary_ctx_release(0), CuResult::invalid_context);

  // Driver allocations answer the peer-to-peer probe; other addresses do not.
  DevicePtr p = 0;
  ASSERT_EQ(gpu().cu_mem_alloc(&p, 1024), CuResult::success);
  P2PTokens tokens;
  EXPECT_EQ(gpu().cu_pointer_get_p2p_tokens(&tokens, p), CuResult::success);
  EXPECT_EQ(gpu().cu_pointer_set_sync_memops(true, p), CuResult::success);
  EXPECT_EQ(gpu().cu_mem_free(p), CuResult::success);
  // Freeing the allocation also ends its peer-to-peer standing; the stale address is refused like
  // one that was never allocated.
  EXPECT_EQ(gpu().cu_pointer_get_p2p_tokens(&tokens, p), CuResult::invalid_value);
}

TEST_F(EmulatedGpuApiTest, FaultTableFailsTheNamedCall) {
  HostPages pages(4);
  // The entry names the call, a text that its detail must contain, the error code to return and
  // how often to fire. Code 2 is CUDA's memory_allocation; the entry fires once and is then spent.
  machine::add_fault({"cudaHostRegister", "len=16384", "fail", 2, 1, 0});
  EXPECT_EQ(gpu().host_register(pages.data(), 4096, kMapped), CudaError::success) << "detail does not match";
  // Registers 16384 - 4096 = 12288 bytes, so the detail still does not match and the entry stays
  // unused.
  EXPECT_EQ(gpu().host_register(pages.data() + 4096, 16384 - 4096, kMapped), CudaError::success);
  EXPECT_EQ(gpu().host_unregister(pages.data()), CudaError::success);
  EXPECT_EQ(gpu().host_unregister(pages.data() + 4096), CudaError::success);
  EXPECT_EQ(gpu().host_register(pages.data(), 16384, kMapped), CudaError::memory_allocation);
  EXPECT_EQ(gpu().host_register(pages.data(), 16384, kMapped), CudaError::success) << "the entry was used up";
  EXPECT_EQ(gpu().host_unregister(pages.data()), CudaError::success);

  DevicePtr address = 0;
  // Code 13 is CUDA's invalid_symbol. Asking for cc_event_nr first shows that the detail keeps the
  // fault to the named variable.
  machine::add_fault({"cudaGetSymbolAddress", "cc_event_list", "fail", 13, 1, 0});
  EXPECT_EQ(gpu().get_symbol_address(&address, DeviceVar::cc_event_nr), CudaError::success);
  EXPECT_EQ(gpu().get_symbol_address(&address, DeviceVar::cc_event_list), CudaError::invalid_symbol);

  // The code is read in the numbering of the library that owns the call: 2 comes back here as the
  // driver API's out_of_memory.
  machine::add_fault({"cuMemAlloc_v2", "", "fail", 2, 1, 0});
  EXPECT_EQ(gpu().cu_mem_alloc(&address, 1024), CuResult::out_of_memory);

  ASSERT_EQ(gpu().nvml_init(), NvmlReturn::success);
  machine::add_fault({"nvmlDeviceGetHandleByUUID", "", "fail", 999, 1, 0});
  NvmlDevice handle = nullptr;
  EXPECT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid.c_str(), &handle), NvmlReturn::unknown);
  EXPECT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid.c_str(), &handle), NvmlReturn::success);

  // An injected sticky error spoils the context as a real one does.
  machine::add_fault({"cudaMemcpy", "HtoD nvme_qps", "fail", 700, 1, 0});
  ASSERT_EQ(gpu().get_symbol_address(&address, DeviceVar::nvme_qps), CudaError::success);
  std::uint8_t byte = 0;
  EXPECT_EQ(gpu().memcpy_htod(address, &byte, 1), CudaError::illegal_address);
  // The entry fired once and is spent, so this second failure comes from the sticky error that the
  // first one left on the context.
  EXPECT_EQ(gpu().memcpy_htod(address, &byte, 1), CudaError::illegal_address);
}

TEST_F(EmulatedGpuApiTest, NvmlNeedsInitialisationAndFindsTheGpu) {
  NvmlDevice handle = nullptr;
  EXPECT_EQ(gpu().nvml_device_get_handle_by_index(0, &handle), NvmlReturn::uninitialized);
  EXPECT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid.c_str(), &handle), NvmlReturn::uninitialized);
  // Shutting down more often than initialising is refused, so the count cannot go negative.
  EXPECT_EQ(gpu().nvml_shutdown(), NvmlReturn::uninitialized);
  ASSERT_EQ(gpu().nvml_init(), NvmlReturn::success);
  EXPECT_EQ(emulated().nvml_init_count(), 1);

  ASSERT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid.c_str(), &handle), NvmlReturn::success);
  // The PCI domain may be written with four or eight hex digits; both forms must lead to the same
  // device.
  for (const char* pci : {"0000:17:00.0", "00000000:17:00.0"}) {
    NvmlDevice by_pci = nullptr;
    EXPECT_EQ(gpu().nvml_device_get_handle_by_pci_bus_id(pci, &by_pci), NvmlReturn::success) << pci;
    EXPECT_EQ(by_pci, handle) << pci;
  }
  NvmlDevice by_index = nullptr;
  EXPECT_EQ(gpu().nvml_device_get_handle_by_index(0, &by_index), NvmlReturn::success);
  EXPECT_EQ(by_index, handle);
  NvmlDevice none = nullptr;
  EXPECT_EQ(gpu().nvml_device_get_handle_by_uuid("GPU-00000000-0000-0000-0000-000000000000", &none),
            NvmlReturn::not_found);
  EXPECT_EQ(gpu().nvml_device_get_handle_by_pci_bus_id("0000:18:00.0", &none), NvmlReturn::not_found);

  ComputeMode mode = ComputeMode::prohibited;
  ASSERT_EQ(gpu().nvml_device_get_compute_mode(handle, &mode), NvmlReturn::success);
  EXPECT_EQ(mode, ComputeMode::default_mode);
  ASSERT_EQ(gpu().nvml_device_set_compute_mode(handle, ComputeMode::exclusive_process), NvmlReturn::success);
  ASSERT_EQ(gpu().nvml_device_get_compute_mode(handle, &mode), NvmlReturn::success);
  EXPECT_EQ(mode, ComputeMode::exclusive_process);
  EXPECT_EQ(gpu().nvml_device_set_compute_mode(handle, static_cast<ComputeMode>(9)), NvmlReturn::invalid_argument);
  // The address of a local variable is no handle. It must be refused by comparison with the known
  // devices, not by looking at what it points to.
  EXPECT_EQ(gpu().nvml_device_get_compute_mode(reinterpret_cast<NvmlDevice>(&mode), &mode),
            NvmlReturn::invalid_argument);

  ASSERT_EQ(gpu().nvml_shutdown(), NvmlReturn::success);
  // The handle was valid a moment ago; after the last shutdown even a good handle answers
  // uninitialized.
  EXPECT_EQ(gpu().nvml_device_get_compute_mode(handle, &mode), NvmlReturn::uninitialized);
}

TEST_F(EmulatedGpuApiTest, PendingDriverModelIsAppliedByTheNextProcess) {
  machine::Machine m = machine::default_machine(0);
  // Current and pending model are set alike, so the machine starts with no change waiting.
  m.gpus[0].driver_model = m.gpus[0].pending_driver_model = "WDDM";
  use_machine(m);
  // Initialises NVML and fetches the handle anew on each call, because a reset in between discards
  // both along with the GPU they belonged to.
  auto models = [this] {
    EXPECT_EQ(gpu().nvml_init(), NvmlReturn::success);
    NvmlDevice handle = nullptr;
    EXPECT_EQ(gpu().nvml_device_get_handle_by_index(0, &handle), NvmlReturn::success);
    DriverModel current = DriverModel::tcc, pending = DriverModel::tcc;
    EXPECT_EQ(gpu().nvml_device_get_driver_model(handle, &current, &pending), NvmlReturn::success);
    return std::make_pair(current, pending);
  };
  EXPECT_EQ(models(), std::make_pair(DriverModel::wddm, DriverModel::wddm));
  NvmlDevice handle = nullptr;
  // Works without another nvml_init, since models() initialised NVML and did not shut it down.
  ASSERT_EQ(gpu().nvml_device_get_handle_by_index(0, &handle), NvmlReturn::success);
  EXPECT_EQ(gpu().nvml_device_set_driver_model(handle, DriverModel::tcc, 2), NvmlReturn::invalid_argument);
  ASSERT_EQ(gpu().nvml_device_set_driver_model(handle, DriverModel::tcc, kNvmlFlagForce), NvmlReturn::success);
  EXPECT_EQ(models(), std::make_pair(DriverModel::wddm, DriverModel::tcc)) << "applied only at the next boot";

  reset_gpu_api();  // a new process: the machine has been rebooted
  EXPECT_EQ(models(), std::make_pair(DriverModel::tcc, DriverModel::tcc));
  // The state holds the model as text, and it is the current entry that changed, not just the
  // pending one.
  EXPECT_EQ(machine::read_state()["gpu"][kUuid]["driver_model"], "TCC");
  reset_gpu_api();
  // The machine description still says WDDM, so a second restart shows that the saved state wins
  // over it.
  EXPECT_EQ(models(), std::make_pair(DriverModel::tcc, DriverModel::tcc));
}

TEST_F(EmulatedGpuApiTest, SmClocksAreScriptedAndLockedClocksRecorded) {
  ASSERT_EQ(gpu().nvml_init(), NvmlReturn::success);
  NvmlDevice handle = nullptr;
  ASSERT_EQ(gpu().nvml_device_get_handle_by_uuid(kUuid.c_str(), &handle), NvmlReturn::success);
  // Each call uses up one scripted reading, so the order and number of calls below matter.
  auto clock = [&] {
    unsigned mhz = 0;
    EXPECT_EQ(gpu().nvml_device_get_clock_info(handle, ClockType::sm, &mhz), NvmlReturn::success);
    return mhz;
  };
  script_sm_clocks(kUuid, {2100, 2085, 1500});
  EXPECT_EQ(clock(), 2100u);
  EXPECT_EQ(clock(), 2085u);
  EXPECT_EQ(clock(), 1500u);
  EXPECT_EQ(clock(), 2505u) << "then the machine's clock";

  EXPECT_FALSE(locked_clocks(kUuid));
  ASSERT_EQ(gpu().nvml_device_set_gpu_locked_clocks(handle, 1485, 1485), NvmlReturn::success);
  EXPECT_EQ(locked_clocks(kUuid), std::make_pair(1485u, 1485u));
  // The machine's 2505 MHz is cut to the locked maximum: min(2505, 1485) = 1485.
  EXPECT_EQ(clock(), 1485u) << "held below the locked maximum";
  // A minimum above the maximum is refused.
  EXPECT_EQ(gpu().nvml_device_set_gpu_locked_clocks(handle, 1600, 1500), NvmlReturn::invalid_argument);
  ASSERT_EQ(gpu().nvml_device_reset_gpu_locked_clocks(handle), NvmlReturn::success);
  EXPECT_FALSE(locked_clocks(kUuid));
  EXPECT_EQ(clock(), 2505u);
  unsigned mhz = 0;
  EXPECT_EQ(gpu().nvml_device_get_clock_info(handle, ClockType::memory, &mhz), NvmlReturn::not_supported);

  machine::add_fault({"nvmlDeviceGetClockInfo", "", "fail", 999, 1, 0});
  EXPECT_EQ(gpu().nvml_device_get_clock_info(handle, ClockType::sm, &mhz), NvmlReturn::unknown);

  // A reboot clears the locked clocks.
  ASSERT_EQ(gpu().nvml_device_set_gpu_locked_clocks(handle, 1485, 1485), NvmlReturn::success);
  reset_gpu_api();
  // Starting the new emulated GPU is what clears the range, and gpu() is what starts it. Without
  // this call the state would still hold the old lock.
  gpu();
  EXPECT_FALSE(locked_clocks(kUuid));
}

// A grid that polls its queues for a doorbell costs its host no CPU, as a
// GPU's polling does not: it sleeps on the GPU's line for the whole poll and
// still wakes at the doorbell rung after it looked.
TEST(EmulatedGpuPoll, AGridPollingForADoorbellCostsTheHostNoCpu) {
  // Counts the CPU time of the calling thread alone, so time spent asleep and work on other
  // threads do not show in it.
  auto thread_cpu_ns = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t before = thread_cpu_ns();
  // Nothing rings during the wait, so it runs out and returns false.
  EXPECT_FALSE(idle_until_doorbell(doorbell_activity(), std::chrono::milliseconds(200), std::chrono::milliseconds(200)));
  const std::int64_t used = thread_cpu_ns() - before;
  // A loop that spun for the whole 200 ms would use close to 200 ms of CPU; the limit of 50 ms
  // tells the two apart and leaves room for a slow machine.
  EXPECT_LT(used, 50'000'000) << "the grid's poll of 200 ms ran " << used / 1'000'000 << " ms of CPU";

  // Read before the thread starts. The signal may arrive before the thread begins to wait, and
  // comparing with this older value makes it return at once. If the thread took the value itself,
  // it could miss the signal and sleep for an hour.
  const std::uint64_t seen = doorbell_activity();
  std::atomic<bool> woken{false};
  std::thread grid([&] {
    woken = idle_until_doorbell(seen, std::chrono::hours(1), std::chrono::hours(1));
  });
  bus::signal(bus::gpu_line());
  grid.join();
  EXPECT_TRUE(woken.load()) << "the signal after the look did not end the poll";
}

// Math handed to the grid's other warps runs off the caller's thread, in the
// order handed over; its ticket turns done only once it has returned, and the
// end of each moves the doorbell activity a grid idles on.
TEST(EmulatedGpuWarps, HandedOffWorkEndsInOrderAndIsSeenDoneOnlyOnceItReturned) {
  // State shared by the two bodies. The plain fields are written off this thread and read here
  // only after wait_handed_off(), so they need no atomics; the release flag is used while the
  // first body runs, so it does.
  struct Work {
    std::atomic<bool> release{false};
    std::atomic<int> order{0};
    int first_at = -1, second_at = -1;
    std::thread::id ran_on;
  } w;
  const std::uint64_t activity = doorbell_activity();
  // The body holds itself open until released, which keeps the first ticket unfinished while both
  // are checked. A function pointer cannot capture, so the state travels through the void pointer
  // and must stay alive until the work ends.
  const std::uint64_t first = hand_off(
      [](void* c) {
        auto& w = *static_cast<Work*>(c);
        while (!w.release.load()) std::this_thread::yield();
        w.ran_on = std::this_thread::get_id();
        w.first_at = w.order.fetch_add(1);
      },
      &w);
  const std::uint64_t second = hand_off([](void* c) {
    auto& w = *static_cast<Work*>(c);
    w.second_at = w.order.fetch_add(1);
  }, &w);
  // Ticket 0 stands for no work and always reads as done, as the last check shows, so a real
  // hand-off must never be given it.
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_FALSE(handed_off_done(first)) << "done before its body returned";
  EXPECT_FALSE(handed_off_done(second)) << "the later hand-off ran ahead of the one before it";
  w.release.store(true);
  // Both bodies have returned after this, so their results can be read without a race.
  wait_handed_off();
  EXPECT_TRUE(handed_off_done(first));
  EXPECT_TRUE(handed_off_done(second));
  EXPECT_EQ(w.first_at, 0);
  EXPECT_EQ(w.second_at, 1);
  EXPECT_NE(w.ran_on, std::this_thread::get_id());
  EXPECT_NE(doorbell_activity(), activity) << "the end of the math woke no idle grid";
  EXPECT_TRUE(handed_off_done(0));
}

}  // namespace
}  // namespace kalvo::platform::gpu
