// The few NVML calls the GPU engine makes, declared here from their documented
// signatures (no NVML header is used), and resolved from libnvidia-ml.so.1 at
// run time. A device handle is an opaque pointer; enums are passed as int.
#pragma once

namespace kalvo::platform::gpu::cuda {

struct NvmlCalls {
  using Device = void*;
  int (*init)() = nullptr;                                         // nvmlInit_v2
  int (*shutdown)() = nullptr;                                     // nvmlShutdown
  int (*handle_by_index)(unsigned, Device*) = nullptr;             // nvmlDeviceGetHandleByIndex_v2
  int (*handle_by_pci_bus_id)(const char*, Device*) = nullptr;     // nvmlDeviceGetHandleByPciBusId_v2
  int (*handle_by_uuid)(const char*, Device*) = nullptr;           // nvmlDeviceGetHandleByUUID
  int (*get_compute_mode)(Device, int*) = nullptr;                 // nvmlDeviceGetComputeMode
  int (*set_compute_mode)(Device, int) = nullptr;                  // nvmlDeviceSetComputeMode
  int (*get_driver_model)(Device, int*, int*) = nullptr;           // nvmlDeviceGetDriverModel(_v2)
  int (*set_driver_model)(Device, int, unsigned) = nullptr;        // nvmlDeviceSetDriverModel
  int (*get_clock_info)(Device, int, unsigned*) = nullptr;         // nvmlDeviceGetClockInfo
  int (*set_gpu_locked_clocks)(Device, unsigned, unsigned) = nullptr;  // nvmlDeviceSetGpuLockedClocks
  int (*reset_gpu_locked_clocks)(Device) = nullptr;                // nvmlDeviceResetGpuLockedClocks
};

// The driver API calls, from libcuda.so.1. A device is an int, a context an
// opaque pointer, a device pointer 64 bits; attributes are passed as int.
struct DriverCalls {
  int (*init)(unsigned) = nullptr;                                     // cuInit
  int (*device_get)(int*, int) = nullptr;                              // cuDeviceGet
  int (*primary_ctx_retain)(void**, int) = nullptr;                    // cuDevicePrimaryCtxRetain
  int (*primary_ctx_release)(int) = nullptr;                           // cuDevicePrimaryCtxRelease_v2
  int (*mem_alloc)(unsigned long long*, unsigned long) = nullptr;      // cuMemAlloc_v2
  int (*mem_free)(unsigned long long) = nullptr;                       // cuMemFree_v2
  int (*pointer_get_attribute)(void*, int, unsigned long long) = nullptr;        // cuPointerGetAttribute
  int (*pointer_set_attribute)(const void*, int, unsigned long long) = nullptr;  // cuPointerSetAttribute
};

constexpr int kPointerAttributeP2PTokens = 5;
constexpr int kPointerAttributeSyncMemops = 6;

// What the driver fills in for the peer-to-peer tokens attribute.
struct P2PTokenRecord {
  unsigned long long p2p_token;
  unsigned int va_space_token;
};

}  // namespace kalvo::platform::gpu::cuda
