#include "gpu/dma_space.h"

#include <bitset>
#include <new>

#include <spdlog/spdlog.h>

#include "win/cpu.h"

namespace kalvo {

namespace dma_slots {

std::uint64_t page_bytes(int index) {
  struct Range {
    int end;  // one past the last slot
    std::uint64_t bytes;
  };
  static constexpr Range kRanges[] = {
      {kDgSqBase, kIpcPageBytes}, {kDgCqBase, kDgSqBytes},  {kPdSqBase, kDgCqBytes},   {kPdCqBase, kPdSqBytes},
      {kPdDblBase, kPdCqBytes},   {kCount, kDoorbellBytes},
  };
  if (index < 0) return 0;
  for (const Range& r : kRanges)
    if (index < r.end) return r.bytes;
  return 0;
}

}  // namespace dma_slots

bool page_table_inside_pool(std::uint64_t pool, std::uint32_t pgnr, std::uint64_t table, std::uint32_t skip) {
  if (skip > pgnr || table < pool) return false;
  const std::uint64_t pool_bytes = std::uint64_t{pgnr} * 4096;
  const std::uint64_t table_bytes = std::uint64_t{pgnr - skip} * 4096;
  return table - pool <= pool_bytes - table_bytes;
}

namespace {

constexpr std::uint64_t kPoolPage = 4096;
constexpr std::int64_t kNoPool = -1;

struct Pool {
  const char* name;                        // as the log texts name it
  std::uint64_t (DmaPoolRecord::*addr)[128];  // driver address per node
  std::uint32_t DmaPoolRecord::*pgnr;      // pages of each node's pool
  std::uint64_t (DmaPoolRecord::*table)[128];  // driver address of each node's page-address table
  std::uint32_t DmaPoolRecord::*skip;      // pgnr - skip: the table's pages
  int device_entry;                        // addr_offs entry of node 0's device offset
  int host_entry;                          // addr_offs entry of node 0's host offset
};
constexpr Pool kKernPool{"Kern", &DmaPoolRecord::kern_addr, &DmaPoolRecord::kern_pgnr, &DmaPoolRecord::kern_tbl_addr,
                         &DmaPoolRecord::kern_tbl_skip, 0, 128};
constexpr Pool kGpuPool{"GPU", &DmaPoolRecord::gpu_addr, &DmaPoolRecord::gpu_pgnr, &DmaPoolRecord::gpu_tbl_addr,
                        &DmaPoolRecord::gpu_tbl_skip, 256, 384};

std::uint64_t pool_addr(const DmaPoolRecord& r, const Pool& p, int node) { return (r.*p.addr)[node]; }
std::uint64_t pool_bytes(const DmaPoolRecord& r, const Pool& p) { return std::uint64_t{r.*p.pgnr} * kPoolPage; }

// The driver's record is outside input: the node numbers index arrays of 128
// and the page-table lengths are differences that must not wrap.
bool check_pool_record(const DmaPoolRecord& r) {
  if (r.node_count > kMaxDmaNodes) {
    spdlog::error("DMA pool from kernel has {} nodes, at most {} are possible", r.node_count, kMaxDmaNodes);
    return false;
  }
  for (std::uint32_t i = 0; i < r.node_count; ++i) {
    if (r.node_ids[i] >= kMaxDmaNodes) {
      spdlog::error("DMA pool from kernel names node {}, node numbers are below {}", r.node_ids[i], kMaxDmaNodes);
      return false;
    }
  }
  if (r.kern_tbl_skip > r.kern_pgnr || r.gpu_tbl_skip > r.gpu_pgnr) {
    spdlog::error("DMA pool from kernel skips more table pages than its pools have");
    return false;
  }
  for (std::uint32_t i = 0; i < r.node_count; ++i) {
    const int node = r.node_ids[i];
    for (const Pool* p : {&kKernPool, &kGpuPool}) {
      if (!page_table_inside_pool(pool_addr(r, *p, node), r.*p->pgnr, (r.*p->table)[node], r.*p->skip)) {
        spdlog::error("DMA pool from kernel places the {} page-address table of node {} outside its pool", p->name,
                      node);
        return false;
      }
    }
  }
  return true;
}

// Maps one pool of node `node` and fills its two offsets; false after the
// pool's failure text.
bool map_pool(GPUDevice& gpu, const DmaPoolRecord& r, const Pool& p, int node, AddrOffsets& offs) {
  const std::uint64_t driver = pool_addr(r, p, node);
  const std::uint32_t pgnr = r.*p.pgnr;
  const PageDesc d = gpu.map_host_mem(driver, pool_bytes(r, p), true);
  if (!d.valid()) {
    spdlog::error("Failed to map {} DMA pools from kernel", p.name);
    return false;
  }
  offs[p.device_entry + node] = static_cast<std::int64_t>(d.device_addr - driver);
  offs[p.host_entry + node] = static_cast<std::int64_t>(d.host_addr - driver);
  spdlog::debug("DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
                p.name, node, pgnr, driver, d.host_addr, d.device_addr);
  return true;
}

// Unregisters every pool whose offsets are set, once per node even when the
// record names a node twice, and resets its offsets.
void release_pools(GPUDevice& gpu, const DmaPoolRecord& r, AddrOffsets& offs) {
  for (const Pool* p : {&kKernPool, &kGpuPool}) {
    for (std::uint32_t i = 0; i < r.node_count && i < kMaxDmaNodes; ++i) {
      const int node = r.node_ids[i];
      if (node >= kMaxDmaNodes || offs[p->device_entry + node] == kNoPool) continue;
      gpu.unmap_host_mem_now(pool_addr(r, *p, node), pool_bytes(r, *p));
      offs[p->device_entry + node] = kNoPool;
      offs[p->host_entry + node] = kNoPool;
    }
  }
}

// Unregisters every mapped slot page with its own length and zeroes it.
void release_pages(GPUDevice& gpu, std::vector<PageDesc>& pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].valid()) continue;
    gpu.unmap_host_mem_now(pages[i].phys_addr, dma_slots::page_bytes(static_cast<int>(i)));
    pages[i] = PageDesc{};
  }
}

// Maps slot `index` of the table; false on failure (map_host_mem logged it).
bool map_slot(GPUDevice& gpu, const PreallocTable& t, int index, std::vector<PageDesc>& pages) {
  pages[index] = gpu.map_host_mem(t.addr[index], dma_slots::page_bytes(index), true);
  return pages[index].valid();
}

// The slot pages in their mapping order: the IPCPage, DG SQ and CQ of each
// slot, PD SQ and CQ of each slot, the doorbell pages. Stops at the first
// failure and releases what it mapped.
bool build_page_table(GPUDevice& gpu, const PreallocTable& t, std::vector<PageDesc>& pages) {
  using namespace dma_slots;
  pages.assign(kCount, PageDesc{});
  bool ok = map_slot(gpu, t, kIpcPage, pages);
  for (int k = 0; ok && k < kDgCount * kDgQueues; ++k)
    ok = map_slot(gpu, t, kDgSqBase + k, pages) && map_slot(gpu, t, kDgCqBase + k, pages);
  for (int k = 0; ok && k < kPdInstances * kPdQueues; ++k)
    ok = map_slot(gpu, t, kPdSqBase + k, pages) && map_slot(gpu, t, kPdCqBase + k, pages);
  for (int k = kPdDblBase; ok && k < kCount; ++k) ok = map_slot(gpu, t, k, pages);
  if (!ok) release_pages(gpu, pages);
  return ok;
}

}  // namespace

DMASpace::DMASpace(const KernelInterface& kernel, std::shared_ptr<GPUDevice> gpu, PageTable table,
                   const DmaPoolRecord& pool, const AddrOffsets& offs)
    : kernel_(kernel), gpu_(std::move(gpu)), table_(std::move(table)), pool_(pool), addr_offs_(offs) {}

DMASpace::~DMASpace() {
  release_pages(*gpu_, table_.pages);
  release_pools(*gpu_, pool_, addr_offs_);
}

PageDesc DMASpace::get_pd_sq_page(int inst, int qid, bool) const { return table_.pages[dma_slots::pd_sq(inst, qid)]; }
PageDesc DMASpace::get_pd_cq_page(int inst, int qid, bool) const { return table_.pages[dma_slots::pd_cq(inst, qid)]; }

DmaDescriptions driver_descriptions(const KernelInterface& kernel) {
  DmaDescriptions d;
  KernelInterface driver = kernel;
  d.pool = [driver](DmaPoolRecord& r) mutable { return driver.kernel_get_dma_pool(r); };
  d.prealloc = [driver](PreallocTable& t) mutable { return driver.kernel_get_prealloc_mem(t); };
  return d;
}

std::shared_ptr<DMASpace> create_dma_space(const KernelInterface& kernel, const std::shared_ptr<GPUDevice>& gpu) {
  return create_dma_space(kernel, gpu, driver_descriptions(kernel));
}

std::shared_ptr<DMASpace> create_dma_space(const KernelInterface& kernel, const std::shared_ptr<GPUDevice>& gpu,
                                           const DmaDescriptions& descriptions) {
  std::unique_ptr<DmaPoolRecord> pool(new (std::nothrow) DmaPoolRecord{});
  std::unique_ptr<AddrOffsets> offs(new (std::nothrow) AddrOffsets);
  if (!pool || !offs || !gpu) {
    spdlog::error("Failed to allocate required metadata");
    return nullptr;
  }
  offs->fill(kNoPool);
  if (descriptions.pool(*pool) != 0) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  if (!check_pool_record(*pool)) return nullptr;

  const auto undo = [&] {
    release_pools(*gpu, *pool, *offs);
    return nullptr;
  };
  for (std::uint32_t i = 0; i < pool->node_count; ++i) {
    const int node = pool->node_ids[i];
    if (!map_pool(*gpu, *pool, kKernPool, node, *offs) || !map_pool(*gpu, *pool, kGpuPool, node, *offs))
      return undo();
  }

  std::unique_ptr<PreallocTable> prealloc(new (std::nothrow) PreallocTable{});
  if (!prealloc || descriptions.prealloc(*prealloc) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    return undo();
  }
  PageTable table;
  table.gpu = gpu;
  if (!build_page_table(*gpu, *prealloc, table.pages)) return undo();

  // A BAR1 copy of the queue pages would be built here when the GPU offers
  // BAR1; GPUDevice never does on this platform.
  return std::shared_ptr<DMASpace>(new DMASpace(kernel, gpu, std::move(table), *pool, *offs));
}

std::string get_cpu_brand() { return win::cpu_brand_string(); }

}  // namespace kalvo
