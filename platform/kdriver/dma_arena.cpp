#include "kdriver/dma_arena.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "kdriver/bytes.h"
#include "machine/machine.h"

namespace kalvo::kdriver {

namespace {

// The classes of preallocated pages in table order.
struct PageClass {
  std::uint32_t count;
  std::uint64_t size;
};
constexpr PageClass kClasses[] = {
    {1, 4 << 10},      // the IPC page
    {512, 64 << 10},   // drive-group submission queues
    {512, 16 << 10},   // drive-group completion queues
    {2080, 32 << 10},  // PD submission queues
    {2080, 8 << 10},   // PD completion queues
    {32, 4 << 10},     // PD doorbell pages
    {4, 4 << 10},      // drive-group doorbell pages
};

constexpr std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Where each class starts, relative to kPhysBase.
struct Layout {
  std::uint64_t start[std::size(kClasses)] = {};
  constexpr Layout() {
    std::uint64_t at = 0;
    for (std::size_t c = 0; c < std::size(kClasses); ++c) {
      start[c] = at = align_up(at, kClasses[c].size);
      at += kClasses[c].count * kClasses[c].size;
    }
    end = at;
  }
  std::uint64_t end = 0;
};
constexpr Layout kLayout;

constexpr std::uint32_t total_entries() {
  std::uint32_t n = 0;
  for (const auto& c : kClasses) n += c.count;
  return n;
}
static_assert(total_entries() == kPreallocUsed);
static_assert(kLayout.end <= kPreallocBytes);
static_assert((kKernPages + kGpuPages) * 4096ull <= kNodeStride);
static_assert(align_up(kKernPages * 8ull, 4096) < kKernPages * 4096ull &&
              align_up(kGpuPages * 8ull, 4096) < kGpuPages * 4096ull);
static_assert(kRegisterSpaceOffset + 32 * kRegisterSpaceBytes <= kDriverMemoryOffset);
static_assert(kDriverMemoryOffset + kDriverMemoryBytes <= kNodeOffset);

bool locate(std::uint32_t index, std::size_t* cls, std::uint32_t* within) {
  for (std::size_t c = 0; c < std::size(kClasses); ++c) {
    if (index < kClasses[c].count) {
      *cls = c;
      *within = index;
      return true;
    }
    index -= kClasses[c].count;
  }
  return false;
}

// The machine's memory file when there is a machine, so that every process
// of the machine sees the same bytes at the same physical address.
void* map_machine_memory() {
  if (!machine::machine_exists()) return MAP_FAILED;
  const int fd = ::open((machine::machine_dir() / "dma.mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return MAP_FAILED;
  struct stat st {};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 &&
      (static_cast<std::uint64_t>(st.st_size) >= kArenaBytes || ::ftruncate(fd, static_cast<off_t>(kArenaBytes)) == 0))
    p = ::mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  ::close(fd);
  // A host's DMA memory is RAM, mapped once. A file's pages are mapped afresh
  // in each process, one fault per page: the service's start zeroes its
  // queues (over 100 MiB) through a mapping it has just made. Large page-cache
  // pages make that one fault per 2 MiB where the file system keeps them;
  // elsewhere the advice changes nothing.
  if (p != MAP_FAILED) ::madvise(p, kArenaBytes, MADV_HUGEPAGE);
  return p;
}

std::uint8_t* arena() {
  static std::uint8_t* base = [] {
    void* p = map_machine_memory();
    if (p == MAP_FAILED)
      // Shared even then, so that a process forked from this one meets it in
      // the same memory, as every process of a machine does.
      p = ::mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }();
  return base;
}

void write_page_table(std::uint64_t table, std::uint64_t pool, std::uint32_t pages) {
  auto* out = host_address(table, std::uint64_t{pages} * 8);
  for (std::uint32_t i = 0; i < pages; ++i) {
    std::uint64_t page = pool + std::uint64_t{i} * 4096;
    std::memcpy(out + 8 * i, &page, 8);
  }
}

}  // namespace

std::uint64_t prealloc_address(std::uint32_t index) {
  std::size_t c = 0;
  std::uint32_t i = 0;
  if (index >= kPreallocUsed || !locate(index, &c, &i)) return 0;
  return kPhysBase + kLayout.start[c] + i * kClasses[c].size;
}

std::uint64_t prealloc_page_size(std::uint32_t index) {
  std::size_t c = 0;
  std::uint32_t i = 0;
  return index < kPreallocUsed && locate(index, &c, &i) ? kClasses[c].size : 0;
}

std::uint64_t register_space_address(std::uint32_t instance) {
  return kPhysBase + kRegisterSpaceOffset + std::uint64_t{instance} * kRegisterSpaceBytes;
}

std::uint64_t kern_pool_address(std::uint32_t node) { return kPhysBase + kNodeOffset + node * kNodeStride; }
std::uint64_t gpu_pool_address(std::uint32_t node) { return kern_pool_address(node) + std::uint64_t{kKernPages} * 4096; }
// Each pool's page-address table fills the pool's last pages, so the table lies
// in what a process maps of the pool.
std::uint64_t kern_table_address(std::uint32_t node) {
  return kern_pool_address(node) + std::uint64_t{kKernPages} * 4096 - align_up(std::uint64_t{kKernPages} * 8, 4096);
}
std::uint64_t gpu_table_address(std::uint32_t node) {
  return gpu_pool_address(node) + std::uint64_t{kGpuPages} * 4096 - align_up(std::uint64_t{kGpuPages} * 8, 4096);
}

std::vector<std::uint8_t> dma_pool_record(const std::vector<std::uint32_t>& nodes) {
  if (!arena() || nodes.size() > kMaxNodes) return {};
  std::vector<std::uint8_t> r(4264, 0);
  const std::uint32_t kern_table_pages = static_cast<std::uint32_t>(align_up(kKernPages * 8ull, 4096) / 4096);
  const std::uint32_t gpu_table_pages = static_cast<std::uint32_t>(align_up(kGpuPages * 8ull, 4096) / 4096);
  put_u32(r.data(), 0, static_cast<std::uint32_t>(nodes.size()));
  put_u32(r.data(), 4, kKernPages - kern_table_pages);
  put_u32(r.data(), 8, kGpuPages - gpu_table_pages);
  put_u32(r.data(), 12, kKernPages);
  put_u32(r.data(), 16, kGpuPages);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::uint32_t n = nodes[i];
    if (n >= kMaxNodes) return {};
    r[36 + i] = static_cast<std::uint8_t>(n);
    put_u64(r.data(), 168 + 8 * n, kern_pool_address(n));
    put_u64(r.data(), 1192 + 8 * n, gpu_pool_address(n));
    put_u64(r.data(), 2216 + 8 * n, kern_table_address(n));
    put_u64(r.data(), 3240 + 8 * n, gpu_table_address(n));
    write_page_table(kern_table_address(n), kern_pool_address(n), kKernPages);
    write_page_table(gpu_table_address(n), gpu_pool_address(n), kGpuPages);
  }
  return r;
}

std::uint8_t* host_address(std::uint64_t physical, std::uint64_t length) {
  if (length == 0 || physical < kPhysBase) return nullptr;
  const std::uint64_t offset = physical - kPhysBase;
  if (offset > kArenaBytes || length > kArenaBytes - offset) return nullptr;
  std::uint8_t* base = arena();
  return base ? base + offset : nullptr;
}

std::uint64_t physical_address(const void* host) {
  const std::uint8_t* base = arena();
  const auto* p = static_cast<const std::uint8_t*>(host);
  if (base == nullptr || p < base || p >= base + kArenaBytes) return 0;
  return kPhysBase + static_cast<std::uint64_t>(p - base);
}

std::uint8_t* driver_memory(std::uint64_t offset, std::uint64_t length) {
  if (offset > kDriverMemoryBytes || length > kDriverMemoryBytes - offset) return nullptr;
  return host_address(kPhysBase + kDriverMemoryOffset + offset, length);
}

}  // namespace kalvo::kdriver
