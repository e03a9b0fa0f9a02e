// The emulated GPU's side of the machine's bus: the device code's doorbell
// stores, its idle wait for work and its clocks, answered by the simulated
// machine's bus.
#include "bus/bus.h"
#include "gpu/host_kernel.h"

namespace kalvo::platform::gpu {

void store_doorbell(std::uint32_t* doorbell, std::uint32_t value) { bus::write_doorbell(doorbell, value); }

void notify_host() { bus::signal(bus::host_line()); }

std::uint64_t doorbell_activity() { return bus::activity(bus::gpu_line()); }

// A GPU's grid polls its queues on the GPU's own cores, at no cost to the
// host; here the grid is a host thread, so its poll is a sleep on the GPU's
// line, which every doorbell of the GPU's and every drive completion moves.
// A poll of the bus's would spin a CPU that the simulated drives and the
// callers the grid waits for need.
bool idle_until_doorbell(std::uint64_t seen, std::chrono::microseconds timeout, std::chrono::microseconds) {
  return bus::idle_until_activity(bus::gpu_line(), seen, timeout, bus::Wake::work);
}

std::uint64_t device_clock_ns() { return bus::now_ns(); }

std::uint64_t real_clock_ns() { return bus::real_now_ns(); }

}  // namespace kalvo::platform::gpu
