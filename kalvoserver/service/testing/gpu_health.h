// The emulated GPU's health while a case changes drive groups under running
// kernels: what it reports as misuse (a kernel reaching memory that is no
// longer there) and whether its context took a sticky error.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/emulated_device.h"
#include "gpu/gpu_api.h"
#include "kdriver/vd_io.h"

namespace kalvo::testing {

// Collects the misuse reports from construction on; the previous handler
// comes back at destruction.
class GpuHealthWatch {
 public:
  GpuHealthWatch() {
    previous_ = platform::gpu::emu::set_misuse_handler([this](const std::string& what) {
      std::lock_guard lock(mutex_);
      misuse_.push_back(what);
    });
  }
  ~GpuHealthWatch() { platform::gpu::emu::set_misuse_handler(previous_); }
  GpuHealthWatch(const GpuHealthWatch&) = delete;
  GpuHealthWatch& operator=(const GpuHealthWatch&) = delete;

  // Empty while the GPU is healthy; else what is wrong with it.
  std::string problems() {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      for (const std::string& what : misuse_) text += "misuse: " + what + "\n";
    }
    // A thread of its own: the sticky error of the device, not a last error
    // of the calling thread.
    platform::gpu::CudaError sticky = platform::gpu::CudaError::success;
    std::thread([&] { sticky = platform::gpu::gpu_api().peek_at_last_error(); }).join();
    if (sticky != platform::gpu::CudaError::success)
      text += "sticky error " + std::to_string(static_cast<int>(sticky)) + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> misuse_;
  platform::gpu::emu::MisuseHandler previous_;
};

// A pattern of `length` bytes that differs for every `seed`.
inline std::vector<std::uint8_t> io_pattern(std::size_t length, unsigned seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4096 + seed * 7);
  return bytes;
}

// Writes `bytes` at `offset` of the virtual drive `key` (DG id << 16 | VD id)
// through the kernel driver's disk path and reads them back: empty when the
// I/O completed with the written bytes, else what went wrong.
inline std::string vd_round_trip(std::uint32_t key, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  std::uint64_t moved = 0;
  if (const auto e = kalvo::kdriver::virtual_disk_io(key, bytes.data(), offset, bytes.size(), false, &moved); e != 0)
    return "write failed: " + std::to_string(e);
  std::vector<std::uint8_t> back(bytes.size());
  if (const auto e = kalvo::kdriver::virtual_disk_io(key, back.data(), offset, back.size(), true, &moved); e != 0)
    return "read failed: " + std::to_string(e);
  return back == bytes ? std::string() : std::string("the bytes read differ from those written");
}

}  // namespace kalvo::testing
