// The PCIe side of the machine as its agents see it: the GPU's grids, the
// NVMe controllers and the kernel driver all meet in the DMA memory, and a
// write that another agent must notice (a doorbell, a posted completion, which
// a real bus turns into an interrupt) also moves the bus's activity counter.
// An agent with nothing to do waits for the counter to move instead of
// polling, so a doorbell reaches the agent that serves it at once. The
// counter is one for the whole machine (it lives in the DMA memory every
// process maps), so the agent may be in another process than the writer.
#pragma once

#include <chrono>
#include <cstdint>

namespace kalvo::platform::bus {

// Stores `value` to the 32-bit doorbell at `doorbell` (release order) and
// signals activity.
void write_doorbell(std::uint32_t* doorbell, std::uint32_t value);

// Signals activity without a doorbell write: a completion was posted.
void signal();

// The activity counter; read it before looking for work, then wait with it.
std::uint64_t activity();

// Waits until activity() differs from `seen` or `timeout` of machine time has
// passed (a sped-up platform clock shortens the real wait). True when the
// counter moved.
bool wait_for_activity(std::uint64_t seen, std::chrono::milliseconds timeout);

// Waits until activity() differs from `seen` or `timeout` of real time has
// passed: how a simulated agent with nothing to do idles. Its wait neither
// shortens with a sped-up platform clock nor moves that clock on, as real
// hardware waiting for a doorbell takes no part in the machine's time. True
// when the counter moved.
bool idle_until_activity(std::uint64_t seen, std::chrono::microseconds timeout);

// Machine time in nanoseconds (the platform's steady clock).
std::uint64_t now_ns();

// Real time in nanoseconds, never sped up (what simulated hardware serves in).
std::uint64_t real_now_ns();

}  // namespace kalvo::platform::bus
