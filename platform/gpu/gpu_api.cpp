/*
 * Chooses the GPU backend on first use and hands the same object to later callers. Without a
 * machine file the choice is the CUDA module; with one, the file decides between CUDA and the
 * emulated GPU. A backend that cannot be started is replaced by an object that answers as a host
 * without a GPU, so callers get a usable reference and meet the problem as ordinary error codes.
 * Resetting drops the object, and the next call chooses afresh.
 */
#include "gpu/gpu_api.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "gpu/emulated_gpu.h"
#include "machine/machine.h"

namespace kalvo::platform::gpu {

namespace {

// Answers every call as a host without a usable GPU does: no device, and no
// NVML library. Stands in when the chosen backend cannot be started, so that
// the service reports the missing GPU through its own failure paths.
class UnavailableGpu final : public GpuApi {
 public:
  CudaError get_device_count(int* count) override {
    // Written despite the error, so a caller that looks only at the count finds no devices.
    if (count) *count = 0;
    return CudaError::no_device;
  }
  CudaError set_device(int) override { return CudaError::no_device; }
  CudaError get_device(int*) override { return CudaError::no_device; }
  CudaError set_device_flags(unsigned) override { return CudaError::no_device; }
  CudaError get_device_properties(DeviceProperties*, int) override { return CudaError::no_device; }
  // Succeeds with version 0, unlike the device calls around it.
  CudaError driver_get_version(int* version) override {
    if (version) *version = 0;
    return CudaError::success;
  }
  CudaError device_get_limit(std::size_t*, Limit) override { return CudaError::no_device; }
  CudaError device_set_limit(Limit, std::size_t) override { return CudaError::no_device; }
  CudaError device_synchronize() override { return CudaError::no_device; }
  // No error is kept between calls: each failing call has already returned its own.
  CudaError get_last_error() override { return CudaError::success; }
  CudaError peek_at_last_error() override { return CudaError::success; }
  const char* error_string(CudaError e) override {
    // The same text serves for every failure, whatever its code.
    return e == CudaError::success ? "no error" : "no GPU backend is available";
  }
  CudaError get_symbol_address(DevicePtr*, DeviceVar) override { return CudaError::no_device; }
  CudaError memcpy_to_symbol(DeviceVar, const void*, std::size_t, std::size_t) override { return CudaError::no_device; }
  CudaError memcpy_to_symbol_async(DeviceVar, const void*, std::size_t, std::size_t, Stream) override {
    return CudaError::no_device;
  }
  CudaError memcpy_from_symbol(void*, DeviceVar, std::size_t, std::size_t) override { return CudaError::no_device; }
  CudaError memcpy_from_symbol_async(void*, DeviceVar, std::size_t, std::size_t, Stream) override {
    return CudaError::no_device;
  }
  CudaError host_register(void*, std::size_t, unsigned) override { return CudaError::no_device; }
  CudaError host_get_device_pointer(DevicePtr*, void*, unsigned) override { return CudaError::no_device; }
  CudaError host_unregister(void*) override { return CudaError::no_device; }
  CudaError device_malloc(DevicePtr*, std::size_t) override { return CudaError::no_device; }
  CudaError device_free(DevicePtr) override { return CudaError::no_device; }
  CudaError memcpy_htod(DevicePtr, const void*, std::size_t) override { return CudaError::no_device; }
  CudaError memcpy_dtoh(void*, DevicePtr, std::size_t) override { return CudaError::no_device; }
  CudaError memcpy_htod_async(DevicePtr, const void*, std::size_t, Stream) override { return CudaError::no_device; }
  CudaError memcpy_dtoh_async(void*, DevicePtr, std::size_t, Stream) override { return CudaError::no_device; }
  CudaError device_memset(DevicePtr, int, std::size_t) override { return CudaError::no_device; }
  CudaError stream_create(Stream*) override { return CudaError::no_device; }
  CudaError stream_destroy(Stream) override { return CudaError::no_device; }
  CudaError stream_synchronize(Stream) override { return CudaError::no_device; }
  CudaError stream_query(Stream) override { return CudaError::no_device; }
  CudaError launch_kernel(KernelId, Dim3, Dim3, std::size_t, Stream, const KernelArgs&) override {
    return CudaError::no_device;
  }
  CudaError func_set_attribute(KernelId, FuncAttribute, int) override { return CudaError::no_device; }
  CudaError func_get_attributes(FuncAttributes*, KernelId) override { return CudaError::no_device; }

  // The driver calls report through a result type of their own, again with no device.
  CuResult cu_device_get(int*, int) override { return CuResult::no_device; }
  CuResult cu_primary_ctx_retain(PrimaryContext*, int) override { return CuResult::no_device; }
  CuResult cu_primary_ctx_release(int) override { return CuResult::no_device; }
  CuResult cu_mem_alloc(DevicePtr*, std::size_t) override { return CuResult::no_device; }
  CuResult cu_mem_free(DevicePtr) override { return CuResult::no_device; }
  CuResult cu_pointer_get_p2p_tokens(P2PTokens*, DevicePtr) override { return CuResult::no_device; }
  CuResult cu_pointer_set_sync_memops(bool, DevicePtr) override { return CuResult::no_device; }

  // Initialisation never succeeds here, so the NVML calls after it answer uninitialized, as they
  // would without a successful nvml_init.
  NvmlReturn nvml_init() override { return NvmlReturn::library_not_found; }
  NvmlReturn nvml_shutdown() override { return NvmlReturn::uninitialized; }
  NvmlReturn nvml_device_get_handle_by_index(unsigned, NvmlDevice*) override { return NvmlReturn::uninitialized; }
  NvmlReturn nvml_device_get_handle_by_pci_bus_id(const char*, NvmlDevice*) override {
    return NvmlReturn::uninitialized;
  }
  NvmlReturn nvml_device_get_handle_by_uuid(const char*, NvmlDevice*) override { return NvmlReturn::uninitialized; }
  NvmlReturn nvml_device_get_compute_mode(NvmlDevice, ComputeMode*) override { return NvmlReturn::uninitialized; }
  NvmlReturn nvml_device_set_compute_mode(NvmlDevice, ComputeMode) override { return NvmlReturn::uninitialized; }
  NvmlReturn nvml_device_get_driver_model(NvmlDevice, DriverModel*, DriverModel*) override {
    return NvmlReturn::uninitialized;
  }
  NvmlReturn nvml_device_set_driver_model(NvmlDevice, DriverModel, unsigned) override {
    return NvmlReturn::uninitialized;
  }
  NvmlReturn nvml_device_get_clock_info(NvmlDevice, ClockType, unsigned*) override {
    return NvmlReturn::uninitialized;
  }
  NvmlReturn nvml_device_set_gpu_locked_clocks(NvmlDevice, unsigned, unsigned) override {
    return NvmlReturn::uninitialized;
  }
  NvmlReturn nvml_device_reset_gpu_locked_clocks(NvmlDevice) override { return NvmlReturn::uninitialized; }
};

// Logs the reason here, since the object returned does not carry it.
std::unique_ptr<GpuApi> unavailable(const std::string& backend, const std::string& reason) {
  spdlog::error("GPU backend {} is unavailable: {}", backend, reason);
  return std::make_unique<UnavailableGpu>();
}

#ifdef KALVO_GPU_CUDA_MODULE_BUILT
}  // namespace
// The built module's path (generated beside the build).
const char* cuda_module_path();
namespace {
#endif

// Either `api` is set, or it is null and `problem` says why.
struct Loaded {
  std::unique_ptr<GpuApi> api;
  std::string problem;
};

// The real CUDA runtime and driver, from the module built beside this library.
// The module stays loaded for the life of the process.
Loaded load_cuda_module() {
#ifdef KALVO_GPU_CUDA_MODULE_BUILT
  // RTLD_NOW resolves the module's undefined functions now, so a missing one fails here with a
  // message instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookup for
  // libraries loaded afterwards.
  void* module = ::dlopen(cuda_module_path(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return {nullptr, ::dlerror()};
  using Create = GpuApi* (*)(int);
  auto create = reinterpret_cast<Create>(::dlsym(module, "kalvo_gpu_cuda_create"));
  if (!create) return {nullptr, std::string(cuda_module_path()) + " has no entry point"};
  // The module gets the interface version this side was built with and answers null when it does
  // not match; calling through a differing class layout would be undefined.
  GpuApi* api = create(kGpuApiVersion);
  if (!api) return {nullptr, std::string(cuda_module_path()) + " was built for another interface"};
  // The caller owns the object, but its code lives in the module, which is why the handle is not
  // closed.
  return {std::unique_ptr<GpuApi>(api), {}};
#else
  // Reported like a failed load, so callers need no build condition of their own.
  return {nullptr, "this build has no CUDA backend (no CUDA compiler was found)"};
#endif
}

std::unique_ptr<GpuApi> cuda_backend() {
  Loaded loaded = load_cuda_module();
  if (!loaded.api) return unavailable("cuda", loaded.problem);
  spdlog::debug("GPU backend: cuda");
  return std::move(loaded.api);
}

// The emulated GPU never stands in for a real one unnoticed: when the host
// has CUDA devices, choosing the emulated GPU is said out loud.
void warn_if_real_gpu_present() {
  // Loaded just for the count and released on return. A load problem is ignored, because a host
  // without CUDA is the ordinary case for the emulated GPU.
  Loaded loaded = load_cuda_module();
  int count = 0;
  if (loaded.api && loaded.api->get_device_count(&count) == CudaError::success && count > 0)
    spdlog::warn("GPU backend: the machine file chooses the emulated GPU although this host has {} CUDA device(s)",
                 count);
}

std::unique_ptr<GpuApi> choose() {
  // The emulated GPU has to be asked for in a machine file; with none, the real backend is tried.
  if (!machine::machine_exists()) return cuda_backend();
  try {
    const machine::Machine m = machine::load_machine();
    if (m.gpu_backend == machine::GpuBackend::cuda) return cuda_backend();
    auto api = std::make_unique<EmulatedGpu>(m);
    spdlog::debug("GPU backend: emulated, {} GPU", m.gpus.size());
    warn_if_real_gpu_present();
    return api;
  } catch (const machine::MachineError& e) {
    return unavailable("emulated", e.what());
  }
}

struct Chosen {
  std::mutex mutex;
  std::unique_ptr<GpuApi> api;
  // Mirrors `api` for readers that skip the mutex; changed only with the mutex held.
  std::atomic<GpuApi*> fast{nullptr};
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

}  // namespace

GpuApi& gpu_api() {
  Chosen& c = chosen();
  // The acquire pairs with the release below, so a thread that sees the pointer also sees the
  // finished object behind it.
  if (GpuApi* api = c.fast.load(std::memory_order_acquire)) return *api;
  std::lock_guard lock(c.mutex);
  // Checked again under the lock: if two threads make the first call together, the second waits
  // here and then finds the first one's choice. Should choose() throw, nothing is stored and the
  // next call tries again.
  if (!c.api) {
    c.api = choose();
    c.fast.store(c.api.get(), std::memory_order_release);
  }
  return *c.api;
}

// References from earlier gpu_api() calls end with the object, so their users must be finished
// before this is called.
void reset_gpu_api() {
  // Declared outside the locked block, so the backend is destroyed after the mutex is released and
  // its teardown does not hold up, or deadlock with, a call to gpu_api().
  std::unique_ptr<GpuApi> old;
  {
    Chosen& c = chosen();
    std::lock_guard lock(c.mutex);
    // Cleared before the object is moved away, which sends new callers to the mutex instead of to
    // the old backend.
    c.fast.store(nullptr, std::memory_order_release);
    old = std::move(c.api);
  }
}

}  // namespace kalvo::platform::gpu
