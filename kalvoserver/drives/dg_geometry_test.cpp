/*
 * Holds the size arithmetic to worked numbers and checks the log lines that go with them. The
 * sizes run from tables, so a new case is one more row; the log is captured in a narrow scope, so
 * that a line can be tied to the call that wrote it.
 */
#include "drives/dg_geometry.h"

#include <limits>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace kalvo {
namespace {

using kvapi::DriveGroupMode;

TEST(DgGeometry, DataDisksPerMode) {
  EXPECT_EQ(dg_data_disks(0, kvapi::DGM_RAID0, 4), 4);
  EXPECT_EQ(dg_data_disks(0, kvapi::DGM_RAID1, 3), 1);
  EXPECT_EQ(dg_data_disks(0, kvapi::DGM_RAID10, 4), 4);
  EXPECT_EQ(dg_data_disks(0, kvapi::DGM_RAID5, 4), 3);
  EXPECT_EQ(dg_data_disks(0, kvapi::DGM_RAID6, 5), 3);
  // Created after the valid modes, so it captures only the call below.
  testing::LogCapture log;
  EXPECT_EQ(dg_data_disks(2, kvapi::DGM_UNKNOWN, 4), 0);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unknown DG2 mode: 0"));
}

struct AlignCase {
  DriveGroupMode mode;
  int members;
  std::uint64_t bytes;
  std::uint64_t blocks;
  const char* line;  // the alignment line, or null for none
};

TEST(DgGeometry, AlignVdSizeCountsInBlocks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The rows cover exact stripes, one byte, one byte over a block, zero and the largest size. In
  // the last one 2^52 blocks leave remainder 1 when divided by 3, hence the 2 extra blocks; the
  // byte count in its line is capped.
  const AlignCase cases[] = {
      {kvapi::DGM_RAID5, 4, 1073741824, 262146, "Align VD size from 1073741824 bytes to 1073750016 bytes"},
      {kvapi::DGM_RAID5, 4, 12288, 3, nullptr},
      {kvapi::DGM_RAID5, 4, 1, 3, "Align VD size from 1 bytes to 12288 bytes"},
      {kvapi::DGM_RAID1, 2, 4096, 1, nullptr},
      {kvapi::DGM_RAID1, 2, 4097, 2, "Align VD size from 4097 bytes to 8192 bytes"},
      {kvapi::DGM_RAID10, 4, 16384, 4, nullptr},
      {kvapi::DGM_RAID6, 5, 0, 0, nullptr},
      // 2^64 - 1 bytes are 2^52 blocks after rounding up; never a small drive.
      {kvapi::DGM_RAID0, 1, kMax, 1ull << 52, "Align VD size from 18446744073709551615 bytes to 18446744073709551615 bytes"},
      {kvapi::DGM_RAID5, 4, kMax, (1ull << 52) + 2,
       "Align VD size from 18446744073709551615 bytes to 18446744073709551615 bytes"},
  };
  for (const AlignCase& c : cases) {
    // A fresh capture per case: a line left from an earlier case would otherwise satisfy this one
    // or break a case that expects none.
    testing::LogCapture log;
    EXPECT_EQ(dg_align_vd_blocks(0, c.mode, c.members, c.bytes), c.blocks) << c.bytes;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(spdlog::level::info, c.line)) << log.dump();
    } else {
      // Looks for the fragment without numbers, so an alignment line with any sizes fails the
      // case.
      EXPECT_FALSE(log.contains("Align VD size")) << log.dump();
    }
  }
}

TEST(DgGeometry, MemberSectors) {
  // Used sectors are the rows the GPU walks on a member, in sectors: a
  // RAID10 member holds size * 2 / n blocks however it was initialised.
  struct Case {
    DriveGroupMode mode;
    int members;
    std::uint64_t size;
    std::uint64_t sects;
  };
  // RAID10 gives 1000 * 2 / 4 = 500 blocks, 4000 sectors. RAID6 has 3001 / 3 = 1000 with the
  // remainder dropped, 8000 sectors.
  const Case cases[] = {
      {kvapi::DGM_RAID10, 4, 1000, 4000},
      {kvapi::DGM_RAID1, 2, 1000, 8000},
      {kvapi::DGM_RAID0, 4, 1000, 2000},
      {kvapi::DGM_RAID5, 4, 3000, 8000},
      {kvapi::DGM_RAID6, 5, 3001, 8000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dg_required_pd_sects(0, c.mode, c.members, c.size), c.sects) << c.mode;
    EXPECT_EQ(dg_pd_used_sects(0, c.mode, c.members, c.size), c.sects) << c.mode;
  }
  testing::LogCapture log;
  // 9 lies above the RAID6 value, so the range check refuses it before any division.
  EXPECT_EQ(dg_required_pd_sects(1, static_cast<DriveGroupMode>(9), 4, 1000), 0u);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unknown DG1 mode: 9"));
}

}  // namespace
}  // namespace kalvo
