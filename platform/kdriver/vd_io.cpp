#include "kdriver/vd_io.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bus/bus.h"
#include "kdriver/bytes.h"
#include "kdriver/dma_arena.h"
#include "kdriver/nvme_io.h"

namespace kalvo::kdriver {

namespace bus = platform::bus;

namespace {

constexpr std::uint32_t kGroups = 4;
constexpr std::uint32_t kQueues = 128;
constexpr std::uint32_t kEntries = 1024;
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kMaxPages = 256;  // data pages of one command
constexpr std::uint64_t kTimeoutNs = 30'000'000'000ull;

std::uint8_t* group_page(std::uint32_t dg) { return host_address(prealloc_address(5217 + dg), 4096); }

// Pages of node 0's Kern pool, handed to one command at a time.
class PagePool {
 public:
  PagePool() {
    for (std::uint32_t i = 0; i < kKernPages; ++i) free_.push_back(kKernPages - 1 - i);
  }
  std::vector<std::uint32_t> take(std::uint32_t n) {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return free_.size() >= n; });
    std::vector<std::uint32_t> out(free_.end() - n, free_.end());
    free_.resize(free_.size() - n);
    return out;
  }
  void give(const std::vector<std::uint32_t>& pages) {
    {
      std::lock_guard lock(mutex_);
      free_.insert(free_.end(), pages.begin(), pages.end());
    }
    returned_.notify_all();
  }
  static std::uint64_t phys(std::uint32_t page) { return kern_pool_address(0) + std::uint64_t{page} * kBlock; }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::uint32_t> free_;
};

PagePool& pages() {
  static PagePool p;
  return p;
}

std::mutex& queue_lock(std::uint32_t dg, std::uint32_t q) {
  static std::mutex locks[kGroups][kQueues];
  return locks[dg][q - 1];
}

std::uint32_t calling_cpu_queue() {
  const int cpu = ::sched_getcpu();
  return static_cast<std::uint32_t>(cpu < 0 ? 0 : cpu) % kQueues + 1;
}

template <typename T>
T load(const T* p) {
  return std::atomic_ref<const T>(*p).load(std::memory_order_acquire);
}

// One command on queue q of group dg; returns the completion's status.
std::uint16_t run_command(std::uint32_t dg, std::uint32_t q, nvme::SubmissionEntry& c) {
  std::uint8_t* doorbells = group_page(dg);
  auto* sq = reinterpret_cast<nvme::SubmissionEntry*>(host_address(prealloc_address(1 + 128 * dg + q - 1), 65536));
  auto* cq = reinterpret_cast<nvme::CompletionEntry*>(host_address(prealloc_address(513 + 128 * dg + q - 1), 16384));
  if (!doorbells || !sq || !cq) return nvme::kInternalError;
  auto* sq_tail = reinterpret_cast<std::uint32_t*>(doorbells + 8 * q);
  auto* cq_head = reinterpret_cast<std::uint32_t*>(doorbells + 8 * q + 4);
  std::uint8_t* flipped = doorbells + kDriverPhaseOffset + q;
  const std::uint32_t tail = load(sq_tail) % kEntries, head = load(cq_head) % kEntries;
  const std::uint8_t phase = 1 ^ load(flipped);
  c.cid = static_cast<std::uint16_t>(tail);
  std::memcpy(&sq[tail], &c, sizeof c);
  bus::write_doorbell(sq_tail, (tail + 1) % kEntries);

  const std::uint64_t deadline = bus::now_ns() + kTimeoutNs;
  nvme::CompletionEntry* entry = &cq[head];
  for (;;) {
    const std::uint64_t seen = bus::activity();
    const std::uint16_t status = load(&entry->status);
    if ((status & 1) == phase && entry->cid == c.cid) {
      if (head + 1 == kEntries) std::atomic_ref<std::uint8_t>(*flipped).store(phase, std::memory_order_release);
      bus::write_doorbell(cq_head, (head + 1) % kEntries);
      return nvme::status_of(status);
    }
    if (bus::now_ns() > deadline) return nvme::kInternalError;
    bus::wait_for_activity(seen, std::chrono::milliseconds(10));
  }
}

// A read or write of `blocks` blocks at `slba` through the group's queue.
win::DWORD one_command(std::uint32_t key, std::uint8_t* data, std::uint64_t slba, std::uint32_t blocks, bool read) {
  const std::uint32_t dg = key >> 16, vd = key & 0xFFFF;
  std::vector<std::uint32_t> held = pages().take(blocks + (blocks > 2 ? 1 : 0));
  auto page_view = [&](std::uint32_t i) { return host_address(PagePool::phys(held[i]), kBlock); };
  if (!read)
    for (std::uint32_t i = 0; i < blocks; ++i) std::memcpy(page_view(i), data + std::uint64_t{i} * kBlock, kBlock);
  nvme::SubmissionEntry c{};
  c.opcode = read ? nvme::kRead : nvme::kWrite;
  c.nsid = vd + 1;
  c.prp1 = PagePool::phys(held[0]);
  if (blocks == 2) c.prp2 = PagePool::phys(held[1]);
  if (blocks > 2) {
    auto* list = reinterpret_cast<std::uint64_t*>(page_view(blocks));
    for (std::uint32_t i = 1; i < blocks; ++i) list[i - 1] = PagePool::phys(held[i]);
    c.prp2 = PagePool::phys(held[blocks]);
  }
  c.cdw10 = static_cast<std::uint32_t>(slba);
  c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  c.cdw12 = blocks - 1;
  const std::uint32_t q = calling_cpu_queue();
  std::uint16_t status;
  {
    std::lock_guard lock(queue_lock(dg, q));
    status = run_command(dg, q, c);
  }
  if (status == nvme::kSuccess && read)
    for (std::uint32_t i = 0; i < blocks; ++i) std::memcpy(data + std::uint64_t{i} * kBlock, page_view(i), kBlock);
  pages().give(held);
  return status == nvme::kSuccess ? win::ERROR_SUCCESS : win::ERROR_IO_DEVICE;
}

VdTableEntry* table_entry(std::uint32_t key) {
  const std::uint32_t dg = key >> 16, vd = key & 0xFFFF;
  std::uint8_t* page = dg < kGroups && vd < kVdTableEntries ? group_page(dg) : nullptr;
  return page ? reinterpret_cast<VdTableEntry*>(page + kVdTableOffset) + vd : nullptr;
}

}  // namespace

win::DWORD virtual_disk_io(std::uint32_t key, std::uint8_t* data, std::uint64_t offset, std::uint64_t length,
                           bool read, std::uint64_t* moved) {
  *moved = 0;
  if (offset % kBlock != 0 || length % kBlock != 0) return win::ERROR_INVALID_PARAMETER;
  const VdTableEntry* vd = table_entry(key);
  if (!vd || load(&vd->valid) != 1) return win::ERROR_NOT_READY;
  const std::uint64_t size = vd->block_count * kBlock;
  if (offset >= size) return win::ERROR_SUCCESS;
  length = std::min(length, size - offset);
  const std::uint32_t chunk = std::max<std::uint32_t>(1, std::min<std::uint32_t>(vd->max_transfer, kMaxPages));
  for (std::uint64_t done = 0; done < length;) {
    const std::uint32_t blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, (length - done) / kBlock));
    if (win::DWORD e = one_command(key, data + done, (offset + done) / kBlock, blocks, read)) return e;
    done += std::uint64_t{blocks} * kBlock;
    *moved = done;
  }
  return win::ERROR_SUCCESS;
}

void publish_virtual_drive(std::uint32_t key, const std::uint8_t* d) {
  VdTableEntry* e = table_entry(key);
  if (!e) return;
  std::atomic_ref<std::uint32_t>(e->valid).store(0, std::memory_order_release);
  e->block_offset = get_u64(d, 0);
  e->block_count = get_u64(d, 8);
  e->max_transfer = get_u32(d, 28);
  e->ready = static_cast<std::uint8_t>(get_u32(d, 24) != 0);
  e->shift = d[383];
  e->redundant = d[384];
  std::atomic_ref<std::uint32_t>(e->valid).store(1, std::memory_order_release);
}

void withdraw_virtual_drive(std::uint32_t key) {
  if (VdTableEntry* e = table_entry(key)) std::atomic_ref<std::uint32_t>(e->valid).store(0, std::memory_order_release);
}

}  // namespace kalvo::kdriver
