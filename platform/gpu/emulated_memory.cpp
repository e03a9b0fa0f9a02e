/*
 * Keeps the address map of an emulated device: made-up device addresses on one side, host memory
 * that backs them on the other. Variables are placed at construction, allocations come and go, and
 * registered host ranges appear at their own address plus a fixed offset. All three kinds land in
 * one ordered map of regions, which a lookup searches to turn a device address into a host
 * pointer. A shared mutex lets lookups run together while changes to the maps run alone.
 */
#include "gpu/emulated_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace kalvo::platform::gpu::emu {

namespace {

constexpr std::size_t kAlignment = 64 * 1024;
// Each device's allocation window; far more than any GPU holds.
constexpr DevicePtr kWindowSpan = 1ull << 52;

// Rounds up to a multiple: 5000 to 4096 gives (5000 + 4095) / 4096 = 2 pages, so 8192.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Anonymous memory, reserved but committed only when touched.
char* reserve(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// True when every page of the range is mapped in this process.
bool is_mapped(const void* host, std::size_t length) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(host) & ~(page_size() - 1);
  const std::uintptr_t end = round_up(reinterpret_cast<std::uintptr_t>(host) + length, page_size());
  // msync reports ENOMEM when part of the range is unmapped; a failure for another reason still
  // counts as mapped.
  return ::msync(reinterpret_cast<void*>(start), end - start, MS_ASYNC) == 0 || errno != ENOMEM;
}

}  // namespace

DeviceAddressSpace::DeviceAddressSpace(int device, std::uint64_t capacity)
    : capacity_(capacity), next_(kDeviceWindow + static_cast<DevicePtr>(device) * kWindowSpan) {
  variables_.reserve(kDeviceVarCount);
  // Entries of variables_ follow the order of kDeviceVars, so an index fits both. Their bytes are
  // not added to allocated_ and so take nothing from the capacity.
  for (const DeviceVarInfo& info : kDeviceVars) {
    const std::size_t reserved = round_up(info.size, page_size());
    char* host = reserve(reserved);
    if (!host) throw std::bad_alloc();
    const DevicePtr device_address = take_window(info.size);
    regions_.emplace(device_address, Region{info.size, host, Kind::variable, info.name, reserved});
    variables_.push_back({device_address, host});
  }
}

DeviceAddressSpace::~DeviceAddressSpace() {
  // Registered host memory belongs to whoever registered it, so it stays mapped.
  for (auto& [start, region] : regions_)
    if (region.kind != Kind::host) ::munmap(region.host, region.reserved);
}

DevicePtr DeviceAddressSpace::take_window(std::size_t length) {
  const DevicePtr at = next_;
  // The cursor only moves forward, so a released address is not handed out again. A length of
  // 65537 advances it by 131072; a length of 0 still takes one step of 65536.
  next_ += round_up(length ? length : 1, kAlignment);
  return at;
}

CudaError DeviceAddressSpace::allocate(std::size_t length, DevicePtr* pointer) {
  if (!pointer) return CudaError::invalid_value;
  *pointer = 0;
  if (length == 0) return CudaError::success;  // as cudaMalloc: a null pointer
  std::unique_lock lock(mutex_);
  // Subtracting keeps a huge length from overflowing a sum; it relies on allocated_ never
  // exceeding capacity_.
  if (length > capacity_ - allocated_) return CudaError::memory_allocation;
  const std::size_t reserved = round_up(length, page_size());
  char* host = reserve(reserved);
  if (!host) return CudaError::memory_allocation;
  const DevicePtr at = take_window(length);
  // The region holds both sizes: the requested length bounds lookups and is what the capacity
  // counts, the page-rounded one is for munmap.
  regions_.emplace(at, Region{length, host, Kind::allocation, "allocation", reserved});
  allocated_ += length;
  *pointer = at;
  return CudaError::success;
}

CudaError DeviceAddressSpace::release(DevicePtr pointer) {
  if (pointer == 0) return CudaError::success;
  std::unique_lock lock(mutex_);
  auto it = regions_.find(pointer);
  // Only the exact start of an allocation is accepted, not an address inside it, a variable or
  // registered host memory.
  if (it == regions_.end() || it->second.kind != Kind::allocation) return CudaError::invalid_device_pointer;
  ::munmap(it->second.host, it->second.reserved);
  allocated_ -= it->second.length;
  regions_.erase(it);
  return CudaError::success;
}

CudaError DeviceAddressSpace::register_host(void* host, std::size_t length, unsigned flags) {
  constexpr unsigned known = kHostRegisterPortable | kHostRegisterMapped | kHostRegisterIoMemory |
                             kHostRegisterReadOnly;
  if (!host || length == 0 || (flags & ~known)) return CudaError::invalid_value;
  const auto start = reinterpret_cast<std::uintptr_t>(host);
  // Refuses a range whose end would wrap around the address space, since the overlap tests below
  // compare ends.
  if (start + length < start) return CudaError::invalid_value;
  if (!is_mapped(host, length)) return CudaError::invalid_value;
  std::unique_lock lock(mutex_);
  auto next = host_.lower_bound(start);
  if (next != host_.end() && next->first < start + length) return CudaError::host_memory_already_registered;
  // Registered ranges never overlap, so checking both neighbours is enough. With 0x1000 to 0x3000
  // registered, a start of 0x2000 is refused, while 0x3000 just touches and passes.
  if (next != host_.begin() && std::prev(next)->first + std::prev(next)->second > start)
    return CudaError::host_memory_already_registered;
  host_.emplace(start, length);
  regions_.emplace(start + kMappedOffset, Region{length, static_cast<char*>(host), Kind::host, "host memory", 0});
  return CudaError::success;
}

CudaError DeviceAddressSpace::unregister_host(void* host) {
  const auto start = reinterpret_cast<std::uintptr_t>(host);
  std::unique_lock lock(mutex_);
  auto it = host_.find(start);
  if (it == host_.end()) return CudaError::host_memory_not_registered;
  host_.erase(it);
  // Both maps change under the same lock, so each host range keeps exactly one matching region.
  regions_.erase(start + kMappedOffset);
  return CudaError::success;
}

CudaError DeviceAddressSpace::device_pointer_of(const void* host, DevicePtr* device) const {
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  std::shared_lock lock(mutex_);
  auto it = host_.upper_bound(address);
  if (it == host_.begin()) return CudaError::invalid_value;
  --it;
  if (address >= it->first + it->second) return CudaError::invalid_value;
  *device = address + kMappedOffset;
  return CudaError::success;
}

std::size_t DeviceAddressSpace::registration_count() const {
  std::shared_lock lock(mutex_);
  return host_.size();
}

// The caller must hold mutex_, and the returned region is good only while it does.
const DeviceAddressSpace::Region* DeviceAddressSpace::region_at(DevicePtr address, std::size_t length,
                                                                DevicePtr* start) const {
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  const DevicePtr offset = address - it->first;
  // Testing the offset first keeps the subtraction from underflowing. In a region of 100 bytes, 8
  // bytes at offset 96 fail because only 4 remain.
  if (offset >= it->second.length || length > it->second.length - offset) return nullptr;
  *start = it->first;
  return &it->second;
}

void* DeviceAddressSpace::find(DevicePtr address, std::size_t length, std::string_view* name) const {
  std::shared_lock lock(mutex_);
  DevicePtr start = 0;
  // An empty range is looked up as one byte, so the address just past a region's end is not found.
  const Region* region = region_at(address, length ? length : 1, &start);
  if (!region) return nullptr;
  if (name) *name = region->name;
  return region->host + (address - start);
}

std::uint64_t DeviceAddressSpace::allocated_bytes() const {
  std::shared_lock lock(mutex_);
  return allocated_;
}

}  // namespace kalvo::platform::gpu::emu
