// prp: the DMA space as the data path sees it. Drive-group commands carry
// driver addresses of pages in the driver's Kern pools (every other address is
// refused); the engine's own pages (member PRP lists, range lists) come from
// the first GPU pool. Adding a pool's offset of addr_offs to a driver address
// gives its device address.
#include <cstring>

#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

namespace {

KALVO_DEVICE std::uint32_t record_u32(const std::uint8_t* r, std::uint32_t at) {
  std::uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}
KALVO_DEVICE std::uint64_t record_u64(const std::uint8_t* r, std::uint32_t at) {
  std::uint64_t v;
  std::memcpy(&v, r + at, 8);
  return v;
}

KALVO_DEVICE Pool pool_at(std::uint64_t phys, std::uint64_t pages, std::int64_t offset) {
  Pool p{};
  if (phys == 0 || pages == 0 || offset == -1) return p;
  const std::uint64_t bytes = pages * nvme::kPageBytes;
  p.view = static_cast<std::uint8_t*>(device_view(phys + static_cast<std::uint64_t>(offset), bytes));
  if (p.view == nullptr) return p;
  p.phys = phys;
  p.bytes = bytes;
  return p;
}

KALVO_DEVICE bool page_aligned(std::uint64_t a) { return (a & (nvme::kPageBytes - 1)) == 0; }

// The list entry that holds page `index` (>= 1) of a transfer of `pages`
// pages, following chained lists; null when a list page is outside the pools.
KALVO_DEVICE const std::uint64_t* list_entry(const EngineState& e, std::uint64_t list, std::uint32_t pages,
                                             std::uint32_t index) {
  std::uint32_t entry = index - 1;
  std::uint32_t left = pages - 1;  // list entries still to come, from this list page on
  for (;;) {
    const auto* view = reinterpret_cast<const std::uint64_t*>(kern_view(e, list, nvme::kPageBytes));
    if (view == nullptr || !page_aligned(list)) return nullptr;
    if (left <= nvme::kPrpsPerPage || entry < nvme::kPrpsPerPage - 1) return view + entry;
    list = load_shared(view + nvme::kPrpsPerPage - 1);  // the last entry chains to the next list
    entry -= nvme::kPrpsPerPage - 1;
    left -= nvme::kPrpsPerPage - 1;
  }
}

}  // namespace

KALVO_DEVICE void load_pools(EngineState& e) {
  QueueVars v = queue_vars();
  const std::uint8_t* r = v.dma_pool;
  std::uint32_t nodes = record_u32(r, 0);
  if (nodes > 128) nodes = 128;
  const std::uint32_t kern_pages = record_u32(r, 12), gpu_pages = record_u32(r, 16);
  e.kern_pool_count = 0;
  e.aux_pool = Pool{};
  for (std::uint32_t i = 0; i < nodes; ++i) {
    const std::uint32_t n = r[36 + i];
    if (n >= 128) continue;
    const Pool kern = pool_at(record_u64(r, 168 + 8 * n), kern_pages, v.addr_offs[n]);
    if (kern.view != nullptr && e.kern_pool_count < kMaxPools) e.kern_pools[e.kern_pool_count++] = kern;
    if (e.aux_pool.view == nullptr) e.aux_pool = pool_at(record_u64(r, 1192 + 8 * n), gpu_pages, v.addr_offs[256 + n]);
  }
  std::uint32_t aux = static_cast<std::uint32_t>(e.aux_pool.bytes / nvme::kPageBytes);
  if (aux > kAuxPagesMax) aux = kAuxPagesMax;
  e.aux_free_count = aux;
  for (std::uint32_t i = 0; i < aux; ++i) e.aux_free[i] = aux - 1 - i;
}

KALVO_DEVICE std::uint8_t* kern_view(const EngineState& e, std::uint64_t phys, std::uint64_t bytes) {
  for (std::uint32_t i = 0; i < e.kern_pool_count; ++i) {
    const Pool& p = e.kern_pools[i];
    if (phys >= p.phys && phys - p.phys <= p.bytes && bytes <= p.bytes - (phys - p.phys)) return p.view + (phys - p.phys);
  }
  return nullptr;
}

KALVO_DEVICE std::uint16_t check_prps(const EngineState& e, std::uint64_t prp1, std::uint64_t prp2,
                                      std::uint32_t pages) {
  for (std::uint32_t i = 0; i < pages; ++i) {
    std::uint64_t page = prp1;
    if (i > 0 && pages == 2) {
      page = prp2;
    } else if (i > 0) {
      if (!page_aligned(prp2)) return nvme::kPrpOffsetInvalid;
      const std::uint64_t* entry = list_entry(e, prp2, pages, i);
      if (entry == nullptr) return nvme::kDataTransferError;
      page = load_shared(entry);
    }
    if (!page_aligned(page)) return nvme::kPrpOffsetInvalid;
    if (kern_view(e, page, nvme::kPageBytes) == nullptr) return nvme::kDataTransferError;
  }
  return nvme::kSuccess;
}

KALVO_DEVICE std::uint64_t prp_page(const EngineState& e, std::uint64_t prp1, std::uint64_t prp2, std::uint32_t pages,
                                    std::uint32_t index) {
  std::uint64_t page = index == 0 ? prp1 : prp2;
  if (index > 0 && pages > 2) {
    const std::uint64_t* entry = list_entry(e, prp2, pages, index);
    page = entry == nullptr ? 0 : load_shared(entry);
  }
  // The list is the driver's memory and may have changed since it was checked.
  return page_aligned(page) && kern_view(e, page, nvme::kPageBytes) != nullptr ? page : 0;
}

KALVO_DEVICE std::uint32_t take_aux_page(EngineState& e) {
  return e.aux_free_count == 0 ? kNoSlot : e.aux_free[--e.aux_free_count];
}
KALVO_DEVICE void give_aux_page(EngineState& e, std::uint32_t index) {
  if (index != kNoSlot && e.aux_free_count < kAuxPagesMax) e.aux_free[e.aux_free_count++] = index;
}
KALVO_DEVICE std::uint64_t aux_phys(const EngineState& e, std::uint32_t index) {
  return e.aux_pool.phys + std::uint64_t{index} * nvme::kPageBytes;
}
KALVO_DEVICE std::uint64_t* aux_view(const EngineState& e, std::uint32_t index) {
  return reinterpret_cast<std::uint64_t*>(e.aux_pool.view + std::uint64_t{index} * nvme::kPageBytes);
}

}  // namespace kalvo::kernels
