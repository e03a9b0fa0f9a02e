// The kernel driver's DMA memory: one lazily committed arena (MAP_NORESERVE:
// a page costs memory only once touched), shared by every process of the
// machine through the memory file dma.mem in the machine folder (mapped by the
// first use in a process; anonymous when there is no machine, shared then
// with the processes forked from it), laid out at
// fixed fake physical addresses so every process, and every run, sees the
// same addresses:
//   kPhysBase + 0        the preallocated pages (IOCTL_GET_PREALLOC_MEM), each
//                        class aligned to its page size, in table order
//   kPhysBase + 128 MiB  the register space (BAR 0, 16 KiB) of each PD
//                        instance; the doorbells start 4096 bytes into it
//   kPhysBase + 192 MiB  the driver's own memory: what the real driver keeps in
//                        kernel memory once for the whole machine (the disk
//                        path's page allocator and queue locks, the bus's
//                        activity word); never an address handed to a device
//   kPhysBase + 256 MiB  per NUMA node n (n < 64), 32 MiB each: the Kern pool,
//                        the GPU pool and their page-address tables
// The simulated NVMe controllers (nvme_controller.h) and the driver's
// virtual-disk I/O (vd_io.h) find the GPU's queues through host_address.
#pragma once

#include <cstdint>
#include <vector>

namespace kalvo::kdriver {

constexpr std::uint64_t kPhysBase = 0x1'0000'0000ull;
constexpr std::uint64_t kPreallocBytes = 128ull << 20;
constexpr std::uint64_t kRegisterSpaceOffset = 128ull << 20;
constexpr std::uint64_t kRegisterSpaceBytes = 16 << 10;
constexpr std::uint64_t kDriverMemoryOffset = 192ull << 20;
constexpr std::uint64_t kDriverMemoryBytes = 1ull << 20;
constexpr std::uint64_t kNodeOffset = 256ull << 20;
constexpr std::uint64_t kNodeStride = 32ull << 20;
constexpr std::uint32_t kMaxNodes = 64;
constexpr std::uint64_t kArenaBytes = kNodeOffset + kMaxNodes * kNodeStride;

// Pages of each node's pools.
constexpr std::uint32_t kKernPages = 2048;
constexpr std::uint32_t kGpuPages = 2048;

constexpr std::uint32_t kPreallocEntries = 5480;  // entries of the table the driver hands out
constexpr std::uint32_t kPreallocUsed = 5221;     // entries that name pages; the rest are 0

// Entries of that table holding doorbell pages (4096 bytes each): the
// forwarded doorbells of PD instance i at kPdDoorbellEntry + i (i < 32), the
// doorbells of drive group g at kDgDoorbellEntry + g (g < 4).
constexpr std::uint32_t kPdDoorbellEntry = 5185;
constexpr std::uint32_t kDgDoorbellEntry = 5217;

// The physical address of entry `index` of the preallocated-memory table (0
// for the unused entries).
std::uint64_t prealloc_address(std::uint32_t index);
// The page size of that entry (0 for the unused entries).
std::uint64_t prealloc_page_size(std::uint32_t index);

std::uint64_t register_space_address(std::uint32_t instance);
std::uint64_t kern_pool_address(std::uint32_t node);
std::uint64_t gpu_pool_address(std::uint32_t node);
std::uint64_t kern_table_address(std::uint32_t node);
std::uint64_t gpu_table_address(std::uint32_t node);

// Offsets inside the driver's own memory.
constexpr std::uint64_t kBusWordsOffset = 0;     // platform/bus
constexpr std::uint64_t kDiskPathOffset = 4096;  // vd_io

// The host address of [offset, offset + length) of the driver's own memory,
// or null when the range leaves it or the arena cannot be made.
std::uint8_t* driver_memory(std::uint64_t offset, std::uint64_t length);

// The 4264-byte DMA pool record for these NUMA nodes (at most kMaxNodes, each
// below kMaxNodes); also writes the nodes' page-address tables into the arena.
// Empty when the arena cannot be made.
std::vector<std::uint8_t> dma_pool_record(const std::vector<std::uint32_t>& nodes);

// The host address of [physical, physical + length) in this process's arena,
// or null when the range is empty, leaves the arena, or the arena cannot be
// made.
std::uint8_t* host_address(std::uint64_t physical, std::uint64_t length);
// The physical address of a host address of this process's arena, or 0 when
// `host` is not in it (or the arena cannot be made).
std::uint64_t physical_address(const void* host);

}  // namespace kalvo::kdriver
