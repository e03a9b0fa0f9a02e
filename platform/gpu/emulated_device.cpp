/*
 * Keeps one process-wide table of kernel bodies and runs a body on the calling thread, turning
 * what it throws into a CUDA error code. A body is registered under its KernelId, copied out by
 * find_kernel and run by run_kernel, which publishes the context that KernelContext::current()
 * returns on that thread. One mutex guards the table and the misuse handler, and is not held while
 * a body or the handler runs.
 */
#include "gpu/emulated_device.h"

#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gpu/emulated_internal.h"

namespace kalvo::platform::gpu {

namespace {

thread_local KernelContext* current_context = nullptr;

struct Registry {
  std::mutex mutex;
  std::map<KernelId, emu::KernelEntry> kernels;
  emu::MisuseHandler misuse;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

KernelContext::KernelContext(KernelDevice& device, int device_index, KernelId kernel, Dim3 grid, Dim3 block,
                             std::size_t dynamic_shared, const KernelArgs& args)
    : device_(device),
      device_index_(device_index),
      kernel_(kernel),
      grid_(grid),
      block_(block),
      dynamic_shared_(dynamic_shared),
      args_(args) {}

// Throws instead of returning null, so a body stops at the bad access; run_kernel turns the fault
// into illegal_address.
void* KernelContext::resolve(DevicePtr address, std::size_t length) const {
  if (void* host = device_.find(address, length)) return host;
  emu::report_misuse(fmt::format("kernel {} on device {} reached {:#x}+{}, which is no device memory",
                            kernel_signature(kernel_).name, device_index_, address, length));
  throw DeviceFault{CudaError::illegal_address};
}

KernelContext* KernelContext::current() { return current_context; }

void register_kernel(KernelId id, HostKernel body, KernelAttributes attributes) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.kernels[id] = emu::KernelEntry{std::move(body), attributes};
}

void unregister_kernel(KernelId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.kernels.erase(id);
}

namespace emu {

// Returns a copy, so a queued launch keeps its body if the kernel is unregistered or replaced
// meanwhile.
std::optional<KernelEntry> find_kernel(KernelId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.kernels.find(id);
  if (it == r.kernels.end()) return std::nullopt;
  return it->second;
}

CudaError run_kernel(const HostKernel& body, KernelContext& context) {
  // The outer context is put back afterwards, so a body that runs another kernel on its own thread
  // finds its own context again.
  KernelContext* outer = std::exchange(current_context, &context);
  CudaError result = CudaError::success;
  try {
    body(context);
  } catch (const DeviceFault& fault) {
    result = fault.error;
  } catch (const std::exception& e) {
    report_misuse(fmt::format("kernel {} threw: {}", kernel_signature(context.kernel()).name, e.what()));
    result = CudaError::launch_failure;
  }
  current_context = outer;
  return result;
}

MisuseHandler set_misuse_handler(MisuseHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.misuse, std::move(handler));
}

void report_misuse(const std::string& what) {
  spdlog::error("emulated GPU: {}", what);
  MisuseHandler handler;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied under the lock and called after it is released: a handler that calls
    // set_misuse_handler would otherwise deadlock.
    handler = r.misuse;
  }
  if (handler) handler(what);
}

}  // namespace emu

}  // namespace kalvo::platform::gpu
