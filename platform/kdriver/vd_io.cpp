#include "kdriver/vd_io.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bus/bus.h"
#include "kdriver/bytes.h"
#include "kdriver/dma_arena.h"
#include "kdriver/nvme_io.h"

namespace kalvo::kdriver {

namespace bus = platform::bus;

namespace {

constexpr std::uint32_t kGroups = 4;
constexpr std::uint32_t kGroupQueues = 128;
constexpr std::uint32_t kGroupQueueEntries = 1024;
constexpr std::uint32_t kBlock = 4096;
// Data pages of one command: as many as PRP1 and one PRP list page name, so
// a request of up to 2 MiB is one command, not a string of them.
constexpr std::uint32_t kMaxPages = 1 + kBlock / 8 - 1;
constexpr std::uint64_t kTimeoutNs = 30'000'000'000ull;
// How long after submitting a command its issuer polls for the completion
// before it sleeps: the kernel driver polls its completion queues on a GPU,
// and about this long is one hop through the engine; a command that takes
// longer is waited for asleep, its completion's signal waking the issuer.
constexpr auto kCompletionPoll = std::chrono::microseconds(50);
// The Kern pool's last pages hold its page-address table.
constexpr std::uint32_t kDataPages = kKernPages - (kKernPages * 8 + kBlock - 1) / kBlock;

std::uint8_t* group_page(std::uint32_t dg) { return host_address(prealloc_address(kDgDoorbellEntry + dg), 4096); }

template <typename T>
T load(const T* p) {
  return std::atomic_ref<const T>(*p).load(std::memory_order_acquire);
}
template <typename T>
void store(T* p, T v) {
  std::atomic_ref<T>(*p).store(v, std::memory_order_release);
}

// Commands of one request in flight at once on its queue: the pieces of a
// request larger than the drive's transfer limit go out together, as a
// driver splits a large request and queues every piece before it waits.
constexpr std::uint32_t kPiecesInFlight = 8;

// Where a command of the request that holds a queue stands, for whoever
// takes the queue over when its issuer died.
enum CommandStage : std::uint32_t {
  kNoCommand = 0,
  kPreparing = 1,  // pages taken, nothing submitted yet
  kSubmitted = 2,  // entry written; rung once the tail doorbell has passed `tail_after`
  kReaped = 3,     // its completion taken off the queue
};

struct CommandRecord {
  std::uint32_t stage;
  std::uint32_t tag;         // the command's owner tag of its pages
  std::uint32_t tail_after;  // the SQ tail its doorbell write sets
};

struct QueueRecord {
  pthread_mutex_t lock;  // robust, process-shared: held for a whole request
  std::uint32_t next_cid;
  CommandRecord command[kPiecesInFlight];  // one per piece in flight
};

// The disk path's state, once for the whole machine in the driver's own
// memory: every process issuing on the VD disks takes its data pages from
// one allocator and its queue from one lock, as the driver's callers do.
// A page's owner is the tag of the command it belongs to (0: free); a
// command whose issuer gave up or died keeps its pages until its completion
// is taken off the queue, since the engine may still move data into them.
struct DiskPathMemory {
  QueueRecord queues[kGroups][kGroupQueues];
  std::uint32_t ready;  // 0 fresh, 1 being set up, 2 set up
  std::uint32_t page_waiters;
  std::uint32_t owner[kDataPages];
};
static_assert(sizeof(DiskPathMemory) + kDiskPathOffset <= kDriverMemoryBytes);

void init_lock(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

DiskPathMemory* disk_path() {
  static DiskPathMemory* memory = []() -> DiskPathMemory* {
    auto* d = reinterpret_cast<DiskPathMemory*>(driver_memory(kDiskPathOffset, sizeof(DiskPathMemory)));
    if (!d) return nullptr;
    std::atomic_ref<std::uint32_t> ready(d->ready);
    std::uint32_t fresh = 0;
    if (!ready.compare_exchange_strong(fresh, 1)) {
      // Another process sets it up; it takes microseconds, so one that has not
      // finished within a second died doing it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (ready.load() != 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      if (ready.load() == 2) return d;
    }
    for (auto& group : d->queues)
      for (QueueRecord& r : group) init_lock(&r.lock);
    ready.store(2);
    return d;
  }();
  return memory;
}

std::uint32_t tag_of(std::uint32_t dg, std::uint32_t q, std::uint32_t cid) {
  return 1u << 31 | dg << 23 | (q - 1) << 16 | (cid & 0xFFFF);
}
std::uint32_t queue_of_tag(std::uint32_t tag) { return tag >> 16 & 0x1FF; }  // dg * kGroupQueues + q - 1

std::uint64_t page_phys(std::uint32_t page) { return kern_pool_address(0) + std::uint64_t{page} * kBlock; }

void pages_returned(DiskPathMemory& d) {
  if (std::atomic_ref<std::uint32_t>(d.page_waiters).load() != 0) bus::signal(bus::host_line());
}

// Frees every page whose owner tag `belongs` says yes to.
template <typename Belongs>
void free_pages_of(DiskPathMemory& d, Belongs belongs) {
  bool freed = false;
  for (std::uint32_t& owner : d.owner) {
    std::uint32_t expected = load(&owner);
    if (expected != 0 && belongs(expected) && std::atomic_ref<std::uint32_t>(owner).compare_exchange_strong(expected, 0))
      freed = true;
  }
  if (freed) pages_returned(d);
}

// Frees every page of command `tag`.
void free_pages(DiskPathMemory& d, std::uint32_t tag) {
  free_pages_of(d, [tag](std::uint32_t owner) { return owner == tag; });
}

// The pages one command holds: its data pages and its PRP list page. A
// fixed array, as the whole disk path takes no heap memory: a process forked
// from a threaded program may issue on it, and an allocator that does not
// lock itself around a fork (the sanitizers' of this toolchain) leaves such a
// child every lock another thread held at the fork.
struct CommandPages {
  std::array<std::uint32_t, kMaxPages + 1> page{};
  std::uint32_t count = 0;
  std::uint32_t operator[](std::uint32_t i) const { return page[i]; }
};

void give_pages(DiskPathMemory& d, CommandPages& pages, std::uint32_t tag) {
  for (std::uint32_t i = 0; i < pages.count; ++i) {
    std::uint32_t expected = tag;
    std::atomic_ref<std::uint32_t>(d.owner[pages[i]]).compare_exchange_strong(expected, 0);
  }
  pages.count = 0;
  pages_returned(d);
}

// Takes `n` (at most kMaxPages + 1) free pages for command `tag`, all or none.
// Where too few are free it takes none: a page taken and given back wakes
// every waiter for pages, this caller's own wait too, which would then never
// sleep.
bool try_take_pages(DiskPathMemory& d, std::uint32_t tag, std::uint32_t n, CommandPages& out) {
  out.count = 0;
  std::uint32_t available = 0;
  for (std::uint32_t page = 0; page < kDataPages && available < n; ++page)
    available += load(&d.owner[page]) == 0 ? 1 : 0;
  if (available < n) return false;
  for (std::uint32_t page = 0; page < kDataPages && out.count < n; ++page) {
    std::uint32_t expected = 0;
    if (load(&d.owner[page]) == 0 &&
        std::atomic_ref<std::uint32_t>(d.owner[page]).compare_exchange_strong(expected, tag))
      out.page[out.count++] = page;
  }
  if (out.count == n) return true;
  give_pages(d, out, tag);
  return false;
}

struct QueueView {
  std::uint32_t dg = 0, q = 0;
  nvme::SubmissionEntry* sq = nullptr;
  nvme::CompletionEntry* cq = nullptr;
  std::uint32_t* sq_tail = nullptr;
  std::uint32_t* cq_head = nullptr;
  std::uint8_t* flipped = nullptr;  // the phase of the last wrap of the CQ head
};

bool view_queue(std::uint32_t dg, std::uint32_t q, QueueView* v) {
  std::uint8_t* doorbells = group_page(dg);
  v->dg = dg;
  v->q = q;
  v->sq = reinterpret_cast<nvme::SubmissionEntry*>(host_address(prealloc_address(1 + 128 * dg + q - 1), 65536));
  v->cq = reinterpret_cast<nvme::CompletionEntry*>(host_address(prealloc_address(513 + 128 * dg + q - 1), 16384));
  if (!doorbells || !v->sq || !v->cq) return false;
  v->sq_tail = reinterpret_cast<std::uint32_t*>(doorbells + 8 * q);
  v->cq_head = reinterpret_cast<std::uint32_t*>(doorbells + 8 * q + 4);
  v->flipped = doorbells + kDriverPhaseOffset + q;
  return true;
}

// Takes every completion posted on the queue (its lock held), handing each
// to `mine(cid, status)`. A completion `mine` does not claim belongs to an
// issuer that gave up or died: its pages are free now.
template <typename Mine>
void reap(DiskPathMemory& d, const QueueView& v, Mine mine) {
  for (;;) {
    const std::uint32_t head = load(v.cq_head) % kGroupQueueEntries;
    const std::uint8_t phase = 1 ^ load(v.flipped);
    const nvme::CompletionEntry* entry = &v.cq[head];
    const std::uint16_t s = load(&entry->status);
    if ((s & 1) != phase) return;
    const std::uint16_t entry_cid = load(&entry->cid);
    if (head + 1 == kGroupQueueEntries) store(v.flipped, phase);
    bus::write_doorbell(v.cq_head, (head + 1) % kGroupQueueEntries);
    if (!mine(entry_cid, nvme::status_of(s))) free_pages(d, tag_of(v.dg, v.q, entry_cid));
  }
}
void reap_others(DiskPathMemory& d, const QueueView& v) {
  reap(d, v, [](std::uint16_t, std::uint16_t) { return false; });
}

// The queue's lock, taken over from an issuer that died holding it: what it
// left unsubmitted is freed at once, what it submitted when its completion
// comes.
void take_over(DiskPathMemory& d, QueueRecord& r, const QueueView& v) {
  const std::uint32_t tail = load(v.sq_tail) % kGroupQueueEntries;
  for (CommandRecord& c : r.command) {
    // Only the issuer moves the tail, one entry per command, ringing each
    // before it writes the next: the one command it may not have rung is the
    // entry at the tail.
    const bool rung = c.tail_after != (tail + 1) % kGroupQueueEntries;
    if (c.stage == kPreparing || c.stage == kReaped || (c.stage == kSubmitted && !rung)) free_pages(d, c.tag);
    c.stage = kNoCommand;
  }
  pthread_mutex_consistent(&r.lock);
}

// Locks queue `v` by the machine-time deadline.
bool lock_queue(DiskPathMemory& d, QueueRecord& r, const QueueView& v, std::uint64_t deadline, bool wait) {
  for (;;) {
    // A slice of 10 ms; the deadline itself is kept on the machine clock.
    // (pthread_mutex_timedlock, not clocklock: the thread sanitizer of this
    // toolchain does not see a lock taken by clocklock.)
    timespec until{};
    ::clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 10'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    const int rc = wait ? pthread_mutex_timedlock(&r.lock, &until) : pthread_mutex_trylock(&r.lock);
    if (rc == 0) return true;
    if (rc == EOWNERDEAD) {
      take_over(d, r, v);
      return true;
    }
    if (!wait || (rc != ETIMEDOUT && rc != EBUSY) || bus::now_ns() > deadline) return false;
  }
}

class QueueLock {
 public:
  QueueLock(DiskPathMemory& d, const QueueView& v, std::uint64_t deadline, bool wait = true)
      : record_(d.queues[v.dg][v.q - 1]), held_(lock_queue(d, record_, v, deadline, wait)) {}
  ~QueueLock() {
    if (held_) pthread_mutex_unlock(&record_.lock);
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  bool held() const { return held_; }
  QueueRecord& record() { return record_; }

 private:
  QueueRecord& record_;
  bool held_;
};

// Takes completions off the queues whose abandoned commands hold pages, so
// that their pages come back although nobody issues on those queues.
void reclaim_abandoned(DiskPathMemory& d, std::uint32_t own_queue) {
  std::bitset<kGroups * kGroupQueues> seen;
  for (const std::uint32_t& owner : d.owner) {
    const std::uint32_t tag = load(&owner);
    if (tag == 0 || queue_of_tag(tag) == own_queue || seen[queue_of_tag(tag)]) continue;
    seen[queue_of_tag(tag)] = true;
    QueueView v;
    if (!view_queue(queue_of_tag(tag) / kGroupQueues, queue_of_tag(tag) % kGroupQueues + 1, &v)) continue;
    QueueLock lock(d, v, 0, false);
    if (lock.held()) reap_others(d, v);
  }
}

// Pages for command `tag` on queue `v` (its lock held, none of its own
// commands in flight), waiting for others to return theirs until the
// deadline.
bool take_pages(DiskPathMemory& d, const QueueView& v, std::uint32_t tag, std::uint32_t n, std::uint64_t deadline,
                CommandPages& out) {
  std::atomic_ref<std::uint32_t> waiters(d.page_waiters);
  bool taken = false;
  waiters.fetch_add(1);
  for (;;) {
    const std::uint64_t seen = bus::activity(bus::host_line());
    if ((taken = try_take_pages(d, tag, n, out))) break;
    reap_others(d, v);
    reclaim_abandoned(d, (v.dg * kGroupQueues) + v.q - 1);
    if ((taken = try_take_pages(d, tag, n, out))) break;
    const std::uint64_t now = bus::now_ns();
    if (now > deadline) break;
    bus::wait_for_activity(bus::host_line(), seen, std::chrono::milliseconds((deadline - now) / 1'000'000 + 1));
  }
  waiters.fetch_sub(1);
  return taken;
}

std::uint32_t calling_cpu_queue() {
  const int cpu = ::sched_getcpu();
  return static_cast<std::uint32_t>(cpu < 0 ? 0 : cpu) % kGroupQueues + 1;
}

void fill_command(nvme::SubmissionEntry& c, const CommandPages& held, std::uint32_t vd,
                  std::uint64_t slba, std::uint32_t blocks, bool read) {
  c.opcode = read ? nvme::kRead : nvme::kWrite;
  c.nsid = vd + 1;
  c.prp1 = page_phys(held[0]);
  if (blocks == 2) c.prp2 = page_phys(held[1]);
  if (blocks > 2) {
    auto* list = reinterpret_cast<std::uint64_t*>(host_address(page_phys(held[blocks]), kBlock));
    for (std::uint32_t i = 1; i < blocks; ++i) list[i - 1] = page_phys(held[i]);
    c.prp2 = page_phys(held[blocks]);
  }
  c.cdw10 = static_cast<std::uint32_t>(slba);
  c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  c.cdw12 = blocks - 1;
}

// The pieces of one request on its queue (its lock held): each at most
// `chunk` blocks, up to kPiecesInFlight of them submitted before the issuer
// waits for a completion. The request fails with the status of its first
// failing piece (in block order); once a piece failed no further piece is
// submitted, and only the pieces before it count as moved.
class Request {
 public:
  Request(DiskPathMemory& d, QueueRecord& r, const QueueView& v, std::uint32_t vd, std::uint8_t* data,
          std::uint64_t first_block, std::uint64_t blocks, std::uint32_t chunk, bool read)
      : d_(d), r_(r), v_(v), vd_(vd), data_(data), first_block_(first_block), blocks_(blocks), chunk_(chunk),
        read_(read), pieces_((blocks + chunk - 1) / chunk), failed_piece_(pieces_) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Runs every piece; the request's error (0 on success) and in `moved` the
  // bytes of the pieces before the first failing one.
  win::DWORD run(std::uint64_t* moved) {
    for (;;) {
      submit_while_room();
      if (in_flight_ == 0) break;
      if (!await_completions()) {
        // Not answered in time: the pieces still in flight keep their pages
        // until their completions are taken off the queue, as the engine may
        // still move data into them.
        for (std::uint32_t s = 0; s < kPiecesInFlight; ++s)
          if (slot_[s].busy) {
            fail(slot_[s].piece, win::ERROR_IO_DEVICE);
            store(&r_.command[s].stage, static_cast<std::uint32_t>(kNoCommand));
            slot_[s].busy = false;
          }
        in_flight_ = 0;
        break;
      }
    }
    *moved = std::min<std::uint64_t>(failed_piece_ * chunk_, blocks_) * kBlock;
    return error_;
  }

 private:
  struct Slot {
    bool busy = false;
    bool completed = false;
    std::uint64_t piece = 0;
    std::uint16_t cid = 0;
    std::uint16_t status = 0;
    std::uint64_t deadline = 0;
    CommandPages pages;
  };

  std::uint64_t piece_blocks(std::uint64_t piece) const {
    return std::min<std::uint64_t>(chunk_, blocks_ - piece * chunk_);
  }
  std::uint8_t* piece_data(std::uint64_t piece) const { return data_ + piece * chunk_ * kBlock; }

  void fail(std::uint64_t piece, win::DWORD error) {
    if (piece >= failed_piece_) return;
    failed_piece_ = piece;
    error_ = error;
  }

  // Submits pieces while there are pieces left, room in flight and pages;
  // waits for pages only when none of its own commands is in flight (their
  // completions give pages back).
  void submit_while_room() {
    while (failed_piece_ == pieces_ && next_piece_ < pieces_ && in_flight_ < kPiecesInFlight) {
      std::uint32_t s = 0;
      while (slot_[s].busy) ++s;
      Slot& slot = slot_[s];
      CommandRecord& record = r_.command[s];
      const std::uint32_t blocks = static_cast<std::uint32_t>(piece_blocks(next_piece_));
      slot.cid = static_cast<std::uint16_t>(r_.next_cid++);
      record.tag = tag_of(v_.dg, v_.q, slot.cid);
      store(&record.stage, static_cast<std::uint32_t>(kPreparing));
      const std::uint32_t pages = blocks + (blocks > 2 ? 1 : 0);
      const bool taken = in_flight_ > 0 ? try_take_pages(d_, record.tag, pages, slot.pages)
                                        : take_pages(d_, v_, record.tag, pages, bus::now_ns() + kTimeoutNs, slot.pages);
      if (!taken) {
        store(&record.stage, static_cast<std::uint32_t>(kNoCommand));
        if (in_flight_ == 0) fail(next_piece_, win::ERROR_IO_DEVICE);
        return;
      }
      if (!read_)
        for (std::uint32_t i = 0; i < blocks; ++i)
          std::memcpy(host_address(page_phys(slot.pages[i]), kBlock), piece_data(next_piece_) + std::uint64_t{i} * kBlock,
                      kBlock);
      nvme::SubmissionEntry c{};
      c.cid = slot.cid;
      fill_command(c, slot.pages, vd_, first_block_ + next_piece_ * chunk_, blocks, read_);
      const std::uint32_t tail = load(v_.sq_tail) % kGroupQueueEntries;
      std::memcpy(&v_.sq[tail], &c, sizeof c);
      record.tail_after = (tail + 1) % kGroupQueueEntries;
      store(&record.stage, static_cast<std::uint32_t>(kSubmitted));
      bus::write_doorbell(v_.sq_tail, record.tail_after);
      slot.busy = true;
      slot.completed = false;
      slot.piece = next_piece_++;
      slot.deadline = bus::now_ns() + kTimeoutNs;
      ++in_flight_;
    }
  }

  // Takes the completions of its commands off the queue, waiting for at
  // least one; false when the oldest command in flight was not answered in
  // time.
  bool await_completions() {
    const auto poll_until = std::chrono::steady_clock::now() + kCompletionPoll;
    for (;;) {
      const std::uint64_t seen = bus::activity(bus::host_line());
      reap(d_, v_, [this](std::uint16_t cid, std::uint16_t status) { return claim(cid, status); });
      if (finish_completed()) return true;
      std::uint64_t deadline = UINT64_MAX;
      for (const Slot& slot : slot_)
        if (slot.busy) deadline = std::min(deadline, slot.deadline);
      const std::uint64_t now = bus::now_ns();
      if (now > deadline) return false;
      // The engine signals the host's line when it posts a completion, in
      // whatever process it runs, so the wait ends at once; the bound only
      // covers a poster that never signals.
      const std::uint64_t wait_ms = std::min<std::uint64_t>(100, (deadline - now) / 1'000'000 + 1);
      const auto poll =
          std::chrono::duration_cast<std::chrono::microseconds>(poll_until - std::chrono::steady_clock::now());
      bus::wait_for_activity(bus::host_line(), seen, std::chrono::milliseconds(wait_ms), poll);
    }
  }

  bool claim(std::uint16_t cid, std::uint16_t status) {
    for (std::uint32_t s = 0; s < kPiecesInFlight; ++s) {
      Slot& slot = slot_[s];
      if (!slot.busy || slot.completed || slot.cid != cid) continue;
      slot.completed = true;
      slot.status = status;
      store(&r_.command[s].stage, static_cast<std::uint32_t>(kReaped));
      return true;
    }
    return false;
  }

  // Gives back the pages of the completed commands, a read's data first;
  // true when there was one.
  bool finish_completed() {
    bool any = false;
    for (std::uint32_t s = 0; s < kPiecesInFlight; ++s) {
      Slot& slot = slot_[s];
      if (!slot.busy || !slot.completed) continue;
      if (slot.status == nvme::kSuccess && read_)
        for (std::uint64_t i = 0; i < piece_blocks(slot.piece); ++i)
          std::memcpy(piece_data(slot.piece) + i * kBlock, host_address(page_phys(slot.pages[static_cast<std::uint32_t>(i)]), kBlock),
                      kBlock);
      give_pages(d_, slot.pages, r_.command[s].tag);
      store(&r_.command[s].stage, static_cast<std::uint32_t>(kNoCommand));
      // A block the group could not read is a data error, as a disk reports
      // an unrecovered read; anything else is the device's.
      if (slot.status != nvme::kSuccess)
        fail(slot.piece, slot.status == nvme::kUnrecoveredReadError ? win::ERROR_CRC : win::ERROR_IO_DEVICE);
      slot.busy = false;
      --in_flight_;
      any = true;
    }
    return any;
  }

  DiskPathMemory& d_;
  QueueRecord& r_;
  const QueueView& v_;
  const std::uint32_t vd_;
  std::uint8_t* const data_;
  const std::uint64_t first_block_, blocks_;
  const std::uint32_t chunk_;
  const bool read_;
  const std::uint64_t pieces_;
  std::uint64_t next_piece_ = 0;
  std::uint64_t failed_piece_;  // the first failing piece; pieces_ while none failed
  win::DWORD error_ = win::ERROR_SUCCESS;
  std::uint32_t in_flight_ = 0;
  std::array<Slot, kPiecesInFlight> slot_{};
};

// A read or write of `blocks` blocks at `first_block` through the group's
// queue of the calling CPU, in pieces of at most `chunk` blocks.
win::DWORD run_request(std::uint32_t key, std::uint8_t* data, std::uint64_t first_block, std::uint64_t blocks,
                       std::uint32_t chunk, bool read, std::uint64_t* moved) {
  const std::uint32_t dg = key >> 16, vd = key & 0xFFFF;
  DiskPathMemory* d = disk_path();
  QueueView v;
  if (!d || !view_queue(dg, calling_cpu_queue(), &v)) return win::ERROR_IO_DEVICE;
  QueueLock lock(*d, v, bus::now_ns() + kTimeoutNs);
  if (!lock.held()) return win::ERROR_IO_DEVICE;
  Request request(*d, lock.record(), v, vd, data, first_block, blocks, chunk, read);
  return request.run(moved);
}

// Frees the pages of every command of queue `v` (its lock held).
void free_queue_pages(DiskPathMemory& d, const QueueView& v) {
  const std::uint32_t queue = v.dg * kGroupQueues + v.q - 1;
  free_pages_of(d, [queue](std::uint32_t owner) { return queue_of_tag(owner) == queue; });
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
  if (length == 0) return win::ERROR_SUCCESS;
  return run_request(key, data, offset / kBlock, length / kBlock, chunk, read, moved);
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

void reset_group_queues(std::uint32_t dg) {
  DiskPathMemory* d = dg < kGroups ? disk_path() : nullptr;
  if (!d) return;
  std::bitset<kGroupQueues> holding;  // the group's queues whose commands hold pages
  for (const std::uint32_t& owner : d->owner) {
    const std::uint32_t tag = load(&owner);
    if (tag != 0 && queue_of_tag(tag) / kGroupQueues == dg) holding.set(queue_of_tag(tag) % kGroupQueues);
  }
  for (std::uint32_t q = 1; q <= kGroupQueues; ++q) {
    QueueView v;
    if (!holding.test(q - 1) || !view_queue(dg, q, &v)) continue;
    QueueLock lock(*d, v, 0, false);
    if (lock.held()) free_queue_pages(*d, v);
  }
}

void withdraw_virtual_drive(std::uint32_t key) {
  if (VdTableEntry* e = table_entry(key)) std::atomic_ref<std::uint32_t>(e->valid).store(0, std::memory_order_release);
}

}  // namespace kalvo::kdriver
