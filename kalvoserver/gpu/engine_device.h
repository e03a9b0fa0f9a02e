// What the device tables, the run loop and the diagnostic reads need of the
// GPU device: making it current, its SM clock and clock lock for the thermal
// guard, its multiprocessor count and the host buffer that fetched
// consistency-check events land in. GpuDeviceEngine gives them from the
// service's GPUDevice; tests may give them otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvo {

constexpr std::size_t kEventBufferBytes = 65536;

class EngineDevice {
 public:
  virtual ~EngineDevice() = default;
  // Makes the GPU current on the calling thread: 0, or -5 after logging.
  virtual int select_device() = 0;
  // The SM clock in MHz, 0 when it cannot be read.
  virtual unsigned read_clock() = 0;
  // Locks the GPU clock at `mhz` (lower and upper limit).
  virtual void set_locked_clocks(unsigned mhz) = 0;
  // The GPU's multiprocessor count.
  virtual int multiprocessor_count() const = 0;
  // kEventBufferBytes of host memory for fetched check events.
  virtual std::uint8_t* event_buffer() = 0;
};

class GPUDevice;

// The engine's view of the service's GPU device.
class GpuDeviceEngine final : public EngineDevice {
 public:
  explicit GpuDeviceEngine(GPUDevice& gpu) : gpu_(gpu) {}
  int select_device() override;
  unsigned read_clock() override;
  void set_locked_clocks(unsigned mhz) override;
  int multiprocessor_count() const override;
  std::uint8_t* event_buffer() override;

 private:
  GPUDevice& gpu_;
};

}  // namespace kalvo
