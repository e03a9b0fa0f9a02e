// What the host build of the device code (the kernel bodies compiled as C++)
// needs of the GPU it runs on: kernel registration, the context a kernel body
// runs in (its launch, its view of device memory, a pause that never spins a
// core), and the facts of the hardware beneath it that a host build cannot
// produce itself (the progress the data path makes, drive and DMA faults, a
// warp that stops, an assertion), and its stores to the machine's doorbells
// and its clock. On a GPU these are the hardware itself; the device code asks
// for them only through these calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_ids.h"
#include "gpu/gpu_types.h"

namespace kalvo::platform::gpu {

// Thrown inside a kernel body to end its launch with a device-side fault; the
// launcher catches it and makes the error sticky, as a GPU does.
struct DeviceFault {
  CudaError error;
};

// The device a kernel body runs on, as the body sees it.
class KernelDevice {
 public:
  virtual ~KernelDevice() = default;
  // Null when [address, address + length) is not inside one allocation,
  // device variable or mapped host registration.
  virtual void* find(DevicePtr address, std::size_t length) = 0;
  virtual void* variable(DeviceVar var) = 0;
  virtual bool sleep_for(std::chrono::microseconds duration) = 0;
  virtual bool stopping() = 0;
};

// One launch as its kernel body sees it.
class KernelContext {
 public:
  KernelContext(KernelDevice& device, int device_index, KernelId kernel, Dim3 grid, Dim3 block,
                std::size_t dynamic_shared, const KernelArgs& args);
  KernelContext(const KernelContext&) = delete;
  KernelContext& operator=(const KernelContext&) = delete;

  KernelId kernel() const { return kernel_; }
  int device() const { return device_index_; }
  Dim3 grid() const { return grid_; }
  Dim3 block() const { return block_; }
  std::size_t dynamic_shared() const { return dynamic_shared_; }

  // The launch's arguments by parameter position, read as the signature's kind.
  std::int32_t arg_i32(std::size_t i) const { return static_cast<std::int32_t>(args_.raw(i)); }
  std::uint32_t arg_u32(std::size_t i) const { return static_cast<std::uint32_t>(args_.raw(i)); }
  DevicePtr arg_ptr(std::size_t i) const { return args_.raw(i); }

  // The host view of `length` bytes at a device address of this device. An
  // address that is nothing is the kernel's fault: it is reported as misuse
  // and the launch ends with illegal_address.
  void* resolve(DevicePtr address, std::size_t length) const;
  template <typename T>
  T* at(DevicePtr address) const {
    return static_cast<T*>(resolve(address, sizeof(T)));
  }
  // The host view of a whole device variable.
  void* variable(DeviceVar var) const { return device_.variable(var); }

  // Pauses for `duration` of real time: never shortened by the platform
  // clock's time scale, so a polling grid costs no core even in tests. False
  // when the device is being torn down; the body must then return at once.
  bool sleep_for(std::chrono::microseconds duration) const { return device_.sleep_for(duration); }
  bool stopping() const { return device_.stopping(); }

  // Ends the launch with a device-side fault (an assertion trap, say); the
  // error becomes the device's sticky error.
  [[noreturn]] void trap(CudaError error) const { throw DeviceFault{error}; }

  // The context of the kernel body running on the calling thread, or null.
  static KernelContext* current();

 private:
  KernelDevice& device_;
  int device_index_;
  KernelId kernel_;
  Dim3 grid_, block_;
  std::size_t dynamic_shared_;
  KernelArgs args_;
};

using HostKernel = std::function<void(KernelContext&)>;

// What cudaFuncGetAttributes reports of a kernel and what a launch is checked
// against (registers per thread times threads per block must fit the 65536
// registers of a multiprocessor).
struct KernelAttributes {
  int num_regs = 32;
  std::size_t static_shared = 0;
  int max_threads_per_block = 1024;
};

// Registers the host build of a kernel: every launch of `id` calls `body`
// once, on the thread of the launch's stream, with the shape of the whole
// grid. A persistent grid is a body that loops until it is told to end,
// pausing with sleep_for between polls. Replaces an earlier registration; a
// launch of an unregistered kernel fails with invalid_device_function.
void register_kernel(KernelId id, HostKernel body, KernelAttributes attributes = {});
void unregister_kernel(KernelId id);

// ---- the grid's other warps ----------------------------------------------------------
// A GPU's serving warp can leave bulk math to other warps of its grid and go
// on polling; the host build runs the whole grid on one thread, so the
// emulated GPU lends it a host thread for that math.

// Runs body(context) on that thread, after every body handed off before it,
// and returns at once with the hand-off's ticket (never 0; where no thread
// can take it, the body has run on the caller and the ticket is 0). When it
// has returned the doorbell activity moves, as a doorbell would.
std::uint64_t hand_off(void (*body)(void* context), void* context);
// True once the body of `ticket` has returned (0: at once); everything it
// wrote is then seen by the caller.
bool handed_off_done(std::uint64_t ticket);
// Waits until every body handed off so far has returned.
void wait_handed_off();

// ---- the hardware beneath the kernels ------------------------------------------

struct WarpId {
  int grid = 0;  // 1 primary, 2 secondary
  int block = 0;
  int warp = 0;
};

// What one poll of a grid finds of the hardware.
struct DeviceFacts {
  std::vector<int> failed_pds;            // PD instances the drives report failed
  std::vector<int> missing_pds;           // PD instances gone from the bus
  std::map<int, std::int32_t> dma_errors;  // DMA errors per PD instance this launch
  std::optional<WarpId> hung_warp;         // a warp that no longer polls
  bool assertion_waiting = false;
};

// Cheap enough to call on every poll.
DeviceFacts device_facts();
// Takes the waiting device assertion text, or none.
std::optional<std::string> take_device_assertion();

// ---- the machine as the device code reaches it ------------------------------------
// A GPU touches the rest of the machine only by its stores to mapped memory,
// and keeps time by its own clock. These are the host build's forms of both;
// the device code calls nothing else of the machine.

// The device code's store of `value` to a 32-bit doorbell in mapped memory (a
// drive's queue or a driver's), ordered after the stores before it. The agent
// that serves the doorbell, in whatever process, notices it at once.
void store_doorbell(std::uint32_t* doorbell, std::uint32_t value);

// Tells a host thread that waits on mapped memory the device code wrote (a
// posted completion) that it changed. A GPU's host polls instead.
void notify_host();

// How many doorbells of the GPU's and drive completions the machine has
// seen, wrapping: read it before looking for work, then idle with it.
std::uint64_t doorbell_activity();

// Idles the calling grid until a doorbell of the GPU's is rung (a drive
// group's doorbell page) or a drive posts a completion, in any process of
// the machine, after `seen` was read, or until `timeout` of real time has
// passed. The wait never shortens with a sped-up platform clock, as
// a GPU waiting for work takes no part in the machine's time. True when the
// activity moved. `poll` is how long a GPU's grid would poll first; the
// emulated GPU sleeps on the line for that too, as a GPU's polling takes
// nothing from its host.
bool idle_until_doorbell(std::uint64_t seen, std::chrono::microseconds timeout, std::chrono::microseconds poll = {});

// The device clock (the GPU's global timer) in nanoseconds: machine time,
// which tests can speed up.
std::uint64_t device_clock_ns();

// Real time in nanoseconds, never sped up: the pace at which the simulated
// drives serve their commands.
std::uint64_t real_clock_ns();

}  // namespace kalvo::platform::gpu
