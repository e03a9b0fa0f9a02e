// RAID 5 and 6 end to end on the simulated machine: data written through a
// virtual drive lands on the members where the layout says, with P and Q
// equal to what ISA-L computes of the data; reads and writes go on with
// members missing; the background operations make, rebuild and check the
// parity on the members' images.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include "gpu/gpu_diag.h"
#include "gpu/ipc_page_access.h"
#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/parity_math.h"
#include "gpu/kernels/raid_layout.h"
#include "gpu/testing/data_path_fixture.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"

namespace kalvo::testing {
namespace {

constexpr std::uint16_t kOptimal = 2, kRecovery = 5, kInit = 7, kResync = 8;
constexpr std::uint8_t kStopOnError = 1, kAutoFix = 2;
constexpr std::uint8_t kFound = 1, kForceResynced = 2, kRepaired = 3;

struct ParityCase {
  const char* name;
  std::uint16_t mode;
  std::uint32_t members;
};

// Reads of the drive at `bdf` that meet LBAs [lba, lba + lbas) fail with a
// media error: `count` of them, or every one (-1).
void add_media_error(const std::string& bdf, std::uint64_t lba, std::uint64_t lbas, int count = -1) {
  machine::Fault bad{"nvme_media_error", bdf, "fail", 0, count, 0};
  bad.lba = lba;
  bad.lbas = lbas;
  machine::add_fault(bad);
}

// Blocks aligned as ISA-L wants them.
class AlignedBlocks {
 public:
  explicit AlignedBlocks(std::size_t count)
      : bytes_(static_cast<std::uint8_t*>(std::aligned_alloc(64, count * kBlock))), count_(count) {}
  ~AlignedBlocks() { std::free(bytes_); }
  AlignedBlocks(const AlignedBlocks&) = delete;
  AlignedBlocks& operator=(const AlignedBlocks&) = delete;
  std::uint8_t* operator[](std::size_t i) { return bytes_ + i * kBlock; }
  std::vector<void*> pointers() {
    std::vector<void*> out;
    for (std::size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
    return out;
  }

 private:
  std::uint8_t* bytes_;
  std::size_t count_;
};

// The first `rows` rows of every member's image.
std::vector<std::vector<std::uint8_t>> member_rows(const std::vector<RigMember>& m, std::uint64_t rows) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const RigMember& member : m) out.push_back(read_image(member.image, 0, rows * kBlock));
  return out;
}

// Checks rows [0, rows) of a parity group: each data column equals the model
// (blocks of the group from 0; null: the data on the members is taken as it
// is), and P and Q equal ISA-L's xor_gen / pq_gen of the data. Members in
// `skip` (positions) are not looked at.
void expect_parity_rows(const std::vector<RigMember>& m, const layout::Geometry& g, std::uint64_t rows,
                        const std::vector<std::uint8_t>* model, std::uint32_t skip = 0) {
  const auto images = member_rows(m, rows);
  const std::uint32_t d = g.sets;
  AlignedBlocks blocks(d + 2);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < d; ++c) {
      const std::uint32_t p = layout::data_position(g, r, c);
      const std::uint8_t* on_image = images[p].data() + r * kBlock;
      if (model != nullptr) {
        std::memcpy(blocks[c], model->data() + (r * d + c) * kBlock, kBlock);
        if (!(skip & (1u << p))) {
          ASSERT_EQ(0, std::memcmp(on_image, blocks[c], kBlock)) << "row " << r << " column " << c;
        }
      } else {
        std::memcpy(blocks[c], on_image, kBlock);
      }
    }
    std::vector<void*> ptrs = blocks.pointers();
    if (g.parity == 1) {
      ptrs.resize(d + 1);
      ASSERT_EQ(xor_gen(static_cast<int>(d + 1), kBlock, ptrs.data()), 0);
    } else {
      ASSERT_EQ(pq_gen(static_cast<int>(d + 2), kBlock, ptrs.data()), 0);
    }
    const std::uint32_t pp = layout::p_position(g, r);
    if (!(skip & (1u << pp))) {
      ASSERT_EQ(0, std::memcmp(images[pp].data() + r * kBlock, blocks[d], kBlock)) << "P of row " << r;
    }
    if (g.parity == 2) {
      const std::uint32_t qp = layout::q_position(g, r);
      if (!(skip & (1u << qp))) {
        ASSERT_EQ(0, std::memcmp(images[qp].data() + r * kBlock, blocks[d + 1], kBlock)) << "Q of row " << r;
      }
    }
  }
}

class ParityTest : public DataPathTest {
 protected:
  // A group of `members` controllers (LBA sizes alternate) with one virtual
  // drive over blocks [vd_offset, vd_offset + vd_blocks).
  void make_group(std::uint16_t mode, std::uint32_t members, std::uint64_t group_blocks, std::uint64_t vd_offset,
                  std::uint64_t vd_blocks) {
    std::vector<std::uint32_t> lbas;
    for (std::uint32_t i = 0; i < members; ++i) lbas.push_back(i % 2 == 0 ? 512 : 4096);
    make_machine(lbas);
    m_ = this->members(0, static_cast<int>(members));
    g_ = layout::geometry(mode, members);
    rig_->create_group(0, mode, group_blocks, m_);
    disk_number_ = rig_->create_virtual_drive(0, 0, vd_offset, vd_blocks, mode, static_cast<int>(members));
    disk_ = std::make_unique<DiskHandle>(disk_number_);
    vd_offset_ = vd_offset;
    model_.assign((vd_offset + vd_blocks + g_.sets) * kBlock, 0);
  }
  void TearDown() override {
    disk_.reset();
    DataPathTest::TearDown();
  }
  // Ends one case of a table; the next make_group starts another machine.
  void next_case() {
    disk_.reset();
    rig_.reset();
  }

  void write(std::uint64_t block, const std::vector<std::uint8_t>& data) {
    ASSERT_EQ(disk_->write(block * kBlock, data.data(), static_cast<std::uint32_t>(data.size())), 0u) << block;
    std::memcpy(model_.data() + (vd_offset_ + block) * kBlock, data.data(), data.size());
  }
  void expect_read(std::uint64_t block, std::uint64_t count) {
    std::vector<std::uint8_t> back(count * kBlock);
    ASSERT_EQ(disk_->read(block * kBlock, back.data(), static_cast<std::uint32_t>(back.size())), 0u) << block;
    ASSERT_EQ(0, std::memcmp(back.data(), model_.data() + (vd_offset_ + block) * kBlock, back.size()))
        << "blocks " << block << "+" << count;
  }
  // Random writes and reads of the drive's first `blocks` blocks.
  void random_io(std::mt19937_64& rng, int ops, std::uint64_t blocks, std::uint64_t longest) {
    for (int op = 0; op < ops; ++op) {
      const std::uint64_t length = 1 + rng() % longest, start = rng() % (blocks - length + 1);
      if (rng() % 2 == 0) {
        write(start, random_bytes(rng, length * kBlock));
      } else {
        expect_read(start, length);
      }
      if (HasFatalFailure()) return;
    }
  }
  void set_state(std::uint32_t position, std::int32_t state, std::uint64_t rebuild_pos = ~0ull) {
    ipc::write_pd_slot(rig_->page(), m_[position].instance, state, rebuild_pos);
  }
  std::uint64_t rows_written() const { return (model_.size() / kBlock) / g_.sets; }
  void random_io_leaves_isal_parity(const ParityCase& c, std::uint64_t group_blocks, std::uint64_t vd_offset,
                                    std::uint64_t vd_blocks, std::uint64_t seed, int ops, std::uint64_t longest);

  // Runs the staged background operation to its end (or until `stop` says
  // so), taking check events as the host does; the positions must grow.
  using Events = std::vector<std::pair<std::uint8_t, std::uint64_t>>;
  Events run_background(const DataPathRig::Staging& staging,
                        const std::function<bool(const ipc::BackgroundOperation&, const Events&)>& stop = {}) {
    rig_->restage(0, staging);
    Events events;
    std::uint64_t last = 0;
    bool monotonic = true;
    ipc::BackgroundOperation op;
    const bool ended = eventually(
        [&] {
          op = ipc::read_background(rig_->page());
          if (ipc::cc_events_pending(rig_->page())) take_events(events);
          if (!op.running()) return false;
          monotonic = monotonic && op.cur_pos >= last && op.cur_pos <= op.end_pos;
          last = op.cur_pos;
          return op.complete() || (stop && stop(op, events));
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(monotonic);
    if (ipc::cc_events_pending(rig_->page())) take_events(events);
    op_ = op;
    return events;
  }
  void take_events(Events& into) {
    std::uint32_t count = 0;
    const std::uint64_t* entries = nullptr;
    ASSERT_EQ(fetch_event_list(rig_->device(), &count, &entries), 0);
    for (std::uint32_t i = 0; i < count; ++i)
      into.emplace_back(static_cast<std::uint8_t>(entries[i] >> 56), entries[i] & ((1ull << 56) - 1));
    ASSERT_EQ(clear_event_list(rig_->device(), count), 0);
    ipc::clear_cc_events_pending(rig_->page());
  }

  std::vector<RigMember> m_;
  int disk_number_ = -1;
  layout::Geometry g_{};
  std::unique_ptr<DiskHandle> disk_;
  std::uint64_t vd_offset_ = 0;
  std::vector<std::uint8_t> model_;  // the group's blocks from 0
  ipc::BackgroundOperation op_;
};

const ParityCase kParityCases[] = {{"RAID5of3", layout::kModeRaid5, 3},
                                   {"RAID5of8", layout::kModeRaid5, 8},
                                   {"RAID6of4", layout::kModeRaid6, 4},
                                   {"RAID6of8", layout::kModeRaid6, 8}};

// The case's group with a drive of `vd_blocks` at `vd_offset`, `ops` random
// writes and reads of up to `longest` blocks (seeded from `seed`), then the
// whole drive read back; every row of the members then holds the model's
// data and ISA-L's parity of it.
void ParityTest::random_io_leaves_isal_parity(const ParityCase& c, std::uint64_t group_blocks, std::uint64_t vd_offset,
                                              std::uint64_t vd_blocks, std::uint64_t seed, int ops,
                                              std::uint64_t longest) {
  make_group(c.mode, c.members, group_blocks, vd_offset, vd_blocks);
  std::mt19937_64 rng(seed + c.members * 10 + c.mode);
  random_io(rng, ops, vd_blocks, longest);
  if (HasFatalFailure()) return;
  expect_read(0, vd_blocks);
  expect_parity_rows(m_, g_, rows_written(), &model_);
  if (HasFatalFailure()) return;
  next_case();
}

// Random ranges (partial rows, whole rows, both) written and read back; every
// row of the members then holds the model's data and ISA-L's parity of it.
TEST_F(ParityTest, RandomRangesLeaveIsalParityOnTheMembers) {
  for (const ParityCase& c : kParityCases) {
    SCOPED_TRACE(c.name);
    random_io_leaves_isal_parity(c, 2048, 5, 1000, 100, 400, 64);
    if (HasFatalFailure()) return;
  }
}

// Requests of up to 2 MiB and past it (one command each, or two), partial
// rows at both ends, written and read back; every row then holds the
// model's data and ISA-L's parity of it.
TEST_F(ParityTest, LongRequestsLeaveIsalParityOnTheMembers) {
  for (const ParityCase& c : {kParityCases[1], kParityCases[3]}) {
    SCOPED_TRACE(c.name);
    random_io_leaves_isal_parity(c, 8192, 3, 4000, 300, 60, 600);
    if (HasFatalFailure()) return;
  }
}

// Runs `step` over the lanes of a warp (one call with the whole block when
// `lanes` is 1), as the engine runs the parity math of a row.
template <typename Step>
void over_lanes(std::uint32_t lanes, Step step) {
  for (std::uint32_t i = 0; i < lanes; ++i) step(kernels::parity::Lane{i, lanes});
}

struct MathCase {
  const char* name;
  kernels::parity::InstructionSet set;
  std::uint32_t lanes;
};
const MathCase kMathCases[] = {{"best", kernels::parity::InstructionSet::best, 1},
                               {"portable", kernels::parity::InstructionSet::portable, 1},
                               {"avx2", kernels::parity::InstructionSet::avx2, 1},
                               {"avx512", kernels::parity::InstructionSet::avx512, 1},
                               {"gfni", kernels::parity::InstructionSet::gfni, 1},
                               {"portable over 32 lanes", kernels::parity::InstructionSet::portable, 32},
                               {"avx2 over 32 lanes", kernels::parity::InstructionSet::avx2, 32},
                               {"avx512 over 32 lanes", kernels::parity::InstructionSet::avx512, 32},
                               {"gfni over 32 lanes", kernels::parity::InstructionSet::gfni, 32}};

class ParityMath : public ::testing::Test {
 protected:
  void TearDown() override { kernels::parity::use_instruction_set(kernels::parity::InstructionSet::best); }
};

// P and Q, every pair of lost columns with and without one parity block, the
// product by every constant and the update of a column, by each set of
// kernels the CPU runs and lane by lane, all as ISA-L computes them.
TEST_F(ParityMath, EveryKernelMatchesIsalWholeAndLaneByLane) {
  namespace parity = kernels::parity;
  constexpr std::uint32_t d = 6;
  for (const MathCase& m : kMathCases) {
    SCOPED_TRACE(m.name);
    if (!parity::use_instruction_set(m.set)) continue;  // not on this CPU
    AlignedBlocks b(d + 2);
    std::mt19937_64 rng(3);
    for (std::uint32_t c = 0; c < d; ++c) {
      const auto bytes = random_bytes(rng, kBlock);
      std::memcpy(b[c], bytes.data(), kBlock);
    }
    std::vector<void*> ptrs = b.pointers();
    ASSERT_EQ(pq_gen(d + 2, kBlock, ptrs.data()), 0);
    AlignedBlocks mine(3);
    const std::uint8_t* cols[d];
    for (std::uint32_t c = 0; c < d; ++c) cols[c] = b[c];
    over_lanes(m.lanes, [&](parity::Lane lane) { parity::gen_pq(cols, d, mine[0], mine[1], kBlock, lane); });
    EXPECT_EQ(0, std::memcmp(mine[0], b[d], kBlock));
    EXPECT_EQ(0, std::memcmp(mine[1], b[d + 1], kBlock));
    over_lanes(m.lanes, [&](parity::Lane lane) { parity::gen_pq(cols, d, mine[2], nullptr, kBlock, lane); });
    EXPECT_EQ(0, std::memcmp(mine[2], b[d], kBlock)) << "P alone";

    for (int x = -1; x < static_cast<int>(d); ++x)
      for (int y = x + 1; y < static_cast<int>(d); ++y) {
        AlignedBlocks work(d);
        std::uint8_t* data[d];
        for (std::uint32_t c = 0; c < d; ++c) {
          data[c] = work[c];
          std::memcpy(data[c], b[c], kBlock);
        }
        for (int lost_parity = 0; lost_parity < 3; ++lost_parity) {
          if (x >= 0 && lost_parity != 0) continue;  // two data columns need both P and Q
          if (x >= 0) std::memset(data[x], 0xEE, kBlock);
          std::memset(data[y], 0xEE, kBlock);
          const std::uint8_t* p = lost_parity == 1 ? nullptr : b[d];
          const std::uint8_t* q = lost_parity == 2 ? nullptr : b[d + 1];
          over_lanes(m.lanes, [&](parity::Lane lane) {
            ASSERT_TRUE(parity::recover_data(data, d, p, q, x, y, kBlock, lane));
          });
          for (std::uint32_t c = 0; c < d; ++c) ASSERT_EQ(0, std::memcmp(data[c], b[c], kBlock)) << x << " " << y;
        }
      }
    std::uint8_t* data[d];
    for (std::uint32_t c = 0; c < d; ++c) data[c] = b[c];
    EXPECT_FALSE(parity::recover_data(data, d, b[d], nullptr, 0, 1, kBlock)) << "two columns, one parity";

    for (int c = 0; c < 256; ++c) {
      std::memcpy(mine[0], b[0], kBlock);
      over_lanes(m.lanes, [&](parity::Lane lane) {
        parity::mul_add(mine[0], b[1], static_cast<std::uint8_t>(c), kBlock, lane);
      });
      for (std::uint32_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(mine[0][i], b[0][i] ^ gf_mul(static_cast<unsigned char>(c), b[1][i])) << "constant " << c;
    }

    // Column 2 rewritten: the updated P and Q are ISA-L's of the new data.
    std::memcpy(mine[0], b[d], kBlock);
    std::memcpy(mine[1], b[d + 1], kBlock);
    const auto fresh = random_bytes(rng, kBlock);
    over_lanes(m.lanes, [&](parity::Lane lane) {
      parity::update_pq(mine[0], mine[1], b[2], fresh.data(), parity::gf_exp2(2), kBlock, lane);
    });
    std::memcpy(b[2], fresh.data(), kBlock);
    ASSERT_EQ(pq_gen(d + 2, kBlock, ptrs.data()), 0);
    EXPECT_EQ(0, std::memcmp(mine[0], b[d], kBlock)) << "updated P";
    EXPECT_EQ(0, std::memcmp(mine[1], b[d + 1], kBlock)) << "updated Q";
  }
}

// P and Q of blocks whose length (or lane's slice) takes each mix of the
// widths the vector kernels step by, over column counts odd and even up to
// the most a row has, with P or Q alone too: as ISA-L's ec_encode_data
// computes them with the rows of P (all ones) and Q (2^c).
TEST_F(ParityMath, GenPqMatchesIsalOverEveryStepWidthAndColumnCount) {
  namespace parity = kernels::parity;
  struct Split {
    std::uint32_t bytes, lanes;
  };
  // Slices of 128, 384 (256 + 128), 896 (512 + 256 + 128) and 512 bytes and
  // whole blocks of 4096.
  const Split kSplits[] = {{128, 1}, {384, 1}, {896, 1}, {4096, 1}, {4096, 32}, {3584, 4}, {4096, 8}};
  const std::uint32_t kCounts[] = {1, 2, 3, 4, 5, 8, parity::kMaxColumns};
  const parity::InstructionSet kSets[] = {parity::InstructionSet::portable, parity::InstructionSet::avx2,
                                          parity::InstructionSet::avx512, parity::InstructionSet::gfni};
  std::mt19937_64 rng(7);
  AlignedBlocks data(parity::kMaxColumns), isal(2), mine(2);
  for (std::uint32_t c = 0; c < parity::kMaxColumns; ++c)
    std::memcpy(data[c], random_bytes(rng, kBlock).data(), kBlock);
  for (const std::uint32_t count : kCounts) {
    std::vector<std::uint8_t> rows(2 * count), tables(32 * 2 * count);
    std::vector<std::uint8_t*> sources;
    for (std::uint32_t c = 0; c < count; ++c) {
      rows[c] = 1;
      rows[count + c] = parity::gf_exp2(c);
      sources.push_back(data[c]);
    }
    ec_init_tables(static_cast<int>(count), 2, rows.data(), tables.data());
    std::uint8_t* isal_out[2] = {isal[0], isal[1]};
    ec_encode_data(kBlock, static_cast<int>(count), 2, tables.data(), sources.data(), isal_out);
    for (const parity::InstructionSet set : kSets) {
      if (!parity::use_instruction_set(set)) continue;  // not on this CPU
      for (const Split& split : kSplits) {
        SCOPED_TRACE(::testing::Message() << count << " columns, set " << static_cast<int>(set) << ", "
                                          << split.bytes << " bytes over " << split.lanes << " lanes");
        for (int only = 0; only < 3; ++only) {  // both, P alone, Q alone
          std::memset(mine[0], 0xEE, kBlock);
          std::memset(mine[1], 0xEE, kBlock);
          std::uint8_t* p = only == 2 ? nullptr : mine[0];
          std::uint8_t* q = only == 1 ? nullptr : mine[1];
          over_lanes(split.lanes, [&](parity::Lane lane) {
            parity::gen_pq(sources.data(), count, p, q, split.bytes, lane);
          });
          // The blocks' bytes past the length stay as they were.
          for (std::uint32_t k = 0; k < 2; ++k) {
            if ((k == 0 ? p : q) == nullptr) continue;
            ASSERT_EQ(0, std::memcmp(mine[k], isal[k], split.bytes)) << (k == 0 ? "P" : "Q") << ", case " << only;
            ASSERT_TRUE(std::all_of(mine[k] + split.bytes, mine[k] + kBlock, [](std::uint8_t b) { return b == 0xEE; }));
          }
        }
      }
    }
  }
}

// The engine's form, over the lanes of a warp: every byte of the blocks is
// some lane's, and the results are the whole-block ones.
TEST_F(ParityMath, TheWarpFormCoversEveryByteOfTheBlocks) {
  namespace parity = kernels::parity;
  constexpr std::uint32_t d = 8;
  AlignedBlocks b(d + 2), mine(2);
  std::mt19937_64 rng(5);
  for (std::uint32_t c = 0; c < d; ++c) std::memcpy(b[c], random_bytes(rng, kBlock).data(), kBlock);
  std::vector<void*> ptrs = b.pointers();
  ASSERT_EQ(pq_gen(d + 2, kBlock, ptrs.data()), 0);
  std::uint8_t* cols[d];
  for (std::uint32_t c = 0; c < d; ++c) cols[c] = b[c];
  std::memset(mine[0], 0xEE, kBlock);
  std::memset(mine[1], 0xEE, kBlock);
  parity::warp::gen_pq(cols, d, mine[0], mine[1], kBlock);
  EXPECT_EQ(0, std::memcmp(mine[0], b[d], kBlock));
  EXPECT_EQ(0, std::memcmp(mine[1], b[d + 1], kBlock));

  AlignedBlocks work(d);
  std::uint8_t* data[d];
  for (std::uint32_t c = 0; c < d; ++c) data[c] = work[c];
  for (std::uint32_t c = 0; c < d; ++c) std::memcpy(data[c], b[c], kBlock);
  std::memset(data[1], 0xEE, kBlock);
  std::memset(data[6], 0xEE, kBlock);
  ASSERT_TRUE(parity::warp::recover_data(data, d, b[d], b[d + 1], 1, 6, kBlock));
  EXPECT_EQ(0, std::memcmp(data[1], b[1], kBlock));
  EXPECT_EQ(0, std::memcmp(data[6], b[6], kBlock));

  const auto fresh = random_bytes(rng, kBlock);
  parity::warp::update_pq(mine[0], mine[1], b[4], fresh.data(), parity::gf_exp2(4), kBlock);
  parity::warp::mul_add(b[4], b[4], 1, kBlock);  // zero, then the new block in
  parity::warp::mul_add(b[4], fresh.data(), 1, kBlock);
  ASSERT_EQ(pq_gen(d + 2, kBlock, ptrs.data()), 0);
  EXPECT_EQ(0, std::memcmp(mine[0], b[d], kBlock)) << "updated P";
  EXPECT_EQ(0, std::memcmp(mine[1], b[d + 1], kBlock)) << "updated Q";
}

TEST(RaidLayout, ParityRotatesOneMemberPerRow) {
  const layout::Geometry g5 = layout::geometry(layout::kModeRaid5, 4);
  EXPECT_EQ(g5.sets, 3u);
  // row 0: D0 D1 D2 P; row 1: D1 D2 P D0; row 2: D2 P D0 D1; row 3: P D0 D1 D2
  EXPECT_EQ(layout::p_position(g5, 0), 3u);
  EXPECT_EQ(layout::data_position(g5, 1, 0), 3u);
  EXPECT_EQ(layout::data_position(g5, 2, 2), 0u);
  EXPECT_EQ(layout::p_position(g5, 4), 3u);
  EXPECT_EQ(layout::column_of(g5, 1, 2), -1);
  EXPECT_EQ(layout::column_of(g5, 1, 0), 1);
  const layout::Geometry g6 = layout::geometry(layout::kModeRaid6, 5);
  EXPECT_EQ(g6.sets, 3u);
  EXPECT_EQ(layout::p_position(g6, 0), 4u);
  EXPECT_EQ(layout::q_position(g6, 0), 0u);
  EXPECT_EQ(layout::data_position(g6, 0, 0), 1u);
  EXPECT_EQ(layout::q_position(g6, 1), 4u);
  EXPECT_EQ(layout::rows_of(g6, 1000), 333u);
}

// Reads with one member (RAID 5) or any two (RAID 6) missing come back whole.
// Each pair goes as the service takes a member out and puts it back: a
// relaunch follows the change (a stop of the members' controllers for it
// lands before the kick returns, or never), and a member put back is set up
// again, its controller reset, before the relaunch that uses it.
TEST_F(ParityTest, ReadsWithMembersMissingReturnTheData) {
  for (const ParityCase& c : {ParityCase{"RAID5of4", layout::kModeRaid5, 4}, ParityCase{"RAID6of5", layout::kModeRaid6, 5}}) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.members, 1024, 3, 300);
    std::mt19937_64 rng(11);
    write(0, random_bytes(rng, 300 * kBlock));
    const std::uint32_t lost = c.mode == layout::kModeRaid5 ? 1 : 2;
    for (std::uint32_t a = 0; a < c.members; ++a)
      for (std::uint32_t b = lost == 1 ? a : a + 1; b < (lost == 1 ? a + 1 : c.members); ++b) {
        SCOPED_TRACE(::testing::Message() << "missing " << a << " and " << b);
        set_state(a, 3);
        set_state(b, 6);
        rig_->relaunch();
        expect_read(0, 300);
        expect_read(7, 5);
        rig_->set_up_again(m_[a]);
        rig_->set_up_again(m_[b]);
        rig_->relaunch();
        if (HasFatalFailure()) return;
      }
    next_case();
  }
}

// Writes with members missing keep the parity of every row right on the
// members that are there, and read back.
TEST_F(ParityTest, WritesWithMembersMissingKeepTheRowsRecoverable) {
  struct Case {
    ParityCase group;
    std::uint32_t missing;  // positions
  };
  for (const Case& c : {Case{{"RAID5of4", layout::kModeRaid5, 4}, 1u << 1},
                        Case{{"RAID6of5", layout::kModeRaid6, 5}, (1u << 0) | (1u << 3)},
                        Case{{"RAID6of6", layout::kModeRaid6, 6}, 1u << 2}}) {
    SCOPED_TRACE(c.group.name);
    make_group(c.group.mode, c.group.members, 1024, 0, 400);
    std::mt19937_64 rng(21);
    write(0, random_bytes(rng, 400 * kBlock));
    for (std::uint32_t p = 0; p < c.group.members; ++p)
      if (c.missing & (1u << p)) set_state(p, 3);
    random_io(rng, 200, 400, 40);
    if (HasFatalFailure()) return;
    expect_read(0, 400);
    expect_parity_rows(m_, g_, rows_written(), &model_, c.missing);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A media error costs the block it names: it is recovered from the rest of
// its row and written back, and the member stays. A block its medium cannot
// take back is not read again (its row is served from parity); only repeated
// errors fail the drive.
TEST_F(ParityTest, AMediaErrorIsRecoveredFromParityAndWrittenBack) {
  struct Case {
    const char* name;
    int count;            // commands the fault fails
    std::uint64_t lbas;   // 0: every block of the member
    std::int32_t state_after;
  };
  // Two bad reads: the 96-block read goes to the members in one command each
  // (a healthy read of many rows), whose read of member 2 fails first; then
  // each of the two rows' own reads fails once.
  for (const Case& c : {Case{"two bad reads", 3, 16, 1}, Case{"a medium that takes no write", -1, 8, 1},
                        Case{"a member whose every block fails", -1, 0, 3}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    make_group(layout::kModeRaid5, 4, 1024, 0, 300);
    std::mt19937_64 rng(31);
    write(0, random_bytes(rng, 96 * kBlock));
    // Member 2 (512-byte LBAs) cannot read its rows from 3 on (3 and 4 hold
    // data), which hold nothing of their blocks any more.
    add_media_error(machine_.nvme[2].bdf, 24, c.lbas, c.count);
    const std::uint64_t bad_rows = c.lbas == 0 ? 2 : c.lbas / 8;
    write_image(m_[2].image, 3 * kBlock, std::vector<std::uint8_t>(bad_rows * kBlock, 0xEE));
    expect_read(0, 96);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[2].instance), c.state_after);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);
    EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, "member 2 (PD instance 2): media error on read at LBA 24"); }))
        << log.dump();
    if (c.count > 0) {
      expect_parity_rows(m_, g_, rows_written(), &model_);  // the blocks were written back
      if (HasFatalFailure()) return;
    }
    // The group goes on.
    write(10, random_bytes(rng, 20 * kBlock));
    expect_read(0, 96);
    expect_read(9, 1);
    machine::clear_faults();
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A media error inside a 64-row run of a rebuild or a check costs the block it
// names alone: the run's rows go back to one-block reads, which meet the bad
// block (its fault fails two reads: the run's and the row's own), recover it
// from the rest of its row and write it back; every other row of the run
// comes out as a run would make it, and the member stays.
TEST_F(ParityTest, AMediaErrorInsideARunCostsItsBlockAlone) {
  struct Case {
    const char* name;
    ParityCase group;
    std::uint16_t state;
    std::uint8_t policy;
  };
  constexpr std::uint64_t kBadRow = 37;
  for (const Case& c : {Case{"RAID 6 of 5 rebuilt", {"", layout::kModeRaid6, 5}, kRecovery, 0},
                        Case{"RAID 5 of 4 checked", {"", layout::kModeRaid5, 4}, kOptimal, kStopOnError},
                        Case{"RAID 6 of 5 checked", {"", layout::kModeRaid6, 5}, kOptimal, kAutoFix}}) {
    SCOPED_TRACE(c.name);
    make_group(c.group.mode, c.group.members, 1200, 0, 1000);
    const std::uint64_t rows = layout::rows_of(g_, 1200);
    std::mt19937_64 rng(91);
    write(0, random_bytes(rng, 1000 * kBlock));
    constexpr std::uint32_t kRebuilt = 3;
    std::vector<std::uint8_t> before;
    if (c.state == kRecovery) {
      before = read_image(m_[kRebuilt].image, 0, rows * kBlock);
      write_image(m_[kRebuilt].image, 0, random_bytes(rng, rows * kBlock));
      set_state(kRebuilt, 5, 0);
    }
    // Member 0 (512-byte LBAs) cannot read its block of the row, whose bytes
    // on the image are gone: only a recovery brings them back.
    write_image(m_[0].image, kBadRow * kBlock, random_bytes(rng, kBlock));
    add_media_error(machine_.nvme[0].bdf, kBadRow * 8, 8, 2);
    testing::LogCapture log;
    const Events events = run_background({c.state, c.state == kRecovery ? ~0ull : 0, c.policy, false, 16});
    EXPECT_TRUE(events.empty()) << "a recovered block is no finding";
    EXPECT_EQ(op_.cur_pos, rows);
    EXPECT_GT(kernels::engine_state().bg.runs_peak, 0u) << "the rows went in runs";
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);
    EXPECT_TRUE(eventually([&] {
      return log.contains(spdlog::level::warn, "member 0 (PD instance 0): media error on read at LBA 296");
    })) << log.dump();
    EXPECT_FALSE(log.contains(spdlog::level::warn, "lost")) << log.dump();
    if (c.state == kRecovery) {
      EXPECT_EQ(read_image(m_[kRebuilt].image, 0, rows * kBlock), before) << "the rebuilt member";
      set_state(kRebuilt, 1);
    }
    rig_->restage(0, {});
    machine::clear_faults();
    expect_parity_rows(m_, g_, rows_written(), &model_);  // member 0's block was written back
    if (HasFatalFailure()) return;
    expect_parity_rows(m_, g_, rows, nullptr);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// The speed bounds the runs in flight: low keeps to one row job at a time,
// medium to four runs, high to sixteen, of which a RAID 5 of 3 fits as many
// as the engine's pages hold beside what it keeps for the drives' own I/O.
// Each rebuild reproduces the member.
TEST_F(ParityTest, TheRebuildSpeedBoundsTheRunsInFlight) {
  struct Case {
    std::uint8_t speed;
    std::uint32_t least, most;  // runs in flight at once at their peak
  };
  for (const Case& c : {Case{1, 0, 0}, Case{4, 4, 4}, Case{16, 5, 16}}) {
    SCOPED_TRACE(int{c.speed});
    make_group(layout::kModeRaid5, 3, 2400, 0, 2400);
    const std::uint64_t rows = layout::rows_of(g_, 2400);
    std::mt19937_64 rng(93);
    write(0, random_bytes(rng, 2400 * kBlock));
    const auto before = read_image(m_[1].image, 0, rows * kBlock);
    write_image(m_[1].image, 0, random_bytes(rng, rows * kBlock));
    set_state(1, 5, 0);
    run_background({kRecovery, ~0ull, 0, false, c.speed});
    EXPECT_EQ(op_.cur_pos, rows);
    const std::uint32_t peak = kernels::engine_state().bg.runs_peak;
    EXPECT_GE(peak, c.least);
    EXPECT_LE(peak, c.most);
    EXPECT_EQ(read_image(m_[1].image, 0, rows * kBlock), before);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A rebuild meeting a media error on a member it reads from has nothing left
// to recover that row's blocks from: it lists them as lost and goes on. The
// group reads as before except those two blocks, which fail with a media
// error; writing the row whole again makes it readable.
TEST_F(ParityTest, AMediaErrorDuringARebuildCostsOneRow) {
  make_group(layout::kModeRaid5, 4, 1200, 0, 1000);
  const std::uint64_t rows = layout::rows_of(g_, 1200), bad_row = 37;
  std::mt19937_64 rng(65);
  write(0, random_bytes(rng, 1000 * kBlock));
  const auto good = read_image(m_[2].image, 0, rows * kBlock);
  write_image(m_[2].image, 0, random_bytes(rng, rows * kBlock));
  set_state(2, 5, 0);
  // Member 0 (512-byte LBAs) cannot read its block of the row.
  add_media_error(machine_.nvme[0].bdf, bad_row * 8, 8);
  testing::LogCapture log;
  run_background({kRecovery, ~0ull, 0, false, 16});
  EXPECT_EQ(op_.cur_pos, rows);
  EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);
  const auto rebuilt = read_image(m_[2].image, 0, rows * kBlock);
  for (std::uint64_t r = 0; r < rows; ++r)
    if (r != bad_row) {
      ASSERT_EQ(0, std::memcmp(rebuilt.data() + r * kBlock, good.data() + r * kBlock, kBlock)) << r;
    }
  EXPECT_TRUE(eventually([&] {
    return log.contains(spdlog::level::warn, "DG0 member 0: block at LBA 296 lost") &&
           log.contains(spdlog::level::warn, "DG0 member 2: block at LBA 296 lost");
  })) << log.dump();

  // The host ends the rebuild.
  set_state(2, 1);
  rig_->restage(0, {});
  RawQueue raw(*rig_, 0, 100);
  for (std::uint32_t column = 0; column < g_.sets; ++column) {
    const std::uint64_t block = bad_row * g_.sets + column;
    const std::uint32_t position = layout::data_position(g_, bad_row, column);
    const std::uint16_t expected = position == 0 || position == 2 ? nvme::kUnrecoveredReadError : nvme::kSuccess;
    EXPECT_EQ(raw.run(io(nvme::kRead, 1, block, 1, raw.page_phys(0))), expected) << "column " << column;
  }
  expect_read(0, bad_row * g_.sets);
  expect_read((bad_row + 1) * g_.sets, 1000 - (bad_row + 1) * g_.sets);

  machine::clear_faults();
  write(bad_row * g_.sets, random_bytes(rng, g_.sets * kBlock));
  expect_read(0, 1000);
  expect_parity_rows(m_, g_, rows_written(), &model_);
}

// A row the rebuild loses on a target that cannot mark it (no Write
// Uncorrectable) is known only to the lost-block table until the host stores
// it: the rebuild's position, which the host saves and a restart resumes
// from, stays at that row until the host says the record is stored, and the
// rebuild then runs to its end.
TEST_F(ParityTest, ARebuildPassesARowItsTargetCannotMarkOnlyOnceTheLossIsStored) {
  machine_ = machine::default_machine(4, 256ull << 20);
  for (std::size_t i = 0; i < 4; ++i) {
    machine_.nvme[i].driver = "kalvo";
    machine_.nvme[i].namespaces[0].lba_size = i % 2 == 0 ? 512 : 4096;
  }
  machine_.nvme[2].oncs = 0x5d;  // the target: no Write Uncorrectable
  use_machine(machine_);
  rig_ = std::make_unique<DataPathRig>();
  m_ = members(0, 4);
  g_ = layout::geometry(layout::kModeRaid5, 4);
  rig_->create_group(0, layout::kModeRaid5, 1200, m_);
  disk_number_ = rig_->create_virtual_drive(0, 0, 0, 1000, layout::kModeRaid5, 4);
  disk_ = std::make_unique<DiskHandle>(disk_number_);
  model_.assign((1000 + g_.sets) * kBlock, 0);
  const std::uint64_t rows = layout::rows_of(g_, 1200), bad_row = 37;
  std::mt19937_64 rng(71);
  write(0, random_bytes(rng, 1000 * kBlock));
  write_image(m_[2].image, 0, random_bytes(rng, rows * kBlock));
  set_state(2, 5, 0);
  add_media_error(machine_.nvme[0].bdf, bad_row * 8, 8);

  rig_->hold_lost_record(true);
  rig_->restage(0, {kRecovery, ~0ull, 0, false, 16});
  ASSERT_TRUE(eventually([&] { return ipc::lost_record_wanted(rig_->page()); }))
      << "the engine never asked for the record of the loss only its table knows";
  // Every row below the lost one may be rebuilt meanwhile; the position
  // never passes it while the record is held.
  ASSERT_TRUE(eventually([&] { return ipc::read_background(rig_->page()).cur_pos == bad_row; }));
  EXPECT_TRUE(ipc::lost_record_wanted(rig_->page()));
  EXPECT_EQ(ipc::read_background(rig_->page()).cur_pos, bad_row);
  rig_->hold_lost_record(false);
  ASSERT_TRUE(eventually([&] { return ipc::read_background(rig_->page()).complete(); }, std::chrono::seconds(60)));
  EXPECT_EQ(ipc::read_background(rig_->page()).cur_pos, rows);
  EXPECT_FALSE(ipc::lost_record_wanted(rig_->page()));
  EXPECT_EQ(ipc::pd_state(rig_->page(), m_[2].instance), 5) << "the target is not failed for the block";
}

// Where a RAID 5 row's data column lies, by the left-symmetric rule: P on
// member n - 1 - (row mod n), the columns on the members after it.
std::uint32_t raid5_column_member(std::uint32_t members, std::uint64_t row, std::uint32_t column) {
  const std::uint32_t p = members - 1 - static_cast<std::uint32_t>(row % members);
  return (p + 1 + column) % members;
}

// The blocks a rebuild could not recover are marked on the members, so a
// restart of the engine (its list of lost rows empty again) still fails their
// reads: a one-shot media error on the surviving block no longer rebuilds it
// from parity that was never written, nor writes that over the good block.
// A fixing check over the row leaves it lost; writing the row makes it whole.
TEST_F(ParityTest, ALostBlockStaysLostAcrossARestartAndAFixingCheck) {
  constexpr std::uint64_t kGroup = 1200, kDrive = 1000, kBadRow = 37;
  make_group(layout::kModeRaid5, 4, kGroup, 0, kDrive);
  const std::uint64_t rows = kGroup / 3;
  std::mt19937_64 rng(66);
  write(0, random_bytes(rng, kDrive * kBlock));
  write_image(m_[2].image, 0, random_bytes(rng, rows * kBlock));
  set_state(2, 5, 0);
  // Member 0 (512-byte LBAs) fails `count` reads of its block of the row.
  auto bad_reads = [&](int count) {
    add_media_error(machine_.nvme[0].bdf, kBadRow * 8, 8, count);
  };
  auto one_bad_read = [&] { bad_reads(1); };
  // The rebuild reads the block twice: in its run's 64-block read and, that
  // failing, in the row's own read.
  bad_reads(2);
  testing::LogCapture log;
  run_background({kRecovery, ~0ull, 0, false, 16});
  EXPECT_EQ(op_.cur_pos, rows);
  // Member 2 held the row's parity: the data lost is member 0's column 1.
  ASSERT_EQ(raid5_column_member(4, kBadRow, 1), 0u);
  EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, "DG0: group block 112 lost, VD0 block 112"); }))
      << log.dump();
  EXPECT_FALSE(log.contains(spdlog::level::warn, "DG0: group block 113 lost")) << "no data of the row's other blocks is lost";
  set_state(2, 1);
  rig_->restage(0, {});
  const auto member0 = read_image(m_[0].image, 0, rows * kBlock);

  auto expect_row_lost = [&](const char* when) {
    SCOPED_TRACE(when);
    for (std::uint32_t column = 0; column < 3; ++column) {
      const std::uint64_t block = kBadRow * 3 + column;
      const std::uint32_t member = raid5_column_member(4, kBadRow, column);
      std::vector<std::uint8_t> back(kBlock);
      const std::uint32_t error = disk_->read(block * kBlock, back.data(), kBlock);
      if (member == 0 || member == 2) {
        EXPECT_EQ(error, win::ERROR_CRC) << "column " << column << " on member " << member;
      } else {
        ASSERT_EQ(error, 0u) << "column " << column;
        EXPECT_EQ(0, std::memcmp(back.data(), model_.data() + block * kBlock, kBlock)) << "column " << column;
      }
    }
    EXPECT_EQ(read_image(m_[0].image, 0, rows * kBlock), member0) << "member 0's good block was overwritten";
  };
  expect_row_lost("before the restart");

  // The engine starts again on the same members.
  disk_.reset();
  ASSERT_EQ(rig_->kernel().kernel_vd_destroy(0), 0);
  ASSERT_EQ(rig_->kernel().kernel_dg_destroy(0), 0);
  rig_.reset();
  rig_ = std::make_unique<DataPathRig>();
  m_ = members(0, 4);
  rig_->create_group(0, layout::kModeRaid5, kGroup, m_);
  disk_ = std::make_unique<DiskHandle>(rig_->create_virtual_drive(0, 0, 0, kDrive, layout::kModeRaid5, 4));
  one_bad_read();
  expect_row_lost("after the restart, with one more bad read");
  machine::clear_faults();
  expect_row_lost("after the restart");

  const Events events = run_background({kOptimal, 0, kAutoFix, false, 16});
  EXPECT_EQ(op_.cur_pos, rows) << "the check walks past the lost row";
  for (const auto& [kind, offset] : events) EXPECT_NE(offset, kBadRow) << "finding " << int{kind} << " on the lost row";
  rig_->restage(0, {});
  expect_row_lost("after a fixing check");
  EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);

  write(kBadRow * 3, random_bytes(rng, 3 * kBlock));
  expect_read(0, kDrive);
  expect_parity_rows(m_, g_, rows_written(), &model_);
}

// A row that lost more data columns than its parity covers (a rebuild of one
// member, RAID 6 of two, meeting a media error on another member's block of
// the row) takes each of its blocks written alone: a readable one, then each
// lost one. Each write lands and reads back; the blocks still lost keep
// failing, also after a restart of the engine, when only the marks on the
// members carry the loss (the row's parity, which no write could make while
// a column was unknown, is marked too and never recovers them); the last
// lost block written makes the row whole, with ISA-L's parity.
TEST_F(ParityTest, EachBlockOfARowLostBeyondItsParityIsWrittenAlone) {
  struct Case {
    ParityCase group;
    std::uint32_t rebuilt;  // data columns of the row on rebuilt members (the next one meets the media error)
  };
  constexpr std::uint64_t kGroup = 1200, kDrive = 1000, kRow = 20;
  for (const Case& c : {Case{{"RAID5of4", layout::kModeRaid5, 4}, 1}, Case{{"RAID6of6", layout::kModeRaid6, 6}, 2}}) {
    SCOPED_TRACE(c.group.name);
    make_group(c.group.mode, c.group.members, kGroup, 0, kDrive);
    const std::uint64_t rows = layout::rows_of(g_, kGroup);
    std::mt19937_64 rng(68 + c.group.members);
    write(0, random_bytes(rng, kDrive * kBlock));
    // Columns 0 .. rebuilt - 1 lie on rebuilt members, column `rebuilt` on
    // the member whose medium fails; the last column stays readable.
    std::vector<std::uint32_t> lost_columns;
    for (std::uint32_t column = 0; column <= c.rebuilt; ++column) lost_columns.push_back(column);
    const std::uint32_t readable = g_.sets - 1;
    ASSERT_GT(readable, c.rebuilt);
    for (std::uint32_t column = 0; column < c.rebuilt; ++column) {
      const std::uint32_t p = layout::data_position(g_, kRow, column);
      write_image(m_[p].image, 0, random_bytes(rng, rows * kBlock));
      set_state(p, 5, 0);
    }
    const std::uint32_t bad = layout::data_position(g_, kRow, c.rebuilt);
    const std::uint64_t per_block = m_[bad].lba_shift == 9 ? 8 : 1;
    add_media_error(machine_.nvme[bad].bdf, kRow * per_block, per_block);
    run_background({kRecovery, ~0ull, 0, false, 16});
    EXPECT_EQ(op_.cur_pos, rows);
    for (std::uint32_t column = 0; column < c.rebuilt; ++column) set_state(layout::data_position(g_, kRow, column), 1);
    rig_->restage(0, {});
    machine::clear_faults();  // from now on only the marks on the members fail the reads

    std::set<std::uint32_t> still_lost(lost_columns.begin(), lost_columns.end());
    auto expect_row = [&](const char* when) {
      SCOPED_TRACE(when);
      for (std::uint32_t column = 0; column < g_.sets; ++column) {
        const std::uint64_t block = kRow * g_.sets + column;
        std::vector<std::uint8_t> back(kBlock);
        const std::uint32_t error = disk_->read(block * kBlock, back.data(), kBlock);
        if (still_lost.count(column) != 0) {
          EXPECT_EQ(error, win::ERROR_CRC) << "column " << column;
        } else {
          ASSERT_EQ(error, 0u) << "column " << column;
          EXPECT_EQ(0, std::memcmp(back.data(), model_.data() + block * kBlock, kBlock)) << "column " << column;
        }
      }
      expect_read(0, kRow * g_.sets);
      expect_read((kRow + 1) * g_.sets, kDrive - (kRow + 1) * g_.sets);
    };
    expect_row("after the rebuild");
    if (HasFatalFailure()) return;

    write(kRow * g_.sets + readable, random_bytes(rng, kBlock));
    expect_row("the readable block written alone");
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < lost_columns.size(); ++i) {
      const std::uint32_t column = lost_columns[i];
      SCOPED_TRACE(::testing::Message() << "lost column " << column << " written alone");
      write(kRow * g_.sets + column, random_bytes(rng, kBlock));
      if (HasFatalFailure()) return;
      still_lost.erase(column);
      expect_row("written");
      if (HasFatalFailure()) return;
      if (i != 0) continue;
      // The engine starts again on the same members: its list is empty.
      disk_.reset();
      ASSERT_EQ(rig_->kernel().kernel_vd_destroy(0), 0);
      ASSERT_EQ(rig_->kernel().kernel_dg_destroy(0), 0);
      rig_.reset();
      rig_ = std::make_unique<DataPathRig>();
      m_ = members(0, static_cast<int>(c.group.members));
      rig_->create_group(0, c.group.mode, kGroup, m_);
      disk_ = std::make_unique<DiskHandle>(
          rig_->create_virtual_drive(0, 0, 0, kDrive, c.group.mode, static_cast<int>(c.group.members)));
      expect_row("after a restart");
      if (HasFatalFailure()) return;
    }
    expect_read(0, kDrive);
    expect_parity_rows(m_, g_, rows_written(), &model_);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A member the group cannot do without is kept past the media-error limit: a
// rebuild reading 16 unreadable blocks of the last source of their rows
// loses those rows alone and reaches its end with the member online.
TEST_F(ParityTest, TheLastSourceOfItsRowsIsKeptPastTheMediaErrorLimit) {
  constexpr std::uint64_t kGroup = 1200, kDrive = 1200, kFirstBad = 10, kBadRows = 16;
  static_assert(kBadRows > kernels::kMediaErrorLimit);
  make_group(layout::kModeRaid5, 4, kGroup, 0, kDrive);
  const std::uint64_t rows = kGroup / 3;
  std::mt19937_64 rng(67);
  write(0, random_bytes(rng, kDrive * kBlock));
  write_image(m_[1].image, 0, random_bytes(rng, rows * kBlock));
  set_state(1, 5, 0);
  add_media_error(machine_.nvme[0].bdf, kFirstBad * 8, kBadRows * 8);
  testing::LogCapture log;
  run_background({kRecovery, ~0ull, 0, false, 16});
  EXPECT_EQ(op_.cur_pos, rows);
  EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);
  EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, "DG0 member 0: block at LBA 80 lost"); }))
      << log.dump();
  set_state(1, 1);
  rig_->restage(0, {});
  for (std::uint64_t row = 0; row < rows; ++row) {
    const bool lost = row >= kFirstBad && row < kFirstBad + kBadRows;
    for (std::uint32_t column = 0; column < 3; ++column) {
      const std::uint64_t block = row * 3 + column;
      const std::uint32_t member = raid5_column_member(4, row, column);
      std::vector<std::uint8_t> back(kBlock);
      const std::uint32_t error = disk_->read(block * kBlock, back.data(), kBlock);
      if (lost && (member == 0 || member == 1)) {
        ASSERT_EQ(error, win::ERROR_CRC) << "row " << row << " column " << column;
      } else {
        ASSERT_EQ(error, 0u) << "row " << row << " column " << column;
        ASSERT_EQ(0, std::memcmp(back.data(), model_.data() + block * kBlock, kBlock)) << "row " << row;
      }
    }
  }
  EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1) << "reads of the lost blocks do not fail it either";
}

// A rebuild whose last source cannot read hundreds of rows (more than a
// short list of lost rows could ever hold) loses those rows alone and runs to
// its end; so does a fixing check over them afterwards, and a write fault on
// another member then costs that one block, not the member. Every lost block
// fails its reads, every other block reads as written.
TEST_F(ParityTest, ARebuildAndACheckRunToTheirEndPastAnyNumberOfLostRows) {
  for (const std::uint64_t bad_rows : {std::uint64_t{300}, std::uint64_t{2000}}) {
    SCOPED_TRACE(std::to_string(bad_rows) + " unreadable rows");
    constexpr std::uint64_t kFirstBad = 40;
    const std::uint64_t group = 3 * (kFirstBad + bad_rows + 60);
    make_group(layout::kModeRaid5, 4, group, 0, group);
    const std::uint64_t rows = group / 3;
    std::mt19937_64 rng(68 + bad_rows);
    write(0, random_bytes(rng, group * kBlock));
    write_image(m_[1].image, 0, random_bytes(rng, rows * kBlock));
    set_state(1, 5, 0);
    add_media_error(machine_.nvme[0].bdf, kFirstBad * 8, bad_rows * 8);
    run_background({kRecovery, ~0ull, 0, false, 16});
    EXPECT_EQ(op_.cur_pos, rows) << "the rebuild ends";
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);
    machine::clear_faults();
    set_state(1, 1);
    run_background({kOptimal, 0, kAutoFix, false, 16});
    EXPECT_EQ(op_.cur_pos, rows) << "the check ends";
    rig_->restage(0, {});
    auto lost = [&](std::uint64_t block) {
      const std::uint64_t row = block / 3;
      const std::uint32_t member = raid5_column_member(4, row, static_cast<std::uint32_t>(block % 3));
      return row >= kFirstBad && row < kFirstBad + bad_rows && (member == 0 || member == 1);
    };
    std::vector<std::uint8_t> back(kBlock);
    for (std::uint64_t block = 0; block < group; ++block) {
      const std::uint32_t error = disk_->read(block * kBlock, back.data(), kBlock);
      if (lost(block)) {
        ASSERT_EQ(error, win::ERROR_CRC) << "block " << block;
      } else {
        ASSERT_EQ(error, 0u) << "block " << block;
        ASSERT_EQ(0, std::memcmp(back.data(), model_.data() + block * kBlock, kBlock)) << "block " << block;
      }
    }
    // A write fault on member 2 of a healthy row: the row is written, the
    // block is recovered from the rest of it, the member stays.
    const std::uint64_t row = kFirstBad + bad_rows + 10;
    ASSERT_EQ(raid5_column_member(4, row, 0) == 2 || raid5_column_member(4, row, 1) == 2 ||
                  raid5_column_member(4, row, 2) == 2,
              true);
    machine::Fault wfault{"nvme_media_error", machine_.nvme[2].bdf, "fail", 0, 1, 0};
    wfault.lba = row * 8;
    wfault.lbas = 8;
    machine::add_fault(wfault);
    write(row * 3, random_bytes(rng, 3 * kBlock));
    machine::clear_faults();
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[2].instance), 1) << "one block costs no member";
    expect_read(row * 3, 3);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A mirror's rebuild whose only source cannot read a block: neither the
// source nor the copy being rebuilt is failed when its drive cannot mark the
// block unreadable (no Write Uncorrectable); the block is lost (its reads
// fail), every other block reads as written, and the rebuild ends.
TEST_F(ParityTest, AMirrorCopyThatCannotBeMarkedCostsItsBlockNotItsMember) {
  struct Case {
    const char* name;
    int without_mark;  // the member whose drive offers no Write Uncorrectable
  };
  for (const Case& c : {Case{"the last source", 0}, Case{"the copy rebuilt", 1}}) {
    SCOPED_TRACE(c.name);
    constexpr std::uint64_t kBlocks = 600, kBadRow = 123;
    machine_ = machine::default_machine(2, 256ull << 20);
    for (std::size_t i = 0; i < 2; ++i) {
      machine_.nvme[i].driver = "kalvo";
      machine_.nvme[i].namespaces[0].lba_size = i == 0 ? 512 : 4096;
    }
    machine_.nvme[c.without_mark].oncs = 0x5d;  // no Write Uncorrectable
    use_machine(machine_);
    rig_ = std::make_unique<DataPathRig>();
    m_ = members(0, 2);
    g_ = layout::geometry(layout::kModeRaid1, 2);
    rig_->create_group(0, layout::kModeRaid1, kBlocks, m_);
    disk_number_ = rig_->create_virtual_drive(0, 0, 0, kBlocks, layout::kModeRaid1, 2);
    disk_ = std::make_unique<DiskHandle>(disk_number_);
    vd_offset_ = 0;
    model_.assign((kBlocks + 1) * kBlock, 0);
    std::mt19937_64 rng(69);
    write(0, random_bytes(rng, kBlocks * kBlock));
    write_image(m_[1].image, 0, random_bytes(rng, kBlocks * kBlock));
    set_state(1, 5, 0);
    add_media_error(machine_.nvme[0].bdf, kBadRow * 8, 8, 2);
    run_background({kRecovery, ~0ull, 0, false, 16});
    EXPECT_EQ(op_.cur_pos, kBlocks);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1) << "the last source stays";
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[1].instance), 5) << "the copy being rebuilt stays";
    machine::clear_faults();
    set_state(1, 1);
    rig_->restage(0, {});
    std::vector<std::uint8_t> back(kBlock);
    EXPECT_EQ(disk_->read(kBadRow * kBlock, back.data(), kBlock), win::ERROR_CRC);
    expect_read(0, kBadRow);
    expect_read(kBadRow + 1, kBlocks - kBadRow - 1);
    // Written again, the block reads from either copy.
    write(kBadRow, random_bytes(rng, kBlock));
    expect_read(0, kBlocks);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// One-block commands written straight into two drive-group queues, both
// writers working on the same rows at once: whatever order they ran in, every
// row's parity matches the data on the members.
TEST_F(ParityTest, ConcurrentWritersToOneStripeLeaveItsParityRight) {
  make_group(layout::kModeRaid6, 6, 1024, 0, 256);
  struct Writer {
    int queue;
    int first_page;
    std::uint32_t tail = 0;
  };
  Writer writers[2] = {{10, 0}, {20, 200}};
  auto* doorbells = reinterpret_cast<std::uint32_t*>(rig_->dma().get_dg_dbl_page(0).host_addr);
  const std::uint64_t kern = rig_->dma().pool_record().kern_addr[0];
  auto page_phys = [&](int i) { return kern + (kdriver::kKernPages - 1 - i) * 4096ull; };
  std::mt19937_64 rng(41);
  constexpr int kCommands = 96;
  for (int round = 0; round < 4; ++round) {
    for (Writer& w : writers) {
      auto* sq = reinterpret_cast<nvme::SubmissionEntry*>(rig_->dma().get_dg_sq_page(0, w.queue).host_addr);
      for (int i = 0; i < kCommands; ++i) {
        // Rows 0-15, four data columns each: both writers hit every row.
        const std::uint64_t block = (static_cast<std::uint64_t>(i) % 16) * 4 + rng() % 4;
        const int page = w.first_page + i;
        const auto bytes = random_bytes(rng, kBlock);
        std::memcpy(kdriver::host_address(page_phys(page), kBlock), bytes.data(), kBlock);
        nvme::SubmissionEntry c = io(nvme::kWrite, 1, block, 1, page_phys(page));
        c.cid = static_cast<std::uint16_t>(i);
        sq[(w.tail + static_cast<std::uint32_t>(i)) % 1024] = c;
      }
    }
    for (Writer& w : writers) {
      w.tail = (w.tail + kCommands) % 1024;
      platform::bus::write_doorbell(&doorbells[2 * w.queue], w.tail);
    }
    for (Writer& w : writers) {
      auto* cq = reinterpret_cast<nvme::CompletionEntry*>(rig_->dma().get_dg_cq_page(0, w.queue).host_addr);
      const std::uint32_t last = (w.tail + 1023) % 1024;
      const std::uint16_t phase = ((round + 1) * kCommands - 1) / 1024 % 2 == 0 ? 1 : 0;
      ASSERT_TRUE(eventually([&] { return (std::atomic_ref<std::uint16_t>(cq[last].status).load() & 1) == phase; }));
      for (int i = 0; i < kCommands; ++i)
        EXPECT_EQ(nvme::status_of(cq[(w.tail + 1024 - kCommands + static_cast<std::uint32_t>(i)) % 1024].status),
                  nvme::kSuccess);
      platform::bus::write_doorbell(&doorbells[2 * w.queue + 1], w.tail);
    }
  }
  expect_parity_rows(m_, g_, 16, nullptr);
}

// ---- runs of a command's rows --------------------------------------------------------

std::uint32_t command_runs() { return std::atomic_ref<std::uint32_t>(kernels::engine_state().command_runs).load(); }
std::uint32_t command_runs_redone() {
  return std::atomic_ref<std::uint32_t>(kernels::engine_state().command_runs_redone).load();
}
std::uint32_t job_stalls() { return std::atomic_ref<std::uint32_t>(kernels::engine_state().stalls).load(); }

// A write or read of many rows on a healthy group goes to each member in one
// command per run of up to 64 rows: the members hold the data where the
// layout says with ISA-L's parity, and the data reads back, for starts and
// lengths on and off the rows' edges and runs ending inside the request.
TEST_F(ParityTest, ManyRowsGoInOneCommandPerMemberWithIsalParity) {
  struct Range {
    std::uint64_t start_rows, start_extra, rows, extra;  // in rows of the group and blocks over
  };
  const Range ranges[] = {{0, 0, 150, 0}, {2, 1, 70, 2}, {1, 0, 64, 1}, {0, 2, 3, 0}};
  for (const ParityCase& c : {ParityCase{"RAID 5 of 3", layout::kModeRaid5, 3}, ParityCase{"RAID 5 of 4", layout::kModeRaid5, 4},
                              ParityCase{"RAID 6 of 5", layout::kModeRaid6, 5}, ParityCase{"RAID 6 of 8", layout::kModeRaid6, 8}}) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.members, 8192, 0, 2000);
    std::mt19937_64 rng(c.members * 7 + c.mode);
    for (const Range& r : ranges) {
      const std::uint64_t start = r.start_rows * g_.sets + r.start_extra, length = r.rows * g_.sets + r.extra;
      SCOPED_TRACE(fmt::format("blocks {}+{}", start, length));
      const std::uint32_t before = command_runs();
      write(start, random_bytes(rng, length * kBlock));
      if (HasFatalFailure()) return;
      const std::uint32_t after_write = command_runs();
      EXPECT_GT(after_write, before) << "the whole rows were written in runs";
      expect_read(start, length);
      expect_read(start + 1, length - 2);
      if (HasFatalFailure()) return;
      EXPECT_GT(command_runs(), after_write) << "the rows were read in runs";
    }
    expect_parity_rows(m_, g_, rows_written(), &model_);
    EXPECT_EQ(command_runs_redone(), 0u);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A media error on one member inside a run costs that block alone: the run's
// rows are done again by row jobs, whose own reads meet the bad block (the
// fault fails two reads: the run's and the row's), recover it from the rest of
// its row and write it back; a write that its member cannot take leaves that
// block listed lost while the write succeeds and the data reads back from
// the rest of the row.
TEST_F(ParityTest, AMediaErrorInsideACommandsRunCostsItsBlockAlone) {
  for (const ParityCase& c : {ParityCase{"RAID 5 of 4", layout::kModeRaid5, 4}, ParityCase{"RAID 6 of 5", layout::kModeRaid6, 5}}) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.members, 8192, 0, 2000);
    const std::uint64_t length = 100 * g_.sets;
    std::mt19937_64 rng(61);
    write(0, random_bytes(rng, length * kBlock));
    if (HasFatalFailure()) return;
    // A row inside the first run where member 2 (512-byte LBAs) holds data.
    std::uint64_t row = 37;
    while (layout::column_of(g_, row, 2) < 0) ++row;
    const std::uint64_t lba = row * 8;
    {
      SCOPED_TRACE("read");
      testing::LogCapture log;
      add_media_error(machine_.nvme[2].bdf, lba, 8, 2);
      // What the medium holds there is no longer the block: only a recovery gives it.
      write_image(m_[2].image, row * kBlock, std::vector<std::uint8_t>(kBlock, 0xEE));
      const std::uint32_t redone = command_runs_redone();
      expect_read(0, length);
      if (HasFatalFailure()) return;
      EXPECT_GT(command_runs_redone(), redone);
      EXPECT_EQ(ipc::pd_state(rig_->page(), m_[2].instance), 1);
      const std::string at = fmt::format("member 2 (PD instance {}): media error on read at LBA {}", m_[2].instance, lba);
      EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, at); })) << log.dump();
      EXPECT_TRUE(eventually([&] { return log.contains("member 2: media error in the"); })) << log.dump();
      expect_parity_rows(m_, g_, rows_written(), &model_);  // the block was written back
      machine::clear_faults();
      if (HasFatalFailure()) return;
    }
    {
      SCOPED_TRACE("write");
      testing::LogCapture log;
      add_media_error(machine_.nvme[2].bdf, lba, 8);
      const std::uint32_t redone = command_runs_redone();
      write(0, random_bytes(rng, length * kBlock));
      if (HasFatalFailure()) return;
      EXPECT_GT(command_runs_redone(), redone);
      EXPECT_EQ(ipc::pd_state(rig_->page(), m_[2].instance), 1);
      const std::string at = fmt::format("member 2 (PD instance {}): media error on write at LBA {}", m_[2].instance, lba);
      EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, at); })) << log.dump();
      expect_read(0, length);  // the lost block comes from the rest of its row
      expect_parity_rows(m_, g_, rows_written(), &model_, 1u << 2);
      machine::clear_faults();
      if (HasFatalFailure()) return;
    }
    next_case();
  }
}

// A write of whole rows that meets another one on the same rows in flight
// waits for the first one's row locks: while a member holds the first write's
// run, the second one's rows wait, and then every row holds the second
// write's data with its parity, never a mix of the two. (A controller takes a
// new fault table in at its next pass: when the first write got through before
// its member stopped, or the two did not meet within a few seconds, the round
// proves nothing and goes again: on a machine busy enough to starve every
// round for a while, for over a minute.)
TEST_F(ParityTest, AWriteOfRowsARunHoldsWaitsForItsLocks) {
  make_group(layout::kModeRaid6, 6, 8192, 0, 2000);
  const std::uint64_t length = 80 * g_.sets;
  std::mt19937_64 rng(71);
  DiskHandle other(disk_number_);
  bool met = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  for (int round = 0; !met && (round == 0 || std::chrono::steady_clock::now() < give_up); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::vector<std::uint8_t> first = random_bytes(rng, length * kBlock), second = random_bytes(rng, length * kBlock);
    const std::uint32_t runs = command_runs();
    machine::add_fault(machine::Fault{"nvme_controller", machine_.nvme[3].bdf, "hang", 0, -1, 0});
    std::atomic<bool> first_done{false};
    std::uint32_t first_status = 1, second_status = 1;
    std::thread a([&] {
      first_status = disk_->write(0, first.data(), static_cast<std::uint32_t>(first.size()));
      first_done = true;
    });
    // The member's 5 s deadline runs from the first write's run on, not
    // before: the wait for the run may be long on a busy machine, the wait
    // for the second write's rows is bounded so that the hang is lifted well
    // within the deadline. A round the machine was too slow for proves
    // nothing and goes again.
    const bool in_run = eventually([&] { return command_runs() > runs || first_done; }, std::chrono::seconds(20));
    const std::uint32_t stalls = job_stalls();
    std::thread b([&] { second_status = other.write(0, second.data(), static_cast<std::uint32_t>(second.size())); });
    const bool stalled = in_run && eventually([&] { return job_stalls() > stalls || first_done; }, std::chrono::seconds(3));
    // The second write's rows waited while the first one's run held them.
    met = stalled && !first_done && command_runs() > runs;
    machine::remove_faults("nvme_controller", machine_.nvme[3].bdf);
    a.join();
    b.join();
    EXPECT_EQ(first_status, 0u);
    EXPECT_EQ(second_status, 0u);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[3].instance), 1);
    std::memcpy(model_.data(), second.data(), second.size());
    expect_parity_rows(m_, g_, length / g_.sets, &model_);
    expect_read(0, length);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(met) << "the second write never met the first one's run";
}

// A member that hangs, or is pulled, while it holds its command of a run
// misses its deadline: the run waits until the member's controller is stopped
// (its command then ends with an error), and its rows go to row jobs, which
// serve them from the rest of each row. While the driver cannot stop it
// (busy), the run waits for the drive itself. The member back afterwards
// moves nothing into the pages the command named, which by then are the
// caller's again.
TEST_F(ParityTest, ARunWhoseMemberMissesItsDeadlineIsDoneAgainByRowsAndItsPagesStayUntouched) {
  struct Case {
    const char* name;
    std::uint8_t opcode;
    bool pull;       // pulled and put back; else hung and released
    bool stoppable;  // else the driver answers the stop busy
  };
  for (const Case& c : {Case{"read, hung", nvme::kRead, false, true}, Case{"read, pulled", nvme::kRead, true, true},
                        Case{"write, hung", nvme::kWrite, false, true},
                        Case{"read, hung, not stoppable", nvme::kRead, false, false}}) {
    SCOPED_TRACE(c.name);
    make_group(layout::kModeRaid5, 3, 1024, 0, 256);
    RawQueue q(*rig_, 0, 90);
    // Four whole rows from block 0: pages 0-7, page 8 the command's PRP list.
    const std::uint32_t blocks = 4 * g_.sets;
    constexpr int kList = 8;
    std::mt19937_64 rng(83);
    write(0, random_bytes(rng, blocks * kBlock));
    if (HasFatalFailure()) return;
    const std::vector<std::uint8_t> data = random_bytes(rng, blocks * kBlock);
    auto* list = reinterpret_cast<std::uint64_t*>(q.page(kList));
    for (std::uint32_t i = 0; i < blocks; ++i) {
      if (i > 0) list[i - 1] = q.page_phys(static_cast<int>(i));
      if (c.opcode == nvme::kWrite) {
        std::memcpy(q.page(static_cast<int>(i)), data.data() + i * kBlock, kBlock);
      } else {
        std::memset(q.page(static_cast<int>(i)), 0, kBlock);
      }
    }

    const std::string late = machine_.nvme[1].bdf;
    const auto set_present = [&](bool present) {
      machine::update_state([&](nlohmann::json& s) { s["controllers"][late]["present"] = present; });
    };
    if (c.pull)
      set_present(false);
    else
      machine::add_fault(machine::Fault{"nvme_controller", late, "hang", 0, -1, 0});
    const machine::Fault busy{"DeviceIoControl:0x42480", "", "fail", 170 /* ERROR_BUSY */, -1, 0};
    if (!c.stoppable) machine::add_fault(busy);
    const std::uint32_t runs = command_runs(), redone = command_runs_redone();
    // The command waits out member 1's deadline (real time).
    const std::uint16_t cid = q.submit(io(c.opcode, 1, 0, blocks, q.page_phys(0), q.page_phys(kList)));
    if (!c.stoppable) {
      ASSERT_TRUE(eventually([&] { return ipc::pd_state(rig_->page(), m_[1].instance) == 3; }))
          << "member 1 never missed its deadline";
      const auto* done = reinterpret_cast<const nvme::CompletionEntry*>(rig_->dma().get_dg_cq_page(0, 90).host_addr);
      EXPECT_FALSE(eventually([&] { return (std::atomic_ref<const std::uint16_t>(done[0].status).load() & 1) == 1; },
                              std::chrono::seconds(1)))
          << "the command ended while member 1 could still move data into its pages";
      machine::remove_faults("nvme_controller", late);
      platform::bus::signal(platform::bus::controller_line(static_cast<std::uint32_t>(m_[1].instance)));
    }
    ASSERT_EQ(q.reap(cid), nvme::kSuccess);
    machine::clear_faults();
    EXPECT_GT(command_runs(), runs) << "the rows went in a run";
    if (c.stoppable) {
      EXPECT_GT(command_runs_redone(), redone) << "the run's rows were done again by row jobs";
    }
    ASSERT_EQ(ipc::pd_state(rig_->page(), m_[1].instance), 3);
    if (c.opcode == nvme::kWrite) {
      std::memcpy(model_.data(), data.data(), data.size());
    } else {
      for (std::uint32_t i = 0; i < blocks; ++i)
        EXPECT_EQ(0, std::memcmp(q.page(static_cast<int>(i)), model_.data() + i * kBlock, kBlock)) << "block " << i;
    }

    // The caller's pages are its own again; the member comes back.
    const std::vector<std::uint8_t> fresh(kBlock, 0xC3);
    for (int i = 0; i <= kList; ++i) std::memcpy(q.page(i), fresh.data(), kBlock);
    if (c.pull)
      set_present(true);
    else
      machine::remove_faults("nvme_controller", late);
    platform::bus::signal(platform::bus::controller_line(static_cast<std::uint32_t>(m_[1].instance)));
    EXPECT_FALSE(eventually(
        [&] {
          for (int i = 0; i <= kList; ++i)
            if (std::memcmp(q.page(i), fresh.data(), kBlock) != 0) return true;
          return false;
        },
        std::chrono::seconds(1)))
        << "member 1 moved its late command's data into a page given back";
    expect_read(0, blocks);  // from the rest of each row where member 1 held the block
    expect_parity_rows(m_, g_, 4, &model_, 1u << 1);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// ---- background operations -------------------------------------------------------

// An initialisation or resynchronisation computes every row's parity from the
// data (here: noise written straight onto the members); a DGF_ZERO_INIT group
// too: its members were not deallocated (a foreground initialisation, or a
// member that cannot deallocate), so what they hold is not known to be zeros.
TEST_F(ParityTest, InitialisationAndResynchronisationMakeEveryRowConsistent) {
  struct Case {
    ParityCase group;
    std::uint16_t state;
    bool zero_init;
  };
  for (const Case& c : {Case{{"RAID5of4 init", layout::kModeRaid5, 4}, kInit, false},
                        Case{{"RAID6of5 resync", layout::kModeRaid6, 5}, kResync, false},
                        Case{{"RAID5of3 zero init", layout::kModeRaid5, 3}, kInit, true}}) {
    SCOPED_TRACE(c.group.name);
    make_group(c.group.mode, c.group.members, 900, 0, 300);
    const std::uint64_t rows = layout::rows_of(g_, 900);
    std::mt19937_64 rng(51);
    std::vector<std::vector<std::uint8_t>> noise;
    for (const RigMember& member : m_) {
      noise.push_back(random_bytes(rng, rows * kBlock));
      write_image(member.image, 0, noise.back());
    }
    run_background({c.state, 0, 0, c.zero_init, 4});
    EXPECT_EQ(op_.end_pos, rows);
    EXPECT_EQ(op_.cur_pos, rows);
    EXPECT_EQ(op_.dg_id, 0);
    rig_->restage(0, {});  // the host ends it: an optimal group runs nothing
    EXPECT_FALSE(ipc::read_background(rig_->page()).running());
    expect_parity_rows(m_, g_, rows, nullptr);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A resynchronisation runs because a write in flight at an unclean stop may
// have reached the data and not the parity: on a row it has not reached yet
// the parity holds nothing to recover from. A read there meeting a media
// error fails; nothing is written over the member's block (the block and the
// row's parity are marked lost instead, as the resynchronisation would have
// done when it met the error), and the block reads again once written. The
// resynchronisation is slowed by a member that answers every transfer late,
// so that it is still far below the row while the read runs.
TEST_F(ParityTest, AMediaErrorOnARowTheResynchronisationHasNotReachedFailsTheRead) {
  constexpr std::uint64_t kRows = 4200, kRow = 4100;
  for (const ParityCase& c : {ParityCase{"RAID5of4", layout::kModeRaid5, 4}, ParityCase{"RAID6of5", layout::kModeRaid6, 5}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t sets = c.members - (c.mode == layout::kModeRaid6 ? 2 : 1);
    make_group(c.mode, c.members, kRows * sets, 0, kRows * sets);
    std::mt19937_64 rng(69);
    write((kRow - 1) * sets, random_bytes(rng, 3 * sets * kBlock));
    // The write that never reached the row's parity.
    const std::uint32_t pp = layout::p_position(g_, kRow);
    write_image(m_[pp].image, kRow * kBlock, random_bytes(rng, kBlock));
    if (g_.parity == 2) write_image(m_[layout::q_position(g_, kRow)].image, kRow * kBlock, random_bytes(rng, kBlock));
    std::vector<std::vector<std::uint8_t>> before;
    for (const RigMember& member : m_) before.push_back(read_image(member.image, kRow * kBlock, kBlock));

    const std::uint32_t bad = layout::data_position(g_, kRow, 0);
    const std::uint64_t per_block = m_[bad].lba_shift == 9 ? 8 : 1;
    machine::Fault media{"nvme_media_error", machine_.nvme[bad].bdf, "fail", 0, -1, 0};
    media.lba = kRow * per_block;
    media.lbas = per_block;
    machine::add_fault(media);
    machine::add_fault(machine::Fault{"nvme_controller", machine_.nvme[pp].bdf, "delay", 0, -1, 50});
    rig_->restage(0, {kResync, 0, 0, false, 1});
    ASSERT_TRUE(eventually([&] { return ipc::read_background(rig_->page()).running(); }));

    const std::uint64_t block = kRow * sets;
    std::vector<std::uint8_t> back(kBlock);
    EXPECT_EQ(disk_->read(block * kBlock, back.data(), kBlock), win::ERROR_CRC);
    ASSERT_LT(ipc::read_background(rig_->page()).cur_pos + 2 * kernels::kRunRows, kRow)
        << "the resynchronisation reached the row before the read: the case shows nothing";
    for (std::uint32_t p = 0; p < c.members; ++p)
      EXPECT_EQ(read_image(m_[p].image, kRow * kBlock, kBlock), before[p]) << "member " << p << " was written";
    expect_read(block + 1, sets - 1);  // the row's other blocks read as written
    EXPECT_EQ(disk_->read(block * kBlock, back.data(), kBlock), win::ERROR_CRC) << "the block stays lost";

    EXPECT_EQ(machine::remove_faults("nvme_media_error", machine_.nvme[bad].bdf), 1u);
    write(block, random_bytes(rng, kBlock));
    expect_read(block, sets);
    machine::clear_faults();
    rig_->restage(0, {});
    expect_read(0, kRows * sets);
    expect_parity_rows(m_, g_, kRow + 2, &model_);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A member replaced by a blank drive is rebuilt from the others, byte for
// byte, from its rebuild position on; with RAID 6 two at once.
TEST_F(ParityTest, ARebuildReproducesTheReplacedMembers) {
  struct Case {
    ParityCase group;
    std::uint32_t rebuilt;  // positions
  };
  for (const Case& c : {Case{{"RAID5of4", layout::kModeRaid5, 4}, 1u << 2},
                        Case{{"RAID6of5 two", layout::kModeRaid6, 5}, (1u << 1) | (1u << 4)},
                        Case{{"RAID6of8", layout::kModeRaid6, 8}, 1u << 7}}) {
    SCOPED_TRACE(c.group.name);
    make_group(c.group.mode, c.group.members, 1200, 0, 1000);
    const std::uint64_t rows = layout::rows_of(g_, 1200);
    std::mt19937_64 rng(61);
    write(0, random_bytes(rng, 1000 * kBlock));
    std::map<std::uint32_t, std::vector<std::uint8_t>> before;
    for (std::uint32_t p = 0; p < c.group.members; ++p) {
      if (!(c.rebuilt & (1u << p))) continue;
      before[p] = read_image(m_[p].image, 0, rows * kBlock);
      write_image(m_[p].image, 0, random_bytes(rng, rows * kBlock));
      set_state(p, 5, 0);
    }
    run_background({kRecovery, ~0ull, 0, false, 16});
    EXPECT_EQ(op_.cur_pos, rows);
    ASSERT_EQ(op_.rebuild_count, static_cast<int>(before.size()));
    std::set<int> rebuilt_insts(op_.rebuild_insts.begin(), op_.rebuild_insts.begin() + op_.rebuild_count);
    for (const auto& [p, image] : before) {
      EXPECT_TRUE(rebuilt_insts.count(m_[p].instance)) << p;
      EXPECT_EQ(read_image(m_[p].image, 0, rows * kBlock), image) << "member " << p;
    }
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A second member joins the rebuild of a first halfway: the walk starts at
// the second's row 0, and the first member's rows below its own position are
// not written again (they hold a marker here that a rewrite would replace).
TEST_F(ParityTest, ASecondRebuiltMemberDoesNotRestartTheFirstOnesRebuild) {
  make_group(layout::kModeRaid6, 5, 1200, 0, 1000);
  const std::uint64_t rows = layout::rows_of(g_, 1200), half = rows / 2;
  std::mt19937_64 rng(67);
  write(0, random_bytes(rng, 1000 * kBlock));
  const std::uint32_t first = 1, second = 4;
  const std::vector<std::uint8_t> first_rest = read_image(m_[first].image, half * kBlock, (rows - half) * kBlock);
  const std::vector<std::uint8_t> second_all = read_image(m_[second].image, 0, rows * kBlock);
  const std::vector<std::uint8_t> marker = random_bytes(rng, half * kBlock);
  write_image(m_[first].image, 0, marker);
  write_image(m_[first].image, half * kBlock, random_bytes(rng, (rows - half) * kBlock));
  write_image(m_[second].image, 0, random_bytes(rng, rows * kBlock));
  set_state(first, 5, half);
  set_state(second, 5, 0);
  run_background({kRecovery, ~0ull, 0, false, 16});
  EXPECT_EQ(op_.cur_pos, rows);
  EXPECT_TRUE(read_image(m_[first].image, 0, half * kBlock) == marker) << "the first member's rebuild restarted at row 0";
  EXPECT_TRUE(read_image(m_[first].image, half * kBlock, (rows - half) * kBlock) == first_rest);
  EXPECT_TRUE(read_image(m_[second].image, 0, rows * kBlock) == second_all);
}

// A check finds a corrupt parity block and a corrupt data block: stopping on
// the first one, or rewriting the parity of both and reporting it.
TEST_F(ParityTest, ACheckFindsInconsistentRowsAndRepairsTheParity) {
  for (const ParityCase& c : {ParityCase{"RAID5of4", layout::kModeRaid5, 4}, ParityCase{"RAID6of5", layout::kModeRaid6, 5}}) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.members, 900, 0, 600);
    const std::uint64_t rows = layout::rows_of(g_, 900);
    std::mt19937_64 rng(71);
    write(0, random_bytes(rng, 600 * kBlock));
    write_image(m_[layout::p_position(g_, 10)].image, 10 * kBlock, random_bytes(rng, kBlock));
    write_image(m_[layout::data_position(g_, 20, 1)].image, 20 * kBlock, random_bytes(rng, kBlock));

    auto stopped = [](const ipc::BackgroundOperation& op, const Events& e) { return !e.empty() && op.cur_pos == 10; };
    auto events = run_background({kOptimal, 0, kStopOnError, false, 4}, stopped);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), std::make_pair(kFound, std::uint64_t{10}));
    EXPECT_EQ(ipc::read_background(rig_->page()).cur_pos, 10u) << "the check stops at the finding";

    events = run_background({kOptimal, 0, kAutoFix, false, 4});
    EXPECT_EQ(op_.cur_pos, rows);
    const std::vector<std::pair<std::uint8_t, std::uint64_t>> repaired{{kRepaired, 10}, {kRepaired, 20}};
    EXPECT_EQ(events, repaired);
    expect_parity_rows(m_, g_, rows, nullptr);
    if (HasFatalFailure()) return;
    // RAID 6 locates the corrupt data block and mends it; RAID 5 cannot tell
    // which block is wrong and makes the parity agree with the data.
    if (c.mode == layout::kModeRaid6) expect_parity_rows(m_, g_, rows_written(), &model_);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// RAID 6 with auto-fix: a corrupt data block in any column is located from
// the P and Q syndromes and written back as it was; a corrupt P or Q alone is
// rewritten; a row with two corrupt data blocks (nothing to locate) gets P
// and Q made from its data. Afterwards every row holds ISA-L's P and Q of
// its data, the data as written except on that one row.
TEST_F(ParityTest, ARaid6CheckMendsACorruptDataBlock) {
  for (const ParityCase& c : {ParityCase{"RAID6of4", layout::kModeRaid6, 4}, ParityCase{"RAID6of8", layout::kModeRaid6, 8}}) {
    SCOPED_TRACE(c.name);
    make_group(c.mode, c.members, 900, 0, 600);
    const std::uint64_t rows = layout::rows_of(g_, 900);
    std::mt19937_64 rng(75 + c.members);
    write(0, random_bytes(rng, 600 * kBlock));
    Events expected;
    auto corrupt = [&](std::uint32_t position, std::uint64_t row) {
      auto bytes = read_image(m_[position].image, row * kBlock, kBlock);
      bytes[rng() % kBlock] ^= static_cast<std::uint8_t>(1 + rng() % 255);  // one byte, as a bit rot
      if (row % 2 == 0) bytes = random_bytes(rng, kBlock);                   // or the whole block
      write_image(m_[position].image, row * kBlock, bytes);
      return bytes;
    };
    for (std::uint32_t col = 0; col < g_.sets; ++col) {
      const std::uint64_t row = 3 + col * 7;
      corrupt(layout::data_position(g_, row, col), row);
      expected.emplace_back(kRepaired, row);
    }
    corrupt(layout::p_position(g_, 60), 60);
    corrupt(layout::q_position(g_, 61), 61);
    for (std::uint32_t col : {0u, g_.sets - 1}) {
      const auto bytes = corrupt(layout::data_position(g_, 62, col), 62);
      std::memcpy(model_.data() + (62 * g_.sets + col) * kBlock, bytes.data(), kBlock);
    }
    for (std::uint64_t row : {60, 61, 62}) expected.emplace_back(kRepaired, row);

    Events events = run_background({kOptimal, 0, kAutoFix, false, 16});
    EXPECT_EQ(op_.cur_pos, rows);
    std::sort(events.begin(), events.end());  // rows in flight together report in any order
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(events, expected);
    expect_parity_rows(m_, g_, rows_written(), &model_);
    if (HasFatalFailure()) return;
    expect_parity_rows(m_, g_, rows, nullptr);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(run_background({kOptimal, 0, kStopOnError, false, 16}).empty()) << "a second check finds nothing";
    next_case();
  }
}

// A check compares only what has a witness to spare. RAID 5 with a member
// gone has nothing to compare a row with: the walk stops at its first row
// rather than reaching its end as if the group had been checked. RAID 6 with
// one member gone still finds a corrupt Q on a row whose missing block is
// data (recovered from P).
TEST_F(ParityTest, ACheckWithAMemberGoneComparesOnlyWhatItCan) {
  make_group(layout::kModeRaid5, 4, 900, 0, 600);
  std::mt19937_64 rng(77);
  write(0, random_bytes(rng, 600 * kBlock));
  set_state(1, 3);
  rig_->restage(0, {kOptimal, 0, kStopOnError, false, 4});
  // The launch publishes the operation last; once it is seen, the grid's own
  // state for it is set up and its stop can be watched.
  ASSERT_TRUE(eventually([&] {
    return ipc::read_background(rig_->page()).running() && kernels::load_shared(&kernels::engine_state().bg.stopped) != 0;
  }));
  EXPECT_EQ(ipc::read_background(rig_->page()).cur_pos, 0u);
  EXPECT_FALSE(ipc::cc_events_pending(rig_->page())) << "nothing was found, nothing was checked";
  next_case();

  make_group(layout::kModeRaid6, 5, 900, 0, 600);
  write(0, random_bytes(rng, 600 * kBlock));
  constexpr std::uint32_t kGone = 2;
  std::uint64_t row = 30;
  while (layout::column_of(g_, row, kGone) < 0) ++row;  // the missing block is data there
  write_image(m_[layout::q_position(g_, row)].image, row * kBlock, random_bytes(rng, kBlock));
  set_state(kGone, 3);
  const Events events = run_background({kOptimal, 0, kStopOnError, false, 4},
                                       [](const ipc::BackgroundOperation&, const Events& e) { return !e.empty(); });
  EXPECT_EQ(events, (Events{{kFound, row}}));
  EXPECT_EQ(ipc::read_background(rig_->page()).cur_pos, row) << "the check stops at the finding";
}

// A finding on the group's last row is held while the host has not taken
// the batch before it, and so is the position: the check never shows its end
// before every finding is in the list, so a host that reads the position and
// then the list cannot end the check without the last one.
TEST_F(ParityTest, ACheckShowsItsEndOnlyWithItsLastFindingPosted) {
  make_group(layout::kModeRaid5, 4, 900, 0, 600);
  const std::uint64_t rows = layout::rows_of(g_, 900), last = rows - 1;
  std::mt19937_64 rng(73);
  write(0, random_bytes(rng, 600 * kBlock));
  for (std::uint64_t row : {std::uint64_t{10}, last})
    write_image(m_[layout::p_position(g_, row)].image, row * kBlock, random_bytes(rng, kBlock));
  auto row_consistent = [&](std::uint64_t row) {
    std::vector<std::uint8_t> sum(kBlock, 0);
    for (const RigMember& member : m_) {
      const auto block = read_image(member.image, row * kBlock, kBlock);
      for (std::uint32_t i = 0; i < kBlock; ++i) sum[i] ^= block[i];
    }
    return std::all_of(sum.begin(), sum.end(), [](std::uint8_t b) { return b == 0; });
  };

  // One job at a time: the first finding is posted before the last row is checked.
  rig_->restage(0, {kOptimal, 0, kAutoFix, false, 1});
  // The first batch stays untaken; the last row is repaired on its member.
  ASSERT_TRUE(eventually([&] { return ipc::cc_events_pending(rig_->page()) && row_consistent(last); }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    const ipc::BackgroundOperation op = ipc::read_background(rig_->page());
    ASSERT_LE(op.cur_pos, last) << "the end shown with the last finding not posted";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Events events;
  take_events(events);
  ASSERT_EQ(events, (Events{{kRepaired, 10}}));
  ipc::BackgroundOperation op;
  ASSERT_TRUE(eventually([&] {
    op = ipc::read_background(rig_->page());
    if (op.complete()) return true;
    if (ipc::cc_events_pending(rig_->page())) take_events(events);
    return false;
  }));
  // As the host does: the position first, then the list.
  if (ipc::cc_events_pending(rig_->page())) take_events(events);
  EXPECT_EQ(events, (Events{{kRepaired, 10}, {kRepaired, last}}));
  EXPECT_EQ(op.cur_pos, rows);
}

// Mirrors: a rebuilt copy equals the other; a check finds a differing copy
// and, fixing, copies the first over it.
TEST_F(ParityTest, MirrorsRebuildAndCheckTheirCopies) {
  make_group(layout::kModeRaid10, 4, 1024, 0, 800);
  const std::uint64_t rows = 512;
  std::mt19937_64 rng(81);
  write(0, random_bytes(rng, 800 * kBlock));
  const auto good = read_image(m_[1].image, 0, rows * kBlock);
  write_image(m_[1].image, 0, random_bytes(rng, rows * kBlock));
  set_state(1, 5, 0);
  run_background({kRecovery, ~0ull, 0, false, 16});
  EXPECT_EQ(op_.cur_pos, rows);
  EXPECT_EQ(read_image(m_[1].image, 0, rows * kBlock), good);
  set_state(1, 1);

  // Member 3 mirrors member 0 (set 0): its row 7 is group block 14.
  write_image(m_[3].image, 7 * kBlock, random_bytes(rng, kBlock));
  auto events = run_background({kOptimal, 0, kStopOnError, false, 1},
                               [](const ipc::BackgroundOperation& op, const Events& e) { return !e.empty() && op.cur_pos == 7; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), std::make_pair(kFound, std::uint64_t{14}));
  events = run_background({kOptimal, 0, kAutoFix, false, 4});
  const std::vector<std::pair<std::uint8_t, std::uint64_t>> resynced{{kForceResynced, 14}};
  EXPECT_EQ(events, resynced);
  EXPECT_EQ(read_image(m_[3].image, 0, rows * kBlock), read_image(m_[0].image, 0, rows * kBlock));
}


// Mirrors' background rows treat a media error as the normal reads do: the
// block is read from another copy where there is one (and the bad copy gets
// it back), else it is lost (marked on the copies, its reads failing with
// ERROR_CRC until it is written) and the walk goes on; the member stays.
TEST_F(ParityTest, MirrorBackgroundRowsLoseABlockNotTheMember) {
  struct Case {
    const char* name;
    std::uint16_t mode;
    std::uint32_t members;
    std::uint32_t rebuilt;  // position rebuilt, or members for a check
    int count;              // reads the fault fails (-1: every one); a run's read and the row's own read make 2
    bool lost;              // no other copy: the block is lost
  };
  constexpr std::uint64_t kRow = 7, kRows = 512;
  for (const Case& c : {Case{"RAID 1 of 2 rebuilt from a survivor with a bad block", layout::kModeRaid1, 2, 1, -1, true},
                        Case{"RAID 1 of 3 rebuilt, the first copy's block unreadable", layout::kModeRaid1, 3, 2, 2, false},
                        Case{"RAID 10 of 4 checked, a copy's block unreadable", layout::kModeRaid10, 4, 4, 2, false}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t drive = c.mode == layout::kModeRaid1 ? kRows : 2 * kRows;
    make_group(c.mode, c.members, drive, 0, drive);
    std::mt19937_64 rng(82);
    write(0, random_bytes(rng, drive * kBlock));
    const auto member0 = read_image(m_[0].image, 0, kRows * kBlock);
    if (c.rebuilt < c.members) {
      write_image(m_[c.rebuilt].image, 0, random_bytes(rng, kRows * kBlock));
      set_state(c.rebuilt, 5, 0);
    }
    if (!c.lost) write_image(m_[0].image, kRow * kBlock, random_bytes(rng, kBlock));  // mended from the other copy
    machine::Fault bad{"nvme_media_error", machine_.nvme[0].bdf, "fail", 0, c.count, 0};
    bad.lba = kRow * 8;  // member 0 has 512-byte LBAs
    bad.lbas = 8;
    machine::add_fault(bad);
    testing::LogCapture log;
    if (c.rebuilt < c.members) {
      run_background({kRecovery, ~0ull, 0, false, 16});
    } else {
      EXPECT_TRUE(run_background({kOptimal, 0, kStopOnError, false, 16}).empty());
    }
    EXPECT_EQ(op_.cur_pos, kRows);
    EXPECT_EQ(ipc::pd_state(rig_->page(), m_[0].instance), 1);
    EXPECT_TRUE(eventually([&] {
      return log.contains(spdlog::level::warn, "member 0 (PD instance 0): media error on read at LBA 56") &&
             (!c.lost || log.contains(spdlog::level::warn, "DG0 member 0: block at LBA 56 lost"));
    })) << log.dump();
    if (c.rebuilt < c.members) set_state(c.rebuilt, 1);
    rig_->restage(0, {});
    machine::clear_faults();
    if (c.lost) {
      auto rebuilt = read_image(m_[c.rebuilt].image, 0, kRows * kBlock);
      for (std::uint64_t r = 0; r < kRows; ++r)
        if (r != kRow) {
          ASSERT_EQ(0, std::memcmp(rebuilt.data() + r * kBlock, member0.data() + r * kBlock, kBlock)) << r;
        }
      std::vector<std::uint8_t> back(kBlock);
      EXPECT_EQ(disk_->read(kRow * kBlock, back.data(), kBlock), win::ERROR_CRC) << "the lost block, its fault gone";
      expect_read(0, kRow);
      expect_read(kRow + 1, drive - kRow - 1);
      write(kRow, random_bytes(rng, kBlock));
    } else {
      EXPECT_EQ(read_image(m_[0].image, 0, kRows * kBlock), member0) << "the bad copy got its block back";
    }
    expect_read(0, drive);
    if (HasFatalFailure()) return;
    next_case();
  }
}

// A rebuild of a RAID 10 whose two rebuilt members hold both copies of a set
// has no source for that set: the set's blocks are lost and the walk reaches
// its end; with the rebuilt members in different sets every block is rebuilt.
// Which members pair is left to the group: exactly one partner of member 0
// loses half the blocks.
TEST_F(ParityTest, ARaid10RebuildWithASetLeftWithoutSourceLosesThatSetAndGoesOn) {
  constexpr std::uint64_t kDrive = 512, kRows = kDrive / 2;
  int partners = 0;
  for (std::uint32_t other = 1; other < 4; ++other) {
    SCOPED_TRACE(other);
    make_group(layout::kModeRaid10, 4, kDrive, 0, kDrive);
    std::mt19937_64 rng(83 + other);
    write(0, random_bytes(rng, kDrive * kBlock));
    for (std::uint32_t p : {0u, other}) {
      write_image(m_[p].image, 0, random_bytes(rng, kRows * kBlock));
      set_state(p, 5, 0);
    }
    run_background({kRecovery, ~0ull, 0, false, 16});
    EXPECT_EQ(op_.cur_pos, kRows);
    set_state(0, 1);
    set_state(other, 1);
    rig_->restage(0, {});
    std::uint64_t failed = 0;
    for (std::uint64_t block = 0; block < kDrive; ++block) {
      std::vector<std::uint8_t> back(kBlock);
      const std::uint32_t error = disk_->read(block * kBlock, back.data(), kBlock);
      if (error == win::ERROR_CRC) {
        ++failed;
        continue;
      }
      ASSERT_EQ(error, 0u) << block;
      ASSERT_EQ(0, std::memcmp(back.data(), model_.data() + block * kBlock, kBlock)) << block;
    }
    EXPECT_TRUE(failed == 0 || failed == kDrive / 2) << failed;
    if (failed != 0) ++partners;
    next_case();
  }
  EXPECT_EQ(partners, 1);
}
}  // namespace
}  // namespace kalvo::testing
