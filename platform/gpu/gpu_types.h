// Types of the GPU seam: result codes, flags, handles and records shaped like
// those of the CUDA runtime, the CUDA driver API and NVML. Our own names; the
// numbers are the libraries' own where a caller logs them or passes them on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kalvo::platform::gpu {

// Result of a runtime call (the runtime's numbering).
enum class CudaError : int {
  success = 0,
  invalid_value = 1,
  memory_allocation = 2,
  initialization_error = 3,
  invalid_configuration = 9,
  invalid_symbol = 13,
  invalid_device_pointer = 17,
  insufficient_driver = 35,
  missing_configuration = 52,
  invalid_device_function = 98,
  no_device = 100,
  invalid_device = 101,
  unsupported_limit = 215,
  invalid_resource_handle = 400,
  not_ready = 600,
  illegal_address = 700,
  launch_out_of_resources = 701,
  assert_triggered = 710,
  host_memory_already_registered = 712,
  host_memory_not_registered = 713,
  launch_failure = 719,
  not_supported = 801,
  unknown = 999,
};

// A sticky error leaves the device's context unusable: every later call that
// needs the context returns it, and reading the last error does not clear it.
constexpr bool is_sticky(CudaError e) {
  const int n = static_cast<int>(e);
  return n == 214 || n == 700 || n == 702 || n == 710 || (n >= 714 && n <= 719);
}

// Result of a driver-API call (the driver's numbering).
enum class CuResult : int {
  success = 0,
  invalid_value = 1,
  out_of_memory = 2,
  not_initialized = 3,
  no_device = 100,
  invalid_device = 101,
  invalid_context = 201,
  not_found = 500,
  not_supported = 801,
  unknown = 999,
};

// Result of an NVML call (NVML's numbering).
enum class NvmlReturn : int {
  success = 0,
  uninitialized = 1,
  invalid_argument = 2,
  not_supported = 3,
  no_permission = 4,
  not_found = 6,
  library_not_found = 12,
  function_not_found = 13,
  unknown = 999,
};

// A device address: what the GPU uses to reach device memory or registered host
// memory. Never a host pointer.
using DevicePtr = std::uint64_t;

// Opaque handles; a null Stream is the default stream.
using Stream = struct StreamObject*;
using PrimaryContext = struct ContextObject*;
using NvmlDevice = struct NvmlDeviceObject*;

// set_device_flags: mapped (zero-copy) host memory is allowed.
constexpr unsigned kDeviceMapHost = 0x08;

// host_register flags.
constexpr unsigned kHostRegisterPortable = 0x01;  // every context sees the registration
constexpr unsigned kHostRegisterMapped = 0x02;    // the range gets a device address
constexpr unsigned kHostRegisterIoMemory = 0x04;  // the range is device registers, not RAM
constexpr unsigned kHostRegisterReadOnly = 0x08;

enum class Limit : int { stack_size = 0, printf_fifo_size = 1, malloc_heap_size = 2 };

enum class FuncAttribute : int {
  max_dynamic_shared_size = 8,
  preferred_shared_memory_carveout = 9,  // percent of the unified L1/shared memory
};

struct FuncAttributes {
  std::size_t shared_size_bytes = 0;  // static shared memory per block
  int max_threads_per_block = 0;
  int num_regs = 0;
  int max_dynamic_shared_size_bytes = 0;
  int preferred_shmem_carveout = -1;  // -1: no preference
};

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// What get_device_properties reports.
struct DeviceProperties {
  std::string name;
  std::array<std::uint8_t, 16> uuid{};
  std::uint64_t total_global_mem = 0;
  int multiprocessor_count = 0;
  int major = 0;
  int minor = 0;
  int pci_domain = 0;
  int pci_bus = 0;
  int pci_device = 0;
};

// cu_pointer_get_p2p_tokens: the tokens a third-party device needs to reach a
// device allocation.
struct P2PTokens {
  std::uint64_t p2p_token = 0;
  std::uint32_t va_space_token = 0;
};

enum class ComputeMode : int { default_mode = 0, exclusive_thread = 1, prohibited = 2, exclusive_process = 3 };

// NVML's driver models: WDDM 0, TCC 1.
enum class DriverModel : int { wddm = 0, tcc = 1 };

// nvml_device_set_driver_model: switch even while displays are attached.
constexpr unsigned kNvmlFlagForce = 0x01;

enum class ClockType : int { graphics = 0, sm = 1, memory = 2, video = 3 };

}  // namespace kalvo::platform::gpu

// Result codes log as their numbers.
template <>
struct fmt::formatter<kalvo::platform::gpu::CudaError> : fmt::formatter<int> {
  template <typename Context>
  auto format(kalvo::platform::gpu::CudaError e, Context& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(e), ctx);
  }
};
template <>
struct fmt::formatter<kalvo::platform::gpu::CuResult> : fmt::formatter<int> {
  template <typename Context>
  auto format(kalvo::platform::gpu::CuResult e, Context& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(e), ctx);
  }
};
template <>
struct fmt::formatter<kalvo::platform::gpu::NvmlReturn> : fmt::formatter<int> {
  template <typename Context>
  auto format(kalvo::platform::gpu::NvmlReturn e, Context& ctx) const {
    return fmt::formatter<int>::format(static_cast<int>(e), ctx);
  }
};
