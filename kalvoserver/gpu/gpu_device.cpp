/*
 * Brings up a CUDA device with its NVML settings and keeps the table of driver memory that is
 * mapped into the process and registered with CUDA. create_gpu_device retains the primary context
 * and hands it to a GPUDevice, whose destructor releases it. map_host_mem adds ranges keyed by
 * physical address, and they leave at once or through a queue that flush_unmap_queue empties, all
 * under map_mutex_. NVML state, multiprocessor count and compute major version belong to the
 * process, so with several devices the latest one created sets the last two. bar1_dma_alloc
 * depends on the BAR1 probe made at creation.
 */
#include "gpu/gpu_device.h"

#include <atomic>
#include <new>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/process_globals.h"
#include "gpu/gpu_api.h"

namespace kalvo {

namespace g = platform::gpu;

namespace {

constexpr std::size_t kMinStackSize = 4096;
// CUDA counts driver versions as 1000 * major + 10 * minor, so this is 11.4.
constexpr int kMinBar1DriverVersion = 11040;
constexpr std::uint64_t kBar1Page = 65536;
// Serves as both the offset and the length of the doorbell page within a register range.
constexpr std::uint64_t kRegisterPage = 4096;

// Both are 0 until create_gpu_device has read a device's properties.
std::atomic<int> g_multiprocessor_count{0};
std::atomic<int> g_compute_major{0};

// Guards g_nvml_ready. Where the singleton mutex is needed too, that one is taken first.
std::mutex g_nvml_mutex;
bool g_nvml_ready = false;

// NVML is initialised once per process, before its first use here. A failed
// initialisation is tried again by the next caller; the calls that follow it
// report the failure in their own words.
// NVML is initialised once per process and shut down with the other
// process-wide singletons.
void ensure_nvml() {
  // Both locks are held to the end. Taking them in the opposite order elsewhere could leave two
  // threads waiting for each other.
  std::lock_guard singleton_lock(singleton_mutex());
  std::lock_guard lock(g_nvml_mutex);
  if (g_nvml_ready) return;
  const g::NvmlReturn rc = g::gpu_api().nvml_init();
  if (rc != g::NvmlReturn::success) {
    spdlog::debug("NVML initialisation failed: {}", rc);
    return;
  }
  g_nvml_ready = true;
  // Added only after a successful start, so failed attempts leave no reset behind.
  add_singleton_reset([] {
    std::lock_guard reset_lock(g_nvml_mutex);
    // forget_nvml_init can lead to a second start and so to a second reset. The first to run shuts
    // NVML down and clears the flag, and the other then does nothing.
    if (!g_nvml_ready) return;
    g::gpu_api().nvml_shutdown();
    g_nvml_ready = false;
  });
}

const void* as_ptr(std::uint64_t value) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(value)); }
void* as_host(std::uint64_t value) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)); }

// Writes the 16 bytes as 32 hex digits split 8-4-4-4-12, the form NVML looks devices up by. Bytes
// 00 01 02 03 at the front give GPU-00010203.
std::string uuid_text_of(const g::DeviceProperties& props) {
  std::string hex;
  for (std::uint8_t b : props.uuid) hex += fmt::format("{:02x}", b);
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

// CUDA and NVML may number the same GPUs differently, so the UUID, not the CUDA index, links the
// two.
bool nvml_handle_by_uuid(const std::string& uuid, g::NvmlDevice* handle) {
  if (g::gpu_api().nvml_device_get_handle_by_uuid(uuid.c_str(), handle) == g::NvmlReturn::success) return true;
  spdlog::error("Failed to get NVML Device");
  return false;
}

// Whether the driver lets a third-party device reach GPU memory through BAR1.
bool probe_bar1() {
  g::GpuApi& api = g::gpu_api();
  int version = 0;
  if (const g::CudaError rc = api.driver_get_version(&version); rc != g::CudaError::success) {
    spdlog::error("Failed to get driver version: {}", rc);
    return false;
  }
  if (version < kMinBar1DriverVersion) {
    spdlog::info("Driver have page release bug: {}", version);
    return false;
  }
  // The token query needs a real allocation to ask about. Only its success counts; the tokens are
  // dropped and the memory is freed whatever the answer.
  g::DevicePtr probe = 0;
  if (const g::CuResult rc = api.cu_mem_alloc(&probe, 1024); rc != g::CuResult::success) {
    spdlog::error("Failed to allocate device memory: {}", rc);
    return false;
  }
  g::P2PTokens tokens;
  const bool answer = api.cu_pointer_get_p2p_tokens(&tokens, probe) == g::CuResult::success;
  api.cu_mem_free(probe);
  return answer;
}

bool supported_major(int major) { return major == 6 || major == 7 || major == 8; }

}  // namespace

// The primary context must already be retained when this runs, because the destructor releases it.
GPUDevice::GPUDevice(const KernelInterface& kernel, int cuda_index)
    : cuda_index_(cuda_index), kernel_(kernel), event_buffer_(kEventBufferBytes) {}

GPUDevice::~GPUDevice() {
  // Comes first, while the context the ranges were registered under is still retained. Ranges that
  // are mapped but not queued are not touched, so their owners have to unmap them beforehand.
  flush_unmap_queue();
  g::GpuApi& api = g::gpu_api();
  int device = 0;
  if (api.cu_device_get(&device, cuda_index_) != g::CuResult::success) {
    spdlog::error("Failed to get CUdevice");
    return;
  }
  spdlog::debug("GPUDevice releasing primary ctx");
  api.cu_primary_ctx_release(device);
}

std::string GPUDevice::pci_text() const {
  return fmt::format("{:04x}:{:02x}:{:02x}.0", pci_domain_, pci_bus_, pci_device_);
}

int GPUDevice::select_device() {
  if (const g::CudaError rc = g::gpu_api().set_device(cuda_index_); rc != g::CudaError::success) {
    spdlog::error("Failed to set current CUDA device: {}", rc);
    return -5;
  }
  return 0;
}

// The handle is looked up anew on each call. A result of 0 covers both a failed lookup and a
// failed read, and only the log tells them apart.
unsigned GPUDevice::read_clock() {
  g::NvmlDevice handle = nullptr;
  if (!nvml_handle_by_uuid(uuid_text_, &handle)) return 0;
  unsigned mhz = 0;
  if (g::gpu_api().nvml_device_get_clock_info(handle, g::ClockType::sm, &mhz) != g::NvmlReturn::success) {
    spdlog::error("Failed to get GPU clock");
    return 0;
  }
  return mhz;
}

void GPUDevice::set_locked_clocks(unsigned mhz) {
  g::NvmlDevice handle = nullptr;
  if (!nvml_handle_by_uuid(uuid_text_, &handle)) return;
  if (g::gpu_api().nvml_device_set_gpu_locked_clocks(handle, mhz, mhz) != g::NvmlReturn::success)
    spdlog::error("Failed to set GPU clock");
}

// Gives the host and device address of a physical range, or an empty PageDesc on failure. Mapping
// the same range again returns the existing entry without counting users, so a single unmap ends
// it for everyone. The same address with another length is refused. With host_mem false the range
// is registered as device registers instead of ordinary memory.
PageDesc GPUDevice::map_host_mem(std::uint64_t phys, std::uint64_t len, bool host_mem) {
  std::lock_guard lock(map_mutex_);
  if (auto it = mappings_.find(phys); it != mappings_.end()) {
    const Mapping& m = it->second;
    if (m.length != len) {
      spdlog::error("GPUDevice: {}~{} already mapped with different len {}", as_ptr(phys), len, m.length);
      return {};
    }
    spdlog::debug("GPUDevice: {}~{} already mapped", as_ptr(phys), len);
    // Asking again for a queued range cancels its unmapping; otherwise the next flush would take
    // it away from the new user.
    unmap_queue_.erase(phys);
    return {m.host_addr, m.device_addr, phys};
  }

  Mapping m;
  m.length = len;
  m.mapped_addr = kernel_.kernel_map_phys(phys, len);
  if (m.mapped_addr == 0) {
    spdlog::error("GPUDevice: failed to mmap {}", as_ptr(phys));
    return {};
  }
  // host_addr may move forward below, while mapped_addr stays at the start that kernel_unmap_phys
  // needs.
  m.host_addr = m.mapped_addr;
  std::uint64_t register_len = len;
  unsigned flags = g::kHostRegisterPortable | g::kHostRegisterMapped;
  if (!host_mem) {
    flags |= g::kHostRegisterIoMemory;
    // A 16384-byte range mapped at M is registered as 4096 bytes at M + 4096, and the returned
    // host address points there too, while phys stays the start of the range. A range of 4096
    // bytes or less is registered whole.
    if (len > kRegisterPage) {
      // Of a controller's register range only the doorbell page is used.
      m.host_addr += kRegisterPage;
      register_len = kRegisterPage;
    }
  }

  g::GpuApi& api = g::gpu_api();
  // Takes back only the process mapping, with its full start and length. A registration already
  // made has to be undone before this is called.
  const auto fail = [&](void) {
    spdlog::error("GPUDevice: failed to register host mem {}: phy={}, len={}", as_ptr(m.host_addr), as_ptr(phys),
                  len);
    kernel_.kernel_unmap_phys(phys, m.mapped_addr, len);
    return PageDesc{};
  };
  if (const g::CudaError rc = api.host_register(as_host(m.host_addr), register_len, flags);
      rc != g::CudaError::success) {
    spdlog::error("Can not register host address: {}, rc = {}", as_ptr(m.host_addr), rc);
    return fail();
  }
  g::DevicePtr device = 0;
  if (const g::CudaError rc = api.host_get_device_pointer(&device, as_host(m.host_addr), 0);
      rc != g::CudaError::success) {
    // Must precede fail(), which unmaps the memory; the registration would otherwise outlive the
    // pages it covers.
    api.host_unregister(as_host(m.host_addr));
    spdlog::error("Failed to get device pointer for: {}, rc = {}", as_ptr(m.host_addr), rc);
    return fail();
  }
  m.device_addr = device;
  // Entered only once mapping, registration and device address have all succeeded, so a failed
  // attempt leaves no entry to erase.
  mappings_.emplace(phys, m);
  return {m.host_addr, m.device_addr, phys};
}

// Only marks the range: it stays mapped and usable until flush_unmap_queue runs. Queuing it twice
// has the effect of once.
void GPUDevice::unmap_host_mem(std::uint64_t phys) {
  std::lock_guard lock(map_mutex_);
  auto it = mappings_.find(phys);
  if (it == mappings_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  unmap_queue_[phys] = it->second;
  spdlog::debug("GPUDevice: {}~{} queued for unmapping", as_ptr(phys), it->second.length);
}

void GPUDevice::unmap_host_mem_now(std::uint64_t phys, std::uint64_t len) {
  std::lock_guard lock(map_mutex_);
  auto it = mappings_.find(phys);
  if (it == mappings_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // A wrong length is only reported; the release uses the stored one.
  if (it->second.length != len)
    spdlog::warn("GPUDevice: {}~{} unmapped with its mapped length {}", as_ptr(phys), len, it->second.length);
  release_locked(phys, it->second);
  // A leftover queue entry would make the next flush release a fresh mapping made at the same
  // address in the meantime.
  unmap_queue_.erase(phys);
  mappings_.erase(it);
}

void GPUDevice::flush_unmap_queue() {
  std::lock_guard lock(map_mutex_);
  for (const auto& [phys, queued] : unmap_queue_) {
    // The queue only says which ranges go. What is released is taken from mappings_, the owner of
    // the entry.
    auto it = mappings_.find(phys);
    if (it == mappings_.end()) continue;  // already unregistered at once
    release_locked(phys, it->second);
    mappings_.erase(it);
    spdlog::debug("GPUDevice: {}~{} unmapped", as_ptr(phys), queued.length);
  }
  unmap_queue_.clear();
}

// The caller holds map_mutex_ and erases the entry afterwards. The registration goes before the
// mapping, because it refers to pages that the second call removes from the process.
void GPUDevice::release_locked(std::uint64_t phys, const Mapping& m) {
  g::gpu_api().host_unregister(as_host(m.host_addr));
  kernel_.kernel_unmap_phys(phys, m.mapped_addr, m.length);
}

// Copies the entry while the lock is held, so the caller's copy stays readable after the range is
// gone. Queued ranges are still found, and out may be null to ask only whether the range is
// mapped.
bool GPUDevice::find_mapping(std::uint64_t phys, Mapping* out) const {
  std::lock_guard lock(map_mutex_);
  auto it = mappings_.find(phys);
  if (it == mappings_.end()) return false;
  if (out) *out = it->second;
  return true;
}

bool GPUDevice::unmap_queued(std::uint64_t phys) const {
  std::lock_guard lock(map_mutex_);
  return unmap_queue_.count(phys) != 0;
}

// Queued ranges count until they are flushed.
std::size_t GPUDevice::mapping_count() const {
  std::lock_guard lock(map_mutex_);
  return mappings_.size();
}

namespace {

// Holds the primary context while create_gpu_device runs and releases it
// unless the device was made.
class ContextGuard {
 public:
  explicit ContextGuard(int device) : device_(device) {}
  ~ContextGuard() {
    if (device_ >= 0) g::gpu_api().cu_primary_ctx_release(device_);
  }
  // -1 marks that there is nothing to release; device ordinals start at 0.
  void dismiss() { device_ = -1; }

 private:
  int device_;
};

bool set_current(int cuda_index) {
  if (g::gpu_api().set_device(cuda_index) == g::CudaError::success) return true;
  spdlog::error("Failed to set current CUDA device");
  return false;
}

bool set_stack_limit() {
  g::GpuApi& api = g::gpu_api();
  std::size_t stack = 0;
  if (api.device_get_limit(&stack, g::Limit::stack_size) != g::CudaError::success) {
    spdlog::error("Unable to get Stack Size");
    return false;
  }
  // Only ever raises the limit: 1024 becomes 4096, while 8192 stays as it is.
  if (stack < kMinStackSize && api.device_set_limit(g::Limit::stack_size, kMinStackSize) != g::CudaError::success) {
    spdlog::error("Unable to set Stack Size");
    return false;
  }
  return true;
}

bool symbol_address(g::DeviceVar var, const char* name, g::DevicePtr* out) {
  g::GpuApi& api = g::gpu_api();
  if (const g::CudaError rc = api.get_symbol_address(out, var); rc != g::CudaError::success) {
    spdlog::error("Unable to get symbol address of {}, {}", name, api.error_string(rc));
    return false;
  }
  return true;
}

}  // namespace

// Returns null after logging the reason. Before the GPUDevice exists, ContextGuard gives the
// context back on an early return; afterwards, dropping the only shared_ptr does so through the
// destructor.
std::shared_ptr<GPUDevice> create_gpu_device(const KernelInterface& kernel, int cuda_index) {
  ensure_nvml();
  g::GpuApi& api = g::gpu_api();
  if (!set_current(cuda_index)) return nullptr;
  if (const g::CudaError rc = api.set_device_flags(g::kDeviceMapHost); rc != g::CudaError::success) {
    spdlog::error("Failed to set device flag: {}", rc);
    return nullptr;
  }
  if (!set_current(cuda_index)) return nullptr;
  int cu_device = 0;
  if (api.cu_device_get(&cu_device, cuda_index) != g::CuResult::success) {
    spdlog::error("Failed to get CUdevice");
    return nullptr;
  }
  g::PrimaryContext context = nullptr;
  if (api.cu_primary_ctx_retain(&context, cu_device) != g::CuResult::success) {
    spdlog::error("Failed to retain primary context");
    return nullptr;
  }
  ContextGuard held(cu_device);

  g::DeviceProperties props;
  if (api.get_device_properties(&props, cuda_index) != g::CudaError::success) {
    spdlog::error("Failed to get CUDA device properties");
    return nullptr;
  }
  std::shared_ptr<GPUDevice> gpu(new GPUDevice(kernel, cuda_index));
  // From here the object owns the context: its destructor releases it.
  held.dismiss();
  gpu->pci_domain_ = props.pci_domain;
  gpu->pci_bus_ = props.pci_bus;
  gpu->pci_device_ = props.pci_device;
  gpu->uuid_text_ = uuid_text_of(props);

  g::NvmlDevice handle = nullptr;
  if (!nvml_handle_by_uuid(gpu->uuid_text_, &handle)) return nullptr;
  // This mode admits one process at a time to the GPU. Changing it takes privileges, so a refusal
  // is logged and creation goes on.
  if (api.nvml_device_set_compute_mode(handle, g::ComputeMode::exclusive_process) != g::NvmlReturn::success)
    spdlog::info("Failed to set Exclusive Process Compute Mode");

  bool bar1 = probe_bar1();
  spdlog::info("GPU BAR1 support: {}", bar1);
  // The driver is asked only when the probe succeeded. Any nonzero answer turns support off, and
  // bar1_dma_alloc then returns -12 before allocating anything.
  if (bar1 && KernelInterface::bar1_pin_stub() != 0) {
    spdlog::warn("Failed to setup bar1 support, disable bar1 support");
    bar1 = false;
  }
  gpu->bar1_supported_ = bar1;

  // Stored ahead of the capability check, so a device refused just below has set them too.
  g_multiprocessor_count.store(props.multiprocessor_count);
  g_compute_major.store(props.major);
  if (!supported_major(props.major)) {
    spdlog::error("Unsupported compute capability: {}.{}", props.major, props.minor);
    return nullptr;
  }
  if (!set_stack_limit()) return nullptr;
  if (!symbol_address(g::DeviceVar::cc_event_nr, "cc_event_nr", &gpu->cc_event_nr_addr_) ||
      !symbol_address(g::DeviceVar::cc_event_list, "cc_event_list", &gpu->cc_event_list_addr_))
    return nullptr;
  spdlog::info("GPU PCI Device: {}", gpu->pci_text());
  return gpu;
}

// True means that the GPU is not in WDDM mode or that the switch to TCC was accepted. need_reboot
// is set only in the second case, since a new driver model takes effect after a restart.
bool set_tcc_mode(int cuda_index, bool& need_reboot) {
  need_reboot = false;
  ensure_nvml();
  g::GpuApi& api = g::gpu_api();
  g::DeviceProperties props;
  if (api.get_device_properties(&props, cuda_index) != g::CudaError::success) {
    spdlog::error("Failed to get CUDA device properties");
    return false;
  }
  g::NvmlDevice handle = nullptr;
  if (!nvml_handle_by_uuid(uuid_text_of(props), &handle)) return false;
  g::DriverModel current = g::DriverModel::tcc;
  g::DriverModel pending = g::DriverModel::tcc;
  if (api.nvml_device_get_driver_model(handle, &current, &pending) != g::NvmlReturn::success) {
    spdlog::error("Failed to Get DriverModel!");
    return false;
  }
  if (current != g::DriverModel::wddm) return true;
  spdlog::debug("Current not run at TCC mode.");
  if (api.nvml_device_set_driver_model(handle, g::DriverModel::tcc, g::kNvmlFlagForce) != g::NvmlReturn::success) {
    spdlog::error("Failed to set TCC Mode.");
    return false;
  }
  spdlog::info("Set TCC mode success, Please rebbot OS.");
  need_reboot = true;
  return true;
}

int gpu_multiprocessor_count() { return g_multiprocessor_count.load(); }
int gpu_compute_major() { return g_compute_major.load(); }

// Clears the flag without shutting NVML down, so the next ensure_nvml initialises it again on
// whatever backend is then in place.
void forget_nvml_init() {
  std::lock_guard lock(g_nvml_mutex);
  g_nvml_ready = false;
}

// Returns 0, or a negative status: -12 for missing support or memory, -22 for a bad length, -14
// for an unusable pointer and -5 for a failed pin. The two outputs are written only on success.
int bar1_dma_alloc(GPUDevice& gpu, g::DevicePtr* pointer, std::uint64_t len, std::vector<std::uint64_t>* pages) {
  constexpr const char* kWho = "bar1_dma_alloc";
  if (!gpu.bar1_supported()) return -12;
  std::vector<std::uint64_t> list;
  try {
    // One entry per 65536-byte page, so 196608 bytes give 3. Done before GPU memory is taken, so a
    // failure has nothing to undo.
    list.resize(len / kBar1Page);
  } catch (const std::bad_alloc&) {
    spdlog::error("{}: Can not allocate PIN request", kWho);
    return -12;
  }
  // Length 0 has to be caught here, because it would pass the alignment test below.
  if (len < kBar1Page) {
    spdlog::error("{}: Allocation length is too small: {}", kWho, len);
    return -22;
  }
  if (len % kBar1Page != 0) {
    spdlog::error("{}: Allocation length is not aligned: {}", kWho, len);
    return -22;
  }
  g::GpuApi& api = g::gpu_api();
  g::DevicePtr memory = 0;
  if (const g::CuResult rc = api.cu_mem_alloc(&memory, len); rc != g::CuResult::success) {
    spdlog::error("{}: Failed to allocate device memory: {}", kWho, rc);
    return -12;
  }
  // From here until the pointer is handed over, every failing exit has to go through this, or the
  // GPU memory leaks.
  const auto undo = [&](int status) {
    api.cu_mem_free(memory);
    return status;
  };
  if (memory % kBar1Page != 0) {
    spdlog::error("{}: Allocated pointer is not aligned: {:x}", kWho, memory);
    return undo(-14);
  }
  // Makes CUDA's synchronous copies to this memory wait for completion, which matters when another
  // device reads it over the bus outside CUDA's ordering.
  if (const g::CuResult rc = api.cu_pointer_set_sync_memops(true, memory); rc != g::CuResult::success) {
    spdlog::error("{}: Failed to set pointer attribute: {}", kWho, rc);
    return undo(-14);
  }
  // The driver of this platform cannot pin GPU pages.
  if (KernelInterface::bar1_pin_stub() != 0) {
    spdlog::error("{}: Failed to pin GPU pages", kWho);
    return undo(-5);
  }
  *pointer = memory;
  *pages = std::move(list);
  return 0;
}

void bar1_dma_free(GPUDevice&, g::DevicePtr pointer, std::vector<std::uint64_t>& pages) {
  // If the pages cannot be un-pinned, both the memory and the list stay with the caller, since
  // pinned GPU memory must not be freed.
  if (KernelInterface::bar1_pin_stub() != 0) {
    spdlog::error("{}: Failed to un-PIN GPU pages", "bar1_dma_free");
    return;
  }
  pages.clear();
  g::gpu_api().cu_mem_free(pointer);
}

}  // namespace kalvo
