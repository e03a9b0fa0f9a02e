// The GPU seam: every CUDA runtime, CUDA driver API and NVML call that the GPU
// engine makes, as one interface. Each method stands for the library call named
// beside it and answers with that call's results and codes; the callers keep
// the algorithms and log texts, the backend only answers as the GPU would.
//
// Two backends exist: the emulated GPU (the default, described by the machine
// file) and the host's real CUDA runtime and driver, loaded at run time from a
// module of its own so that nothing needs the driver library to start.
// gpu_api() picks one per process, by the machine's choice (machine.yaml
// `gpu_backend`); with no machine file it is the real one. It never falls back
// from one to the other, and choosing the emulated GPU on a host that has CUDA
// devices is logged as a warning.
//
// The seam's headers are C++17: the CUDA backend is compiled by nvcc with them.
//
// Threads: every method may be called from any thread. As with CUDA, the
// current device is per thread (set_device); calls that need a device use the
// calling thread's current one (device 0 until set).
#pragma once

#include <cstddef>

#include "gpu/gpu_ids.h"
#include "gpu/gpu_types.h"

namespace kalvo::platform::gpu {

class GpuApi {
 public:
  virtual ~GpuApi() = default;

  // ---- CUDA runtime -------------------------------------------------------
  virtual CudaError get_device_count(int* count) = 0;                          // cudaGetDeviceCount
  virtual CudaError set_device(int device) = 0;                                // cudaSetDevice
  virtual CudaError get_device(int* device) = 0;                               // cudaGetDevice
  virtual CudaError set_device_flags(unsigned flags) = 0;                      // cudaSetDeviceFlags
  virtual CudaError get_device_properties(DeviceProperties* props, int device) = 0;  // cudaGetDeviceProperties
  virtual CudaError driver_get_version(int* version) = 0;                      // cudaDriverGetVersion
  virtual CudaError device_get_limit(std::size_t* value, Limit limit) = 0;     // cudaDeviceGetLimit
  virtual CudaError device_set_limit(Limit limit, std::size_t value) = 0;      // cudaDeviceSetLimit
  virtual CudaError device_synchronize() = 0;                                  // cudaDeviceSynchronize
  // cudaGetLastError: the calling thread's last error, then reset to success
  // (a sticky error stays). cudaPeekAtLastError: the same without the reset.
  virtual CudaError get_last_error() = 0;
  virtual CudaError peek_at_last_error() = 0;
  virtual const char* error_string(CudaError error) = 0;                       // cudaGetErrorString

  virtual CudaError get_symbol_address(DevicePtr* address, DeviceVar var) = 0;  // cudaGetSymbolAddress
  // cudaMemcpyToSymbol(Async) / cudaMemcpyFromSymbol(Async): `count` bytes at
  // `offset` into the variable; the range must lie inside it.
  virtual CudaError memcpy_to_symbol(DeviceVar var, const void* src, std::size_t count,
                                     std::size_t offset) = 0;
  virtual CudaError memcpy_to_symbol_async(DeviceVar var, const void* src, std::size_t count,
                                           std::size_t offset, Stream stream) = 0;
  virtual CudaError memcpy_from_symbol(void* dst, DeviceVar var, std::size_t count, std::size_t offset) = 0;
  virtual CudaError memcpy_from_symbol_async(void* dst, DeviceVar var, std::size_t count, std::size_t offset,
                                             Stream stream) = 0;

  // cudaHostRegister with kHostRegister* flags; cudaHostGetDevicePointer (flags
  // 0) of any address inside a mapped registration; cudaHostUnregister of the
  // address a range was registered with.
  virtual CudaError host_register(void* host, std::size_t length, unsigned flags) = 0;
  virtual CudaError host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) = 0;
  virtual CudaError host_unregister(void* host) = 0;

  virtual CudaError device_malloc(DevicePtr* pointer, std::size_t length) = 0;  // cudaMalloc
  virtual CudaError device_free(DevicePtr pointer) = 0;                        // cudaFree
  // cudaMemcpy / cudaMemcpyAsync, host to device and device to host.
  virtual CudaError memcpy_htod(DevicePtr dst, const void* src, std::size_t count) = 0;
  virtual CudaError memcpy_dtoh(void* dst, DevicePtr src, std::size_t count) = 0;
  virtual CudaError memcpy_htod_async(DevicePtr dst, const void* src, std::size_t count, Stream stream) = 0;
  virtual CudaError memcpy_dtoh_async(void* dst, DevicePtr src, std::size_t count, Stream stream) = 0;
  virtual CudaError device_memset(DevicePtr dst, int value, std::size_t count) = 0;  // cudaMemset

  // Streams made here are blocking: work on the default stream waits for
  // earlier work on them, and their work waits for earlier default-stream work.
  virtual CudaError stream_create(Stream* stream) = 0;                         // cudaStreamCreate
  virtual CudaError stream_destroy(Stream stream) = 0;                         // cudaStreamDestroy
  virtual CudaError stream_synchronize(Stream stream) = 0;                     // cudaStreamSynchronize
  virtual CudaError stream_query(Stream stream) = 0;  // cudaStreamQuery: not_ready while work is queued

  // cudaLaunchKernel: asynchronous; the result (also kept as the last error)
  // reports a launch that could not be queued.
  virtual CudaError launch_kernel(KernelId kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared,
                                  Stream stream, const KernelArgs& args) = 0;
  virtual CudaError func_set_attribute(KernelId kernel, FuncAttribute attribute, int value) = 0;  // cudaFuncSetAttribute
  virtual CudaError func_get_attributes(FuncAttributes* attributes, KernelId kernel) = 0;  // cudaFuncGetAttributes

  // ---- CUDA driver API ----------------------------------------------------
  virtual CuResult cu_device_get(int* device, int ordinal) = 0;                // cuDeviceGet
  virtual CuResult cu_primary_ctx_retain(PrimaryContext* context, int device) = 0;  // cuDevicePrimaryCtxRetain
  virtual CuResult cu_primary_ctx_release(int device) = 0;                     // cuDevicePrimaryCtxRelease_v2
  virtual CuResult cu_mem_alloc(DevicePtr* pointer, std::size_t length) = 0;   // cuMemAlloc_v2
  virtual CuResult cu_mem_free(DevicePtr pointer) = 0;                         // cuMemFree_v2
  // cuPointerGetAttribute for the peer-to-peer tokens of a device allocation.
  virtual CuResult cu_pointer_get_p2p_tokens(P2PTokens* tokens, DevicePtr pointer) = 0;
  // cuPointerSetAttribute: synchronous memory operations on a device allocation.
  virtual CuResult cu_pointer_set_sync_memops(bool enabled, DevicePtr pointer) = 0;

  // ---- NVML -----------------------------------------------------------------
  virtual NvmlReturn nvml_init() = 0;                                          // nvmlInit_v2
  virtual NvmlReturn nvml_shutdown() = 0;                                      // nvmlShutdown
  virtual NvmlReturn nvml_device_get_handle_by_index(unsigned index, NvmlDevice* device) = 0;
  virtual NvmlReturn nvml_device_get_handle_by_pci_bus_id(const char* pci_bus_id, NvmlDevice* device) = 0;
  virtual NvmlReturn nvml_device_get_handle_by_uuid(const char* uuid, NvmlDevice* device) = 0;
  virtual NvmlReturn nvml_device_get_compute_mode(NvmlDevice device, ComputeMode* mode) = 0;
  virtual NvmlReturn nvml_device_set_compute_mode(NvmlDevice device, ComputeMode mode) = 0;
  // The model the GPU runs now and the one it runs after the next boot.
  virtual NvmlReturn nvml_device_get_driver_model(NvmlDevice device, DriverModel* current,
                                                  DriverModel* pending) = 0;
  virtual NvmlReturn nvml_device_set_driver_model(NvmlDevice device, DriverModel model, unsigned flags) = 0;
  virtual NvmlReturn nvml_device_get_clock_info(NvmlDevice device, ClockType type, unsigned* mhz) = 0;
  virtual NvmlReturn nvml_device_set_gpu_locked_clocks(NvmlDevice device, unsigned min_mhz,
                                                       unsigned max_mhz) = 0;
  virtual NvmlReturn nvml_device_reset_gpu_locked_clocks(NvmlDevice device) = 0;
};

// The process's GPU, chosen at the first call (see above).
GpuApi& gpu_api();

// Drops the chosen backend (the emulated GPU stops its streams and kernels) so
// that the next gpu_api() chooses again from the machine file. For tests and
// tools; no other thread may be using the GPU meanwhile.
void reset_gpu_api();

// The version of this interface; a backend module built against another one
// is refused.
constexpr int kGpuApiVersion = 1;

}  // namespace kalvo::platform::gpu
