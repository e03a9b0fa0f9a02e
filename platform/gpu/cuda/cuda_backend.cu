// The GPU seam on the host's real CUDA runtime, driver API and NVML. Built as a
// module of its own and loaded at run time, so that no program needs the
// driver library to start: the runtime is linked statically and finds the
// driver itself, and the driver API and NVML calls are resolved from
// libcuda.so.1 and libnvidia-ml.so.1 when the module is created. A missing
// library makes its calls answer "no device" or "library not found".
#include <dlfcn.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "gpu/cuda/cuda_symbols.h"
#include "gpu/cuda/nvml_calls.h"
#include "gpu/gpu_api.h"

namespace kalvo::platform::gpu::cuda {

namespace {

CudaError from(cudaError_t e) { return static_cast<CudaError>(static_cast<int>(e)); }
cudaStream_t stream_of(Stream s) { return reinterpret_cast<cudaStream_t>(s); }
void* pointer_of(DevicePtr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }
DevicePtr address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

template <typename F>
void resolve(void* library, F& function, const char* name) {
  function = library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
}

// Errors this backend finds before the runtime is asked, kept where
// cudaGetLastError reports them, as the runtime keeps its own.
thread_local CudaError local_error = CudaError::success;

CudaError keep(CudaError e) {
  if (e != CudaError::success) local_error = e;
  return e;
}

}  // namespace

class CudaGpu final : public GpuApi {
 public:
  CudaGpu() {
    driver_library_ = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    resolve(driver_library_, driver_.init, "cuInit");
    resolve(driver_library_, driver_.device_get, "cuDeviceGet");
    resolve(driver_library_, driver_.primary_ctx_retain, "cuDevicePrimaryCtxRetain");
    resolve(driver_library_, driver_.primary_ctx_release, "cuDevicePrimaryCtxRelease_v2");
    resolve(driver_library_, driver_.mem_alloc, "cuMemAlloc_v2");
    resolve(driver_library_, driver_.mem_free, "cuMemFree_v2");
    resolve(driver_library_, driver_.pointer_get_attribute, "cuPointerGetAttribute");
    resolve(driver_library_, driver_.pointer_set_attribute, "cuPointerSetAttribute");
    if (driver_.init) driver_.init(0);

    nvml_library_ = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    resolve(nvml_library_, nvml_.init, "nvmlInit_v2");
    resolve(nvml_library_, nvml_.shutdown, "nvmlShutdown");
    resolve(nvml_library_, nvml_.handle_by_index, "nvmlDeviceGetHandleByIndex_v2");
    resolve(nvml_library_, nvml_.handle_by_pci_bus_id, "nvmlDeviceGetHandleByPciBusId_v2");
    resolve(nvml_library_, nvml_.handle_by_uuid, "nvmlDeviceGetHandleByUUID");
    resolve(nvml_library_, nvml_.get_compute_mode, "nvmlDeviceGetComputeMode");
    resolve(nvml_library_, nvml_.set_compute_mode, "nvmlDeviceSetComputeMode");
    resolve(nvml_library_, nvml_.get_driver_model, "nvmlDeviceGetDriverModel_v2");
    if (!nvml_.get_driver_model) resolve(nvml_library_, nvml_.get_driver_model, "nvmlDeviceGetDriverModel");
    resolve(nvml_library_, nvml_.set_driver_model, "nvmlDeviceSetDriverModel");
    resolve(nvml_library_, nvml_.get_clock_info, "nvmlDeviceGetClockInfo");
    resolve(nvml_library_, nvml_.set_gpu_locked_clocks, "nvmlDeviceSetGpuLockedClocks");
    resolve(nvml_library_, nvml_.reset_gpu_locked_clocks, "nvmlDeviceResetGpuLockedClocks");
  }

  // ---- runtime -----------------------------------------------------------
  CudaError get_device_count(int* count) override {
    if (count) *count = 0;
    return from(cudaGetDeviceCount(count));
  }
  CudaError set_device(int device) override { return from(cudaSetDevice(device)); }
  CudaError get_device(int* device) override { return from(cudaGetDevice(device)); }
  CudaError set_device_flags(unsigned flags) override { return from(cudaSetDeviceFlags(flags)); }

  CudaError get_device_properties(DeviceProperties* props, int device) override {
    if (!props) return keep(CudaError::invalid_value);
    cudaDeviceProp p;
    const cudaError_t e = cudaGetDeviceProperties(&p, device);
    if (e != cudaSuccess) return from(e);
    props->name = p.name;
    std::memcpy(props->uuid.data(), p.uuid.bytes, props->uuid.size());
    props->total_global_mem = p.totalGlobalMem;
    props->multiprocessor_count = p.multiProcessorCount;
    props->major = p.major;
    props->minor = p.minor;
    props->pci_domain = p.pciDomainID;
    props->pci_bus = p.pciBusID;
    props->pci_device = p.pciDeviceID;
    return CudaError::success;
  }

  CudaError driver_get_version(int* version) override { return from(cudaDriverGetVersion(version)); }
  CudaError device_get_limit(std::size_t* value, Limit limit) override {
    return from(cudaDeviceGetLimit(value, static_cast<cudaLimit>(limit)));
  }
  CudaError device_set_limit(Limit limit, std::size_t value) override {
    return from(cudaDeviceSetLimit(static_cast<cudaLimit>(limit), value));
  }
  CudaError device_synchronize() override { return from(cudaDeviceSynchronize()); }

  CudaError get_last_error() override {
    const CudaError runtime = from(cudaGetLastError());
    const CudaError mine = std::exchange(local_error, CudaError::success);
    return runtime != CudaError::success ? runtime : mine;
  }
  CudaError peek_at_last_error() override {
    const CudaError runtime = from(cudaPeekAtLastError());
    return runtime != CudaError::success ? runtime : local_error;
  }
  const char* error_string(CudaError error) override {
    return cudaGetErrorString(static_cast<cudaError_t>(static_cast<int>(error)));
  }

  CudaError get_symbol_address(DevicePtr* address, DeviceVar var) override {
    const void* symbol = symbol_address(var);
    if (!symbol || !address) return keep(symbol ? CudaError::invalid_value : CudaError::invalid_symbol);
    void* p = nullptr;
    const cudaError_t e = cudaGetSymbolAddress(&p, symbol);
    *address = address_of(p);
    return from(e);
  }
  CudaError memcpy_to_symbol(DeviceVar var, const void* src, std::size_t count, std::size_t offset) override {
    const void* symbol = symbol_address(var);
    if (!symbol) return keep(CudaError::invalid_symbol);
    return from(cudaMemcpyToSymbol(symbol, src, count, offset, cudaMemcpyHostToDevice));
  }
  CudaError memcpy_to_symbol_async(DeviceVar var, const void* src, std::size_t count, std::size_t offset,
                                   Stream stream) override {
    const void* symbol = symbol_address(var);
    if (!symbol) return keep(CudaError::invalid_symbol);
    return from(cudaMemcpyToSymbolAsync(symbol, src, count, offset, cudaMemcpyHostToDevice, stream_of(stream)));
  }
  CudaError memcpy_from_symbol(void* dst, DeviceVar var, std::size_t count, std::size_t offset) override {
    const void* symbol = symbol_address(var);
    if (!symbol) return keep(CudaError::invalid_symbol);
    return from(cudaMemcpyFromSymbol(dst, symbol, count, offset, cudaMemcpyDeviceToHost));
  }
  CudaError memcpy_from_symbol_async(void* dst, DeviceVar var, std::size_t count, std::size_t offset,
                                     Stream stream) override {
    const void* symbol = symbol_address(var);
    if (!symbol) return keep(CudaError::invalid_symbol);
    return from(
        cudaMemcpyFromSymbolAsync(dst, symbol, count, offset, cudaMemcpyDeviceToHost, stream_of(stream)));
  }

  CudaError host_register(void* host, std::size_t length, unsigned flags) override {
    return from(cudaHostRegister(host, length, flags));
  }
  CudaError host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) override {
    if (!device) return keep(CudaError::invalid_value);
    void* p = nullptr;
    const cudaError_t e = cudaHostGetDevicePointer(&p, host, flags);
    *device = address_of(p);
    return from(e);
  }
  CudaError host_unregister(void* host) override { return from(cudaHostUnregister(host)); }

  CudaError device_malloc(DevicePtr* pointer, std::size_t length) override {
    if (!pointer) return keep(CudaError::invalid_value);
    void* p = nullptr;
    const cudaError_t e = cudaMalloc(&p, length);
    *pointer = address_of(p);
    return from(e);
  }
  CudaError device_free(DevicePtr pointer) override { return from(cudaFree(pointer_of(pointer))); }
  CudaError memcpy_htod(DevicePtr dst, const void* src, std::size_t count) override {
    return from(cudaMemcpy(pointer_of(dst), src, count, cudaMemcpyHostToDevice));
  }
  CudaError memcpy_dtoh(void* dst, DevicePtr src, std::size_t count) override {
    return from(cudaMemcpy(dst, pointer_of(src), count, cudaMemcpyDeviceToHost));
  }
  CudaError memcpy_htod_async(DevicePtr dst, const void* src, std::size_t count, Stream stream) override {
    return from(cudaMemcpyAsync(pointer_of(dst), src, count, cudaMemcpyHostToDevice, stream_of(stream)));
  }
  CudaError memcpy_dtoh_async(void* dst, DevicePtr src, std::size_t count, Stream stream) override {
    return from(cudaMemcpyAsync(dst, pointer_of(src), count, cudaMemcpyDeviceToHost, stream_of(stream)));
  }
  CudaError device_memset(DevicePtr dst, int value, std::size_t count) override {
    return from(cudaMemset(pointer_of(dst), value, count));
  }

  CudaError stream_create(Stream* stream) override {
    if (!stream) return keep(CudaError::invalid_value);
    cudaStream_t s = nullptr;
    const cudaError_t e = cudaStreamCreate(&s);
    *stream = reinterpret_cast<Stream>(s);
    return from(e);
  }
  CudaError stream_destroy(Stream stream) override { return from(cudaStreamDestroy(stream_of(stream))); }
  CudaError stream_synchronize(Stream stream) override { return from(cudaStreamSynchronize(stream_of(stream))); }
  CudaError stream_query(Stream stream) override { return from(cudaStreamQuery(stream_of(stream))); }

  CudaError launch_kernel(KernelId kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared, Stream stream,
                          const KernelArgs& args) override {
    const void* entry = kernel_entry(kernel);
    if (!entry) return keep(CudaError::invalid_device_function);
    const KernelSignature& signature = kernel_signature(kernel);
    if (args.size() != static_cast<std::size_t>(signature.param_count)) return keep(CudaError::invalid_value);
    // Each argument at its parameter's own width.
    std::int32_t i32[2] = {};
    std::uint32_t u32[2] = {};
    std::uint64_t u64[2] = {};
    void* slots[2] = {};
    for (std::size_t i = 0; i < args.size(); ++i) {
      switch (signature.params[i]) {
        case ParamKind::i32: i32[i] = static_cast<std::int32_t>(args.raw(i)); slots[i] = &i32[i]; break;
        case ParamKind::u32: u32[i] = static_cast<std::uint32_t>(args.raw(i)); slots[i] = &u32[i]; break;
        case ParamKind::ptr: u64[i] = args.raw(i); slots[i] = &u64[i]; break;
      }
    }
    return from(cudaLaunchKernel(entry, dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), slots,
                                 dynamic_shared, stream_of(stream)));
  }
  CudaError func_set_attribute(KernelId kernel, FuncAttribute attribute, int value) override {
    const void* entry = kernel_entry(kernel);
    if (!entry) return keep(CudaError::invalid_device_function);
    return from(cudaFuncSetAttribute(entry, static_cast<cudaFuncAttribute>(attribute), value));
  }
  CudaError func_get_attributes(FuncAttributes* attributes, KernelId kernel) override {
    const void* entry = kernel_entry(kernel);
    if (!entry || !attributes) return keep(entry ? CudaError::invalid_value : CudaError::invalid_device_function);
    cudaFuncAttributes a;
    const cudaError_t e = cudaFuncGetAttributes(&a, entry);
    if (e != cudaSuccess) return from(e);
    attributes->shared_size_bytes = a.sharedSizeBytes;
    attributes->max_threads_per_block = a.maxThreadsPerBlock;
    attributes->num_regs = a.numRegs;
    attributes->max_dynamic_shared_size_bytes = a.maxDynamicSharedSizeBytes;
    attributes->preferred_shmem_carveout = a.preferredShmemCarveout;
    return CudaError::success;
  }

  // ---- driver API ----------------------------------------------------------
  CuResult cu_device_get(int* device, int ordinal) override {
    return driver_.device_get ? static_cast<CuResult>(driver_.device_get(device, ordinal)) : CuResult::no_device;
  }
  CuResult cu_primary_ctx_retain(PrimaryContext* context, int device) override {
    if (!driver_.primary_ctx_retain) return CuResult::no_device;
    void* c = nullptr;
    const int r = driver_.primary_ctx_retain(&c, device);
    if (context) *context = static_cast<PrimaryContext>(c);
    return static_cast<CuResult>(r);
  }
  CuResult cu_primary_ctx_release(int device) override {
    return driver_.primary_ctx_release ? static_cast<CuResult>(driver_.primary_ctx_release(device))
                                       : CuResult::no_device;
  }
  CuResult cu_mem_alloc(DevicePtr* pointer, std::size_t length) override {
    if (!driver_.mem_alloc) return CuResult::no_device;
    unsigned long long p = 0;
    const int r = driver_.mem_alloc(&p, length);
    if (pointer) *pointer = p;
    return static_cast<CuResult>(r);
  }
  CuResult cu_mem_free(DevicePtr pointer) override {
    return driver_.mem_free ? static_cast<CuResult>(driver_.mem_free(pointer)) : CuResult::no_device;
  }
  CuResult cu_pointer_get_p2p_tokens(P2PTokens* tokens, DevicePtr pointer) override {
    if (!driver_.pointer_get_attribute) return CuResult::no_device;
    P2PTokenRecord record{};
    const int r = driver_.pointer_get_attribute(&record, kPointerAttributeP2PTokens, pointer);
    if (tokens) *tokens = P2PTokens{record.p2p_token, record.va_space_token};
    return static_cast<CuResult>(r);
  }
  CuResult cu_pointer_set_sync_memops(bool enabled, DevicePtr pointer) override {
    if (!driver_.pointer_set_attribute) return CuResult::no_device;
    const unsigned int flag = enabled ? 1 : 0;
    return static_cast<CuResult>(driver_.pointer_set_attribute(&flag, kPointerAttributeSyncMemops, pointer));
  }

  // ---- NVML -------------------------------------------------------------------
  NvmlReturn nvml_init() override {
    if (!nvml_library_) return NvmlReturn::library_not_found;
    return nvml_.init ? static_cast<NvmlReturn>(nvml_.init()) : NvmlReturn::function_not_found;
  }
  NvmlReturn nvml_shutdown() override { return call(nvml_.shutdown); }
  NvmlReturn nvml_device_get_handle_by_index(unsigned index, NvmlDevice* device) override {
    return call(nvml_.handle_by_index, index, reinterpret_cast<NvmlCalls::Device*>(device));
  }
  NvmlReturn nvml_device_get_handle_by_pci_bus_id(const char* pci_bus_id, NvmlDevice* device) override {
    return call(nvml_.handle_by_pci_bus_id, pci_bus_id, reinterpret_cast<NvmlCalls::Device*>(device));
  }
  NvmlReturn nvml_device_get_handle_by_uuid(const char* uuid, NvmlDevice* device) override {
    return call(nvml_.handle_by_uuid, uuid, reinterpret_cast<NvmlCalls::Device*>(device));
  }
  NvmlReturn nvml_device_get_compute_mode(NvmlDevice device, ComputeMode* mode) override {
    return call(nvml_.get_compute_mode, device, reinterpret_cast<int*>(mode));
  }
  NvmlReturn nvml_device_set_compute_mode(NvmlDevice device, ComputeMode mode) override {
    return call(nvml_.set_compute_mode, device, static_cast<int>(mode));
  }
  NvmlReturn nvml_device_get_driver_model(NvmlDevice device, DriverModel* current, DriverModel* pending) override {
    return call(nvml_.get_driver_model, device, reinterpret_cast<int*>(current), reinterpret_cast<int*>(pending));
  }
  NvmlReturn nvml_device_set_driver_model(NvmlDevice device, DriverModel model, unsigned flags) override {
    return call(nvml_.set_driver_model, device, static_cast<int>(model), flags);
  }
  NvmlReturn nvml_device_get_clock_info(NvmlDevice device, ClockType type, unsigned* mhz) override {
    return call(nvml_.get_clock_info, device, static_cast<int>(type), mhz);
  }
  NvmlReturn nvml_device_set_gpu_locked_clocks(NvmlDevice device, unsigned min_mhz, unsigned max_mhz) override {
    return call(nvml_.set_gpu_locked_clocks, device, min_mhz, max_mhz);
  }
  NvmlReturn nvml_device_reset_gpu_locked_clocks(NvmlDevice device) override {
    return call(nvml_.reset_gpu_locked_clocks, device);
  }

 private:
  template <typename F, typename... A>
  NvmlReturn call(F function, A... args) {
    if (!nvml_library_) return NvmlReturn::library_not_found;
    if (!function) return NvmlReturn::function_not_found;
    return static_cast<NvmlReturn>(function(args...));
  }

  void* driver_library_ = nullptr;
  void* nvml_library_ = nullptr;
  DriverCalls driver_;
  NvmlCalls nvml_;
};

}  // namespace kalvo::platform::gpu::cuda

extern "C" __attribute__((visibility("default"))) kalvo::platform::gpu::GpuApi* kalvo_gpu_cuda_create(int version) {
  if (version != kalvo::platform::gpu::kGpuApiVersion) return nullptr;
  return new kalvo::platform::gpu::cuda::CudaGpu();
}
