/*
 * Builds the tables that device code reads and keeps the host's own copy of the queue descriptors.
 * Descriptors are written in host memory first; init_device_tables uploads them with the pool
 * record, the address offsets and the BAR1 values, then runs a set-up kernel over the result.
 * Later descriptor edits reach the device only through update_device_qps. The per-node page tables
 * live in device buffers whose handles sit in one mutex-guarded static object. Init fills that
 * object from zeroed node handles, so free_device_buffers has to come before another init.
 */
#include "gpu/device_tables.h"

#include <array>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "gpu/dma_space.h"
#include "gpu/gpu_api.h"
#include "gpu/kernels/kernel_entries.h"

namespace kalvo {

namespace {

namespace pg = platform::gpu;
using pg::CudaError;
using pg::DevicePtr;
using pg::DeviceVar;

constexpr int kEio = -5;
constexpr int kEnomem = -12;
constexpr std::size_t kPage = 4096;
// Valid node ids are 0 to 127. The layout depends on it: 128 eight-byte addresses from 168 end at
// 1192, where the next table begins.
constexpr int kNodeSlots = 128;

// Offsets of the DMA pool record fields the host uses.
constexpr std::size_t kNodeCountAt = 0, kKernSkipAt = 4, kGpuSkipAt = 8, kKernPgnrAt = 12, kGpuPgnrAt = 16;
constexpr std::size_t kNodeIdsAt = 36, kKernAddrAt = 168, kGpuAddrAt = 1192, kKernTblAddrAt = 2216, kGpuTblAddrAt = 3240;
// Start of each pool's run of host offsets, indexed by node: node 5 uses entry 133 for the kern
// pool and 389 for the gpu pool.
constexpr std::size_t kKernHostOffs = 128, kGpuHostOffs = 384;

// The host's master copy. Writing here changes nothing on the device until init or
// update_device_qps copies it.
alignas(64) std::array<NVMeQPDesc, kNvmeQpCount> g_nvme_qps;

// The device buffers init_device_tables made, one per node and pool, and the
// BAR1 page table.
struct DeviceBuffers {
  std::mutex mutex;
  // A zero handle means no buffer; freeing and counting both rely on that.
  std::array<DevicePtr, kNodeSlots> kern{};
  std::array<DevicePtr, kNodeSlots> gpu{};
  DevicePtr bar1_tbl = 0;
};

DeviceBuffers& buffers() {
  static DeviceBuffers b;
  return b;
}

// Copying bytes avoids alignment and aliasing trouble. The offset is not checked, so the caller
// must keep offset plus sizeof(T) inside the record.
template <typename T>
T field(std::span<const std::uint8_t> record, std::size_t offset) {
  T v;
  std::memcpy(&v, record.data() + offset, sizeof v);
  return v;
}

std::uint64_t table_entry(std::span<const std::uint8_t> record, std::size_t table_at, int node) {
  return field<std::uint64_t>(record, table_at + 8 * static_cast<std::size_t>(node));
}

// The caller must hold the mutex. Handles are zeroed as they are freed, so a second call finds
// nothing to release.
void free_locked(DeviceBuffers& b) {
  pg::GpuApi& gpu = pg::gpu_api();
  for (auto* table : {&b.kern, &b.gpu})
    for (DevicePtr& p : *table) {
      if (p != 0) gpu.device_free(p);
      p = 0;
    }
  if (b.bar1_tbl != 0) gpu.device_free(b.bar1_tbl);
  b.bar1_tbl = 0;
}

// A device copy of `length` host bytes: 0, -12 or -5 (no text).
int copy_to_new_buffer(const void* host, std::size_t length, DevicePtr* out) {
  pg::GpuApi& gpu = pg::gpu_api();
  DevicePtr p = 0;
  // The handle is published before the copy, so that a failed copy still leaves the buffer where
  // free_locked can find it.
  if (gpu.device_malloc(&p, length) != CudaError::success) return kEnomem;
  *out = p;
  return gpu.memcpy_htod(p, host, length) == CudaError::success ? 0 : kEio;
}

// One symbol copy; logs `failure` and answers -5 when it fails.
int to_symbol(DeviceVar var, const void* src, std::size_t count, const char* failure) {
  if (pg::gpu_api().memcpy_to_symbol(var, src, count, 0) == CudaError::success) return 0;
  spdlog::error(failure);
  return kEio;
}

// Where one pool's fields lie in the driver's record.
struct PoolFields {
  std::size_t skip_at, pgnr_at, addr_at, tbl_addr_at, host_offs;
};
constexpr PoolFields kKernPoolFields{kKernSkipAt, kKernPgnrAt, kKernAddrAt, kKernTblAddrAt, kKernHostOffs};
constexpr PoolFields kGpuPoolFields{kGpuSkipAt, kGpuPgnrAt, kGpuAddrAt, kGpuTblAddrAt, kGpuHostOffs};

// Copies one node's page-address table of one pool to new device memory.
int copy_pool_table(std::span<const std::uint8_t> record, std::span<const std::int64_t> offs, const PoolFields& pool,
                    int node, DevicePtr* out) {
  const auto skip = field<std::uint32_t>(record, pool.skip_at);
  const auto pgnr = field<std::uint32_t>(record, pool.pgnr_at);
  // An offset of -1 marks a pool with no host mapping on that node; otherwise it is what must be
  // added to a table address to get a host pointer.
  const std::int64_t host_off = offs[pool.host_offs + static_cast<std::size_t>(node)];
  const std::uint64_t table = table_entry(record, pool.tbl_addr_at, node);
  // The driver's numbers are checked: the host reaches the table through the
  // pool's mapping, so a table that is not wholly inside a mapped pool would
  // make the copy read arbitrary memory.
  if (host_off == -1 || !page_table_inside_pool(table_entry(record, pool.addr_at, node), pgnr, table, skip)) {
    spdlog::error("Invalid DMA pool table of node {}", node);
    return kEio;
  }
  // Skipped pages have no share in the table's size: pgnr 10 and skip 2 give 8 pages, or 32768
  // bytes. A length of zero succeeds and leaves the handle at zero.
  const std::size_t length = static_cast<std::size_t>(pgnr - skip) * kPage;
  if (length == 0) return 0;
  return copy_to_new_buffer(reinterpret_cast<const void*>(table + static_cast<std::uint64_t>(host_off)), length, out);
}

// Leaves finished buffers in place when a later node fails; init_device_tables releases them.
int copy_node_tables(DeviceBuffers& b, std::span<const std::uint8_t> record, std::span<const std::int64_t> offs) {
  b.kern.fill(0);
  b.gpu.fill(0);
  const auto node_count = field<std::uint32_t>(record, kNodeCountAt);
  if (node_count > static_cast<std::uint32_t>(kNodeSlots)) {
    spdlog::error("Invalid DMA pool node count {}", node_count);
    return kEio;
  }
  std::array<bool, kNodeSlots> copied{};
  for (std::uint32_t i = 0; i < node_count; ++i) {
    // Node ids are single bytes, so values from 128 to 255 are possible and must be refused before
    // they index the 128-slot arrays.
    const int n = record[kNodeIdsAt + i];
    if (n >= kNodeSlots) {
      spdlog::error("Invalid DMA pool node {}", n);
      return kEio;
    }
    // A node the record names twice has one table per pool; a second copy
    // would overwrite, and so leak, the first buffer.
    if (copied[n]) continue;
    copied[n] = true;
    if (int rc = copy_pool_table(record, offs, kKernPoolFields, n, &b.kern[n]); rc != 0) return rc;
    if (int rc = copy_pool_table(record, offs, kGpuPoolFields, n, &b.gpu[n]); rc != 0) return rc;
  }
  // What goes to the symbol is the array of device pointers, not the tables themselves, so it can
  // only be sent once every node's buffer exists. Nodes the record does not name stay zero.
  if (int rc = to_symbol(DeviceVar::kern_paddr_tbls, b.kern.data(), sizeof b.kern,
                         "Unable to copy kern_apddr_tbls to device memory");
      rc != 0)
    return rc;
  return to_symbol(DeviceVar::gpu_paddr_tbls, b.gpu.data(), sizeof b.gpu,
                   "Unable to copy gpu_apddr_tbls to device memory");
}

int copy_bar1(DeviceBuffers& b, const Bar1Tables& bar1) {
  struct Value {
    DeviceVar var;
    const std::uint64_t* value;
    const char* failure;
  };
  for (const Value& v : {Value{DeviceVar::bar1_paddr_base, &bar1.paddr_base, "Unable to copy bar1_paddr to device memory"},
                         Value{DeviceVar::bar1_gaddr_base, &bar1.gaddr_base, "Unable to copy bar1_base to device memory"},
                         Value{DeviceVar::bar1_page_nr, &bar1.page_nr, "Unable to copy bar1_pgnr to device memory"}})
    if (int rc = to_symbol(v.var, v.value, 8, v.failure); rc != 0) return rc;
  // Each page takes one 8-byte entry, so 512 pages need 4096 bytes. With no pages or no table, no
  // buffer is made.
  if (bar1.page_nr != 0 && bar1.paddr_tbl != nullptr)
    if (int rc = copy_to_new_buffer(bar1.paddr_tbl, bar1.page_nr * 8, &b.bar1_tbl); rc != 0) return rc;
  // Sends the value of the device pointer, which is why the buffer has to be made first.
  if (int rc = to_symbol(DeviceVar::bar1_paddr_tbl, &b.bar1_tbl, 8, "Unable to copy bar1_paddr_tbl to device memory");
      rc != 0)
    return rc;
  if (int rc = to_symbol(DeviceVar::bar1_gaddr_pdprp, &bar1.pdprp, 8, "Unable to copy bar1_pdprp to device memory");
      rc != 0)
    return rc;
  if (int rc = to_symbol(DeviceVar::bar1_gaddr_pdp2p, &bar1.pdp2p, 8, "Unable to copy bar1_pdp2p to device memory");
      rc != 0)
    return rc;
  if (bar1.counter_pages != nullptr)
    return to_symbol(DeviceVar::bar1_counter_pages, bar1.counter_pages, 24,
                     "Unable to copy bar1_pdp2p to device memory");
  return 0;
}

// Waits for the kernel to finish, so its failure is known before init returns. A failed launch
// skips the wait and is reported through the same path.
int run_setup_kernel() {
  pg::GpuApi& gpu = pg::gpu_api();
  const CudaError launched =
      gpu.launch_kernel(pg::KernelId::f81, pg::Dim3{4}, pg::Dim3{512}, 0, nullptr, pg::KernelArgs{});
  const CudaError done = launched == CudaError::success ? gpu.device_synchronize() : launched;
  if (done == CudaError::success) return 0;
  spdlog::error("Failed to run the device table set-up kernel: {}", gpu.error_string(done));
  return kEio;
}

}  // namespace

std::span<NVMeQPDesc, kNvmeQpCount> nvme_qps() { return g_nvme_qps; }

// Sets every byte to 0xFF, so an unsigned field reads as its largest value until init_nvme_qp
// fills the slot.
void fill_nvme_qps() { std::memset(g_nvme_qps.data(), 0xFF, sizeof g_nvme_qps); }

// Prepares the host descriptor and clears both rings through their host addresses, which must be
// writable for the full lengths cleared here. The new values still have to be uploaded.
void init_nvme_qp(NVMeQPDesc& qp, std::uint16_t qid, std::uint32_t stride, const PageDesc& doorbells,
                  const PageDesc& sq, const PageDesc& cq, int kind) {
  const bool pd = kind == kQpKindPd;
  // Doorbells alternate, submission then completion, for each queue id: qid 3 with stride 4 gives
  // offsets 24 and 28. The 2ull keeps the product in 64 bits.
  const std::uint64_t sq_db = 2ull * qid * stride;
  const std::uint64_t cq_db = (2ull * qid + 1) * stride;
  qp.qid = qid;
  qp.sq_addr_p = sq.phys_addr;
  qp.sq_state_a = qp.sq_state_b = 0;
  qp.sq_db_d = doorbells.device_addr + sq_db;
  qp.sq_db_h = doorbells.host_addr + sq_db;
  qp.sq_d = sq.device_addr;
  qp.sq_h = sq.host_addr;
  std::memset(reinterpret_cast<void*>(sq.host_addr), 0, pd ? 32768 : 65536);
  qp.cq_addr_p = cq.phys_addr;
  qp.cq_state_a = qp.cq_state_b = 0;
  qp.cq_db_d = doorbells.device_addr + cq_db;
  qp.cq_db_h = doorbells.host_addr + cq_db;
  qp.cq_d = cq.device_addr;
  qp.cq_h = cq.host_addr;
  std::memset(reinterpret_cast<void*>(cq.host_addr), 0, pd ? 8192 : 16384);
  // NVMe completions carry phase 1 on the first pass through the ring. The zeroed entries carry 0,
  // so they are not mistaken for new ones.
  qp.phase = 1;
}

int init_device_tables(const DmaPoolRecord& pool, std::span<const std::int64_t, kAddrOffsEntries> addr_offs,
                       const Bar1Tables& bar1) {
  static_assert(sizeof(DmaPoolRecord) == kDmaPoolRecordBytes);
  const std::span<const std::uint8_t> dma_pool_record(reinterpret_cast<const std::uint8_t*>(&pool), sizeof pool);
  kernels::install_host_kernels();
  if (int rc = to_symbol(DeviceVar::dma_pool, dma_pool_record.data(), kDmaPoolRecordBytes,
                         "Unable to copy KALVO_DMA_Pool to device memory");
      rc != 0)
    return rc;
  if (int rc = to_symbol(DeviceVar::addr_offs, addr_offs.data(), addr_offs.size_bytes(),
                         "Unable to copy dmapool_paddr to device memory");
      rc != 0)
    return rc;
  if (int rc = to_symbol(DeviceVar::nvme_qps, g_nvme_qps.data(), sizeof g_nvme_qps,
                         "Unable to copy nvme_qps to device memory");
      rc != 0)
    return rc;
  DeviceBuffers& b = buffers();
  std::lock_guard lock(b.mutex);
  // Each step runs only if the one before succeeded, and the kernel comes last because it must
  // find the tables in place. Any failure from here on frees all the buffers.
  int rc = copy_node_tables(b, dma_pool_record, addr_offs);
  if (rc == 0) rc = copy_bar1(b, bar1);
  if (rc == 0) rc = run_setup_kernel();
  if (rc != 0) free_locked(b);
  return rc;
}

// Ids that are negative or not below kNvmeQpCount are ignored, and an empty selection returns 0
// without waiting for the device. If a copy fails, runs already sent are not undone.
int update_device_qps(const std::set<int>& changed) {
  pg::GpuApi& gpu = pg::gpu_api();
  DevicePtr table = 0;
  if (gpu.get_symbol_address(&table, DeviceVar::nvme_qps) != CudaError::success) {
    spdlog::error("Unable to get symbol address of RAIDCmd pool");
    return kEio;
  }
  // A launch after a start changes every queue of every member and group
  // (thousands of descriptors, each drive's and each group's adjacent): each
  // run of adjacent changed descriptors moves in one copy, and the device is
  // waited for once, after the last.
  bool copied = false;
  for (auto it = changed.lower_bound(0); it != changed.end() && *it < kNvmeQpCount;) {
    const int first = *it;
    int end = first + 1;
    // The set is sorted, so neighbours come one after another: {3, 4, 5, 9} becomes one copy of
    // three descriptors from 3 and one copy of descriptor 9.
    for (++it; it != changed.end() && *it == end && end < kNvmeQpCount; ++it) ++end;
    const DevicePtr at = table + static_cast<DevicePtr>(first) * sizeof(NVMeQPDesc);
    const std::size_t bytes = static_cast<std::size_t>(end - first) * sizeof(NVMeQPDesc);
    if (gpu.memcpy_htod(at, &g_nvme_qps[static_cast<std::size_t>(first)], bytes) != CudaError::success) {
      spdlog::error("cudaMemcpy launch error");
      return kEio;
    }
    copied = true;
  }
  if (!copied) return 0;
  gpu.device_synchronize();
  if (const CudaError e = gpu.get_last_error(); e != CudaError::success) {
    spdlog::error("cudaMemcpy result error {}", e);
    return kEio;
  }
  return 0;
}

void free_device_buffers() {
  DeviceBuffers& b = buffers();
  std::lock_guard lock(b.mutex);
  free_locked(b);
}

// Counts nonzero handles under the lock, the BAR1 table included; after free_device_buffers the
// answer is 0.
std::size_t device_table_buffer_count() {
  DeviceBuffers& b = buffers();
  std::lock_guard lock(b.mutex);
  std::size_t n = b.bar1_tbl != 0 ? 1 : 0;
  for (auto* table : {&b.kern, &b.gpu})
    for (DevicePtr p : *table) n += p != 0 ? 1 : 0;
  return n;
}

}  // namespace kalvo
