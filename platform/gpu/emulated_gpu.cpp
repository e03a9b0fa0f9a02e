/*
 * Answers CUDA runtime, driver and NVML calls from a machine description, with one Device per GPU
 * that owns its address space and its streams. A runtime call on the current device first meets
 * that device's sticky error, then an injected fault, then its own work, and a failure becomes the
 * calling thread's last error. Copies, memsets and kernels run through the stream engine and look
 * their addresses up again when they run. Driver and NVML calls return their own codes and leave
 * the last error alone. Driver models, locked clocks and scripted clock readings live in the
 * machine's state file and so pass from one process to the next; flags, limits and compute mode
 * last as long as the object.
 */
#include "gpu/emulated_gpu.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gpu/emulated_internal.h"
#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo::platform::gpu {

using nlohmann::json;

namespace {

// A copy out of device memory may run while a kernel writes the same bytes,
// as a GPU's copy engine allows (the host reads the device's print ring while
// the device adds to it). The copy reads word by word as relaxed atomics, so
// each word arrives whole and the overlap is the device's race to order, as
// on a GPU, not an unordered access of this process.
void copy_device_bytes(void* dst, const void* src, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(dst);
  // The const is cast away because atomic_ref is taken over a non-const type here; the source is
  // only loaded from, never stored to.
  auto* in = static_cast<std::uint8_t*>(const_cast<void*>(src));
  auto byte = [](std::uint8_t& b) { return std::atomic_ref<std::uint8_t>(b).load(std::memory_order_relaxed); };
  std::size_t i = 0;
  // Single bytes up to the first 8-byte boundary of the source, since atomic_ref on a 64-bit word
  // needs an aligned object. A source address ending in 5 with count 20 copies 3 single bytes,
  // then 2 words, then 1 last byte.
  for (; i < count && reinterpret_cast<std::uintptr_t>(in + i) % 8 != 0; ++i) out[i] = byte(in[i]);
  for (; i + 8 <= count; i += 8) {
    const std::uint64_t word =
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(in + i)).load(std::memory_order_relaxed);
    // Only the source has been aligned; the destination may sit at any address, so the word is
    // stored with memcpy.
    std::memcpy(out + i, &word, 8);
  }
  for (; i < count; ++i) out[i] = byte(in[i]);
}

// Numbers the EmulatedGpu objects of this process, so thread_state can tell state left by an
// earlier object from its own.
std::atomic<std::uint64_t> generations{0};
// The object constructed last, or null once that one is destroyed.
std::atomic<EmulatedGpu*> active_gpu{nullptr};

constexpr std::size_t kDefaultStackSize = 1024;
constexpr int kRegistersPerMultiprocessor = 65536;
constexpr int kMaxSharedPerBlock = 101376;  // opt-in maximum of compute capability 8.x
constexpr int kDefaultSharedPerBlock = 49152;

// Made of the process id and 64 random bits, because process ids are reused and boot() must see a
// later process as a new start. Each EmulatedGpu makes its own token, so a second object in one
// process also counts as a reboot.
std::string new_boot_token() {
  std::random_device random;
  return fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
}

// ---- machine facts ---------------------------------------------------------

std::array<std::uint8_t, 16> parse_uuid(const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  // Starts behind the four characters of the "GPU-" prefix and takes two hex digits per byte,
  // stepping over dashes: in "GPU-1a2b-3c", index 4 gives 0x1a, 6 gives 0x2b, 8 is skipped and 9
  // gives 0x3c. A short text leaves the remaining bytes zero; a pair without hex digits makes stoi
  // throw.
  for (std::size_t i = 4; i + 1 < text.size() && n < bytes.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    bytes[n++] = static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return bytes;
}

DeviceProperties properties_of(const machine::Gpu& gpu) {
  DeviceProperties p;
  p.name = gpu.name;
  p.uuid = parse_uuid(gpu.uuid);
  p.total_global_mem = gpu.memory;
  p.multiprocessor_count = gpu.sm_count;
  // Expects one digit, a separator and one digit: "8.6" gives 8 from position 0 and 6 from
  // position 2.
  p.major = gpu.compute_capability[0] - '0';
  p.minor = gpu.compute_capability[2] - '0';
  // Preset to zero so that a part sscanf cannot read stays 0. The parts are hexadecimal:
  // "0000:3b:00.0" gives bus 59. The function number is parsed but not kept.
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  std::sscanf(gpu.pci_address.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function);
  p.pci_domain = static_cast<int>(domain);
  p.pci_bus = static_cast<int>(bus);
  p.pci_device = static_cast<int>(device);
  return p;
}

// ---- state.json "gpu" --------------------------------------------------------

const char* model_text(DriverModel m) { return m == DriverModel::tcc ? "TCC" : "WDDM"; }

DriverModel model_from(const json& entry, const char* key, const std::string& uuid) {
  // A missing key becomes a null value, which equals neither text, so it ends in the same
  // MachineError as a misspelt model.
  const json& v = entry.contains(key) ? entry[key] : json();
  if (v == "TCC") return DriverModel::tcc;
  if (v == "WDDM") return DriverModel::wddm;
  throw machine::MachineError("state.json", "gpu." + uuid + "." + key, "expected TCC or WDDM");
}

struct BootState {
  DriverModel current;
  DriverModel pending;
};

// Starts one GPU: the first process takes the machine file's models; a later
// one applies the pending model, as a reboot would, and clears locked clocks.
BootState boot(const machine::Gpu& gpu, const std::string& token) {
  // Filled inside the update from the entry just written, so the Device starts with the models
  // that the state file holds.
  BootState result{};
  machine::update_state([&](json& s) {
    // A missing or wrongly typed "gpu" is replaced by an object; indexing it by uuid would throw
    // otherwise.
    if (!s.contains("gpu") || !s["gpu"].is_object()) s["gpu"] = json::object();
    json& entry = s["gpu"][gpu.uuid];
    if (!entry.is_object() || !entry.contains("boot")) {
      // The whole entry is replaced, so a clock script or a lock written before the GPU's first
      // start is dropped here.
      entry = {{"driver_model", gpu.driver_model}, {"pending_driver_model", gpu.pending_driver_model}};
    } else if (entry["boot"] != token) {
      // With current WDDM and pending TCC, a new token makes both TCC, since the pending value
      // itself stays. The fallback serves an entry that has no pending model.
      entry["driver_model"] = entry.value("pending_driver_model", gpu.pending_driver_model);
      entry.erase("locked_clocks");
    }
    // Marks this start as done: a second boot with the same token changes neither the models nor
    // the locks.
    entry["boot"] = token;
    result.current = model_from(entry, "driver_model", gpu.uuid);
    result.pending = model_from(entry, "pending_driver_model", gpu.uuid);
  });
  return result;
}

// Runs the change inside one update_state call and makes sure first that the GPU's entry is an
// object, so the callback may index it without checks.
void change_entry(const std::string& uuid, const std::function<void(json&)>& change) {
  machine::update_state([&](json& s) {
    if (!s.contains("gpu") || !s["gpu"].is_object()) s["gpu"] = json::object();
    json& entry = s["gpu"][uuid];
    if (!entry.is_object()) entry = json::object();
    change(entry);
  });
}

// Never writes. A missing or wrongly typed entry reads as an empty object, which callers take as
// nothing set.
json read_entry(const std::string& uuid) {
  json s = machine::read_state();
  if (s.contains("gpu") && s["gpu"].is_object() && s["gpu"].contains(uuid) && s["gpu"][uuid].is_object())
    return s["gpu"][uuid];
  return json::object();
}

std::optional<std::pair<unsigned, unsigned>> locked_from(const json& entry) {
  if (!entry.contains("locked_clocks")) return std::nullopt;
  const json& v = entry["locked_clocks"];
  // Anything but two unsigned numbers, minimum then maximum, counts as no lock rather than as an
  // error.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned()) return std::nullopt;
  return std::make_pair(v[0].get<unsigned>(), v[1].get<unsigned>());
}

// The next SM clock reading: the front of the script, else the machine's
// clock held below the locked maximum.
unsigned read_sm_clock(const machine::Gpu& gpu) {
  json entry = read_entry(gpu.uuid);
  const json script = entry.value("sm_clocks", json::array());
  if (script.is_array() && !script.empty()) {
    // The copy read above only shows whether a script is worth trying. The reading is taken inside
    // the update, where the list is checked again because another reader may have emptied it;
    // taken then stays empty and the machine's clock is used.
    std::optional<unsigned> taken;
    change_entry(gpu.uuid, [&](json& e) {
      json& list = e["sm_clocks"];
      if (!list.is_array() || list.empty()) return;
      if (!list[0].is_number_unsigned())
        throw machine::MachineError("state.json", "gpu." + gpu.uuid + ".sm_clocks", "expected numbers");
      // A script of 1500, 1200 answers 1500, then 1200, and after that the machine's clock.
      // Scripted readings are returned as they are, without regard to locked clocks.
      taken = list[0].get<unsigned>();
      list.erase(0);
    });
    if (taken) return *taken;
  }
  unsigned mhz = static_cast<unsigned>(gpu.sm_clock_mhz);
  // A lock only lowers the reading: with a clock of 1800 and a lock of 300 to 1500 it is 1500,
  // while a clock of 1200 under a lock of 1300 to 1500 stays 1200.
  if (auto locked = locked_from(entry)) mhz = std::min(mhz, locked->second);
  return mhz;
}

// ---- error texts -------------------------------------------------------------

struct ErrorText {
  CudaError error;
  const char* text;
};

// Searched by error_string. A code without a row gets the fallback text there, so a new CudaError
// needs a row here.
constexpr ErrorText kErrorTexts[] = {
    {CudaError::success, "no error"},
    {CudaError::invalid_value, "an argument is out of range"},
    {CudaError::memory_allocation, "device memory exhausted"},
    {CudaError::initialization_error, "the GPU could not be initialised"},
    {CudaError::invalid_configuration, "the launch shape is not valid for this GPU"},
    {CudaError::invalid_symbol, "no such device symbol"},
    {CudaError::invalid_device_pointer, "not a device allocation"},
    {CudaError::insufficient_driver, "the GPU driver is missing or too old"},
    {CudaError::missing_configuration, "no launch configuration"},
    {CudaError::invalid_device_function, "no device code for this kernel"},
    {CudaError::no_device, "no GPU is present"},
    {CudaError::invalid_device, "no GPU with this number"},
    {CudaError::unsupported_limit, "this limit is not supported"},
    {CudaError::invalid_resource_handle, "not a valid stream or handle"},
    {CudaError::not_ready, "work is still running"},
    {CudaError::illegal_address, "a kernel reached an address that is no device memory"},
    {CudaError::launch_out_of_resources, "the launch needs more registers than a multiprocessor has"},
    {CudaError::assert_triggered, "a device-side assertion failed"},
    {CudaError::host_memory_already_registered, "the host range is already registered"},
    {CudaError::host_memory_not_registered, "the host range is not registered"},
    {CudaError::launch_failure, "a kernel failed"},
    {CudaError::not_supported, "not supported"},
    {CudaError::unknown, "unknown error"},
};

// The number from the fault table is used directly as the error code. Calls are looked up by their
// CUDA API names, not by the method names of this class.
CudaError injected(std::string_view call, std::string_view detail) {
  return static_cast<CudaError>(machine::take_fault(call, detail));
}

bool valid_shape(Dim3 grid, Dim3 block, const emu::KernelAttributes& attributes) {
  if (grid.x < 1 || grid.x > 0x7FFFFFFFu || grid.y < 1 || grid.y > 65535 || grid.z < 1 || grid.z > 65535)
    return false;
  if (block.x < 1 || block.x > 1024 || block.y < 1 || block.y > 1024 || block.z < 1 || block.z > 64) return false;
  // Each axis can pass alone while the product is too large: 32 x 32 x 2 is 2048 threads, above
  // the cap of 1024. A kernel may set a lower cap of its own, but not a higher one.
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  return threads <= static_cast<std::uint64_t>(std::min(1024, attributes.max_threads_per_block));
}

bool fits_registers(Dim3 block, const emu::KernelAttributes& attributes) {
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  // Registers are counted by whole warps of 32 threads, so a partly filled warp costs as much as a
  // full one. 1000 threads make 32 warps, or 1024 threads; with 64 registers each that is exactly
  // 65536 and fits, with 65 it is 66560 and does not.
  const std::uint64_t warps = (threads + 31) / 32;
  return warps * 32 * static_cast<std::uint64_t>(attributes.num_regs) <= kRegistersPerMultiprocessor;
}

}  // namespace

// ---- devices -----------------------------------------------------------------

struct KernelTuning {
  int max_dynamic_shared = -1;  // -1: the default for its static size
  // -1 stands for no preference; func_set_attribute accepts it too, which undoes an earlier
  // percentage.
  int carveout = -1;
};

// One GPU, and also what a running kernel sees as its KernelDevice. Its address serves as its NVML
// handle and as its primary context handle, so a Device must not move while the EmulatedGpu lives;
// devices_ therefore holds pointers.
struct EmulatedGpu::Device final : emu::KernelDevice {
  Device(int i, const machine::Gpu& gpu, BootState state)
      : index(i), machine_gpu(gpu), props(properties_of(gpu)), memory(i, gpu.memory),
        driver_model(state.current), pending_driver_model(state.pending) {}

  // The lookup behind KernelContext::resolve; null means that the range is no device memory.
  void* find(DevicePtr address, std::size_t length) override { return memory.find(address, length); }
  void* variable(DeviceVar var) override { return memory.variable_storage(var); }
  bool sleep_for(std::chrono::microseconds duration) override {
    // Books the CPU time of this wait as the simulated machine's, not as the kernel's.
    const emu::MachineCpu counted;
    return streams.sleep_for(duration);
  }
  bool stopping() override { return streams.stopping(); }

  const int index;
  // A copy, so the Machine handed to the constructor need not outlive it.
  const machine::Gpu machine_gpu;
  const DeviceProperties props;
  emu::DeviceAddressSpace memory;
  emu::StreamEngine streams;  // after memory: stopped before the memory goes
  // The first sticky error of the device, 0 while there is none. It is never cleared, so later
  // runtime work on the device fails with it. It is atomic and outside the mutex because queued
  // work sets it while host calls read it.
  std::atomic<int> sticky{0};

  std::mutex mutex;  // guards what follows
  unsigned flags = 0;
  std::size_t stack_size = kDefaultStackSize;
  // Retains not yet matched by a release; it never falls below zero.
  int primary_refs = 0;
  std::map<KernelId, KernelTuning> tuning;
  ComputeMode compute_mode = ComputeMode::default_mode;
  DriverModel driver_model;
  DriverModel pending_driver_model;
};

EmulatedGpu::EmulatedGpu(const machine::Machine& m)
    : generation_(++generations), boot_token_(new_boot_token()) {
  // Constructing the object is the GPUs' power-up: boot() rewrites each one's state entry, all
  // with the same token. A driver model in the state file that cannot be read makes the
  // construction throw.
  for (std::size_t i = 0; i < m.gpus.size(); ++i)
    devices_.push_back(std::make_unique<Device>(static_cast<int>(i), m.gpus[i], boot(m.gpus[i], boot_token_)));
  // Published last, so a thread that calls active() does not find a half-filled device list. A
  // later object takes the place of an earlier one.
  active_gpu = this;
}

EmulatedGpu::~EmulatedGpu() {
  EmulatedGpu* self = this;
  // Clears the pointer only if it still names this object: if B was made after A, destroying A
  // leaves B active. The exchange writes to its first argument on failure, hence the local copy of
  // this.
  active_gpu.compare_exchange_strong(self, nullptr);
  // All streams stop before the first Device is destroyed, while every device and the rest of this
  // object are still whole.
  for (auto& d : devices_) d->streams.stop();
}

EmulatedGpu* EmulatedGpu::active() { return active_gpu; }

EmulatedGpu::ThreadState& EmulatedGpu::thread_state() {
  // One state per thread, shared by all EmulatedGpu objects. When the generation differs, the
  // thread starts again on device 0 with no error, so a device number chosen on an earlier object
  // cannot index this one's list. A thread that alternates between two live objects loses its
  // choice at each switch.
  thread_local ThreadState state;
  if (state.generation != generation_) state = ThreadState{generation_, 0, CudaError::success};
  return state;
}

EmulatedGpu::Device* EmulatedGpu::device_at(int index) const {
  // Null for a number out of range, which callers turn into their own error code.
  return index >= 0 && static_cast<std::size_t>(index) < devices_.size() ? devices_[index].get() : nullptr;
}

// An unknown device answers 0 here and in the queries below, the same as a device with nothing to
// count.
int EmulatedGpu::primary_context_refs(int device) const {
  Device* d = device_at(device);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  return d->primary_refs;
}

std::size_t EmulatedGpu::host_registration_count(int device) const {
  Device* d = device_at(device);
  return d ? d->memory.registration_count() : 0;
}

std::uint64_t EmulatedGpu::allocated_bytes(int device) const {
  Device* d = device_at(device);
  return d ? d->memory.allocated_bytes() : 0;
}

unsigned EmulatedGpu::device_flags(int device) const {
  Device* d = device_at(device);
  if (!d) return 0;
  std::lock_guard lock(d->mutex);
  return d->flags;
}

int EmulatedGpu::nvml_init_count() const {
  std::lock_guard lock(nvml_mutex_);
  return nvml_init_count_;
}

// Sets the device even when it returns a sticky error, so that done() gets it; with no GPUs the
// pointer keeps the caller's null. The thread's device is in range by then, since set_device
// refuses other numbers and 0 exists once the list is not empty.
CudaError EmulatedGpu::context(Device** device) {
  if (devices_.empty()) return CudaError::no_device;
  Device* d = device_at(thread_state().device);
  *device = d;
  if (const int sticky = d->sticky.load()) return static_cast<CudaError>(sticky);
  return CudaError::success;
}

// The common exit of runtime calls. Success leaves an older last error in place, so it stays
// visible until get_last_error takes it. The device may be null when the call failed before one
// was chosen.
CudaError EmulatedGpu::done(Device* device, CudaError error) {
  if (error == CudaError::success) return error;
  thread_state().last_error = error;
  if (device && is_sticky(error)) {
    int none = 0;
    // Exchanges only against 0, so the first sticky error stays and later ones do not replace it.
    device->sticky.compare_exchange_strong(none, static_cast<int>(error));
  }
  return error;
}

template <typename Body>
CudaError EmulatedGpu::runtime_call(std::string_view call, std::string_view detail, Body&& body) {
  // The order matters: a device with a sticky error answers before the fault table is asked, and
  // the body runs only with a valid device and no error so far. Whatever the body returns passes
  // through done().
  Device* d = nullptr;
  CudaError e = context(&d);
  if (e == CudaError::success) e = injected(call, detail);
  if (e == CudaError::success) e = body(*d);
  return done(d, e);
}

// ---- runtime: devices ---------------------------------------------------------

CudaError EmulatedGpu::get_device_count(int* count) {
  // Needs no current device, so it still answers after a sticky error. The count is zeroed before
  // the fault lookup, so an injected failure leaves 0 and not an old value; a machine without GPUs
  // gives 0 together with no_device.
  if (!count) return done(nullptr, CudaError::invalid_value);
  *count = 0;
  if (CudaError e = injected("cudaGetDeviceCount", {}); e != CudaError::success) return done(nullptr, e);
  *count = static_cast<int>(devices_.size());
  return done(nullptr, devices_.empty() ? CudaError::no_device : CudaError::success);
}

CudaError EmulatedGpu::set_device(int device) {
  // Does not go through runtime_call, so a thread can leave a device that has a sticky error and
  // select another.
  if (CudaError e = injected("cudaSetDevice", std::to_string(device)); e != CudaError::success)
    return done(nullptr, e);
  if (devices_.empty()) return done(nullptr, CudaError::no_device);
  if (!device_at(device)) return done(nullptr, CudaError::invalid_device);
  thread_state().device = device;
  return CudaError::success;
}

CudaError EmulatedGpu::get_device(int* device) {
  if (!device) return done(nullptr, CudaError::invalid_value);
  if (devices_.empty()) return done(nullptr, CudaError::no_device);
  *device = thread_state().device;
  return CudaError::success;
}

CudaError EmulatedGpu::set_device_flags(unsigned flags) {
  return runtime_call("cudaSetDeviceFlags", std::to_string(flags), [&](Device& d) {
    // Bits 0 to 4 are accepted: 0x08 passes, 0x20 is refused.
    if (flags & ~0x1Fu) return CudaError::invalid_value;
    std::lock_guard lock(d.mutex);
    d.flags = flags;
    return CudaError::success;
  });
}

CudaError EmulatedGpu::get_device_properties(DeviceProperties* props, int device) {
  if (!props) return done(nullptr, CudaError::invalid_value);
  if (CudaError e = injected("cudaGetDeviceProperties", std::to_string(device)); e != CudaError::success)
    return done(nullptr, e);
  Device* d = device_at(device);
  // The number is the caller's, not the thread's current device, so the two cases are told apart
  // here: a machine without GPUs, and a number that none of its GPUs has.
  if (!d) return done(nullptr, devices_.empty() ? CudaError::no_device : CudaError::invalid_device);
  *props = d->props;
  return CudaError::success;
}

CudaError EmulatedGpu::driver_get_version(int* version) {
  // The first GPU's entry speaks for the whole machine. Without GPUs the version is 0 and the call
  // still succeeds.
  if (!version) return done(nullptr, CudaError::invalid_value);
  if (CudaError e = injected("cudaDriverGetVersion", {}); e != CudaError::success) return done(nullptr, e);
  *version = devices_.empty() ? 0 : devices_[0]->machine_gpu.cuda_driver_version;
  return CudaError::success;
}

CudaError EmulatedGpu::device_get_limit(std::size_t* value, Limit limit) {
  return runtime_call("cudaDeviceGetLimit", {}, [&](Device& d) {
    // Arguments are checked inside the body, so a sticky error or an injected fault wins over a
    // bad argument.
    if (!value) return CudaError::invalid_value;
    if (limit != Limit::stack_size) return CudaError::unsupported_limit;
    std::lock_guard lock(d.mutex);
    *value = d.stack_size;
    return CudaError::success;
  });
}

CudaError EmulatedGpu::device_set_limit(Limit limit, std::size_t value) {
  return runtime_call("cudaDeviceSetLimit", std::to_string(value), [&](Device& d) {
    if (limit != Limit::stack_size) return CudaError::unsupported_limit;
    if (value == 0) return CudaError::invalid_value;
    std::lock_guard lock(d.mutex);
    d.stack_size = value;
    return CudaError::success;
  });
}

CudaError EmulatedGpu::device_synchronize() {
  // An error that the engine returns here becomes this thread's last error through runtime_call.
  return runtime_call("cudaDeviceSynchronize", {}, [&](Device& d) { return d.streams.synchronize_all(); });
}

CudaError EmulatedGpu::get_last_error() {
  Device* d = device_at(thread_state().device);
  // A sticky error is returned at each call and is not cleared. An ordinary one is handed out
  // once: after a failed allocation the first call returns memory_allocation, the next one
  // success.
  if (d && d->sticky.load()) return static_cast<CudaError>(d->sticky.load());
  return std::exchange(thread_state().last_error, CudaError::success);
}

// Like get_last_error, but the thread's error stays in place for the next call.
CudaError EmulatedGpu::peek_at_last_error() {
  Device* d = device_at(thread_state().device);
  if (d && d->sticky.load()) return static_cast<CudaError>(d->sticky.load());
  return thread_state().last_error;
}

const char* EmulatedGpu::error_string(CudaError error) {
  for (const ErrorText& t : kErrorTexts)
    if (t.error == error) return t.text;
  return "unrecognised error code";
}

// ---- runtime: memory -------------------------------------------------------------

CudaError EmulatedGpu::get_symbol_address(DevicePtr* address, DeviceVar var) {
  return runtime_call("cudaGetSymbolAddress", device_var_info(var).name, [&](Device& d) {
    if (!address) return CudaError::invalid_value;
    *address = d.memory.variable_address(var);
    return CudaError::success;
  });
}

CudaError EmulatedGpu::copy_to_device(Device& d, DevicePtr dst, const void* src, std::size_t count, Stream stream,
                                      bool sync) {
  // Tested before the pointers, so an empty copy succeeds even with a null source or an address
  // that is nothing.
  if (count == 0) return CudaError::success;
  if (!src) return CudaError::invalid_value;
  // Checked now so that the caller gets the error from this call; the host address found is
  // dropped, because the copy looks it up again when it runs.
  if (!d.memory.find(dst, count)) {
    emu::report_misuse(fmt::format("copy of {} bytes to {:#x}, which is no device memory", count, dst));
    return CudaError::invalid_value;
  }
  // Holds the source pointer, not the bytes: for an asynchronous copy the caller must keep the
  // source alive and unchanged until the stream has run it. The device reference stays valid
  // because its streams stop before it is destroyed.
  auto op = [&d, dst, src, count] {
    // Tested again at run time, since a kernel queued earlier may have failed after this copy was
    // accepted.
    if (const int sticky = d.sticky.load()) return static_cast<CudaError>(sticky);
    void* to = d.memory.find(dst, count);
    if (!to) {
      emu::report_misuse(fmt::format("copy to {:#x}, which was freed before the copy ran", dst));
      return CudaError::invalid_value;
    }
    std::memcpy(to, src, count);
    return CudaError::success;
  };
  // A synchronous copy ignores the stream argument, which is why its callers pass null.
  return sync ? d.streams.run_sync(op) : d.streams.enqueue(stream, op);
}

CudaError EmulatedGpu::copy_from_device(Device& d, void* dst, DevicePtr src, std::size_t count, Stream stream,
                                        bool sync) {
  if (count == 0) return CudaError::success;
  if (!dst) return CudaError::invalid_value;
  if (!d.memory.find(src, count)) {
    emu::report_misuse(fmt::format("copy of {} bytes from {:#x}, which is no device memory", count, src));
    return CudaError::invalid_value;
  }
  // As in copy_to_device, the range is looked up again when the copy runs, and for an asynchronous
  // copy the destination must stay alive until then.
  auto op = [&d, dst, src, count] {
    if (const int sticky = d.sticky.load()) return static_cast<CudaError>(sticky);
    const void* from = d.memory.find(src, count);
    if (!from) {
      emu::report_misuse(fmt::format("copy from {:#x}, which was freed before the copy ran", src));
      return CudaError::invalid_value;
    }
    // Not memcpy, because a kernel may be writing these bytes at the same time.
    copy_device_bytes(dst, from, count);
    return CudaError::success;
  };
  return sync ? d.streams.run_sync(op) : d.streams.enqueue(stream, op);
}

namespace {

bool inside(DeviceVar var, std::size_t count, std::size_t offset) {
  const std::size_t size = device_var_info(var).size;
  // Subtracts instead of adding, because offset + count could wrap. For a variable of 16 bytes,
  // offset 8 and a count of 2^64 - 4 would add up to 4 and pass; here the count is compared with 8
  // and refused.
  return offset <= size && count <= size - offset;
}

std::string symbol_detail(DeviceVar var) { return std::string(device_var_info(var).name); }

}  // namespace

CudaError EmulatedGpu::memcpy_to_symbol(DeviceVar var, const void* src, std::size_t count, std::size_t offset) {
  return runtime_call("cudaMemcpyToSymbol", symbol_detail(var), [&](Device& d) {
    // Bounds the copy by the variable's own size; the lookup in copy_to_device only asks whether
    // the range is device memory.
    if (!inside(var, count, offset)) return CudaError::invalid_value;
    return copy_to_device(d, d.memory.variable_address(var) + offset, src, count, nullptr, true);
  });
}

CudaError EmulatedGpu::memcpy_to_symbol_async(DeviceVar var, const void* src, std::size_t count,
                                              std::size_t offset, Stream stream) {
  return runtime_call("cudaMemcpyToSymbolAsync", symbol_detail(var), [&](Device& d) {
    if (!inside(var, count, offset)) return CudaError::invalid_value;
    return copy_to_device(d, d.memory.variable_address(var) + offset, src, count, stream, false);
  });
}

CudaError EmulatedGpu::memcpy_from_symbol(void* dst, DeviceVar var, std::size_t count, std::size_t offset) {
  return runtime_call("cudaMemcpyFromSymbol", symbol_detail(var), [&](Device& d) {
    if (!inside(var, count, offset)) return CudaError::invalid_value;
    return copy_from_device(d, dst, d.memory.variable_address(var) + offset, count, nullptr, true);
  });
}

CudaError EmulatedGpu::memcpy_from_symbol_async(void* dst, DeviceVar var, std::size_t count, std::size_t offset,
                                                Stream stream) {
  return runtime_call("cudaMemcpyFromSymbolAsync", symbol_detail(var), [&](Device& d) {
    if (!inside(var, count, offset)) return CudaError::invalid_value;
    return copy_from_device(d, dst, d.memory.variable_address(var) + offset, count, stream, false);
  });
}

CudaError EmulatedGpu::host_register(void* host, std::size_t length, unsigned flags) {
  return runtime_call("cudaHostRegister", fmt::format("host={},len={},flags={}", host, length, flags),
                      [&](Device& d) { return d.memory.register_host(host, length, flags); });
}

CudaError EmulatedGpu::host_get_device_pointer(DevicePtr* device, void* host, unsigned flags) {
  return runtime_call("cudaHostGetDevicePointer", fmt::format("host={}", host), [&](Device& d) {
    // No flags are accepted, so a nonzero value is an error before the registration is looked up.
    if (!device || flags != 0) return CudaError::invalid_value;
    *device = 0;
    const CudaError e = d.memory.device_pointer_of(host, device);
    // Returned to the caller and also reported as misuse, so a test notices it even if the caller
    // ignores the code.
    if (e != CudaError::success)
      emu::report_misuse(fmt::format("device pointer asked for host address {}, which is not registered", host));
    return e;
  });
}

CudaError EmulatedGpu::host_unregister(void* host) {
  return runtime_call("cudaHostUnregister", fmt::format("host={}", host), [&](Device& d) {
    const CudaError e = d.memory.unregister_host(host);
    if (e != CudaError::success)
      emu::report_misuse(fmt::format("unregister of host address {}, which is not registered", host));
    return e;
  });
}

CudaError EmulatedGpu::device_malloc(DevicePtr* pointer, std::size_t length) {
  return runtime_call("cudaMalloc", std::to_string(length),
                      [&](Device& d) { return d.memory.allocate(length, pointer); });
}

CudaError EmulatedGpu::device_free(DevicePtr pointer) {
  return runtime_call("cudaFree", {}, [&](Device& d) {
    const CudaError e = d.memory.release(pointer);
    if (e != CudaError::success)
      emu::report_misuse(fmt::format("free of {:#x}, which is no device allocation", pointer));
    return e;
  });
}

namespace {

std::string copy_detail(const char* direction, emu::DeviceAddressSpace& memory, DevicePtr address) {
  // This text stands unless find puts a region's name in its place. Only one byte is looked up,
  // since the text merely describes the copy for the fault table; copy_to_device or
  // copy_from_device checks the full range.
  std::string_view name = "no device memory";
  memory.find(address, 1, &name);
  return fmt::format("{} {}", direction, name);
}

}  // namespace

CudaError EmulatedGpu::memcpy_htod(DevicePtr dst, const void* src, std::size_t count) {
  Device* d = nullptr;
  // The device is needed before runtime_call because its memory names the destination in the
  // detail text. Without this return a machine with no GPUs would reach a null device on the next
  // line. runtime_call then repeats the check for itself.
  if (CudaError e = context(&d); e != CudaError::success) return done(d, e);
  return runtime_call("cudaMemcpy", copy_detail("HtoD", d->memory, dst),
                      [&](Device& dev) { return copy_to_device(dev, dst, src, count, nullptr, true); });
}

CudaError EmulatedGpu::memcpy_dtoh(void* dst, DevicePtr src, std::size_t count) {
  Device* d = nullptr;
  if (CudaError e = context(&d); e != CudaError::success) return done(d, e);
  return runtime_call("cudaMemcpy", copy_detail("DtoH", d->memory, src),
                      [&](Device& dev) { return copy_from_device(dev, dst, src, count, nullptr, true); });
}

CudaError EmulatedGpu::memcpy_htod_async(DevicePtr dst, const void* src, std::size_t count, Stream stream) {
  Device* d = nullptr;
  if (CudaError e = context(&d); e != CudaError::success) return done(d, e);
  return runtime_call("cudaMemcpyAsync", copy_detail("HtoD", d->memory, dst),
                      [&](Device& dev) { return copy_to_device(dev, dst, src, count, stream, false); });
}

CudaError EmulatedGpu::memcpy_dtoh_async(void* dst, DevicePtr src, std::size_t count, Stream stream) {
  Device* d = nullptr;
  if (CudaError e = context(&d); e != CudaError::success) return done(d, e);
  return runtime_call("cudaMemcpyAsync", copy_detail("DtoH", d->memory, src),
                      [&](Device& dev) { return copy_from_device(dev, dst, src, count, stream, false); });
}

CudaError EmulatedGpu::device_memset(DevicePtr dst, int value, std::size_t count) {
  return runtime_call("cudaMemset", {}, [&](Device& d) {
    if (count == 0) return CudaError::success;
    if (!d.memory.find(dst, count)) {
      emu::report_misuse(fmt::format("memset of {} bytes at {:#x}, which is no device memory", count, dst));
      return CudaError::invalid_value;
    }
    // Runs through the engine like a synchronous copy, so the range is looked up again in case it
    // was freed in between.
    return d.streams.run_sync([&d, dst, value, count] {
      void* to = d.memory.find(dst, count);
      if (!to) return CudaError::invalid_value;
      // Only the low byte of the value counts: 0x1FF fills the range with 0xFF.
      std::memset(to, value, count);
      return CudaError::success;
    });
  });
}

// ---- runtime: streams and kernels ---------------------------------------------------

CudaError EmulatedGpu::stream_create(Stream* stream) {
  return runtime_call("cudaStreamCreate", {}, [&](Device& d) {
    // Checked before the stream is made, so a null argument leaves no stream behind that nobody
    // could destroy.
    if (!stream) return CudaError::invalid_value;
    *stream = d.streams.create();
    return CudaError::success;
  });
}

CudaError EmulatedGpu::stream_destroy(Stream stream) {
  return runtime_call("cudaStreamDestroy", {}, [&](Device& d) { return d.streams.destroy(stream); });
}

CudaError EmulatedGpu::stream_synchronize(Stream stream) {
  return runtime_call("cudaStreamSynchronize", {}, [&](Device& d) { return d.streams.synchronize(stream); });
}

CudaError EmulatedGpu::stream_query(Stream stream) {
  // Follows the steps of runtime_call by hand, because the result has to be looked at before
  // done() sees it.
  Device* d = nullptr;
  CudaError e = context(&d);
  if (e == CudaError::success) e = injected("cudaStreamQuery", {});
  if (e == CudaError::success) e = d->streams.query(stream);
  // "Not ready" is an answer, not a failure: it never becomes the last error.
  return e == CudaError::not_ready ? e : done(d, e);
}

CudaError EmulatedGpu::launch_kernel(KernelId kernel, Dim3 grid, Dim3 block, std::size_t dynamic_shared,
                                     Stream stream, const KernelArgs& args) {
  const KernelSignature& signature = kernel_signature(kernel);
  return runtime_call("cudaLaunchKernel", signature.name, [&](Device& d) {
    // Everything that can be judged from the launch itself is refused here, before the kernel is
    // queued. What goes wrong while it runs appears later, as an error of the device.
    std::optional<emu::KernelEntry> entry = emu::find_kernel(kernel);
    if (!entry) return CudaError::invalid_device_function;
    // Compares only the number of arguments with the kernel's signature, not their types.
    if (args.size() != static_cast<std::size_t>(signature.param_count)) return CudaError::invalid_value;
    if (!valid_shape(grid, block, entry->attributes)) return CudaError::invalid_configuration;
    if (!fits_registers(block, entry->attributes)) return CudaError::launch_out_of_resources;
    // The arguments and the body are captured by value: the caller's objects and the registered
    // entry may be gone when the stream gets to this kernel.
    return d.streams.enqueue(stream, [&d, kernel, grid, block, dynamic_shared, args, body = entry->body] {
      // After a sticky error the kernels still queued behind it end here without running.
      if (const int sticky = d.sticky.load()) return static_cast<CudaError>(sticky);
      emu::KernelContext context(d, d.index, kernel, grid, block, dynamic_shared, args);
      const CudaError e = emu::run_kernel(body, context);
      if (is_sticky(e)) {
        // Set here and not left to done(), because the launch call has already returned success by
        // the time the kernel fails. The exchange against 0 keeps the first error.
        int none = 0;
        d.sticky.compare_exchange_strong(none, static_cast<int>(e));
      }
      return e;
    });
  });
}

CudaError EmulatedGpu::func_set_attribute(KernelId kernel, FuncAttribute attribute, int value) {
  return runtime_call("cudaFuncSetAttribute", kernel_signature(kernel).name, [&](Device& d) {
    std::optional<emu::KernelEntry> entry = emu::find_kernel(kernel);
    if (!entry) return CudaError::invalid_device_function;
    std::lock_guard lock(d.mutex);
    // Creates the row if there is none. A row left behind by a refused value holds the defaults,
    // which read the same as no row.
    KernelTuning& tuning = d.tuning[kernel];
    switch (attribute) {
      case FuncAttribute::max_dynamic_shared_size:
        // The limit is for static and dynamic memory together: with 1376 static bytes, 100000 is
        // accepted and 100001 refused. The sign is tested first, since a negative value would turn
        // into a huge size in the cast.
        if (value < 0 || static_cast<std::size_t>(value) + entry->attributes.static_shared > kMaxSharedPerBlock)
          return CudaError::invalid_value;
        tuning.max_dynamic_shared = value;
        return CudaError::success;
      case FuncAttribute::preferred_shared_memory_carveout:
        if (value < -1 || value > 100) return CudaError::invalid_value;
        tuning.carveout = value;
        return CudaError::success;
    }
    return CudaError::invalid_value;
  });
}

CudaError EmulatedGpu::func_get_attributes(FuncAttributes* attributes, KernelId kernel) {
  return runtime_call("cudaFuncGetAttributes", kernel_signature(kernel).name, [&](Device& d) {
    if (!attributes) return CudaError::invalid_value;
    std::optional<emu::KernelEntry> entry = emu::find_kernel(kernel);
    if (!entry) return CudaError::invalid_device_function;
    std::lock_guard lock(d.mutex);
    // Looks before indexing, so that asking for attributes adds no row to the map.
    const KernelTuning tuning = d.tuning.count(kernel) ? d.tuning[kernel] : KernelTuning{};
    const int static_shared = static_cast<int>(entry->attributes.static_shared);
    attributes->shared_size_bytes = entry->attributes.static_shared;
    attributes->max_threads_per_block = std::min(1024, entry->attributes.max_threads_per_block);
    attributes->num_regs = entry->attributes.num_regs;
    // Without a setting the kernel gets what its static memory leaves of the default: 49152 less
    // 9152 is 40000, and never below 0. A value set through func_set_attribute is reported
    // unchanged, including 0.
    attributes->max_dynamic_shared_size_bytes =
        tuning.max_dynamic_shared >= 0 ? tuning.max_dynamic_shared : std::max(0, kDefaultSharedPerBlock - static_shared);
    attributes->preferred_shmem_carveout = tuning.carveout;
    return CudaError::success;
  });
}

// ---- driver API ------------------------------------------------------------------

namespace {

CuResult injected_cu(std::string_view call, std::string_view detail) {
  // Driver faults are numbers of CuResult, so an entry for a driver call must use driver codes and
  // not those of the runtime.
  return static_cast<CuResult>(machine::take_fault(call, detail));
}

}  // namespace

CuResult EmulatedGpu::cu_device_get(int* device, int ordinal) {
  if (CuResult r = injected_cu("cuDeviceGet", std::to_string(ordinal)); r != CuResult::success) return r;
  if (!device) return CuResult::invalid_value;
  if (devices_.empty()) return CuResult::no_device;
  // The handle given out is the ordinal itself, so the later driver calls can pass it straight to
  // device_at.
  if (!device_at(ordinal)) return CuResult::invalid_device;
  *device = ordinal;
  return CuResult::success;
}

CuResult EmulatedGpu::cu_primary_ctx_retain(PrimaryContext* context, int device) {
  if (CuResult r = injected_cu("cuDevicePrimaryCtxRetain", std::to_string(device)); r != CuResult::success) return r;
  Device* d = device_at(device);
  if (!d) return CuResult::invalid_device;
  if (!context) return CuResult::invalid_value;
  // Each retain counts once and yields the same handle, the address of the Device; each needs its
  // own release.
  std::lock_guard lock(d->mutex);
  ++d->primary_refs;
  *context = reinterpret_cast<PrimaryContext>(d);
  return CuResult::success;
}

CuResult EmulatedGpu::cu_primary_ctx_release(int device) {
  if (CuResult r = injected_cu("cuDevicePrimaryCtxRelease_v2", std::to_string(device)); r != CuResult::success)
    return r;
  Device* d = device_at(device);
  if (!d) return CuResult::invalid_device;
  std::lock_guard lock(d->mutex);
  // A release without a retain is an error and leaves the count at 0.
  if (d->primary_refs == 0) return CuResult::invalid_context;
  --d->primary_refs;
  return CuResult::success;
}

CuResult EmulatedGpu::cu_mem_alloc(DevicePtr* pointer, std::size_t length) {
  if (CuResult r = injected_cu("cuMemAlloc_v2", std::to_string(length)); r != CuResult::success) return r;
  if (devices_.empty()) return CuResult::no_device;
  if (!pointer || length == 0) return CuResult::invalid_value;
  // Driver allocations come from the same address space as device_malloc, on the device the thread
  // chose with set_device. Bad arguments were refused above, so a failure here is reported as
  // out_of_memory.
  const CudaError e = device_at(thread_state().device)->memory.allocate(length, pointer);
  return e == CudaError::success ? CuResult::success : CuResult::out_of_memory;
}

CuResult EmulatedGpu::cu_mem_free(DevicePtr pointer) {
  if (CuResult r = injected_cu("cuMemFree_v2", {}); r != CuResult::success) return r;
  if (devices_.empty()) return CuResult::no_device;
  // Releases through the same address space as device_free, so either call can free memory that
  // the other one allocated.
  if (device_at(thread_state().device)->memory.release(pointer) != CudaError::success) {
    emu::report_misuse(fmt::format("driver free of {:#x}, which is no device allocation", pointer));
    return CuResult::invalid_value;
  }
  return CuResult::success;
}

namespace {

bool is_allocation_address(emu::DeviceAddressSpace& memory, DevicePtr pointer) {
  std::string_view name;
  // Being device memory is not enough: a device variable is found too, but under another name, and
  // is refused.
  return memory.find(pointer, 1, &name) && name == "allocation";
}

}  // namespace

CuResult EmulatedGpu::cu_pointer_get_p2p_tokens(P2PTokens* tokens, DevicePtr pointer) {
  if (CuResult r = injected_cu("cuPointerGetAttribute", "p2p_tokens"); r != CuResult::success) return r;
  if (devices_.empty()) return CuResult::no_device;
  if (!tokens) return CuResult::invalid_value;
  Device* d = device_at(thread_state().device);
  if (!is_allocation_address(d->memory, pointer)) return CuResult::invalid_value;
  // Derived from the pointer, so the same address gives the same token and two addresses give
  // different ones: 0x1000 becomes 0x5A5A000000001000.
  tokens->p2p_token = pointer ^ 0x5A5A'0000'0000'0000ull;
  // Counted from 1, so the first GPU's token is not 0 and each GPU has its own.
  tokens->va_space_token = static_cast<std::uint32_t>(d->index + 1);
  return CuResult::success;
}

CuResult EmulatedGpu::cu_pointer_set_sync_memops(bool, DevicePtr pointer) {
  if (CuResult r = injected_cu("cuPointerSetAttribute", "sync_memops"); r != CuResult::success) return r;
  if (devices_.empty()) return CuResult::no_device;
  Device* d = device_at(thread_state().device);
  // Accepts an address anywhere inside an allocation, not only its start.
  return is_allocation_address(d->memory, pointer) ? CuResult::success : CuResult::invalid_value;
}

// ---- NVML ------------------------------------------------------------------------------

namespace {

// A "hang" entry holds the call while the entry stays in the table (a device
// that does not answer), then lets it go on.
NvmlReturn injected_nvml(std::string_view call, std::string_view detail) {
  const auto fault = machine::take_fault_entry(call, detail);
  if (!fault) return NvmlReturn::success;
  // Returns once the entry is gone; the mode is not "fail", so the call then goes on as if there
  // had been no fault.
  if (fault->mode == "hang") machine::hang_while_fault(call, detail);
  return fault->mode == "fail" ? static_cast<NvmlReturn>(fault->error) : NvmlReturn::success;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// "DDDD:BB:DD.F" or NVML's own "DDDDDDDD:BB:DD.F".
bool same_pci_address(const char* text, const DeviceProperties& p) {
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  char tail = 0;
  // The extra %c catches text behind the address: a full address gives 4, one with a trailing
  // space gives 5 and one without its function gives 3. Since numbers are compared, "0000" and
  // "00000000" are the same domain.
  if (std::sscanf(text, "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &tail) != 4) return false;
  return static_cast<int>(domain) == p.pci_domain && static_cast<int>(bus) == p.pci_bus &&
         static_cast<int>(device) == p.pci_device && function == 0;
}

}  // namespace

EmulatedGpu::Device* EmulatedGpu::nvml_device(NvmlDevice handle) const {
  for (const auto& d : devices_)
    if (reinterpret_cast<NvmlDevice>(d.get()) == handle) return d.get();
  return nullptr;
}

NvmlReturn EmulatedGpu::nvml_call(std::string_view call, NvmlDevice handle, Device** device) {
  {
    // The lock covers only the count. It is released before the fault lookup, because a "hang"
    // entry would otherwise block NVML calls on other threads as well.
    std::lock_guard lock(nvml_mutex_);
    if (nvml_init_count_ == 0) return NvmlReturn::uninitialized;
  }
  if (NvmlReturn r = injected_nvml(call, {}); r != NvmlReturn::success) return r;
  *device = nvml_device(handle);
  // A handle that belongs to none of these GPUs, null included, ends as invalid_argument.
  return *device ? NvmlReturn::success : NvmlReturn::invalid_argument;
}

NvmlReturn EmulatedGpu::nvml_init() {
  if (NvmlReturn r = injected_nvml("nvmlInit_v2", {}); r != NvmlReturn::success) return r;
  std::lock_guard lock(nvml_mutex_);
  // Inits are counted: after two inits and one shutdown NVML calls still work, and the second
  // shutdown ends them.
  ++nvml_init_count_;
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_shutdown() {
  if (NvmlReturn r = injected_nvml("nvmlShutdown", {}); r != NvmlReturn::success) return r;
  std::lock_guard lock(nvml_mutex_);
  if (nvml_init_count_ == 0) return NvmlReturn::uninitialized;
  --nvml_init_count_;
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_get_handle_by_index(unsigned index, NvmlDevice* device) {
  Device* d = nullptr;
  // An index out of range becomes a null handle, which nvml_call refuses as invalid_argument. An
  // index too large for int turns negative in the conversion and ends the same way.
  NvmlReturn r = nvml_call("nvmlDeviceGetHandleByIndex_v2", reinterpret_cast<NvmlDevice>(device_at(int(index))), &d);
  if (r == NvmlReturn::success && !device) r = NvmlReturn::invalid_argument;
  if (r == NvmlReturn::success) *device = reinterpret_cast<NvmlDevice>(d);
  return r;
}

NvmlReturn EmulatedGpu::nvml_device_get_handle_by_pci_bus_id(const char* pci_bus_id, NvmlDevice* device) {
  {
    std::lock_guard lock(nvml_mutex_);
    if (nvml_init_count_ == 0) return NvmlReturn::uninitialized;
  }
  // There is no handle to check yet, so nvml_call is not used and its first two steps are done
  // here. A null text is replaced for the lookup, since a string_view cannot be made from null,
  // and is refused just after it.
  if (NvmlReturn r = injected_nvml("nvmlDeviceGetHandleByPciBusId_v2", pci_bus_id ? pci_bus_id : "");
      r != NvmlReturn::success)
    return r;
  if (!pci_bus_id || !device) return NvmlReturn::invalid_argument;
  for (const auto& d : devices_) {
    if (same_pci_address(pci_bus_id, d->props)) {
      *device = reinterpret_cast<NvmlDevice>(d.get());
      return NvmlReturn::success;
    }
  }
  return NvmlReturn::not_found;
}

NvmlReturn EmulatedGpu::nvml_device_get_handle_by_uuid(const char* uuid, NvmlDevice* device) {
  {
    std::lock_guard lock(nvml_mutex_);
    if (nvml_init_count_ == 0) return NvmlReturn::uninitialized;
  }
  if (NvmlReturn r = injected_nvml("nvmlDeviceGetHandleByUUID", uuid ? uuid : ""); r != NvmlReturn::success) return r;
  if (!uuid || !device) return NvmlReturn::invalid_argument;
  for (const auto& d : devices_) {
    // The whole text must match, prefix and dashes included; only the case of the letters may
    // differ.
    if (same_text(uuid, d->machine_gpu.uuid)) {
      *device = reinterpret_cast<NvmlDevice>(d.get());
      return NvmlReturn::success;
    }
  }
  return NvmlReturn::not_found;
}

NvmlReturn EmulatedGpu::nvml_device_get_compute_mode(NvmlDevice handle, ComputeMode* mode) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceGetComputeMode", handle, &d);
  if (r != NvmlReturn::success) return r;
  if (!mode) return NvmlReturn::invalid_argument;
  std::lock_guard lock(d->mutex);
  *mode = d->compute_mode;
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_set_compute_mode(NvmlDevice handle, ComputeMode mode) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceSetComputeMode", handle, &d);
  if (r != NvmlReturn::success) return r;
  // An enum argument can carry any number that a caller cast to it, so the accepted modes are
  // listed one by one.
  if (mode != ComputeMode::default_mode && mode != ComputeMode::prohibited && mode != ComputeMode::exclusive_process)
    return NvmlReturn::invalid_argument;
  std::lock_guard lock(d->mutex);
  // Kept in memory only, so a new EmulatedGpu starts again in the default mode.
  d->compute_mode = mode;
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_get_driver_model(NvmlDevice handle, DriverModel* current, DriverModel* pending) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceGetDriverModel", handle, &d);
  if (r != NvmlReturn::success) return r;
  // Either pointer may be null if the caller wants only one model, but not both.
  if (!current && !pending) return NvmlReturn::invalid_argument;
  std::lock_guard lock(d->mutex);
  if (current) *current = d->driver_model;
  if (pending) *pending = d->pending_driver_model;
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_set_driver_model(NvmlDevice handle, DriverModel model, unsigned flags) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceSetDriverModel", handle, &d);
  if (r != NvmlReturn::success) return r;
  if ((model != DriverModel::wddm && model != DriverModel::tcc) || (flags & ~kNvmlFlagForce))
    return NvmlReturn::invalid_argument;
  try {
    // The state file comes first: if the update fails, the call returns unknown and the model in
    // memory stays as it was, so the two do not drift apart.
    change_entry(d->machine_gpu.uuid, [&](json& e) { e["pending_driver_model"] = model_text(model); });
  } catch (const machine::MachineError&) {
    return NvmlReturn::unknown;
  }
  std::lock_guard lock(d->mutex);
  // Only the pending model changes. The current one follows at the next start, when boot() finds a
  // new token.
  d->pending_driver_model = model;
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_get_clock_info(NvmlDevice handle, ClockType type, unsigned* mhz) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceGetClockInfo", handle, &d);
  if (r != NvmlReturn::success) return r;
  if (!mhz) return NvmlReturn::invalid_argument;
  // Both types get the same reading, and each call takes one value from a clock script if there is
  // one.
  if (type != ClockType::sm && type != ClockType::graphics) return NvmlReturn::not_supported;
  try {
    *mhz = read_sm_clock(d->machine_gpu);
  } catch (const machine::MachineError&) {
    return NvmlReturn::unknown;
  }
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_set_gpu_locked_clocks(NvmlDevice handle, unsigned min_mhz, unsigned max_mhz) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceSetGpuLockedClocks", handle, &d);
  if (r != NvmlReturn::success) return r;
  // Equal limits are allowed; a minimum of 0 is not.
  if (min_mhz == 0 || min_mhz > max_mhz) return NvmlReturn::invalid_argument;
  try {
    // The braces make a JSON array of two numbers, the shape that locked_from requires. The lock
    // is kept only in the state file, where read_sm_clock finds it.
    change_entry(d->machine_gpu.uuid, [&](json& e) { e["locked_clocks"] = {min_mhz, max_mhz}; });
  } catch (const machine::MachineError&) {
    return NvmlReturn::unknown;
  }
  return NvmlReturn::success;
}

NvmlReturn EmulatedGpu::nvml_device_reset_gpu_locked_clocks(NvmlDevice handle) {
  Device* d = nullptr;
  NvmlReturn r = nvml_call("nvmlDeviceResetGpuLockedClocks", handle, &d);
  if (r != NvmlReturn::success) return r;
  try {
    // Erasing a key that is not there does nothing, so a reset without a lock succeeds too.
    change_entry(d->machine_gpu.uuid, [&](json& e) { e.erase("locked_clocks"); });
  } catch (const machine::MachineError&) {
    return NvmlReturn::unknown;
  }
  return NvmlReturn::success;
}

// ---- clock script --------------------------------------------------------------------------

void script_sm_clocks(const std::string& uuid, const std::vector<unsigned>& mhz) {
  // Replaces what was left of an earlier script. Call it after the GPU's first start, because that
  // start writes a fresh entry without a script.
  change_entry(uuid, [&](json& e) { e["sm_clocks"] = mhz; });
}

std::optional<std::pair<unsigned, unsigned>> locked_clocks(const std::string& uuid) {
  // Reads the state file directly, so it needs no EmulatedGpu and also sees a lock set by another
  // process.
  return locked_from(read_entry(uuid));
}

}  // namespace kalvo::platform::gpu
