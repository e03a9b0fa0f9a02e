// The driver's control device as one open handle sees it: every request of
// the driver goes through control(). The physical ranges mapped through this
// handle are kept here and go with it; a range is unmapped only with exactly
// the physical address, virtual address and length it was mapped with.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "win/device_io.h"

namespace kalvo::kdriver {

class ControlDevice : public win::DeviceObject {
 public:
  struct Mapping {
    std::uint64_t physical = 0;
    std::uint64_t virtual_address = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Mapping&, const Mapping&) = default;
  };

  ControlDevice(std::string interface_path, bool overlapped)
      : DeviceObject(overlapped), interface_path_(std::move(interface_path)) {}
  ControlDevice(const ControlDevice&) = delete;
  ControlDevice& operator=(const ControlDevice&) = delete;

  // The interface path this handle was opened by.
  const std::string& interface_path() const { return interface_path_; }

  Answer control(win::DWORD code, std::uint8_t* buffer, win::DWORD input_length, win::DWORD output_length) override;

  // Maps the range; returns its virtual address, or 0 when the range is not
  // the driver's memory.
  std::uint64_t map(std::uint64_t physical, std::uint64_t length);
  // False when no mapping of this handle matches exactly.
  bool unmap(const Mapping& mapping);
  std::vector<Mapping> mappings() const;

 private:
  std::string interface_path_;
  mutable std::mutex mutex_;
  std::vector<Mapping> mappings_;
};

}  // namespace kalvo::kdriver
