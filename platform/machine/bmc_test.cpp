/*
 * Drives the simulated program with raw byte lists and checks its printed text, its exit status
 * and the log. The fixture prepares a machine with two controllers and a fixed server type, which
 * decides the sub-command bytes the drive requests must use.
 */
#include "machine/bmc.h"

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "sysroot.h"

namespace kalvo::machine {
namespace {

using kalvo::testing::SysrootTest;

class BmcTest : public SysrootTest {
 protected:
  void SetUp() override {
    Machine m = default_machine(2, 128ull << 20);
    // For type 0x30 the drive map code is 0x37 and the drive state code 0x34.
    m.bmc.server_type = 0x30;
    init_machine(m, false);
  }
  // The bytes are bus, responder, network function with LUN, command, then data; a leading "-q"
  // leaves out the banner.
  int run(std::vector<std::string> bytes, std::string& out) {
    std::vector<std::string> argv{"ipmiutil", "cmd", "-s"};
    argv.insert(argv.end(), bytes.begin(), bytes.end());
    return run_simulated_ipmiutil(argv, out);
  }
};

TEST_F(BmcTest, SystemInfoAnswerInTheProgramsFormat) {
  std::string out;
  // 18 is network function 0x06 shifted left by two, with LUN 0.
  EXPECT_EQ(run({"00", "20", "18", "59", "00", "dd", "02", "00"}, out), 0);
  EXPECT_EQ(out,
            "ipmiutil cmd ver 3.18\n"
            "This is a test tool to compose IPMI commands.\n"
            "Do not use without knowledge of the IPMI specification.\n"
            "respData[len=12]: 11 02 00 00 00 00 00 00 00 00 30 00 \n"
            "ipmiutil cmd, completed successfully\n");
  EXPECT_EQ(kalvo::testing::TempSysroot::read(bmc_log_path()),
            "netfn=0x06 cmd=0x59 data=[00 dd 02 00] ccode=0x00 resp=[11 02 00 00 00 00 00 00 00 00 30 00]\n");
}

TEST_F(BmcTest, DriveMapAndStateFollowTheBayTable) {
  std::string out;
  // 0000:42:00.0 is the second controller: bay 0, slot 1.
  EXPECT_EQ(run({"-q", "00", "20", "c0", "d5", "01", "37", "06", "00", "00", "00", "42", "00"}, out), 0);
  EXPECT_EQ(out, "respData[len=9]: 00 00 00 00 00 00 00 00 01 \nipmiutil cmd, completed successfully\n");
  // No controller sits on bus 0x77, so bay and slot both read ff.
  EXPECT_EQ(run({"-q", "00", "20", "c0", "d5", "01", "37", "06", "00", "00", "00", "77", "00"}, out), 0);
  EXPECT_NE(out.find("ff ff \n"), std::string::npos) << out;
  // The sub-command of another server type is refused.
  EXPECT_EQ(run({"-q", "00", "20", "c0", "d5", "01", "07", "06", "00", "00", "00", "42", "00"}, out), 0xCC);
  EXPECT_EQ(out, "ipmi_cmd: ret = 0, ccode cc Invalid data field in Request\nsend_icmd ret = 204\n"
                 "ipmiutil cmd, Invalid data field in Request\n");
  // Twenty data bytes: bay 00 and slot 01 at positions 8 and 9, then the state 22 00, low byte
  // first.
  EXPECT_EQ(run({"-q", "00", "20", "c0", "d5", "00", "34", "0e", "00", "00", "00", "0e", "00", "00", "01", "22",
                 "00", "00", "00", "00", "00", "00", "00", "00", "00"},
                out),
            0);
  EXPECT_NE(kalvo::testing::TempSysroot::read(bmc_log_path()).find("bay 0 slot 1 state 0x0022"),
            std::string::npos);
}

TEST_F(BmcTest, UnknownCommandsFaultsAndAMachineWithoutBmc) {
  std::string out;
  // Network function 0x06 is known, but only with command 0x59.
  EXPECT_EQ(run({"-q", "00", "20", "18", "01"}, out), 0xC1);
  add_fault(Fault{"ipmi", "cmd=0x59", "short"});
  EXPECT_EQ(run({"-q", "00", "20", "18", "59", "00", "dd", "02", "00"}, out), 0);
  // The 17 characters are the whole prefix up to the first byte, so this checks the shortened
  // length.
  EXPECT_EQ(out.substr(0, 17), "respData[len=4]: ");
  // The empty match text fits any request, here the LED command that would otherwise succeed.
  add_fault(Fault{"ipmi", "", "fail", 0xC3});
  EXPECT_EQ(run({"-q", "00", "20", "c0", "ce", "00"}, out), 0xC3);
  Machine m = load_machine();
  m.bmc.present = false;
  save_machine(m);
  EXPECT_EQ(run({"00", "20", "c0", "ce", "00"}, out), 240);
  EXPECT_NE(out.find("ipmi_cmd: ret = -16 cannot open IPMI driver\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace kalvo::machine
