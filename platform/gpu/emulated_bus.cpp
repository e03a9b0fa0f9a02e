// The emulated GPU's side of the machine's bus: the device code's doorbell
// stores, its idle wait for work and its clocks, answered by the simulated
// machine's bus.
#include "bus/bus.h"
#include "gpu/host_kernel.h"

namespace kalvo::platform::gpu {

void store_doorbell(std::uint32_t* doorbell, std::uint32_t value) { bus::write_doorbell(doorbell, value); }

void notify_host() { bus::signal(bus::host_line()); }

std::uint64_t doorbell_activity() { return bus::activity(bus::gpu_line()); }

bool idle_until_doorbell(std::uint64_t seen, std::chrono::microseconds timeout, std::chrono::microseconds poll) {
  return bus::idle_until_activity(bus::gpu_line(), seen, timeout, bus::Wake::work, poll);
}

std::uint64_t device_clock_ns() { return bus::now_ns(); }

std::uint64_t real_clock_ns() { return bus::real_now_ns(); }

}  // namespace kalvo::platform::gpu
