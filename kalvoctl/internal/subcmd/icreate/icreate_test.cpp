/*
 * Runs the icreate commands from command line to exit code against canned service replies and
 * scripted prompt answers. Each test adds its answers in the order the command asks, then compares
 * the printed text, the prompts shown and the requests that reached the server. Replies set in
 * SetUp stay in force until a test replaces them, and the records of prompts and requests grow
 * over several runs within one test, so later counts include the earlier runs.
 */
#include <gtest/gtest.h>

#include "testing/command_fixture.h"

namespace kalvoctl::icreate {
namespace {

using kvutils::testing::ScriptedPrompter;
using testing::Text;
using Indexes = std::vector<std::size_t>;

class IcreateTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // One bound drive and one each on node 0, node 1 and no node, which covers the filters. The
    // trailing blanks in "M1  " check the trimming. The raw string passes the backslashes on
    // untouched, and the protobuf text format then halves them.
    server_.Reply("NVMeDriveList", Text<::kvapi::NVMeDriveListReply>(R"(
      nvme_drives { dev_path: "\\\\?\\scsi#0" nqn: "nqn.bound" binded: true numa_node: 0 }
      nvme_drives { dev_path: "\\\\?\\scsi#1" nqn: "nqn.one" model: "M1  " capacity: 1099511627776 numa_node: 0 }
      nvme_drives { dev_path: "\\\\?\\scsi#2" nqn: "nqn.two" model: "M2" capacity: 512 numa_node: 1 }
      nvme_drives { dev_path: "\\\\?\\scsi#3" nqn: "nqn.three" numa_node: -1 })"));
    server_.Reply("PhysicalDriveList", Text<::kvapi::PhysicalDriveListReply>(R"(
      physical_drives { pd_id: 4 guid: "nqn.four" model: "M4 " sector_num: 1953525168 }
      physical_drives { pd_id: 6 guid: "nqn.six" })"));
    // The block counts are chosen for easy sums: 250 free blocks of 4096 bytes are 1024000 bytes.
    server_.Reply("DriveGroupList", Text<::kvapi::DriveGroupListReply>(R"(
      drive_groups { dg_id: 1 mode: DGM_RAID5 vd_num: 2 block_num: 1000 free_block_num: 250 used_block_num: 750 })"));
  }
  const std::vector<ScriptedPrompter::Asked>& Asked() { return prompter_->asked(); }
};

TEST_F(IcreateTest, PhysicalDrivesFromTheChosenNVMeDrives) {
  server_.Reply("PhysicalDriveCreate", Text<::kvapi::PhysicalDriveCreateReply>(R"(
    pds { guid: "nqn.one" pd_id: 0 } pds { guid: "nqn.three" code: 6 error_message: "already a PD" })"));
  // The indexes count the offered drives. The bound one is left out, so 0 is nqn.one and 2 is
  // nqn.three.
  prompter_->Add(Indexes{0, 2});
  prompter_->Add(true);
  Outcome o = Run({"icreate", "pd", "-f", "--format", "json"});
  // The call itself succeeds; this code comes from the partial error raised for nqn.three.
  EXPECT_EQ(o.code, 1001);
  EXPECT_EQ(o.out, "") << "result lines only, whatever the format";
  EXPECT_EQ(o.err,
            "Icreate physical drive PD0 (nqn.one) successfully.\n"
            "Icreate physical drive nqn.three failed: already a PD\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
  ASSERT_EQ(Asked().size(), 2u);
  EXPECT_EQ(Asked()[0].message, "Choose one or more NVMe devices:");
  // Sizes use binary units in this prompt: 1099511627776 is 2 to the power of 40, hence 1.0 TiB.
  // The last drive has no model or capacity and shows the protobuf defaults.
  EXPECT_EQ(Asked()[0].options,
            (std::vector<std::string>{
                "NUMA:0, Device Path:\\\\?\\scsi#1, NQN/WWID:nqn.one, Model:M1, Capacity:1.0 TiB",
                "NUMA:1, Device Path:\\\\?\\scsi#2, NQN/WWID:nqn.two, Model:M2, Capacity:512 B",
                "NUMA:N/A, Device Path:\\\\?\\scsi#3, NQN/WWID:nqn.three, Model:, Capacity:0 B"}));
  EXPECT_EQ(Asked()[1].message, "Create new physical drive now?");
  auto requests = server_.RequestsOf<::kvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(requests[0].nvme_devs().begin(), requests[0].nvme_devs().end()),
            (std::vector<std::string>{"nqn.one", "nqn.three"}));
  EXPECT_EQ(requests[0].pd_ids_size(), 2);
  EXPECT_TRUE(requests[0].door_bell_forward());
}

TEST_F(IcreateTest, PhysicalDriveCancellations) {
  Outcome none = Run({"icreate", "pd", "--numa-node", "0"});  // no answer scripted: the prompt fails
  EXPECT_EQ(none.code, 2);
  // Node 0 has two drives, but one of them is bound.
  EXPECT_EQ(Asked().at(0).options.size(), 1u) << "only node 0";
  prompter_->Add(Indexes{});
  Outcome nothing = Run({"icreate", "pd"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, "Icreate physical drive failed: operation canceled\n");
  // One prompt from the first run and one from this run; a confirmation would have made it three.
  EXPECT_EQ(Asked().size(), 2u) << "no confirmation for an empty choice";
  // Takes the place of the SetUp reply, so nothing is left to offer.
  server_.Reply("NVMeDriveList", Text<::kvapi::NVMeDriveListReply>("nvme_drives { nqn: \"nqn.x\" binded: true }"));
  Outcome bound = Run({"icreate", "pd"});
  EXPECT_EQ(bound.code, 1);
  EXPECT_EQ(bound.err, "Icreate physical drive failed: No available NVMe drives\n");
  EXPECT_EQ(Asked().size(), 2u) << "no prompt";
  EXPECT_TRUE(server_.RequestsOf<::kvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate").empty());
}

TEST_F(IcreateTest, DriveGroup) {
  server_.Reply("DriveGroupCreate", Text<::kvapi::DriveGroupCreateReply>("dg_id: 3"));
  // Position in the mode list checked below, where 3 is RAID5.
  prompter_->Add(std::size_t{3});
  // The second free drive, whose id is 6; the request must carry that id and not the index.
  prompter_->Add(Indexes{1});
  prompter_->Add(true);
  Outcome o = Run({"icreate", "dg"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "Icreate drive group DG3 successfully.\n");
  EXPECT_EQ(Asked()[0].options, (std::vector<std::string>{"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}));
  // Decimal units here, unlike the NVMe prompt of the pd command.
  EXPECT_EQ(Asked()[1].options.at(0), "PD ID:4, NQN/WWID:nqn.four, Model:M4, Capacity:1.0 TB");
  auto requests = server_.RequestsOf<::kvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mode(), ::kvapi::DGM_RAID5);
  EXPECT_EQ(std::vector<std::uint32_t>(requests[0].pd_ids().begin(), requests[0].pd_ids().end()),
            std::vector<std::uint32_t>{6});
  auto lists = server_.RequestsOf<::kvapi::PhysicalDriveListRequest>("PhysicalDriveList");
  EXPECT_TRUE(lists.at(0).free());
  EXPECT_EQ(lists.at(0).dg_id(), -1);
}

TEST_F(IcreateTest, DriveGroupDeclinedOrInterrupted) {
  // Mode and drives are answered properly, so the final no is what stops the command.
  prompter_->Add(std::size_t{0});
  prompter_->Add(Indexes{0});
  prompter_->Add(false);
  Outcome no = Run({"icreate", "dg"});
  EXPECT_EQ(no.code, 1);
  EXPECT_EQ(no.err, "Icreate drive group failed: operation canceled\n");
  // Hits the first prompt. The text appears twice because the mode question writes it before the
  // result line does.
  prompter_->Add(ScriptedPrompter::Interrupt{});
  Outcome stop = Run({"icreate", "dg"});
  EXPECT_EQ(stop.code, 2);
  EXPECT_EQ(stop.err, "interrupt\nIcreate drive group failed: interrupt\n");
  // Covers both runs: neither the no nor the interrupt let a request through.
  EXPECT_TRUE(server_.RequestsOf<::kvapi::DriveGroupCreateRequest>("DriveGroupCreate").empty());
}

TEST_F(IcreateTest, VirtualDriveSizes) {
  server_.Reply("VirtualDriveCreate", Text<::kvapi::VirtualDriveCreateReply>("vd_id: 2"));
  prompter_->Add(std::size_t{0});
  // Blanks accept the default, so the request must carry the whole 1024000 free bytes.
  prompter_->Add(std::string("  "));
  prompter_->Add(true);
  Outcome whole = Run({"icreate", "vd"});
  EXPECT_EQ(whole.code, 0) << whole.err;
  // The echo of the chosen group ends without a newline, so the result line follows on the same
  // line. The 0 before the brace is the chosen index.
  EXPECT_EQ(whole.err,
            "{DG ID: 1, Mode: DGM_RAID5, VD Num: 2, Capacity: 4.1 MB, Free: 1.0 MB, Used: 3.1 MB 0}"
            "Icreate virtual drive VD2 in DG1 successfully.\n");
  EXPECT_EQ(Asked()[1].message, "Virtual drive size (default: 1024000):");
  prompter_->Add(std::size_t{0});
  // The unit is binary, giving 1048576 bytes.
  prompter_->Add(std::string("1MiB"));
  prompter_->Add(true);
  Run({"icreate", "vd"});
  auto requests = server_.RequestsOf<::kvapi::VirtualDriveCreateRequest>("VirtualDriveCreate");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].size(), 1024000u);
  EXPECT_FALSE(requests[0].all_size());
  EXPECT_EQ(requests[1].size(), 1048576u);

  // Two answers are enough, since a zero size is refused before the confirmation.
  prompter_->Add(std::size_t{0});
  prompter_->Add(std::string("0"));
  Outcome zero = Run({"icreate", "vd"});
  EXPECT_EQ(zero.code, 2);
  EXPECT_TRUE(zero.err.ends_with("Icreate virtual drive in DG1 failed: VD size MUST greater than 0\n")) << zero.err;
  // With no groups the selection fails by itself, so no answer is scripted. Exit code 3 shows the
  // recoding to an invalid argument.
  server_.Reply("DriveGroupList", ::kvapi::DriveGroupListReply());
  Outcome empty = Run({"icreate", "vd"});
  EXPECT_EQ(empty.code, 3);
  EXPECT_TRUE(empty.err.starts_with(std::string(kvutils::kNoOptions) + "\nIcreate virtual drive failed: " +
                                    kvutils::kNoOptions + "\n"))
      << empty.err;
  // Still the two requests from the successful runs.
  EXPECT_EQ(server_.RequestsOf<::kvapi::VirtualDriveCreateRequest>("VirtualDriveCreate").size(), 2u);
}

}  // namespace
}  // namespace kalvoctl::icreate
