// Drive groups whose members are SCSI disks and block devices beside NVMe
// drives: the kernel driver wraps each such disk as a block device whose
// queues the GPU drives as it drives a controller's. The data goes through a
// virtual drive's disk and lands on the members' images where the RAID rules
// put it, with the parity those rules give; a pulled SCSI member is seen as a
// removed drive and rebuilt onto a spare; a bad block of a SCSI member costs
// that block only, as on an NVMe drive.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "devices/storage_devices.h"
#include "e2e_harness.h"
#include "raid_rules.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::e2e::drive_kinds {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 4096;

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

std::string read_image(const fs::path& image, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  return bytes;
}

class DriveKindsTest : public E2eTest {
 protected:
  DriveKindsTest() : E2eTest(8, "128M") {}

  void SetUp() override {
    E2eTest::SetUp();
    machine_ = machine::load_machine();
  }

  // A SCSI disk `id` of the smallest size a physical drive may have; its
  // identifier.
  std::string add_scsi(const std::string& id) {
    const std::string naa = fmt::format("5000C50000AB{:04X}", ++scsi_count_);
    sim({"add-scsi", "--id", id, "--size", "128M", "--naa", naa, "--wait", "30"});
    for (const machine::ScsiDisk& d : machine::load_machine().scsi)
      if (d.id == id) scsi_images_["naa." + naa] = machine::image_path(d.image);
    return "naa." + naa;
  }
  // The identifier of NVMe drive `i` (machine order).
  std::string nvme(std::size_t i) { return machine::controller_nqn(machine_.nvme.at(i)); }
  // The image that holds the data of the drive of identifier `name`.
  fs::path image_of(const std::string& name) {
    if (auto it = scsi_images_.find(name); it != scsi_images_.end()) return it->second;
    for (const machine::NvmeController& c : machine_.nvme) {
      const machine::Namespace& ns = c.namespaces.at(0);
      if (machine::controller_nqn(c) == name || "kalvo.blk:" + platform::nvme_disk_path(c, ns) == name)
        return machine::image_path(ns.image);
    }
    ADD_FAILURE() << "no image of " << name;
    return {};
  }
  // The identifier of NVMe drive `i` taken whole as a block device, while
  // Windows drives it.
  std::string block_device(std::size_t i) {
    const machine::NvmeController& c = machine_.nvme.at(i);
    return "kalvo.blk:" + platform::nvme_disk_path(c, c.namespaces.at(0));
  }

  // Physical drives of `names`, which get the ids 0, 1, ... in this order.
  // The tool names only NVMe drives on this platform, so the request goes to
  // the management API itself, as the tool would send it.
  void create_pds(const std::vector<std::string>& names) {
    auto stub = kvapi::KalvoAPI::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port()), grpc::InsecureChannelCredentials()));
    kvapi::PhysicalDriveCreateRequest request;
    for (const std::string& name : names) {
      request.add_nvme_devs(name);
      request.add_pd_ids(-1);
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    kvapi::PhysicalDriveCreateReply reply;
    const grpc::Status status = stub->PhysicalDriveCreate(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.pds_size(), static_cast<int>(names.size()));
    for (int i = 0; i < reply.pds_size(); ++i) {
      EXPECT_EQ(reply.pds(i).code(), 0) << names[static_cast<std::size_t>(i)] << ": " << reply.pds(i).error_message();
      EXPECT_EQ(reply.pds(i).pd_id(), static_cast<int>(pd_names_.size()) + i) << names[static_cast<std::size_t>(i)];
    }
    for (const std::string& name : names) pd_names_.push_back(name);
    const json pds = ctl_json({"list", "pd"})["Result"];
    ASSERT_EQ(pds.size(), pd_names_.size()) << pds.dump();
    for (const json& p : pds) EXPECT_EQ(p["State"], "UNCONFIGURED_GOOD") << p.dump();
  }

  // The disk of VD0 of group `dg_id`.
  std::string vd_disk(int dg_id) {
    const json vds = ctl_json({"list", "vd"})["Result"];
    for (const json& v : vds)
      if (v["DgId"] == dg_id && v["VdId"] == 0) return disk_of(v["DevPath"]);
    ADD_FAILURE() << "no VD0 on DG" << dg_id;
    return {};
  }
  // The members' images of group `dg_id`, in member order.
  std::vector<fs::path> member_images(int dg_id) {
    std::vector<fs::path> images;
    const json ids = ctl_json({"describe", "dg", std::to_string(dg_id)})["Result"]["PdIds"];
    for (const json& id : ids)
      images.push_back(image_of(pd_names_.at(id.get<std::size_t>())));
    return images;
  }
  // Where VD0 of group `dg_id` starts in the group, in blocks, as stored.
  std::uint64_t vd_offset(int dg_id) {
    kvapi::KalvoConfig stored;
    EXPECT_TRUE(stored.ParseFromString(testing::TempSysroot::read(conf_path())));
    const auto group = stored.dg_map().find(dg_id);
    if (group != stored.dg_map().end())
      if (const auto vd = group->second.virtual_drives_map().find(0); vd != group->second.virtual_drives_map().end())
        return vd->second.block_offset();
    ADD_FAILURE() << "no stored VD0 on DG" << dg_id;
    return 0;
  }

  // `data`, written at byte 0 of VD0 of `dg_id`, lies on the members where
  // `rules` put each block, and every row it touches holds that row's parity.
  void expect_layout(int dg_id, const RaidRules& rules, const std::string& data) {
    const std::vector<fs::path> images = member_images(dg_id);
    ASSERT_EQ(images.size(), rules.n);
    const std::uint64_t first = vd_offset(dg_id);
    const std::uint64_t blocks = data.size() / kBlock;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::uint64_t b = first + i;
      const std::string want = data.substr(i * kBlock, kBlock);
      const std::uint64_t at = rules.row_of(b) * kBlock;
      if (rules.mode == "RAID1") {
        for (std::uint32_t m = 0; m < rules.n; ++m)
          ASSERT_TRUE(read_image(images[m], at, kBlock) == want) << "copy " << m << " of VD block " << i;
      } else {
        ASSERT_TRUE(read_image(images[rules.member_of(b)], at, kBlock) == want)
            << "VD block " << i << " is not on member " << rules.member_of(b) << " at row " << rules.row_of(b);
      }
    }
    if (rules.parity() == 0) return;
    const std::uint32_t d = rules.data_columns();
    for (std::uint64_t row = first / d; row <= (first + blocks - 1) / d; ++row) {
      std::vector<std::string> columns;
      for (std::uint32_t c = 0; c < d; ++c)
        columns.push_back(read_image(images[rules.column_member(row, c)], row * kBlock, kBlock));
      const RowParity parity = parity_of(columns);
      const std::uint32_t p = rules.p_member(row);
      ASSERT_TRUE(read_image(images[p], row * kBlock, kBlock) == parity.p) << "P of row " << row << " on member " << p;
      if (rules.parity() == 2) {
        ASSERT_TRUE(read_image(images[rules.q_member(row)], row * kBlock, kBlock) == parity.q)
            << "Q of row " << row << " on member " << rules.q_member(row);
      }
    }
  }

  machine::Machine machine_;
  int scsi_count_ = 0;
  std::map<std::string, fs::path> scsi_images_;
  std::vector<std::string> pd_names_;  // by PD id
};

// Four groups on one service: a RAID 1 of an NVMe drive, a SCSI disk and an
// NVMe disk taken as a block device; a RAID 5 and a RAID 6 mixing NVMe and
// SCSI; a RAID 5 of SCSI disks only. Each carries a pattern through its
// virtual drive's disk, reads it back, and its members hold the blocks and
// parity the RAID rules give.
TEST_F(DriveKindsTest, MixedGroupsCarryDataInTheLayoutOfTheRaidRules) {
  start_service();
  std::vector<std::string> names = {nvme(0), add_scsi("s1"), block_device(1),   // DG0 RAID1: PD 0-2
                                    nvme(2), add_scsi("s2"), nvme(3),           // DG1 RAID5: PD 3-5
                                    add_scsi("s3"), nvme(4), add_scsi("s4"), nvme(5),  // DG2 RAID6: PD 6-9
                                    add_scsi("s5"), add_scsi("s6"), add_scsi("s7")};  // DG3 RAID5: PD 10-12
  create_pds(names);
  EXPECT_EQ(pd(2)["Model"], "KALVO_Generic_Blk") << pd(2).dump();
  struct Group {
    RaidRules rules;
    std::string members;
  };
  const Group groups[] = {{{"RAID1", 3}, "0-2"}, {{"RAID5", 3}, "3-5"}, {{"RAID6", 4}, "6-9"}, {{"RAID5", 3}, "10-12"}};
  // Fresh images read as zeroes, so the groups need no initialisation.
  for (const Group& g : groups) ctl_ok({"create", "dg", g.rules.mode, g.members, "-f", "-q"});
  for (int id = 0; id < 4; ++id) ctl_ok({"create", "vd", std::to_string(id)});
  wait_until_groups_settle();

  std::mt19937_64 rng(52);
  for (int id = 0; id < 4; ++id) {
    SCOPED_TRACE(fmt::format("DG{} {}", id, groups[id].rules.mode));
    const std::string disk = vd_disk(id);
    const std::string data = random_bytes(rng, 1 << 20);
    disk_write(disk, 0, data);
    ASSERT_TRUE(disk_read(disk, 0, data.size()) == data) << "the VD reads back other bytes";
    expect_layout(id, groups[id].rules, data);
    EXPECT_EQ(dg(id)["State"], "OPTIMAL");
  }
}

// A SCSI member pulled from a RAID 5 group is seen as a removed drive: the
// group reads degraded, every byte still there; a spare SCSI disk takes its
// place and is rebuilt to hold what the pulled disk held, byte for byte;
// the pulled disk comes back as a free drive.
TEST_F(DriveKindsTest, APulledScsiMemberReadsDegradedAndIsRebuiltOntoASpare) {
  start_service();
  create_pds({nvme(0), add_scsi("s1"), nvme(1), add_scsi("s2")});
  ctl_ok({"create", "dg", "RAID5", "0-2", "-f", "-q"});
  ctl_ok({"create", "vd", "0"});
  const std::string disk = vd_disk(0);
  std::mt19937_64 rng(53);
  const std::string data = random_bytes(rng, 1 << 20);
  disk_write(disk, 0, data);
  ASSERT_TRUE(disk_read(disk, 0, data.size()) == data);

  sim({"remove-scsi", "s1", "--wait", "30"});
  wait_for("PD1 missing and DG0 degraded", [&] { return pd(1)["State"] == "MISSING" && dg(0)["State"] == "DEGRADED"; });
  EXPECT_TRUE(disk_read(disk, 0, data.size()) == data) << "the degraded group reads other bytes";

  ctl_ok({"edit", "pd", "3", "hotspare", "global"});
  wait_for("PD3 to join DG0", [&] { return pd(3)["DgId"] == "0"; });
  wait_for("DG0 rebuilt onto PD3", [&] { return pd(3)["State"] == "ONLINE" && dg(0)["State"] == "OPTIMAL"; },
           std::chrono::seconds(120));
  EXPECT_TRUE(disk_read(disk, 0, data.size()) == data) << "the rebuilt group reads other bytes";
  const json described = ctl_json({"describe", "dg", "0"})["Result"];
  EXPECT_EQ(described["PdIds"], json::parse("[0, 3, 2]")) << "the spare stands in the pulled drive's place";
  // The group's rows on a member: its capacity over its two data columns.
  const std::uint64_t bytes = described["Capacity"].get<std::uint64_t>() / 2;
  EXPECT_TRUE(read_image(image_of(pd_names_[3]), 0, bytes) == read_image(image_of(pd_names_[1]), 0, bytes))
      << "the spare does not hold what the pulled member held";

  // The pulled disk comes back: the driver takes it again, a free drive now.
  sim({"insert-scsi", "s1", "--wait", "30"});
  wait_for("PD1 back", [&] { return pd(1)["State"] == "UNCONFIGURED_GOOD"; });
  EXPECT_EQ(pd(1)["DgId"], "N/A");
}

// A bad block on a member of a RAID 0 group costs the virtual drive's block
// on it, nothing else: on a SCSI member as on an NVMe member, the other
// blocks read back, the member stays, and the log names the bad LBA.
TEST_F(DriveKindsTest, AMediaErrorOnAScsiMemberCostsOneBlockAsOnNvme) {
  start_service();
  create_pds({nvme(0), add_scsi("s1")});
  ctl_ok({"create", "dg", "RAID0", "0", "1", "-f", "-q"});
  ctl_ok({"create", "vd", "0"});
  const std::string disk = vd_disk(0);
  std::mt19937_64 rng(54);
  constexpr std::uint64_t kBytes = 1 << 20, kChunk = 64 << 10;
  const std::string data = random_bytes(rng, kBytes);
  disk_write(disk, 0, data);
  const RaidRules rules{"RAID0", 2};
  const std::uint64_t first = vd_offset(0);

  struct Bad {
    const char* kind;
    std::uint32_t member;
    std::uint64_t row;
    std::string match;  // what the fault entry names the drive by
  };
  const Bad bad[] = {{"NVMe", 0, 20, machine_.nvme[0].bdf}, {"SCSI", 1, 37, "s1"}};
  std::vector<std::uint64_t> lost;  // VD blocks
  for (const Bad& b : bad) {
    const std::uint64_t lba = b.row * 8;
    sim({"fault", "add", "nvme_media_error", "--match", b.match, "--count", "-1", "--lba", std::to_string(lba),
         "--lbas", "8"});
    lost.push_back(b.row * rules.n + b.member - first);
    ASSERT_EQ(rules.member_of(first + lost.back()), b.member) << b.kind;
  }

  std::vector<std::uint64_t> unreadable;
  for (std::uint64_t chunk = 0; chunk < kBytes; chunk += kChunk) {
    const ProgramResult whole = sim({"disk-read", disk, std::to_string(chunk), std::to_string(kChunk)}, true);
    if (whole.status == 0) {
      EXPECT_TRUE(whole.out == data.substr(chunk, kChunk)) << "bytes " << chunk << "+" << kChunk;
      continue;
    }
    for (std::uint64_t at = chunk; at < chunk + kChunk; at += kBlock) {
      const ProgramResult block = sim({"disk-read", disk, std::to_string(at), std::to_string(kBlock)}, true);
      if (block.status != 0) {
        unreadable.push_back(at / kBlock);
        continue;
      }
      EXPECT_TRUE(block.out == data.substr(at, kBlock)) << "block " << at / kBlock;
    }
  }
  EXPECT_EQ(unreadable, lost) << "each bad block costs its own block of the drive";
  for (int id : {0, 1}) EXPECT_EQ(pd(id)["State"], "ONLINE") << "one bad block does not fail PD" << id;
  // The device code's lines reach the log when the service next drains
  // them, which may be after the reads have been answered.
  std::string text;
  const auto logged = [&] {
    std::ifstream log(sysroot_.path() / "C/Program Files/Morvane/logs/kalvo_server.log");
    text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    for (const Bad& b : bad)
      if (text.find(fmt::format("media error on read at LBA {}", b.row * 8)) == std::string::npos) return false;
    return true;
  };
  wait_for("both media errors in the log", logged);
  for (const Bad& b : bad)
    EXPECT_NE(text.find(fmt::format("media error on read at LBA {}", b.row * 8)), std::string::npos) << b.kind;
}

// The service killed with a SCSI member in a group: the driver kept that
// disk's block device, which served nothing without the service. The next
// start takes the disk again, and the group carries on with every byte.
TEST_F(DriveKindsTest, AScsiMemberIsTakenAgainAfterTheServiceWasKilled) {
  start_service();
  create_pds({nvme(0), add_scsi("s1")});
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-f", "-q"});
  ctl_ok({"create", "vd", "0"});
  std::mt19937_64 rng(55);
  const std::string data = random_bytes(rng, 256 << 10);
  disk_write(vd_disk(0), 0, data);
  kill_service();

  start_service();
  wait_for("DG0 optimal again", [&] { return dg(0)["State"] == "OPTIMAL"; });
  EXPECT_EQ(pd(1)["State"], "ONLINE");
  EXPECT_TRUE(disk_read(vd_disk(0), 0, data.size()) == data);
  EXPECT_TRUE(read_image(image_of(pd_names_[1]), vd_offset(0) * kBlock, data.size()) == data);
}

}  // namespace
}  // namespace kalvo::e2e::drive_kinds
