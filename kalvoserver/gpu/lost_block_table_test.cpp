// The lost-block table: the engine's runs of lost rows (lookups, splits and
// joins, any number of rows in one run, a full table refusing a new run and
// changing nothing), and the host's normal form of a list of runs.
#include "gpu/lost_block_table.h"

#include <memory>

#include <gtest/gtest.h>

#include "gpu/kernels/engine_state.h"

namespace kalvo {
namespace {

namespace k = kernels;

// Points an engine state at a table in host memory, so the engine's lost_table functions run here
// without a device. Each test gets a fresh, empty pair.
class LostTableTest : public ::testing::Test {
 protected:
  LostTableTest() : engine_(std::make_unique<k::EngineState>()), table_(std::make_unique<LostBlockTable>()) {
    engine_->lost = table_.get();
  }
  k::EngineState& e() { return *engine_; }
  std::uint64_t runs() const { return table_->count; }
  void expect_stable() const { EXPECT_EQ(table_->version % 2, 0u) << "the version is even between changes"; }

  std::unique_ptr<k::EngineState> engine_;
  std::unique_ptr<LostBlockTable> table_;
};

TEST_F(LostTableTest, ABadAreaOfAnySizeIsOneRun) {
  // Adds 100,000 rows one by one, each continuing the run before it with the same marks, so the
  // table must grow one run instead of adding entries.
  for (std::uint64_t row = 1000; row < 101000; ++row) ASSERT_TRUE(k::lost_table_add(e(), 0, row, 0b1001, 0, true));
  EXPECT_EQ(runs(), 1u);
  expect_stable();
  EXPECT_EQ(k::lost_table_positions(e(), 0, 999), 0u);
  EXPECT_EQ(k::lost_table_positions(e(), 0, 1000), 0b1001u);
  EXPECT_EQ(k::lost_table_positions(e(), 0, 100999), 0b1001u);
  EXPECT_EQ(k::lost_table_positions(e(), 0, 101000), 0u);
  EXPECT_EQ(k::lost_table_positions(e(), 1, 5000), 0u) << "another group's row";
  // The last row of the range is inclusive: 0 to 1000 touches the run's first row, 0 to 999 does
  // not.
  EXPECT_TRUE(k::lost_table_any(e(), 0, 0, 1000));
  EXPECT_FALSE(k::lost_table_any(e(), 0, 0, 999));
  EXPECT_FALSE(k::lost_table_any(e(), 0, 101000, 200000));
}

TEST_F(LostTableTest, ARowChangedInsideARunSplitsItAndJoinsItAgain) {
  for (std::uint64_t row = 10; row < 20; ++row) ASSERT_TRUE(k::lost_table_add(e(), 2, row, 0b01, 0, false));
  // Row 15 now has positions 0b11, unlike its neighbours, which leaves the runs 10-14, 15 and
  // 16-19.
  ASSERT_TRUE(k::lost_table_add(e(), 2, 15, 0b10, 0b10, false));
  EXPECT_EQ(runs(), 3u);
  EXPECT_EQ(k::lost_table_positions(e(), 2, 15), 0b11u);
  EXPECT_EQ(k::lost_table_positions(e(), 2, 14), 0b01u);
  EXPECT_EQ(k::lost_table_mask(e(), 2, 0, 100), 0b11u);
  // Taking position 0b10 away must drop its unmarked bit too, or row 15 would still differ from
  // its neighbours and not join them.
  k::lost_table_clear(e(), 2, 15, 15, 0b10);
  EXPECT_EQ(runs(), 1u) << "the row is like its neighbours again";
  // Both ends are inclusive, so rows 10-11 and 14-19 remain.
  k::lost_table_clear(e(), 2, 12, 13, 0b01);
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(k::lost_table_positions(e(), 2, 12), 0u);
  EXPECT_EQ(k::lost_table_positions(e(), 2, 14), 0b01u);
  k::lost_table_clear(e(), 2, 0, 1000, 0b01);
  EXPECT_EQ(runs(), 0u);
  expect_stable();
}

TEST_F(LostTableTest, AFullTableRefusesANewRunAndKeepsEveryOther) {
  // Using even rows only leaves a gap after each one, so no two join and every add takes an entry.
  for (std::uint64_t i = 0; i < kLostRunsMax; ++i) ASSERT_TRUE(k::lost_table_add(e(), 0, 2 * i, 1, 0, true)) << i;
  EXPECT_EQ(runs(), kLostRunsMax);
  // The last listed row is 2 * kLostRunsMax - 2, so this row touches no run and would need an
  // entry of its own.
  EXPECT_FALSE(k::lost_table_add(e(), 0, 2 * kLostRunsMax + 1, 1, 0, true));
  EXPECT_TRUE(k::lost_table_add(e(), 0, 2, 1, 0, true)) << "a row already listed needs no room";
  // Row 1 closes the gap between rows 0 and 2: two runs become one covering 0-2, even though the
  // table was full.
  EXPECT_TRUE(k::lost_table_add(e(), 0, 1, 1, 0, true)) << "a row joining two runs frees one";
  EXPECT_EQ(runs(), kLostRunsMax - 1);
  EXPECT_EQ(k::lost_table_positions(e(), 0, 2 * (kLostRunsMax - 1)), 1u);
  expect_stable();
}

TEST(LostRunsTest, NormalFormSortsJoinsAndUnitesOverlaps) {
  // The runs with no rows or no positions vanish. Rows 12-13 lie in two runs and get 0b01 | 0b10 =
  // 0b11, which cuts the run 10-19 around them; its tail 14-19 then joins 20-24 into 11 rows from
  // 14. Group 1 sorts last.
  const std::vector<LostRun> in{{1, 50, 10, 0b1, 0, true},  {0, 20, 5, 0b1, 0b1, true}, {0, 10, 10, 0b1, 0b1, true},
                                {0, 12, 2, 0b10, 0, true},   {0, 30, 0, 0b1, 0, true},  {0, 40, 3, 0, 0, true}};
  const std::vector<LostRun> expected{{0, 10, 2, 0b1, 0b1, true},  {0, 12, 2, 0b11, 0b1, true},
                                      {0, 14, 11, 0b1, 0b1, true}, {1, 50, 10, 0b1, 0, true}};
  EXPECT_EQ(normalize_lost_runs(in), expected);
}

}  // namespace
}  // namespace kalvo
