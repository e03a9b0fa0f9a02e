// The emulated GPU: the machine file's GPUs answering the seam as the CUDA
// runtime, driver API and NVML would, with failures injected from the fault
// table under the library call's name ("cudaHostRegister",
// "nvmlDeviceGetDriverModel", "cuMemAlloc_v2", ...; the detail text names the
// device, variable, kernel or range involved).
//
// What it keeps: per-thread current device and last error; per device its
// flags, stack limit, primary-context references, address space
// (emulated_memory.h), streams (emulated_streams.h), kernel tuning, a sticky
// error, compute mode and driver model; process-wide the NVML initialisation
// count. Kernel launches run the bodies registered with emu::register_kernel.
//
// Driver model and clocks live in the machine's state.json under "gpu", keyed
// by the GPU's UUID, so other processes (kalvo-sim, tests) see and script
// them:
//   "driver_model", "pending_driver_model": "TCC" or "WDDM";
//   "boot": the process that last started the GPU;
//   "sm_clocks": SM clock readings to answer, front first, then the machine's
//                sm_clock_mhz (held below the locked maximum, if any);
//   "locked_clocks": [min, max] as last set, absent when reset.
// A new process stands for a reboot: the first one that starts the emulated
// GPU after another process set a driver model finds it applied (and the
// locked clocks cleared). The machine file's driver models are the state
// before the first such start.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/emulated_device.h"
#include "gpu/emulated_memory.h"
#include "gpu/emulated_streams.h"
#include "gpu/gpu_api.h"
#include "machine/machine.h"

namespace kalvo::platform::gpu {

class EmulatedGpu final : public GpuApi {
 public:
  // Builds the machine's GPUs and starts them (see above: a pending driver
  // model left by an earlier process is applied).
  explicit EmulatedGpu(const machine::Machine& machine);
  ~EmulatedGpu() override;
  EmulatedGpu(const EmulatedGpu&) = delete;
  EmulatedGpu& operator=(const EmulatedGpu&) = delete;

  // The emulated GPU answering gpu_api() in this process, or null.
  static EmulatedGpu* active();

  // Inspection, for tests.
  int primary_context_refs(int device) const;
  std::size_t host_registration_count(int device) const;
  std::uint64_t allocated_bytes(int device) const;
  unsigned device_flags(int device) const;
  int nvml_init_count() const;

  // GpuApi.
  CudaError get_device_count(int* count) override;
  CudaError set_device(int device) override;
  CudaError get_device(int* device) override;
  CudaError set_device_flags(unsigned flags) override;
  CudaError get_device_properties(DeviceProperties* props, int device) override;
  CudaError driver_get_version(int* version) override;
  CudaError device_get_limit(std::size_t* value, Limit limit) override;
  CudaError device_set_limit(Limit limit, std::size_t value) override;
  CudaError device_synchronize() override;
  CudaError get_last_error() override;
  CudaError peek_at_last_error() override;
  const char* error_string(CudaError error) override;
  CudaError get_symbol_address(DevicePtr* address, DeviceVar var) override;
  CudaError memcpy_to_symbol(DeviceVar var, const void* src, std::size_t count, std::size_t offset) override;
  CudaError memcpy_to_symbol_async(DeviceVar var, const void* src, std::size_t count, std::size_t offset,
                                   Stream stream) override;
  CudaError memcpy_from_symbol(void* dst, DeviceVar var, std::size_t count, std::size_t offset) override;
  CudaError memcpy_from_symbol_async(void* dst, DeviceVar var, std::size_t count, std::size_t offset,
                                     Stream stream) override;
  CudaError host_register(void* host, std::size_t length, unsigned flags) override;
  CudaError host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) override;
  CudaError host_unregister(void* host) override;
  CudaError device_malloc(DevicePtr* pointer, std::size_t length) override;
  CudaError device_free(DevicePtr pointer) override;
  CudaError memcpy_htod(DevicePtr dst, const void* src, std::size_t count) override;
  CudaError memcpy_dtoh(void* dst, DevicePtr src, std::size_t count) override;
  CudaError memcpy_htod_async(DevicePtr dst, const void* src, std::size_t count, Stream stream) override;
  CudaError memcpy_dtoh_async(void* dst, DevicePtr src, std::size_t count, Stream stream) override;
  CudaError device_memset(DevicePtr dst, int value, std::size_t count) override;
  CudaError stream_create(Stream* stream) override;
  CudaError stream_destroy(Stream stream) override;
  CudaError stream_synchronize(Stream stream) override;
  CudaError stream_query(Stream stream) override;
  CudaError launch_kernel(KernelId kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared, Stream stream,
                          const KernelArgs& args) override;
  CudaError func_set_attribute(KernelId kernel, FuncAttribute attribute, int value) override;
  CudaError func_get_attributes(FuncAttributes* attributes, KernelId kernel) override;

  CuResult cu_device_get(int* device, int ordinal) override;
  CuResult cu_primary_ctx_retain(PrimaryContext* context, int device) override;
  CuResult cu_primary_ctx_release(int device) override;
  CuResult cu_mem_alloc(DevicePtr* pointer, std::size_t length) override;
  CuResult cu_mem_free(DevicePtr pointer) override;
  CuResult cu_pointer_get_p2p_tokens(P2PTokens* tokens, DevicePtr pointer) override;
  CuResult cu_pointer_set_sync_memops(bool enabled, DevicePtr pointer) override;

  NvmlReturn nvml_init() override;
  NvmlReturn nvml_shutdown() override;
  NvmlReturn nvml_device_get_handle_by_index(unsigned index, NvmlDevice* device) override;
  NvmlReturn nvml_device_get_handle_by_pci_bus_id(const char* pci_bus_id, NvmlDevice* device) override;
  NvmlReturn nvml_device_get_handle_by_uuid(const char* uuid, NvmlDevice* device) override;
  NvmlReturn nvml_device_get_compute_mode(NvmlDevice device, ComputeMode* mode) override;
  NvmlReturn nvml_device_set_compute_mode(NvmlDevice device, ComputeMode mode) override;
  NvmlReturn nvml_device_get_driver_model(NvmlDevice device, DriverModel* current, DriverModel* pending) override;
  NvmlReturn nvml_device_set_driver_model(NvmlDevice device, DriverModel model, unsigned flags) override;
  NvmlReturn nvml_device_get_clock_info(NvmlDevice device, ClockType type, unsigned* mhz) override;
  NvmlReturn nvml_device_set_gpu_locked_clocks(NvmlDevice device, unsigned min_mhz, unsigned max_mhz) override;
  NvmlReturn nvml_device_reset_gpu_locked_clocks(NvmlDevice device) override;

 private:
  struct Device;
  struct ThreadState {
    std::uint64_t generation = 0;
    int device = 0;
    CudaError last_error = CudaError::success;
  };

  ThreadState& thread_state();
  Device* device_at(int index) const;
  // The calling thread's current device, unless the GPU is absent or that
  // device's context carries a sticky error.
  CudaError context(Device** device);
  // Keeps a failure as the thread's last error (and as the device's sticky
  // error when it is one); returns it.
  CudaError done(Device* device, CudaError error);
  template <typename Body>
  CudaError runtime_call(std::string_view call, std::string_view detail, Body&& body);
  CudaError copy_to_device(Device& device, DevicePtr dst, const void* src, std::size_t count, Stream stream,
                           bool sync);
  CudaError copy_from_device(Device& device, void* dst, DevicePtr src, std::size_t count, Stream stream,
                             bool sync);
  Device* nvml_device(NvmlDevice handle) const;
  NvmlReturn nvml_call(std::string_view call, NvmlDevice handle, Device** device);

  const std::uint64_t generation_;
  const std::string boot_token_;
  std::vector<std::unique_ptr<Device>> devices_;
  mutable std::mutex nvml_mutex_;
  int nvml_init_count_ = 0;
};

// The SM clock readings the emulated GPU of `uuid` answers next, front first
// (written into the machine's state, so any process may script them).
void script_sm_clocks(const std::string& uuid, const std::vector<unsigned>& mhz);
// The locked clock range last set on the GPU of `uuid`, if any.
std::optional<std::pair<unsigned, unsigned>> locked_clocks(const std::string& uuid);

// The CPU time that the kernel bodies of this process spent in the simulated
// machine while counting was on (nanoseconds, summed over their threads):
// waiting for doorbells, pausing between polls, ringing doorbells and
// signalling the host. A GPU spends none of its host's CPU on these, so a
// benchmark takes it from the device code's threads to count the device
// code's own time. Off by default: each counted call reads the thread's CPU
// clock twice.
void count_machine_cpu(bool on);
std::uint64_t machine_cpu_ns();

}  // namespace kalvo::platform::gpu
