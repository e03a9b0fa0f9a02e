// The data path of the device code: serves the drive-group submission queues
// that the kernel driver fills (NVMe I/O commands on virtual drives), turns
// each command into commands on the member drives' queue pairs, reaps the
// members' completions and posts one completion per command on the group's
// completion queue. The mapping onto the members is raid_layout.h's.
//
// One serving context runs the engine (the primary grid's leader warp on the
// GPU, the primary grid's thread in the host build); nothing in it is shared
// with another thread of the device code.
#pragma once

#include <cstdint>

#include "gpu/ipc_page.h"
#include "gpu/kernels/device_qualifiers.h"

namespace kalvo::kernels {

// A member command that has not completed after this long fails its member.
constexpr std::uint64_t kMemberDeadlineNs = 5'000'000'000ull;

// Forgets what the engine keeps from launch to launch (media-error counts,
// lost rows): once, when the device tables are first set up.
KALVO_DEVICE void engine_reset();

// Prepares a launch: reads the queue descriptors and the DMA pools, forgets
// every command of an earlier launch.
KALVO_DEVICE void engine_launch(IPCPage* page);

// Takes new commands (unless `accept` is false, when the grid is about to
// end), reaps member completions and rings the doorbells that moved. True
// when anything happened.
KALVO_DEVICE bool engine_serve(bool accept);

// Fails the members whose commands are past their deadline; `now_ns` is the
// deadline clock. Their commands end once the host has stopped the member's
// controller (IPCPage::pd_stopped), so that no page they name goes back into
// use while the drive could still move data into it.
KALVO_DEVICE void engine_check_deadlines(std::uint64_t now_ns);

// Commands still in flight (a grid drains them before it ends).
KALVO_DEVICE bool engine_busy();

// The device clock in nanoseconds.
KALVO_DEVICE std::uint64_t device_now_ns();

// The clock member deadlines are kept on. On the GPU it is the device clock.
// The emulated GPU's device clock is the machine clock, which can be sped up,
// while the simulated drives serve their commands in real time: there the
// deadline is kept in real time, so a member that is only slow on a loaded
// host is not failed.
KALVO_DEVICE std::uint64_t deadline_now_ns();

}  // namespace kalvo::kernels
