// What the kernels leave in device memory for the host to read: the device
// printf ring with the device's write position, and the consistency-check
// event count. Input: 8 bytes of write position (an offset into the ring), 4
// bytes of event count, then the ring's bytes (64 KiB, cut or zero-filled).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine_setup.h"
#include "gpu/gpu_api.h"
#include "gpu/gpu_diag.h"
#include "gpu/testing/engine_double.h"

namespace pg = kalvo::platform::gpu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::engine();
  constexpr std::size_t kRing = 65536;
  static pg::DevicePtr ring = [] {
    pg::DevicePtr p = 0;
    if (pg::gpu_api().device_malloc(&p, kRing) != pg::CudaError::success) __builtin_trap();
    return p;
  }();
  static kalvo::testing::SeamEngineDevice device;
  std::uint64_t offset = 0;
  std::uint32_t events = 0;
  std::memcpy(&offset, data, std::min<std::size_t>(size, 8));
  if (size > 8) std::memcpy(&events, data + 8, std::min<std::size_t>(size - 8, 4));
  std::vector<std::uint8_t> bytes(kRing, 0);
  if (size > 12) std::memcpy(bytes.data(), data + 12, std::min(size - 12, kRing));

  pg::GpuApi& gpu = pg::gpu_api();
  gpu.memcpy_htod(ring, bytes.data(), kRing);
  const pg::DevicePtr position = ring + offset;  // may point anywhere, as a broken kernel's would
  gpu.memcpy_to_symbol(pg::DeviceVar::printfBufferPtr, &position, 8, 0);
  kalvo::set_printf_buffer(ring);
  kalvo::read_assert_info();

  gpu.memcpy_to_symbol(pg::DeviceVar::cc_event_nr, &events, 4, 0);
  std::uint32_t count = 0;
  const std::uint64_t* entries = nullptr;
  if (kalvo::fetch_event_list(device, &count, &entries) == 0) {
    for (std::uint32_t i = 0; i < count; ++i) kalvo::decode_cc_event(entries[i]);
    kalvo::clear_event_list(device, count);
  }
  return 0;
}
