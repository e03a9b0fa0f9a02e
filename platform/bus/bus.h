// The PCIe side of the machine as its agents see it: the GPU's grids, the
// NVMe controllers and the kernel driver all meet in the DMA memory, and a
// write that another agent must notice (a doorbell, a posted completion, which
// a real bus turns into an interrupt) also moves the bus's activity counter.
// An agent with nothing to do waits for the counter to move instead of
// polling, so a doorbell reaches the agent that serves it at once. The
// counter is one for the whole machine (it lives in the DMA memory every
// process maps), so the agent may be in another process than the writer.
//
// Beside the machine-wide counter every agent has a line of its own, as a bus
// routes a write to the device whose registers it hits and an interrupt to
// the one it is meant for: a doorbell moves the line of the agent that serves
// its page (and the machine-wide counter), so an agent idling on its line
// wakes for its own work only, not for every doorbell of the machine.
#pragma once

#include <chrono>
#include <cstdint>

namespace kalvo::platform::bus {

// An agent's line: the host's (the driver's completion interrupts: the GPU
// posted a completion, the disk path's pages came back), the GPU's (the
// drive groups' doorbell pages, the drives' completions) or an NVMe
// controller's (its doorbell registers, or its forwarded doorbell page).
enum class Line : std::uint32_t {};
constexpr std::uint32_t kControllerLines = 32;  // PD instances 0-31
Line host_line();
Line gpu_line();
Line controller_line(std::uint32_t instance);  // instance < kControllerLines

// Stores `value` to the 32-bit doorbell at `doorbell` (release order) and
// signals the line of the agent whose doorbell page holds it; a doorbell in
// no agent's page signals every line. A controller's completion-queue head
// doorbell moves its line but wakes only an agent waiting for queue room: a
// controller that is not stopped by a full completion queue has nothing to
// do for it.
void write_doorbell(std::uint32_t* doorbell, std::uint32_t value);

// The stride of the doorbells in a controller's register space (bytes), so
// that its head doorbells are told from its tail doorbells.
void set_doorbell_stride(Line line, std::uint32_t stride);

// Signals activity on every line without a doorbell write.
void signal();
// Signals one agent's line (its interrupt: a completion was posted for it).
void signal(Line line);

// The activity counter; read it before looking for work, then wait with it.
// It moves with every signal of any line.
std::uint64_t activity();
// The activity of one line: it moves with the signals of that line and with
// those of every line.
std::uint64_t activity(Line line);

// Waits until activity() differs from `seen` or `timeout` of machine time has
// passed (a sped-up platform clock shortens the real wait). True when the
// counter moved.
bool wait_for_activity(std::uint64_t seen, std::chrono::milliseconds timeout);

// A waiter that expects its event within microseconds (a driver waiting for
// its own command, a GPU whose grid polls its queues) may poll the counter
// for up to `poll` of real time before it sleeps, as those agents poll on
// real hardware: a sleeping thread's wake-up costs the thread that signals
// it a system call and the sleeper tens of microseconds on a virtual
// machine, more than the command it waited for. A polling waiter is not
// counted as waiting, so a signal meanwhile makes no system call. The
// pollers are counted for the whole machine, in every process of it: a
// waiter polls only while fewer than a third of the CPUs it may run on
// (none on a machine of two) poll, the others being left to the agents the
// pollers wait for, and a waiter that finds no room sleeps at once. A
// poller that dies gives its room back within milliseconds.
unsigned pollers_allowed();
// How many agents of the machine poll now.
unsigned pollers_polling();

// Waits until activity() differs from `seen` or `timeout` of real time has
// passed: how a simulated agent with nothing to do idles. Its wait neither
// shortens with a sped-up platform clock nor moves that clock on, as real
// hardware waiting for a doorbell takes no part in the machine's time. True
// when the counter moved.
bool idle_until_activity(std::uint64_t seen, std::chrono::microseconds timeout);

// The same two waits on one line's activity. An idle agent that waits for
// room in a completion queue as well is woken by head doorbells too.
enum class Wake { work, work_or_room };
bool wait_for_activity(Line line, std::uint64_t seen, std::chrono::milliseconds timeout,
                       std::chrono::microseconds poll = {});
bool idle_until_activity(Line line, std::uint64_t seen, std::chrono::microseconds timeout, Wake wake = Wake::work,
                         std::chrono::microseconds poll = {});

// Machine time in nanoseconds (the platform's steady clock).
std::uint64_t now_ns();

// Real time in nanoseconds, never sped up (what simulated hardware serves in).
std::uint64_t real_now_ns();

}  // namespace kalvo::platform::bus
