// A RAID 10's mirror pairs as an administrator meets them: member j mirrors
// member n-1-j. With any two members pulled the group stays online exactly
// when they are no pair, every block reads back as written and hot spares
// rebuild it; a pulled pair takes it offline until the drives return. The
// machine's virtual drive holds its own block number in every 4 KiB block,
// and the members' images are read here, by where the pairing puts a block,
// not by the service's own layout code.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "machine/disks.h"
#include "machine/machine.h"
#include "machine/state.h"

namespace kalvo::e2e {
namespace raid10_pairs {
namespace {

using nlohmann::json;

constexpr std::uint64_t kBlock = 4096;

// Block `b`: its number and the number's complement, little-endian, in
// every 16 bytes (so that no block reads like a block never written).
std::string numbered_block(std::uint64_t b) {
  std::string block(kBlock, '\0');
  const std::uint64_t complement = ~b;
  for (std::uint64_t at = 0; at < kBlock; at += 16) {
    std::memcpy(block.data() + at, &b, 8);
    std::memcpy(block.data() + at + 8, &complement, 8);
  }
  return block;
}

// The first of `blocks` blocks of `got` that is not its own number, or -1.
std::int64_t first_wrong_block(const std::string& got, std::uint64_t blocks) {
  if (got.size() != blocks * kBlock) return static_cast<std::int64_t>(got.size() / kBlock);
  for (std::uint64_t b = 0; b < blocks; ++b)
    if (got.compare(b * kBlock, kBlock, numbered_block(b)) != 0) return static_cast<std::int64_t>(b);
  return -1;
}

class Raid10PairsTest : public E2eTest, public ::testing::WithParamInterface<int> {
 protected:
  // The members plus two drives to stand in for two pulled ones.
  Raid10PairsTest() : E2eTest(GetParam() + 2, "128M") {}

  json dg0() { return ctl_json({"describe", "dg", "0"})["Result"]; }
  std::vector<int> members() { return dg0()["PdIds"].get<std::vector<int>>(); }
  std::string dg_state() {
    const json dgs = ctl_json({"list", "dg"})["Result"];
    return dgs.empty() ? std::string() : dgs[0]["State"].get<std::string>();
  }
  std::string vd_disk() {
    const json vds = ctl_json({"list", "vd"})["Result"];
    return vds.empty() ? std::string() : disk_of(vds[0]["DevPath"]);
  }

  // Every block of the virtual drive, read through its disk.
  void expect_every_block(const std::string& when) {
    const std::string disk = vd_disk();
    ASSERT_FALSE(disk.empty()) << when << ": the virtual drive has no disk";
    const std::int64_t wrong = first_wrong_block(disk_read(disk, 0, vd_blocks_ * kBlock), vd_blocks_);
    EXPECT_EQ(wrong, -1) << when << ": block " << wrong << " reads back other bytes";
  }

  // The row of the members where the virtual drive begins: where the first
  // member's image holds block 0, found in its first MiB.
  std::uint64_t first_row() {
    const machine::NvmeController c = controller_of(members().at(0));
    std::ifstream image(machine::image_path(c.namespaces.at(0).image), std::ios::binary);
    std::string head(1 << 20, '\0');
    image.read(head.data(), static_cast<std::streamsize>(head.size()));
    for (std::uint64_t row = 0; row < head.size() / kBlock; ++row)
      if (head.compare(row * kBlock, kBlock, numbered_block(0)) == 0) return row;
    ADD_FAILURE() << "block 0 is not on the first member";
    return 0;
  }

  // Block b of the virtual drive lies in set b % (n/2) at row b / (n/2) from
  // its first row; set s lies on the members at positions s and n-1-s. The
  // images hold it there.
  void expect_images_hold_the_pairs(const std::string& when) {
    const std::vector<int> ids = members();
    const std::size_t n = ids.size();
    const std::uint64_t sets = n / 2;
    for (std::size_t position = 0; position < n; ++position) {
      const machine::NvmeController c = controller_of(ids[position]);
      ASSERT_FALSE(c.namespaces.empty());
      std::ifstream image(machine::image_path(c.namespaces[0].image), std::ios::binary);
      ASSERT_TRUE(image.good()) << when << ": image of PD" << ids[position];
      const std::uint64_t set = position < sets ? position : n - 1 - position;
      for (std::uint64_t row = 0; row * sets + set < vd_blocks_; ++row) {
        std::string got(kBlock, '\0');
        image.seekg(static_cast<std::streamoff>((first_row_ + row) * kBlock));
        image.read(got.data(), static_cast<std::streamsize>(kBlock));
        const std::uint64_t block = row * sets + set;
        if (got != numbered_block(block)) {
          ADD_FAILURE() << when << ": member " << position << " (PD" << ids[position] << ") row " << row
                        << " does not hold block " << block;
          return;
        }
      }
    }
  }

  void pull(const std::vector<std::string>& bdfs) {
    for (const std::string& bdf : bdfs) sim({"remove-nvme", bdf, "--wait", "30"});
  }
  void insert(const std::vector<std::string>& bdfs) {
    for (const std::string& bdf : bdfs) sim({"insert-nvme", bdf, "--wait", "30"});
  }

  std::uint64_t vd_blocks_ = 0;
  std::uint64_t first_row_ = 0;
};

TEST_P(Raid10PairsTest, EveryTwoMembersOutShowTheStateThePairsGiveAndLoseNoBlock) {
  const int n = GetParam();
  start_service();
  create_pds(n + 2);
  ctl_ok({"create", "dg", "RAID10", fmt::format("0-{}", n - 1), "-q"});
  ctl_ok({"create", "vd", "0", "2MB"});  // small: every block is read after every change
  wait_until_groups_settle();
  const std::string disk = vd_disk();
  for (const machine::VirtualDisk& v : machine::list_virtual_disks(machine::read_state()))
    if (std::to_string(v.disk_number) == disk) vd_blocks_ = v.size / kBlock;
  ASSERT_GT(vd_blocks_, 256u);
  std::string all;
  for (std::uint64_t b = 0; b < vd_blocks_; ++b) all += numbered_block(b);
  disk_write(vd_disk(), 0, all);
  expect_every_block("written");
  first_row_ = first_row();
  expect_images_hold_the_pairs("written");
  std::vector<int> free = {n, n + 1};  // the drives that stand in next

  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) {
      const bool pair = b == n - 1 - a;
      const std::string when = fmt::format("members {} and {} out ({})", a, b, pair ? "a pair" : "no pair");
      SCOPED_TRACE(when);
      const std::vector<int> ids = members();
      const std::vector<std::string> bdfs = {controller_of(ids[a]).bdf, controller_of(ids[b]).bdf};
      const std::string disk = vd_disk();
      pull(bdfs);
      if (pair) {
        // Both copies of one set are gone: the group and its disk go.
        wait_for("the group offline", [&] { return dg_state() == "OFFLINE"; });
        EXPECT_NE(sim({"disk-read", disk, "0", std::to_string(kBlock)}, true).status, 0)
            << "an offline group's disk still serves reads";
        insert(bdfs);
        wait_until_groups_settle();
        expect_every_block(when + ", back");
        expect_images_hold_the_pairs(when + ", back");
        continue;
      }
      // Every set keeps a copy: the group serves every block. A set neither
      // member touched keeps both copies (any left in a group of 6).
      const std::string degraded = n == 4 ? "DEGRADED" : "PARTIALLY_DEGRADED";
      wait_for("the group " + degraded, [&] { return dg_state() == degraded; });
      expect_every_block(when);
      // Two spares stand in and rebuild the pulled members' copies.
      for (int spare : free) ctl_ok({"edit", "pd", std::to_string(spare), "hotspare", "global"});
      wait_until_groups_settle();
      const std::vector<int> after = members();
      EXPECT_TRUE((after[a] == free[0] && after[b] == free[1]) || (after[a] == free[1] && after[b] == free[0]))
          << dg0().dump();
      expect_every_block(when + ", rebuilt");
      expect_images_hold_the_pairs(when + ", rebuilt");
      // The pulled drives come back as free drives: the next spares.
      insert(bdfs);
      wait_for("the pulled drives free", [&] {
        return pd(ids[a])["State"] == "UNCONFIGURED_GOOD" && pd(ids[b])["State"] == "UNCONFIGURED_GOOD";
      });
      free = {ids[a], ids[b]};
      if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, Raid10PairsTest, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return fmt::format("Of{}", info.param); });

}  // namespace
}  // namespace raid10_pairs
}  // namespace kalvo::e2e
