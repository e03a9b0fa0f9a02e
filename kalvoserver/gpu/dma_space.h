// The host memory through which the GPU talks to the NVMe drives and to the
// service. The kernel driver preallocates it at boot: per NUMA node a "Kern"
// pool and a "GPU" pool of 4 KiB pages, and a table of individual pages that
// is carved into fixed slots (the IPCPage, the DG and PD queue pages, the
// doorbell pages). create_dma_space maps all of it into the process and
// registers it with the GPU once; the result never changes afterwards, so any
// thread may read it without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/kernel_interface.h"
#include "device/kernel_records.h"
#include "gpu/gpu_device.h"
#include "gpu/page_desc.h"

namespace kalvo {

// The slots of the preallocated-memory table, in table order.
namespace dma_slots {
constexpr int kDgCount = 4;          // DG ids 0-3
constexpr int kDgQueues = 128;       // DG queue ids 1-128
constexpr int kPdInstances = 32;     // PD instances 0-31
constexpr int kPdQueues = 65;        // PD queue ids 1-65

constexpr int kIpcPage = 0;
constexpr int kDgSqBase = 1;
constexpr int kDgCqBase = kDgSqBase + kDgCount * kDgQueues;          // 513
constexpr int kPdSqBase = kDgCqBase + kDgCount * kDgQueues;          // 1025
constexpr int kPdCqBase = kPdSqBase + kPdInstances * kPdQueues;      // 3105
constexpr int kPdDblBase = kPdCqBase + kPdInstances * kPdQueues;     // 5185
constexpr int kDgDblBase = kPdDblBase + kPdInstances;                // 5217
constexpr int kCount = kDgDblBase + kDgCount;                        // 5221

constexpr std::uint64_t kIpcPageBytes = 4096;
constexpr std::uint64_t kDgSqBytes = 65536;
constexpr std::uint64_t kDgCqBytes = 16384;
constexpr std::uint64_t kPdSqBytes = 32768;
constexpr std::uint64_t kPdCqBytes = 8192;
constexpr std::uint64_t kDoorbellBytes = 4096;

constexpr int dg_sq(int dg, int qid) { return kDgSqBase + kDgQueues * dg + (qid - 1); }
constexpr int dg_cq(int dg, int qid) { return kDgCqBase + kDgQueues * dg + (qid - 1); }
constexpr int pd_sq(int inst, int qid) { return kPdSqBase + kPdQueues * inst + (qid - 1); }
constexpr int pd_cq(int inst, int qid) { return kPdCqBase + kPdQueues * inst + (qid - 1); }
constexpr int pd_dbl(int inst) { return kPdDblBase + inst; }
constexpr int dg_dbl(int dg) { return kDgDblBase + dg; }

// The bytes of the page in slot `index` (0 outside the table).
std::uint64_t page_bytes(int index);
}  // namespace dma_slots

// addr_offs: per node n, entry n = Kern device - Kern driver address, 128 + n
// = Kern host - driver, 256 + n = GPU pool device - driver, 384 + n = GPU pool
// host - driver; -1: the node has no such pool.
using AddrOffsets = std::array<std::int64_t, 512>;
constexpr int kMaxDmaNodes = 128;

// Whether a pool's page-address table, (pgnr - skip) pages at driver address
// `table`, lies inside the pool of pgnr pages at driver address `pool`: the
// host reaches the table through the pool's mapping, so nothing else is mapped.
bool page_table_inside_pool(std::uint64_t pool, std::uint32_t pgnr, std::uint64_t table, std::uint32_t skip);

// The slot pages, registered with the GPU that the table keeps alive.
struct PageTable {
  std::vector<PageDesc> pages;  // dma_slots::kCount entries, zero where not mapped
  std::shared_ptr<GPUDevice> gpu;
};

struct DmaDescriptions;

class DMASpace {
 public:
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;
  // Unregisters every slot page and both pools of every node at once.
  ~DMASpace();

  // The getters do no range checks: instances 0-31, PD queue ids 1-65, DG ids
  // 0-3, DG queue ids 1-128. No BAR1 copy exists on this platform, so every
  // getter answers the host page (force_host changes nothing).
  PageDesc get_ipc_page() const { return table_.pages[dma_slots::kIpcPage]; }
  PageDesc get_pd_sq_page(int inst, int qid, bool force_host) const;
  PageDesc get_pd_cq_page(int inst, int qid, bool force_host) const;
  PageDesc get_dg_sq_page(int dg, int qid) const { return table_.pages[dma_slots::dg_sq(dg, qid)]; }
  PageDesc get_dg_cq_page(int dg, int qid) const { return table_.pages[dma_slots::dg_cq(dg, qid)]; }
  PageDesc get_dg_dbl_page(int dg) const { return table_.pages[dma_slots::dg_dbl(dg)]; }
  PageDesc get_pd_dbl_page(int inst) const { return table_.pages[dma_slots::pd_dbl(inst)]; }

  // For the device tables: the driver's pool record as fetched, the offsets,
  // the slot pages.
  const DmaPoolRecord& pool_record() const { return pool_; }
  const AddrOffsets& addr_offs() const { return addr_offs_; }
  const PageTable& page_table() const { return table_; }
  // Pages of each node's Kern and GPU page-address tables (pgnr - skip;
  // create_dma_space made sure neither underflows).
  std::uint32_t kern_table_pages() const { return pool_.kern_pgnr - pool_.kern_tbl_skip; }
  std::uint32_t gpu_table_pages() const { return pool_.gpu_pgnr - pool_.gpu_tbl_skip; }
  // The BAR1 copy of the queue pages: never built on this platform.
  bool has_bar1_copy() const { return false; }

  const std::shared_ptr<GPUDevice>& gpu() const { return gpu_; }

 private:
  friend std::shared_ptr<DMASpace> create_dma_space(const KernelInterface& kernel,
                                                    const std::shared_ptr<GPUDevice>& gpu,
                                                    const DmaDescriptions& descriptions);
  DMASpace(const KernelInterface& kernel, std::shared_ptr<GPUDevice> gpu, PageTable table,
           const DmaPoolRecord& pool, const AddrOffsets& offs);

  KernelInterface kernel_;
  std::shared_ptr<GPUDevice> gpu_;
  PageTable table_;
  DmaPoolRecord pool_;
  AddrOffsets addr_offs_;
};

// Fetches the pools and the page table from the kernel driver, maps and
// registers everything with `gpu`; null after logging why (nothing stays
// registered then).
std::shared_ptr<DMASpace> create_dma_space(const KernelInterface& kernel, const std::shared_ptr<GPUDevice>& gpu);

// Where create_dma_space gets the driver's two descriptions (0 or a negative
// status each). The plain form asks the driver; tests hand edited records.
struct DmaDescriptions {
  std::function<int(DmaPoolRecord&)> pool;
  std::function<int(PreallocTable&)> prealloc;
};
DmaDescriptions driver_descriptions(const KernelInterface& kernel);
std::shared_ptr<DMASpace> create_dma_space(const KernelInterface& kernel, const std::shared_ptr<GPUDevice>& gpu,
                                           const DmaDescriptions& descriptions);

// The processor's 48-character brand string, cut at its first NUL.
std::string get_cpu_brand();

}  // namespace kalvo
