// RAID 6 figures of the host build on the simulated machine, each beside its
// peer in the same run:
//   P+Q generation over 8 data blocks of 4 KiB by the device code's math
//   against ISA-L's pq_gen, one core, as a ratio of their throughputs; the
//   recovery of two lost data columns of such a row against ISA-L's
//   ec_encode_data with the inverted matrix; the read-modify-write update
//   of one column's P and Q against ISA-L's ec_encode_data_update;
//   full-stripe sequential writes and sequential reads through the disk of
//   a virtual drive on a RAID 6, a RAID 5 and a RAID 0 of 8, by one caller
//   and by four at once, against moving what the members move straight to
//   (from) images of the same size: a write puts its parity on the images
//   too, one thread per image, every image written whole beforehand;
//   the rebuild of one member of the RAID 6 against reading the seven
//   surviving images and writing the eighth, one thread per image, warm.
// The yardsticks run in a process of their own (testing/file_moves.h: this
// program re-executed with --file-moves), so that neither side shares its
// process with the other's threads; each request's yardstick runs right
// after it. The drives' cases also time the bare copies the simulated
// machine makes for the same bytes (copies_GBps): the yardstick's moves with
// the caller's data copied through pages in 4 KiB blocks first (a read's
// after), as the stand-in for the devices' DMA copies it into the pages the
// drives then move; vd_GBps against copies_GBps (copies_ratio) is what the
// product leaves of what the simulated machine allows.
// Each side's throughput is the best of several passes of it (a pass that
// the rest of the machine held up says nothing of either side), and the
// ratio is theirs. Beside each ratio stands the engine's cost per GB of data
// moved (per GB rebuilt): the CPU seconds of the device code's threads
// (engine_cpu_s_per_GB) and of those the device code's own, without what the
// threads spent in the simulated machine's hand-offs, its waits for
// doorbells and its signals, which cost a GPU's host nothing
// (device_cpu_s_per_GB); beside them the yardstick process's CPU per GB
// (yardstick_cpu_s_per_GB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include "gpu/emulated_gpu.h"
#include "gpu/gpu_api.h"
#include "gpu/ipc_page_access.h"
#include "gpu/kernels/parity_math.h"
#include "gpu/testing/data_path_rig.h"
#include "gpu/testing/file_moves.h"
#include "gpu/testing/threads_cpu.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace {

using namespace kalvo;
using kalvo::testing::DataPathRig;
using kalvo::testing::Crew;
using kalvo::testing::DiskHandle;
using kalvo::testing::engine_cpu_seconds;
using kalvo::testing::EngineCpu;
using kalvo::testing::FileMovesCaller;
using kalvo::testing::FileMovesResult;
using kalvo::testing::FileShare;

constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kData = 8;

// ---- the parity math, one core -------------------------------------------------------

// Blocks of random bytes, aligned as ISA-L wants them.
struct Blocks {
  explicit Blocks(std::uint32_t n) : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(64, n * kBlock))) {
    std::mt19937_64 rng(1);
    for (std::uint32_t i = 0; i < n * kBlock; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  }
  ~Blocks() { std::free(bytes); }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  std::uint8_t* operator[](std::uint32_t i) const { return bytes + i * kBlock; }
  std::uint8_t* bytes;
};

// Times `ours` and `isal` alternately, `kRounds` calls each per iteration, and
// reports both throughputs (data bytes per second) and their ratio.
template <typename Ours, typename Isal>
void paired(benchmark::State& state, double data_bytes_per_call, Ours ours, Isal isal) {
  constexpr int kRounds = 256;
  double ours_s = 0, isal_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) ours();
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) isal();
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    isal_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * kRounds * data_bytes_per_call;
  state.counters["ours_GBps"] = bytes / ours_s / 1e9;
  state.counters["isal_GBps"] = bytes / isal_s / 1e9;
  state.counters["ratio"] = isal_s / ours_s;  // throughput of ours / throughput of ISA-L
}

void BM_PqGen8Blocks(benchmark::State& state) {
  Blocks b(kData + 2);
  void* isal[kData + 2];
  const std::uint8_t* data[kData];
  for (std::uint32_t i = 0; i < kData + 2; ++i) isal[i] = b[i];
  for (std::uint32_t i = 0; i < kData; ++i) data[i] = b[i];
  paired(state, kData * kBlock, [&] { kernels::parity::gen_pq(data, kData, b[kData], b[kData + 1], kBlock); },
         [&] { pq_gen(kData + 2, kBlock, isal); });
}

// Two data columns of a RAID 6 row of 8 lost and recovered from the other six
// and P and Q; ISA-L decodes with ec_encode_data over the rows of the
// inverted matrix that give the lost columns.
void BM_Raid6RecoverTwoOf8(benchmark::State& state) {
  constexpr int kX = 2, kY = 5;
  Blocks b(kData + 2);
  std::uint8_t* cols[kData];
  for (std::uint32_t i = 0; i < kData; ++i) cols[i] = b[i];
  kernels::parity::gen_pq(cols, kData, b[kData], b[kData + 1], kBlock);
  // Encode matrix: identity, then P (all ones) and Q (2^c); the surviving rows, inverted.
  std::uint8_t encode[(kData + 2) * kData] = {}, survivors[kData * kData], inverse[kData * kData];
  for (std::uint32_t c = 0; c < kData; ++c) {
    encode[c * kData + c] = 1;
    encode[kData * kData + c] = 1;
    encode[(kData + 1) * kData + c] = kernels::parity::gf_exp2(c);
  }
  std::uint8_t* sources[kData];
  for (std::uint32_t r = 0, i = 0; r < kData + 2; ++r) {
    if (r == kX || r == kY) continue;
    std::memcpy(survivors + i * kData, encode + r * kData, kData);
    sources[i++] = b[r];
  }
  if (gf_invert_matrix(survivors, inverse, kData) != 0) {
    state.SkipWithError("matrix not invertible");
    return;
  }
  std::uint8_t decode[2 * kData], tables[32 * kData * 2];
  std::memcpy(decode, inverse + kX * kData, kData);
  std::memcpy(decode + kData, inverse + kY * kData, kData);
  ec_init_tables(kData, 2, decode, tables);
  Blocks out(2);
  std::uint8_t* isal_out[2] = {out[0], out[1]};
  paired(
      state, kData * kBlock,
      [&] { kernels::parity::recover_data(cols, kData, b[kData], b[kData + 1], kX, kY, kBlock); },
      [&] { ec_encode_data(kBlock, kData, 2, tables, sources, isal_out); });
  if (std::memcmp(out[0], cols[kX], kBlock) != 0 || std::memcmp(out[1], cols[kY], kBlock) != 0)
    state.SkipWithError("the recoveries differ");
}

// The read-modify-write update of one data column of a RAID 6 row: P and Q
// take the old block out and the new one in; ISA-L with
// ec_encode_data_update (gf_vect_mad for both parity rows at once), old then
// new.
void BM_Raid6UpdateOneColumn(benchmark::State& state) {
  constexpr std::uint32_t kColumn = 3;
  Blocks b(6);  // old, new, our P and Q, ISA-L's P and Q
  const std::uint8_t weight = kernels::parity::gf_exp2(kColumn);
  std::uint8_t coefficients[2 * kData], tables[32 * kData * 2];
  for (std::uint32_t c = 0; c < kData; ++c) {
    coefficients[c] = 1;
    coefficients[kData + c] = kernels::parity::gf_exp2(c);
  }
  ec_init_tables(kData, 2, coefficients, tables);
  std::uint8_t* isal_parity[2] = {b[4], b[5]};
  paired(
      state, kBlock,
      [&] { kernels::parity::update_pq(b[2], b[3], b[0], b[1], weight, kBlock); },
      [&] {
        ec_encode_data_update(kBlock, kData, 2, kColumn, tables, b[0], isal_parity);
        ec_encode_data_update(kBlock, kData, 2, kColumn, tables, b[1], isal_parity);
      });
}

// The P+Q of a full-stripe run of a RAID 6 of 8 (64 rows of 6 data blocks)
// over pages that another thread has just copied the caller's bytes into in
// 4 KiB blocks, as the simulated machine's stand-in for a device's DMA does
// before the device code computes the run's parity; beside it the same math
// over the same pages again, now in this core's caches. What the first costs
// beyond the second is the copy's leaving the bytes in another core's cache,
// which a GPU reading its own memory would not meet. The pages cycle
// through a pool larger than the caches, as the DMA space's do. With
// argument 1 the other thread's stores go past its caches (non-temporal),
// as a DMA engine's writes land in memory and not in some core's cache.
void BM_Raid6RunPqOnPagesCopiedElsewhere(benchmark::State& state) {
  const bool landed = state.range(0) != 0;
#if !defined(__SSE2__)
  if (landed) {
    state.SkipWithError("no non-temporal stores here");
    return;
  }
#endif
  constexpr std::uint32_t kRunRows = 64, kRunData = 6;
  constexpr std::uint64_t kRunBytes = std::uint64_t{kRunRows} * kRunData * kBlock;
  constexpr std::uint32_t kWindows = 16;  // 24 MiB of pages in all
  Blocks caller(kRunRows * kRunData), pool(kWindows * kRunRows * kRunData), parity(2 * kRunRows);
  Crew copier(1);
  double fresh_s = 0, warm_s = 0;
  std::uint64_t window = 0;
  for (auto _ : state) {
    std::uint8_t* pages = pool[static_cast<std::uint32_t>(window++ % kWindows) * kRunRows * kRunData];
    copier.run([&](std::size_t) {
#if defined(__SSE2__)
      if (landed) {
        for (std::uint64_t at = 0; at < kRunBytes; at += 16)
          _mm_stream_si128(reinterpret_cast<__m128i*>(pages + at),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(caller.bytes + at)));
        _mm_sfence();
        return true;
      }
#endif
      for (std::uint64_t at = 0; at < kRunBytes; at += kBlock) std::memcpy(pages + at, caller.bytes + at, kBlock);
      return true;
    });
    auto run_pq = [&] {
      for (std::uint32_t row = 0; row < kRunRows; ++row) {
        const std::uint8_t* cols[kRunData];
        for (std::uint32_t c = 0; c < kRunData; ++c) cols[c] = pages + (std::uint64_t{row} * kRunData + c) * kBlock;
        kernels::parity::gen_pq(cols, kRunData, parity[2 * row], parity[2 * row + 1], kBlock);
      }
      benchmark::ClobberMemory();
    };
    const auto t0 = std::chrono::steady_clock::now();
    run_pq();
    const auto t1 = std::chrono::steady_clock::now();
    run_pq();
    const auto t2 = std::chrono::steady_clock::now();
    fresh_s += std::chrono::duration<double>(t1 - t0).count();
    warm_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * kRunBytes;
  state.counters["fresh_GBps"] = bytes / fresh_s / 1e9;
  state.counters["warm_GBps"] = bytes / warm_s / 1e9;
  state.counters["fresh_s_per_GB"] = fresh_s / (bytes / 1e9);
  state.counters["warm_s_per_GB"] = warm_s / (bytes / 1e9);
}

// ---- the drive groups of 8 ----------------------------------------------------------

// The best pass of each side of a paired case: every `per_pass` iterations
// close a pass, and each side's figure is its fastest pass's throughput (a
// last partial pass counts only when there is no whole one).
class BestPasses {
 public:
  explicit BestPasses(std::uint64_t per_pass) : per_pass_(per_pass) {}
  // `copies_s`: the bare copies' time, where the case takes it.
  void add(double bytes, double vd_s, const FileMovesResult& yardstick, double copies_s = 0) {
    bytes_ += bytes;
    vd_s_ += vd_s;
    yardstick_s_ += yardstick.seconds;
    copies_s_ += copies_s;
    yardstick_cpu_s_ += yardstick.cpu_seconds;
    all_bytes_ += bytes;
    if (++in_pass_ == per_pass_) close();
  }
  void finish() {
    if (passes_ == 0 && in_pass_ != 0) close();
  }
  double vd_Bps() const { return vd_Bps_; }
  double yardstick_Bps() const { return yardstick_Bps_; }
  double copies_Bps() const { return copies_Bps_; }
  // The yardstick process's CPU per byte over every pass.
  double yardstick_cpu_s_per_B() const { return all_bytes_ > 0 ? yardstick_cpu_s_ / all_bytes_ : 0; }

 private:
  void close() {
    if (vd_s_ > 0 && yardstick_s_ > 0) {
      vd_Bps_ = std::max(vd_Bps_, bytes_ / vd_s_);
      yardstick_Bps_ = std::max(yardstick_Bps_, bytes_ / yardstick_s_);
      if (copies_s_ > 0) copies_Bps_ = std::max(copies_Bps_, bytes_ / copies_s_);
      ++passes_;
    }
    bytes_ = vd_s_ = yardstick_s_ = copies_s_ = 0;
    in_pass_ = 0;
  }
  std::uint64_t per_pass_, in_pass_ = 0, passes_ = 0;
  double bytes_ = 0, vd_s_ = 0, yardstick_s_ = 0, copies_s_ = 0, vd_Bps_ = 0, yardstick_Bps_ = 0, copies_Bps_ = 0;
  double yardstick_cpu_s_ = 0, all_bytes_ = 0;
};

// One machine for every case: a RAID 6, a RAID 5 and a RAID 0 of 8 members,
// a virtual drive over each whole group, and 8 images that no group uses for
// the yardsticks. Each case times the virtual drive and its yardstick one
// after the other in every iteration, and reports both and their ratio.
constexpr std::uint32_t kMembers = 8;
constexpr std::uint32_t kCallers = 4;             // the callers of the cases with several at once
constexpr std::uint64_t kRows = 16384;            // 64 MiB per member
constexpr std::uint64_t kMaxRowsPerIo = 64;       // full stripe rows of the largest request
constexpr std::uint64_t kReadRows = 2048;         // rows the reads cycle over, written at set-up
constexpr std::uint64_t kChunk = 1 << 20;         // the unit of the set-up's writes and the rebuild yardstick
constexpr std::uint64_t kMemberBytes = kRows * kBlock;
constexpr std::uint32_t kYardstickFirstImage = 3 * kMembers;  // the images no group uses

struct GroupCase {
  int dg;
  std::uint16_t mode;
  std::uint32_t data;  // data members
};
constexpr GroupCase kRaid6{0, 5, 6}, kRaid5{1, 4, 7}, kRaid0{2, 1, 8};
constexpr GroupCase kCases[] = {kRaid6, kRaid5, kRaid0};

std::uint64_t io_bytes(const GroupCase& g, std::uint64_t rows) { return rows * g.data * kBlock; }
std::uint8_t fill_byte(const GroupCase& g, std::uint64_t slot) { return static_cast<std::uint8_t>(slot * 7 + g.mode); }

// The yardstick's images hold, past what the writes cover, the rows that
// each group's reads find, a place per group: the three groups share the
// images, each cutting its requests into shares of its own size.
std::uint64_t read_rows_base(const GroupCase& g) { return kMemberBytes + g.dg * kReadRows * kBlock; }
constexpr std::uint64_t kYardstickImageBytes = kMemberBytes + 3 * kReadRows * kBlock;

// Writes the first `bytes` of an image whole, so that no timed write pays
// for the sparse file's allocation.
bool prewrite(const std::string& image, std::uint64_t bytes) {
  const int fd = ::open(machine::image_path(image).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint8_t> chunk(kChunk, 0xA5);
  bool ok = true;
  for (std::uint64_t at = 0; ok && at < bytes; at += kChunk)
    ok = ::pwrite(fd, chunk.data(), kChunk, static_cast<off_t>(at)) == static_cast<ssize_t>(kChunk);
  ::close(fd);
  return ok;
}

struct Groups {
  kalvo::testing::TempSysroot sysroot;  // first made, last gone
  Groups() {
    machine::Machine m = machine::default_machine(4 * kMembers, 1ull << 30);
    for (std::uint32_t i = 0; i < 3 * kMembers; ++i) m.nvme[i].driver = "kalvo";
    machine::init_machine(m, true);
    platform::gpu::count_machine_cpu(true);
    for (std::uint32_t i = 0; i < m.nvme.size(); ++i)
      if (!prewrite(m.nvme[i].namespaces[0].image, i < kYardstickFirstImage ? kMemberBytes : kYardstickImageBytes))
        failed = true;
    platform::gpu::reset_gpu_api();
    rig = std::make_unique<DataPathRig>();
    for (const GroupCase& g : kCases) {
      std::vector<kalvo::testing::RigMember>& mine = members[g.dg];
      for (std::uint32_t i = 0; i < kMembers; ++i) mine.push_back(rig->add_member(m.nvme[g.dg * kMembers + i], false));
      const std::uint64_t blocks = kRows * g.data;
      rig->create_group(g.dg, g.mode, blocks, mine);
      disk_numbers[g.dg] = rig->create_virtual_drive(g.dg, 0, 0, blocks, g.mode, kMembers);
      disks[g.dg] = std::make_unique<DiskHandle>(disk_numbers[g.dg]);
    }
    std::vector<std::string> images;
    for (std::uint32_t i = 0; i < kMembers; ++i)
      images.push_back(machine::image_path(m.nvme[kYardstickFirstImage + i].namespaces[0].image));
    yardstick = std::make_unique<kalvo::testing::FileMoves>(images);
    // What the reads find: the same bytes through each drive and in the images.
    for (const GroupCase& g : kCases) {
      std::vector<std::uint8_t> buffer(io_bytes(g, kMaxRowsPerIo));
      for (std::uint64_t slot = 0; slot < kReadRows / kMaxRowsPerIo; ++slot) {
        std::memset(buffer.data(), fill_byte(g, slot), buffer.size());
        if (disks[g.dg]->write(slot * buffer.size(), buffer.data(), static_cast<std::uint32_t>(buffer.size())) != 0 ||
            !yardstick->run({member_moves(g, slot * buffer.size(), buffer.size(), false, fill_byte(g, slot), false,
                                          read_rows_base(g))}))
          failed = true;
      }
    }
  }
  ~Groups() {
    yardstick.reset();
    for (auto& d : disks) d.reset();
    rig.reset();
    platform::gpu::reset_gpu_api();
  }

  // What the members of group `g` move for a full-stripe request of `bytes`
  // data bytes at byte `at` of its drive, as one caller of the yardstick's
  // process, a thread per image: a write puts a member's share on every
  // image (the data and the parity), a read takes the data members' shares
  // and checks that they hold `fill`. Staged: with the bare copies of the
  // simulated machine. The shares go to the byte of the images that the
  // members' would go to, from `base` (by default, a write's from 0, a
  // read's in the group's place of the rows to read).
  static FileMovesCaller member_moves(const GroupCase& g, std::uint64_t at, std::uint64_t bytes, bool read,
                                      std::uint8_t fill, bool staged = false, std::optional<std::uint64_t> base = {}) {
    FileMovesCaller caller;
    const std::uint64_t share = bytes / g.data;
    for (std::uint32_t i = 0; i < (read ? g.data : kMembers); ++i) {
      FileShare s;
      s.image = i;
      s.write = read ? 0 : 1;
      s.offset = base.value_or(read ? read_rows_base(g) : 0) + at / g.data;
      s.bytes = share;
      s.buffer_offset = (i % g.data) * share;
      s.fill = fill;
      s.check = read ? 1 : 0;
      caller.shares.push_back(s);
    }
    if (staged) caller.staged_bytes = bytes;
    return caller;
  }

  std::unique_ptr<DataPathRig> rig;
  std::vector<kalvo::testing::RigMember> members[3];
  int disk_numbers[3] = {-1, -1, -1};
  std::unique_ptr<DiskHandle> disks[3];
  std::unique_ptr<kalvo::testing::FileMoves> yardstick;  // after the rig: gone first
  bool failed = false;
};

Groups& groups() {
  static Groups g;
  return g;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The figures of a paired case: the drive's and the yardstick's best
// throughput of the same data bytes, their ratio, and the engine's CPU per
// GB moved in all (`bytes`), whole and the device code's own, and the
// latter per GB the members moved (a full-stripe write of a RAID 6 of 8
// moves 8/6 of its data, a read its data).
void report(benchmark::State& state, BestPasses& passes, double bytes, const EngineCpu& cpu, double member_share) {
  passes.finish();
  state.counters["vd_GBps"] = passes.vd_Bps() / 1e9;
  state.counters["yardstick_GBps"] = passes.yardstick_Bps() / 1e9;
  state.counters["ratio"] = passes.vd_Bps() / passes.yardstick_Bps();  // through the drive / the yardstick's
  if (passes.copies_Bps() > 0) {
    state.counters["copies_GBps"] = passes.copies_Bps() / 1e9;
    state.counters["copies_ratio"] = passes.vd_Bps() / passes.copies_Bps();  // through the drive / the bare copies'
  }
  state.counters["engine_cpu_s_per_GB"] = cpu.engine / (bytes / 1e9);
  state.counters["device_cpu_s_per_GB"] = cpu.device / (bytes / 1e9);
  state.counters["device_cpu_s_per_member_GB"] = cpu.device / (member_share * bytes / 1e9);
  state.counters["yardstick_cpu_s_per_GB"] = passes.yardstick_cpu_s_per_B() * 1e9;
}

// The bytes the members of `g` move per data byte of a full-stripe request.
double member_share(const GroupCase& g, bool read) { return read ? 1.0 : static_cast<double>(kMembers) / g.data; }

// The requests of a case: state.range(0) rows of `bytes` data bytes each,
// cycling over `slots` slots from slot `first`. The writes keep off the rows
// the reads check; a read's slot is one of the set-up's, or a part of one.
struct Slots {
  std::uint64_t rows, bytes, first, slots;
};
Slots slots_of(const benchmark::State& state, const GroupCase& g, bool read) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  return {rows, io_bytes(g, rows), read ? 0 : kReadRows / rows, (read ? kReadRows : kRows - kReadRows) / rows};
}

// Sequential full-stripe requests of state.range(0) rows through the drive,
// each paired with what its members move straight to (from) the images, in
// the yardstick's process, and with the same moves and the simulated
// machine's bare copies. The engine's CPU is counted over the three: the
// grid's poll after its last work belongs to that work.
void paired_sequential(benchmark::State& state, const GroupCase& g, bool read) {
  Groups& r = groups();
  if (r.failed) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto [rows, bytes, first, slots] = slots_of(state, g, read);
  auto written = [&](std::uint64_t slot) { return fill_byte(g, slot * rows / kMaxRowsPerIo); };
  std::vector<std::uint8_t> buffer(bytes, 0x5A);
  std::uint64_t next = 0;
  BestPasses passes(16);
  EngineCpu cpu;
  DiskHandle& disk = *r.disks[g.dg];
  for (auto _ : state) {
    const std::uint64_t slot = first + next++ % slots, at = slot * bytes;
    const std::uint8_t fill = read ? written(slot) : 0x5A;
    const EngineCpu::Span span;
    const auto t0 = std::chrono::steady_clock::now();
    const bool vd_ok = read ? disk.read(at, buffer.data(), static_cast<std::uint32_t>(bytes)) == 0
                            : disk.write(at, buffer.data(), static_cast<std::uint32_t>(bytes)) == 0;
    const double vd = seconds_since(t0);
    const bool vd_data_ok = !read || (buffer.front() == fill && buffer.back() == fill);
    const auto images = r.yardstick->run({Groups::member_moves(g, at, bytes, read, fill)});
    const auto copies = r.yardstick->run({Groups::member_moves(g, at, bytes, read, fill, true)});
    cpu.add(span);
    if (!vd_ok || !images || !copies || !vd_data_ok) {
      state.SkipWithError(!vd_data_ok ? "the drive read other bytes than were written" : "I/O failed");
      return;
    }
    passes.add(static_cast<double>(bytes), vd, *images, copies->seconds);
    state.SetIterationTime(vd + images->seconds + copies->seconds);
  }
  report(state, passes, static_cast<double>(state.iterations()) * static_cast<double>(bytes), cpu, member_share(g, read));
}

// kCallers callers at once, each with its own handle of the drive and its
// own slots, each sending one request of state.range(0) rows per iteration;
// beside them as many callers at once in the yardstick's process, each
// moving what its request's members move straight to (from) the images with
// a thread per image, and the same with the bare copies.
void paired_callers(benchmark::State& state, const GroupCase& g, bool read) {
  Groups& r = groups();
  if (r.failed) {
    state.SkipWithError("set-up failed");
    return;
  }
  const auto [rows, bytes, first, slots] = slots_of(state, g, read);
  auto written = [&](std::uint64_t slot) { return fill_byte(g, slot * rows / kMaxRowsPerIo); };
  std::vector<std::unique_ptr<DiskHandle>> handles;
  std::vector<std::vector<std::uint8_t>> buffers;
  for (std::uint32_t c = 0; c < kCallers; ++c) {
    handles.push_back(std::make_unique<DiskHandle>(r.disk_numbers[g.dg]));
    buffers.emplace_back(bytes, 0x5A);
  }
  Crew callers(kCallers);
  std::uint64_t next = 0;
  BestPasses passes(8);
  EngineCpu cpu;
  for (auto _ : state) {
    const std::uint64_t round = next++;
    auto slot = [&](std::size_t c) { return first + (round * kCallers + c) % slots; };
    auto fill = [&](std::size_t c) { return read ? written(slot(c)) : std::uint8_t{0x5A}; };
    std::vector<FileMovesCaller> moves, copies_moves;
    for (std::uint32_t c = 0; c < kCallers; ++c) {
      moves.push_back(Groups::member_moves(g, slot(c) * bytes, bytes, read, fill(c)));
      copies_moves.push_back(Groups::member_moves(g, slot(c) * bytes, bytes, read, fill(c), true));
    }
    const EngineCpu::Span span;
    const auto t0 = std::chrono::steady_clock::now();
    const bool vd_ok = callers.run([&](std::size_t c) {
      auto* p = buffers[c].data();
      const auto length = static_cast<std::uint32_t>(bytes);
      const std::uint64_t at = slot(c) * bytes;
      return (read ? handles[c]->read(at, p, length) == 0 && p[0] == fill(c) && p[length - 1] == fill(c)
                   : handles[c]->write(at, p, length) == 0);
    });
    const double vd = seconds_since(t0);
    const auto images = r.yardstick->run(moves);
    const auto copies = r.yardstick->run(copies_moves);
    cpu.add(span);
    if (!vd_ok || !images || !copies) {
      state.SkipWithError("I/O failed");
      return;
    }
    passes.add(static_cast<double>(kCallers * bytes), vd, *images, copies->seconds);
    state.SetIterationTime(vd + images->seconds + copies->seconds);
  }
  report(state, passes, static_cast<double>(state.iterations()) * kCallers * static_cast<double>(bytes), cpu,
         member_share(g, read));
}

void BM_Raid6FullStripeWrite(benchmark::State& state) { paired_sequential(state, kRaid6, false); }
void BM_Raid5FullStripeWrite(benchmark::State& state) { paired_sequential(state, kRaid5, false); }
void BM_Raid0FullStripeWrite(benchmark::State& state) { paired_sequential(state, kRaid0, false); }
void BM_Raid6SequentialRead(benchmark::State& state) { paired_sequential(state, kRaid6, true); }
void BM_Raid5SequentialRead(benchmark::State& state) { paired_sequential(state, kRaid5, true); }
void BM_Raid0SequentialRead(benchmark::State& state) { paired_sequential(state, kRaid0, true); }
void BM_Raid6FullStripeWriteFourCallers(benchmark::State& state) { paired_callers(state, kRaid6, false); }
void BM_Raid6SequentialReadFourCallers(benchmark::State& state) { paired_callers(state, kRaid6, true); }

// One member of the RAID 6 replaced and rebuilt from the other seven, every
// row; beside it the yardstick: the seven survivors read and the member
// written straight on the images in the yardstick's process, warmed by one
// untimed pass.
void BM_Raid6RebuildOneMember(benchmark::State& state) {
  Groups& r = groups();
  IPCPage& page = r.rig->page();
  const int inst = r.members[kRaid6.dg][kMembers - 1].instance;
  if (r.failed || !r.yardstick->run({kalvo::testing::survivors_to_member(kMembers, kMemberBytes, kChunk)})) {
    state.SkipWithError("set-up failed");
    return;
  }
  BestPasses passes(1);
  EngineCpu cpu;
  for (auto _ : state) {
    const EngineCpu::Span span;
    const auto t0 = std::chrono::steady_clock::now();
    ipc::write_pd_slot(page, inst, 5, 0);
    DataPathRig::Staging recovery;
    recovery.state = 5;
    r.rig->restage(kRaid6.dg, recovery);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!ipc::read_background(page).complete() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double rebuild = seconds_since(t0);
    cpu.add(span);
    const bool done = ipc::read_background(page).complete();
    ipc::write_pd_slot(page, inst, 1, ~0ull);
    r.rig->restage(kRaid6.dg, DataPathRig::Staging{});
    const auto moved = r.yardstick->run({kalvo::testing::survivors_to_member(kMembers, kMemberBytes, kChunk)});
    if (!done || !moved) {
      state.SkipWithError(!done ? "rebuild did not finish" : "the yardstick's I/O failed");
      break;
    }
    passes.add(static_cast<double>(kMemberBytes), rebuild, *moved);
    state.SetIterationTime(rebuild + moved->seconds);
  }
  passes.finish();
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(kMemberBytes);
  state.counters["rebuild_GBps"] = passes.vd_Bps() / 1e9;
  state.counters["yardstick_GBps"] = passes.yardstick_Bps() / 1e9;
  // rebuilt bytes per second / the yardstick's member bytes per second
  state.counters["ratio"] = passes.vd_Bps() / passes.yardstick_Bps();
  state.counters["engine_cpu_s_per_GB"] = cpu.engine / (total / 1e9);
  state.counters["device_cpu_s_per_GB"] = cpu.device / (total / 1e9);
  state.counters["yardstick_cpu_s_per_GB"] = passes.yardstick_cpu_s_per_B() * 1e9;
}

BENCHMARK(BM_PqGen8Blocks)->MinTime(2);
BENCHMARK(BM_Raid6RecoverTwoOf8)->MinTime(2);
BENCHMARK(BM_Raid6UpdateOneColumn)->MinTime(2);
BENCHMARK(BM_Raid6RunPqOnPagesCopiedElsewhere)->Arg(0)->Arg(1)->MinTime(2);
BENCHMARK(BM_Raid6FullStripeWrite)->Arg(16)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid5FullStripeWrite)->Arg(16)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid0FullStripeWrite)->Arg(16)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid6SequentialRead)->Arg(16)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid5SequentialRead)->Arg(16)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid0SequentialRead)->Arg(16)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid6FullStripeWriteFourCallers)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid6SequentialReadFourCallers)->Arg(64)->MinTime(2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raid6RebuildOneMember)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
