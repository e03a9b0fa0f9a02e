#include "kdriver/nvme_controller.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "clock/clock.h"
#include "kdriver/dma_arena.h"
#include "kdriver/nvme_io.h"
#include "kdriver/opal_drive.h"
#include "machine/change_word.h"
#include "machine/faults.h"
#include "machine/file_stamp.h"
#include "machine/state.h"

namespace kalvo::kdriver {

namespace bus = platform::bus;

namespace {

constexpr std::uint32_t kQueues = 65;
constexpr std::uint32_t kEntries = 512;
constexpr std::uint32_t kSqBase = 1025, kCqBase = 3105, kDoorbellBase = kPdDoorbellEntry;  // preallocated-table indices
// An idle controller wakes at least this often (a doorbell wakes it at once).
constexpr auto kIdleWait = std::chrono::seconds(1);
// Presence and faults are looked at again when the machine's change word
// moved, and at least this often for a file edited by other means.
constexpr auto kRecheck = std::chrono::milliseconds(5);
// Commands taken off a queue at once.
constexpr std::size_t kBatchMax = 256;
constexpr std::uint16_t kOncsWriteUncorrectable = 1u << 1;

struct QueuePosition {
  std::uint32_t sq_head = 0;
  std::uint32_t cq_tail = 0;
  std::uint8_t phase = 1;
};

// The fault entries that concern one controller, re-read when faults.yaml changes.
class FaultView {
 public:
  FaultView(std::string bdf, const std::filesystem::path& dir) : bdf_(std::move(bdf)), file_(dir / "faults.yaml") {}

  void refresh() {
    struct stat st {};
    const bool exists = ::stat(file_.c_str(), &st) == 0;
    const std::int64_t stamp = exists ? st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec + st.st_size : -1;
    if (stamp == stamp_) return;
    stamp_ = stamp;
    hang_ = false;
    delay_ms_ = 0;
    media_.clear();
    if (!exists) return;
    for (const machine::Fault& f : machine::list_faults(file_.parent_path())) {
      if (!f.match.empty() && bdf_.find(f.match) == std::string::npos) continue;
      if (f.call == "nvme_controller" && f.mode == "hang") hang_ = true;
      if (f.call == "nvme_controller" && f.mode == "delay" && f.delay_ms > delay_ms_) delay_ms_ = f.delay_ms;
      if (f.call == "nvme_media_error") media_.push_back(f);
    }
  }

  bool hung() const { return hang_; }
  // A slow drive: every read and write takes this long more (machine time).
  int delay_ms() const { return delay_ms_; }

  // True when [lba, lba + count) meets a media-error range (taking the entry
  // when it is counted).
  bool media_error(std::uint64_t lba, std::uint64_t count) {
    for (auto f = media_.begin(); f != media_.end(); ++f) {
      const bool meets = f->lbas == 0 || (lba < f->lba + f->lbas && f->lba < lba + count);
      if (!meets) continue;
      if (f->count != -1) {
        machine::take_fault_entry("nvme_media_error", bdf_);
        // The table is read again only at the next refresh: until then this
        // copy counts, so an entry fails exactly as many commands as it says.
        if (--f->count <= 0) media_.erase(f);
        stamp_ = -2;
      }
      return true;
    }
    return false;
  }

 private:
  std::string bdf_;
  std::filesystem::path file_;
  std::int64_t stamp_ = -2;
  bool hang_ = false;
  int delay_ms_ = 0;
  std::vector<machine::Fault> media_;
};


// The logical blocks Write Uncorrectable marked on one namespace, kept in a
// file beside its image so that they outlast the controller, the process and
// the machine's restart, as a drive keeps them on its medium. A read that
// touches one fails with an unrecovered read error; a write of the block
// (Write, Write Zeroes, deallocation) clears its mark, and so does the
// driver's deallocation of the whole drive, which removes the file.
class UncorrectableMarks {
 public:
  explicit UncorrectableMarks(std::filesystem::path file) : file_(std::move(file)) { load(); }

  // Reads the marks again when their file changed behind this controller
  // (the whole drive deallocated).
  void refresh() {
    if (stamp() != stamp_) load();
  }

  bool any(std::uint64_t lba, std::uint64_t count) const {
    const auto it = lbas_.lower_bound(lba);
    return it != lbas_.end() && *it < lba + count;
  }
  // False when the marks could not be stored (nothing changes then).
  bool mark(std::uint64_t lba, std::uint64_t count) {
    const std::set<std::uint64_t> before = lbas_;
    for (std::uint64_t i = 0; i < count; ++i) lbas_.insert(lba + i);
    if (lbas_ == before || save()) return true;
    lbas_ = before;
    return false;
  }
  bool clear(std::uint64_t lba, std::uint64_t count) {
    if (!any(lba, count)) return true;
    const std::set<std::uint64_t> before = lbas_;
    lbas_.erase(lbas_.lower_bound(lba), lbas_.lower_bound(lba + count));
    if (save()) return true;
    lbas_ = before;
    return false;
  }

 private:
  static constexpr std::uint64_t kMaxRun = 1u << 16;  // one command's blocks at most

  // Runs of marked blocks, "first count" a line; replaced whole (written
  // beside it, flushed, renamed over it).
  bool save() const {
    std::string text;
    for (auto it = lbas_.begin(); it != lbas_.end();) {
      const std::uint64_t first = *it;
      std::uint64_t count = 0;
      while (it != lbas_.end() && *it == first + count && count < kMaxRun) ++it, ++count;
      text += std::to_string(first) + " " + std::to_string(count) + "\n";
    }
    const std::filesystem::path tmp = file_.string() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    const bool saved = written && ::rename(tmp.c_str(), file_.c_str()) == 0;
    stamp_ = stamp();
    return saved;
  }

  void load() {
    stamp_ = stamp();
    lbas_.clear();
    std::ifstream in(file_);
    std::uint64_t first = 0, count = 0;
    while (in >> first >> count)
      for (std::uint64_t i = 0; i < count && i < kMaxRun; ++i) lbas_.insert(first + i);
  }

  std::optional<machine::FileStamp> stamp() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
    return machine::FileStamp::of(st);
  }

  std::filesystem::path file_;
  mutable std::optional<machine::FileStamp> stamp_;
  std::set<std::uint64_t> lbas_;
};

class Controller {
 public:
  Controller(std::uint32_t instance, const machine::NvmeController& c)
      : instance_(instance),
        bdf_(c.bdf),
        config_(c),
        dir_(machine::machine_dir()),
        faults_(c.bdf, dir_),
        changes_(dir_),
        write_uncorrectable_((c.oncs & kOncsWriteUncorrectable) != 0),
        marks_(machine::image_path(c.namespaces.at(0).image).string() + ".uncorrectable") {
    const machine::Namespace& ns = c.namespaces.at(0);
    nsid_ = ns.nsid;
    lba_bytes_ = ns.lba_size == 4096 ? 4096 : 512;
    capacity_ = ns.size / lba_bytes_;
    stride_ = 4u << c.doorbell_stride;
    fd_ = ::open(machine::image_path(ns.image).c_str(), O_RDWR | O_CLOEXEC);
    if (const std::shared_ptr<const nlohmann::json> state = machine::current_state(dir_))
      removals_at_reset_ = removals_in(*state);
    bus::set_doorbell_stride(bus::controller_line(instance_), stride_);
    thread_ = std::thread([this] { run(); });
  }
  // A block device of the driver: 512-byte blocks of its disk's image,
  // namespace 1, its doorbells in the PD's doorbell page.
  Controller(std::uint32_t instance, const BlockMedium& b)
      : instance_(instance),
        bdf_(b.key),
        config_(),
        dir_(machine::machine_dir()),
        faults_(b.key, dir_),
        changes_(dir_),
        // The driver marks a block of any disk kind unreadable (a SCSI disk's
        // WRITE LONG with its uncorrectable bit does what NVMe's Write
        // Uncorrectable does), so a lost block stays lost on these members too.
        write_uncorrectable_(true),
        marks_(b.image.string() + ".uncorrectable") {
    capacity_ = b.bytes / lba_bytes_;
    queue_count_ = b.queues < kQueues ? b.queues : kQueues;
    deallocates_ = b.deallocates;
    disk_present_ = b.present;
    forwarding_.store(true);
    fd_ = ::open(b.image.c_str(), O_RDWR | O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~Controller() {
    stop_serving();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Once this returns the controller serves no queue again. It never waits
  // for the thread's machine-state reads (the caller may hold the machine
  // lock they wait for): the thread checks the stop before it serves.
  void stop_serving() {
    stop_.store(true);
    bus::signal(bus::controller_line(instance_));
    while (serving_.load()) std::this_thread::yield();
  }
  // The thread has ended: destruction does not wait.
  bool finished() const { return finished_.load(); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void set_forwarding(bool on) { forwarding_.store(on); }

 private:
  std::uint32_t* doorbell(std::uint32_t index) const {
    const bool fwd = forwarding_.load();
    std::uint8_t* page = fwd ? host_address(prealloc_address(kDoorbellBase + instance_), 4096)
                             : host_address(register_space_address(instance_) + 4096, 4096);
    const std::uint32_t stride = fwd ? 4 : stride_;
    if (!page || index * stride + 4 > 4096) return nullptr;
    return reinterpret_cast<std::uint32_t*>(page + index * stride);
  }

  void run() {
    while (!stop_.load()) {
      const std::uint64_t seen = bus::activity(bus::controller_line(instance_));
      // A pulled drive answers nothing from the moment its removal is written.
      // Pulling it cuts its power: put back, it is a controller just powered
      // on, not enabled and without I/O queues, so it never serves the queues
      // it had (nor moves data for the commands left in them) until the
      // driver resets it, which makes a controller anew.
      recheck();
      bool worked = false;
      room_wanted_ = false;
      if (present_ && fd_ >= 0) {
        serving_.store(true);
        if (!stop_.load() && !faults_.hung())
          for (std::uint32_t q = 1; q <= queue_count_; ++q) worked |= serve(q);
        serving_.store(false);
      }
      if (worked) {
        bus::signal(bus::gpu_line());  // the completions' interrupt
        // A doorbell rung while it served may be for a queue already passed:
        // only then is another pass needed before it waits.
        if (bus::activity(bus::controller_line(instance_)) != seen) continue;
      }
      // Every doorbell of this controller moves its line, so this wait ends
      // when there is work; only a change of presence or of the faults is
      // seen at its end.
      bus::idle_until_activity(bus::controller_line(instance_), seen, kIdleWait,
                               room_wanted_ ? bus::Wake::work_or_room : bus::Wake::work);
    }
    finished_.store(true);
  }

  // Whether presence and faults must be looked at again: the machine's change
  // word moved since the last look (read before the files, so a change
  // written meanwhile moves it again), or that look is kRecheck old. Every
  // writer of the fault table and the state moves the word after its write,
  // so a command rung after a fault was added or a drive pulled meets it.
  bool recheck_due() {
    const std::optional<std::uint32_t> changes = changes_.read();
    const auto now = std::chrono::steady_clock::now();
    if (changes && changes_seen_ && *changes == *changes_seen_ && now < next_recheck_)
      return false;
    changes_seen_ = changes;
    next_recheck_ = now + kRecheck;
    return true;
  }

  // The state is parsed again only when it changed, and looked at only when
  // its file's stamp moved: one stat of its own for every wake-up of the
  // thread, not the machine's shared snapshot (and its lock, which every
  // controller thread would take at every doorbell).
  bool still_present() {
    struct stat st {};
    if (::stat(state_file_.c_str(), &st) == 0) {
      const machine::FileStamp stamp = machine::FileStamp::of(st);
      if (state_stamp_ && *state_stamp_ == stamp) return present_;
      state_stamp_ = stamp;
    } else {
      state_stamp_.reset();
    }
    const std::shared_ptr<const nlohmann::json> state = machine::current_state(dir_);
    if (!state) return present_;
    if (state == presence_seen_in_) return present_;
    presence_seen_in_ = state;
    if (disk_present_) return disk_present_(*state);
    media_status_ = opal_media_status(*state, config_);
    // Pulled since the reset, even if put back before this look.
    if (removals_in(*state) != removals_at_reset_) return false;
    const auto controllers = state->find("controllers");
    if (controllers == state->end() || !controllers->is_object()) return true;
    const auto c = controllers->find(bdf_);
    return c == controllers->end() || !c->is_object() || c->value("present", true);
  }

  // How often the machine's state says the controller was pulled.
  std::uint64_t removals_in(const nlohmann::json& state) const {
    const auto controllers = state.find("controllers");
    if (controllers == state.end() || !controllers->is_object()) return 0;
    const auto c = controllers->find(bdf_);
    return c == controllers->end() || !c->is_object() ? 0 : c->value("removals", std::uint64_t{0});
  }

  // Presence and faults looked at again where they may have changed. Once
  // seen pulled, the drive stays so.
  void recheck() {
    if (!recheck_due()) return;
    if (present_) present_ = still_present();
    faults_.refresh();
    marks_.refresh();
  }
  bool still_serving() {
    recheck();
    return present_ && !faults_.hung();
  }
  bool pulled() {
    recheck();
    return !present_;
  }

  bool serve(std::uint32_t q) {
    std::uint32_t* sq_tail = doorbell(2 * q);
    std::uint32_t* cq_head = doorbell(2 * q + 1);
    if (!sq_tail || !cq_head) return false;
    const std::uint32_t tail = std::atomic_ref<std::uint32_t>(*sq_tail).load(std::memory_order_acquire);
    QueuePosition& pos = queues_[q];
    if (tail >= kEntries || tail == pos.sq_head) return false;  // a bad tail is ignored
    // The pass may have looked at the state and the faults before this tail
    // was rung: a command rung after a pull or a hang was written meets it.
    if (!still_serving()) return false;
    auto* sq = reinterpret_cast<nvme::SubmissionEntry*>(
        host_address(prealloc_address(kSqBase + 65 * instance_ + q - 1), kEntries * sizeof(nvme::SubmissionEntry)));
    auto* cq = reinterpret_cast<nvme::CompletionEntry*>(
        host_address(prealloc_address(kCqBase + 65 * instance_ + q - 1), kEntries * sizeof(nvme::CompletionEntry)));
    if (!sq || !cq) return false;
    bool worked = false;
    while (pos.sq_head != tail) {
      // The commands the completion queue has room for, executed as one
      // batch (adjacent reads or writes in one call), then completed.
      const std::uint32_t head = std::atomic_ref<std::uint32_t>(*cq_head).load(std::memory_order_acquire);
      batch_.clear();
      for (std::uint32_t cq_tail = pos.cq_tail; pos.sq_head != tail && batch_.size() < kBatchMax;
           cq_tail = (cq_tail + 1) % kEntries) {
        if ((cq_tail + 1) % kEntries == head % kEntries) {  // completion queue full
          room_wanted_ = true;
          break;
        }
        Pending p;
        std::memcpy(&p.command, &sq[pos.sq_head], sizeof p.command);
        pos.sq_head = (pos.sq_head + 1) % kEntries;
        p.sq_head = pos.sq_head;
        batch_.push_back(p);
      }
      if (batch_.empty()) break;
      if (!execute_batch()) return worked;  // pulled meanwhile: it completes nothing more
      for (const Pending& p : batch_) {
        nvme::CompletionEntry& out = cq[pos.cq_tail];
        out.dw0 = 0;
        out.dw1 = 0;
        out.sq_head = static_cast<std::uint16_t>(p.sq_head);
        out.sq_id = static_cast<std::uint16_t>(q);
        out.cid = p.command.cid;
        std::atomic_ref<std::uint16_t>(out.status)
            .store(nvme::completion_status(p.status, pos.phase), std::memory_order_release);
        if (++pos.cq_tail == kEntries) {
          pos.cq_tail = 0;
          pos.phase ^= 1;
        }
      }
      worked = true;
    }
    return worked;
  }

  // Appends the host segments of a transfer of `bytes` described by PRP1 and
  // PRP2 (never merged with a segment of an earlier transfer); false when a
  // PRP is outside the DMA memory.
  bool segments(std::uint64_t prp1, std::uint64_t prp2, std::uint64_t bytes, std::vector<iovec>& out) {
    const std::size_t start = out.size();
    std::vector<std::uint64_t>& pages = pages_;
    pages.assign(1, prp1);
    const std::uint64_t first = nvme::kPageBytes - (prp1 % nvme::kPageBytes);
    const std::uint64_t count = bytes <= first ? 1 : 1 + (bytes - first + nvme::kPageBytes - 1) / nvme::kPageBytes;
    if (count == 2) pages.push_back(prp2);
    for (std::uint64_t list = prp2, left = count - 1; count > 2 && left > 0;) {
      auto* entries = reinterpret_cast<const std::uint64_t*>(host_address(list, nvme::kPageBytes - list % nvme::kPageBytes));
      if (!entries) return false;
      const std::uint64_t room = (nvme::kPageBytes - list % nvme::kPageBytes) / 8;
      const std::uint64_t take = left <= room ? left : room - 1;
      for (std::uint64_t i = 0; i < take; ++i) pages.push_back(entries[i]);
      left -= take;
      if (left > 0) list = entries[room - 1];
    }
    std::uint64_t done = 0;
    for (std::uint64_t i = 0; i < pages.size() && done < bytes; ++i) {
      const std::uint64_t at = i == 0 ? prp1 % nvme::kPageBytes : 0;
      if (i > 0 && pages[i] % nvme::kPageBytes != 0) return false;
      const std::uint64_t n = std::min<std::uint64_t>(nvme::kPageBytes - at, bytes - done);
      std::uint8_t* host = host_address(pages[i], n);
      if (!host) return false;
      if (out.size() > start && static_cast<std::uint8_t*>(out.back().iov_base) + out.back().iov_len == host)
        out.back().iov_len += n;
      else
        out.push_back({host, n});
      done += n;
    }
    return true;
  }

  static bool is_transfer(const nvme::SubmissionEntry& c) {
    return c.opcode == nvme::kRead || c.opcode == nvme::kWrite;
  }
  static std::uint64_t slba_of(const nvme::SubmissionEntry& c) { return c.cdw10 | std::uint64_t{c.cdw11} << 32; }
  static std::uint64_t lbas_of(const nvme::SubmissionEntry& c) { return (c.cdw12 & 0xFFFF) + 1ull; }

  // Checks a Read or Write and appends its host segments to `iov`: success,
  // or the status it completes with (nothing appended then).
  std::uint16_t prepare_transfer(const nvme::SubmissionEntry& c, std::vector<iovec>& iov) {
    const bool read = c.opcode == nvme::kRead;
    const std::uint64_t slba = slba_of(c), lbas = lbas_of(c);
    if (c.nsid != nsid_) return nvme::kInvalidNamespace;
    if (media_status_ != nvme::kSuccess) return media_status_;
    if (slba >= capacity_ || lbas > capacity_ - slba) return nvme::kLbaOutOfRange;
    if (faults_.delay_ms() > 0) platform::sleep_ms(static_cast<std::uint64_t>(faults_.delay_ms()));
    if (faults_.media_error(slba, lbas)) return read ? nvme::kUnrecoveredReadError : nvme::kWriteFault;
    if (read ? marks_.any(slba, lbas) : !marks_.clear(slba, lbas)) return read ? nvme::kUnrecoveredReadError : nvme::kWriteFault;
    const std::size_t before = iov.size();
    if (!segments(c.prp1, c.prp2, lbas * lba_bytes_, iov)) {
      iov.resize(before);
      return nvme::kDataTransferError;
    }
    return nvme::kSuccess;
  }

  static std::size_t length_of(const std::vector<iovec>& iov, std::size_t i, int n) {
    std::size_t bytes = 0;
    for (int k = 0; k < n; ++k) bytes += iov[i + static_cast<std::size_t>(k)].iov_len;
    return bytes;
  }
  // True when the image holds no data in [at, at + bytes): a hole of the
  // file, or past its end. A file system that cannot tell says data.
  bool unwritten(off_t at, std::size_t bytes) const {
    const off_t data = ::lseek(fd_, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO;
    return data >= at + static_cast<off_t>(bytes);
  }

  // Moves the segments [first, last) of `iov` between the image at byte `at`
  // and memory.
  std::uint16_t move(const std::vector<iovec>& iov, std::size_t first, std::size_t last, off_t at, bool read) {
    for (std::size_t i = first; i < last;) {
      const int n = static_cast<int>(std::min<std::size_t>(last - i, IOV_MAX));
      if (read && unwritten(at, length_of(iov, i, n))) {
        // Blocks never written read as zeroes straight from the drive's map,
        // as a drive answers for unwritten blocks without touching its
        // medium: nothing of the image is read into memory for them.
        for (int k = 0; k < n; ++k) std::memset(iov[i + k].iov_base, 0, iov[i + k].iov_len);
        at += static_cast<off_t>(length_of(iov, i, n));
        i += static_cast<std::size_t>(n);
        continue;
      }
      ssize_t r = read ? ::preadv(fd_, &iov[i], n, at) : ::pwritev(fd_, &iov[i], n, at);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return read ? nvme::kUnrecoveredReadError : nvme::kWriteFault;
      std::size_t want = 0;
      for (int k = 0; k < n; ++k) want += iov[i + k].iov_len;
      if (static_cast<std::size_t>(r) < want && read) {  // a short image reads as zeroes
        std::size_t got = static_cast<std::size_t>(r);
        for (int k = 0; k < n; ++k) {
          const std::size_t len = iov[i + k].iov_len;
          if (got < len) std::memset(static_cast<std::uint8_t*>(iov[i + k].iov_base) + got, 0, len - got);
          got = got > len ? got - len : 0;
        }
      } else if (static_cast<std::size_t>(r) < want) {
        return nvme::kWriteFault;
      }
      at += static_cast<off_t>(want);
      i += static_cast<std::size_t>(n);
    }
    return nvme::kSuccess;
  }

  // Executes the batch in order. A run of Reads (or of Writes) each starting
  // where the one before ended moves in one call, as a drive serves a
  // sequential stream at once; should that call fail, each command of the run
  // moves on its own, so each completes with its own status.
  //
  // A drive pulled meanwhile (a slow drive's batch may take seconds) moves
  // nothing from then on: false, the rest of the batch is lost with it.
  bool execute_batch() {
    for (std::size_t i = 0; i < batch_.size();) {
      Pending& first = batch_[i];
      if (pulled()) return false;
      if (!is_transfer(first.command)) {
        first.status = execute(first.command);
        ++i;
        continue;
      }
      iov_.clear();
      run_.clear();
      std::uint64_t next_lba = 0;
      std::size_t end = i, resume = 0;
      for (; end < batch_.size(); ++end) {
        const nvme::SubmissionEntry& c = batch_[end].command;
        if (end > i && (c.opcode != first.command.opcode || slba_of(c) != next_lba)) break;
        const std::size_t at = iov_.size();
        batch_[end].status = prepare_transfer(c, iov_);
        if (batch_[end].status != nvme::kSuccess) {
          resume = end + 1;  // it completes with its error, and ends the run
          break;
        }
        run_.push_back(at);
        next_lba = slba_of(c) + lbas_of(c);
      }
      if (!run_.empty()) {
        if (pulled()) return false;
        const bool read = first.command.opcode == nvme::kRead;
        const off_t at = static_cast<off_t>(slba_of(first.command) * lba_bytes_);
        if (move(iov_, 0, iov_.size(), at, read) != nvme::kSuccess) {
          for (std::size_t k = 0; k < run_.size(); ++k) {
            const nvme::SubmissionEntry& c = batch_[i + k].command;
            const std::size_t last = k + 1 < run_.size() ? run_[k + 1] : iov_.size();
            batch_[i + k].status = move(iov_, run_[k], last, static_cast<off_t>(slba_of(c) * lba_bytes_), read);
          }
        }
      }
      i = resume != 0 ? resume : end;
    }
    return true;
  }

  std::uint16_t zero(std::uint64_t slba, std::uint64_t lbas) {
    if (media_status_ != nvme::kSuccess) return media_status_;  // writes zeroes, deallocates: writes too
    if (slba >= capacity_ || lbas > capacity_ - slba) return nvme::kLbaOutOfRange;
    if (!marks_.clear(slba, lbas)) return nvme::kWriteFault;
    const off_t at = static_cast<off_t>(slba * lba_bytes_), len = static_cast<off_t>(lbas * lba_bytes_);
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, len) == 0) return nvme::kSuccess;
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    for (off_t done = 0; done < len;) {
      const std::size_t n = static_cast<std::size_t>(std::min<off_t>(len - done, static_cast<off_t>(zeros.size())));
      if (::pwrite(fd_, zeros.data(), n, at + done) != static_cast<ssize_t>(n)) return nvme::kWriteFault;
      done += static_cast<off_t>(n);
    }
    return nvme::kSuccess;
  }

  std::uint16_t deallocate(const nvme::SubmissionEntry& c) {
    if (!deallocates_) return nvme::kInvalidOpcode;
    if (!(c.cdw11 & nvme::kDsmDeallocate)) return nvme::kSuccess;
    const std::uint32_t n = (c.cdw10 & 0xFF) + 1;
    auto* ranges = reinterpret_cast<const nvme::DsmRange*>(host_address(c.prp1, n * sizeof(nvme::DsmRange)));
    if (!ranges) return nvme::kDataTransferError;
    for (std::uint32_t i = 0; i < n; ++i)
      if (std::uint16_t s = zero(ranges[i].slba, ranges[i].length)) return s;
    return nvme::kSuccess;
  }

  // Marks the blocks so that reads of them fail until they are written again
  // (only where the identify data offers the command).
  std::uint16_t write_uncorrectable(const nvme::SubmissionEntry& c) {
    if (!write_uncorrectable_) return nvme::kInvalidOpcode;
    const std::uint64_t slba = slba_of(c), lbas = lbas_of(c);
    if (slba >= capacity_ || lbas > capacity_ - slba) return nvme::kLbaOutOfRange;
    return marks_.mark(slba, lbas) ? nvme::kSuccess : nvme::kWriteFault;
  }

  std::uint16_t execute(const nvme::SubmissionEntry& c) {
    if (c.nsid != nsid_ && !(c.opcode == nvme::kFlush && c.nsid == 0xFFFFFFFFu)) return nvme::kInvalidNamespace;
    switch (c.opcode) {
      case nvme::kRead:
      case nvme::kWrite: {
        std::vector<iovec> iov;
        const std::uint16_t s = prepare_transfer(c, iov);
        return s != nvme::kSuccess ? s : move(iov, 0, iov.size(), static_cast<off_t>(slba_of(c) * lba_bytes_),
                                               c.opcode == nvme::kRead);
      }
      case nvme::kFlush: return ::fdatasync(fd_) == 0 ? nvme::kSuccess : nvme::kWriteFault;
      case nvme::kWriteZeroes: return zero(c.cdw10 | std::uint64_t{c.cdw11} << 32, (c.cdw12 & 0xFFFF) + 1ull);
      case nvme::kDatasetManagement: return deallocate(c);
      case nvme::kWriteUncorrectable: return write_uncorrectable(c);
      default: return nvme::kInvalidOpcode;
    }
  }

  const std::uint32_t instance_;
  const std::string bdf_;
  const machine::NvmeController config_;  // as machine.yaml describes it (its self-encrypting drive)
  const std::filesystem::path dir_;  // the machine's folder
  const std::filesystem::path state_file_ = dir_ / "state.json";
  std::optional<machine::FileStamp> state_stamp_;  // of the state present_ was read from
  std::uint32_t nsid_ = 1;
  std::uint64_t lba_bytes_ = 512;
  std::uint64_t capacity_ = 0;  // logical blocks
  std::uint32_t stride_ = 4;
  std::uint32_t queue_count_ = kQueues;  // I/O queue pairs served, ids 1 to this
  bool deallocates_ = true;              // Dataset Management is supported
  // A block device's disk presence in a state; empty for a controller.
  std::function<bool(const nlohmann::json&)> disk_present_;
  int fd_ = -1;
  FaultView faults_;
  machine::ChangeWord changes_;
  std::optional<std::uint32_t> changes_seen_;  // the change word at the last look
  std::chrono::steady_clock::time_point next_recheck_{};
  const bool write_uncorrectable_;
  UncorrectableMarks marks_;
  bool present_ = true;  // false for good once the drive was seen pulled
  std::uint64_t removals_at_reset_ = 0;  // the state's pull count when the driver reset it
  std::uint16_t media_status_ = nvme::kSuccess;  // of a locked drive: what its reads and writes answer
  std::shared_ptr<const nlohmann::json> presence_seen_in_;  // the state present_ was read from
  QueuePosition queues_[kQueues + 1];
  // A command taken off a queue, its status once executed.
  struct Pending {
    nvme::SubmissionEntry command;
    std::uint32_t sq_head;  // the SQ head after it was taken
    std::uint16_t status;
  };
  std::vector<Pending> batch_;
  std::vector<iovec> iov_;       // the segments of a run of transfers
  std::vector<std::size_t> run_;  // where each command of the run starts in iov_
  std::vector<std::uint64_t> pages_;  // the PRPs of one transfer
  bool room_wanted_ = false;  // a queue waits for room in its completion queue
  std::atomic<bool> forwarding_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

struct Registry {
  Registry() { bus::activity(); }  // the bus outlives the controllers
  std::mutex mutex;
  std::map<std::uint32_t, std::unique_ptr<Controller>> controllers;
  std::map<std::uint32_t, bool> forwarding;
  // Controllers that stopped serving and whose thread may not have ended yet.
  std::vector<std::unique_ptr<Controller>> retired;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Takes a controller out of service without joining its thread: the driver
// calls this with the machine lock held, which that thread may be waiting
// for. Threads that have ended since are joined here.
void retire(Registry& r, std::unique_ptr<Controller> c) {
  if (c) {
    c->stop_serving();
    r.retired.push_back(std::move(c));
  }
  std::erase_if(r.retired, [](const std::unique_ptr<Controller>& old) { return old->finished(); });
}

}  // namespace

void reset_controller(std::uint32_t instance, const machine::NvmeController& controller) {
  if (controller.namespaces.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  retire(r, std::move(r.controllers[instance]));
  // A reset clears the doorbells, the controller's own and the forwarded ones.
  for (std::uint8_t* page : {host_address(register_space_address(instance) + 4096, 4096),
                             host_address(prealloc_address(kDoorbellBase + instance), 4096)})
    if (page) std::memset(page, 0, 4096);
  auto c = std::make_unique<Controller>(instance, controller);
  c->set_forwarding(r.forwarding[instance]);
  r.controllers[instance] = std::move(c);
}

void disable_controller(std::uint32_t instance) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.controllers.find(instance);
  if (it == r.controllers.end()) return;
  retire(r, std::move(it->second));
  r.controllers.erase(it);
}

void set_doorbell_forwarding(std::uint32_t instance, bool on) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.forwarding[instance] = on;
  auto it = r.controllers.find(instance);
  if (it != r.controllers.end() && it->second) it->second->set_forwarding(on);
}

void reset_block_device(std::uint32_t instance, const BlockMedium& medium) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  retire(r, std::move(r.controllers[instance]));
  if (std::uint8_t* page = host_address(prealloc_address(kDoorbellBase + instance), 4096)) std::memset(page, 0, 4096);
  r.controllers[instance] = std::make_unique<Controller>(instance, medium);
}

void stop_block_device(std::uint32_t instance) { disable_controller(instance); }

void stop_controllers() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.controllers.clear();
  r.retired.clear();
  r.forwarding.clear();
}

}  // namespace kalvo::kdriver
