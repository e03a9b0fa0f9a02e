// The address space of one emulated GPU: device allocations, the device
// variables and the host ranges registered with it.
//
// Device addresses are chosen so that no host pointer is ever one, and none
// can be dereferenced by host code by mistake (they lie far outside the
// canonical user address range): a mapped host range is seen by the device at
// its host address plus kMappedOffset, and allocations and variables live in a
// window of their own per device. Memory behind allocations and variables is
// anonymous and reserved without being committed, so the large tables of the
// device code cost nothing until they are touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_ids.h"
#include "gpu/gpu_types.h"

namespace kalvo::platform::gpu::emu {

class DeviceAddressSpace {
 public:
  static constexpr DevicePtr kMappedOffset = 0x4000'0000'0000'0000ull;
  static constexpr DevicePtr kDeviceWindow = 0x5000'0000'0000'0000ull;

  // `capacity`: bytes that allocations may take in all.
  DeviceAddressSpace(int device, std::uint64_t capacity);
  ~DeviceAddressSpace();
  DeviceAddressSpace(const DeviceAddressSpace&) = delete;
  DeviceAddressSpace& operator=(const DeviceAddressSpace&) = delete;

  // cudaMalloc / cuMemAlloc: zero-filled, 64 KiB aligned; addresses are never
  // handed out twice, so a stale pointer stays an unknown address.
  CudaError allocate(std::size_t length, DevicePtr* pointer);
  // Only the start of an allocation may be released.
  CudaError release(DevicePtr pointer);

  DevicePtr variable_address(DeviceVar var) const { return variables_[static_cast<std::size_t>(var)].device; }
  void* variable_storage(DeviceVar var) const { return variables_[static_cast<std::size_t>(var)].host; }

  // cudaHostRegister: the range must be mapped host memory and overlap no
  // other registration.
  CudaError register_host(void* host, std::size_t length, unsigned flags);
  // cudaHostUnregister: `host` must be the address a range was registered with.
  CudaError unregister_host(void* host);
  // cudaHostGetDevicePointer: any address inside a mapped registration.
  CudaError device_pointer_of(const void* host, DevicePtr* device) const;
  std::size_t registration_count() const;

  // The host view of [address, address + length), which must lie inside one
  // region; null otherwise. `name` (optional) receives what the region is:
  // a variable's name, "allocation" or "host memory".
  void* find(DevicePtr address, std::size_t length, std::string_view* name = nullptr) const;

  std::uint64_t allocated_bytes() const;

 private:
  enum class Kind { allocation, variable, host };
  struct Region {
    std::size_t length;
    char* host;
    Kind kind;
    std::string_view name;
    std::size_t reserved;  // bytes mapped for an allocation or variable
  };
  struct Variable {
    DevicePtr device;
    void* host;
  };

  const Region* region_at(DevicePtr address, std::size_t length, DevicePtr* start) const;
  DevicePtr take_window(std::size_t length);

  const std::uint64_t capacity_;
  mutable std::shared_mutex mutex_;
  std::map<DevicePtr, Region> regions_;           // by device start
  std::map<std::uintptr_t, std::size_t> host_;    // registered host ranges: start -> length
  std::vector<Variable> variables_;
  DevicePtr next_;
  std::uint64_t allocated_ = 0;
};

}  // namespace kalvo::platform::gpu::emu
