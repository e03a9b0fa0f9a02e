/*
 * These tests check the IPMI requests in layers: first the pure text handling (argument vectors,
 * recorded program outputs, enable commands), then whole requests sent to the BMC of a modelled
 * machine, then the drive-bay sequence built on them. The machine tests judge a call by two
 * traces: the log the BMC keeps of the requests it received, and the lines captured from the
 * logger. Faults and changed machine records are put in place between calls to reach the failure
 * paths.
 */
#include "led/ipmi.h"

#include <gtest/gtest.h>

#include "build_paths.h"
#include "log_capture.h"
#include "machine/bmc.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/process.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;
using kalvo::testing::TempSysroot;

std::string fixture(const std::string& name) {
  return TempSysroot::read(kalvo::testing::source_path(KALVO_IPMI_FIXTURES) + "/" + name);
}

TEST(IpmiArguments, OneHexByteEachAfterTheSubcommand) {
  // The sixth argument joins network function and LUN in one byte: 0x06 << 2 is 0x18, and 0x30 <<
  // 2 is 0xc0 below. With LUN 2 the latter becomes 0xc2.
  EXPECT_EQ(ipmiutil_arguments(0x20, 0, 0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}),
            (std::vector<std::string>{"ipmiutil", "cmd", "-s", "00", "20", "18", "59", "00", "dd", "02", "00"}));
  EXPECT_EQ(ipmiutil_arguments(0x20, 0, 0x30, 0xD5, {}),
            (std::vector<std::string>{"ipmiutil", "cmd", "-s", "00", "20", "c0", "d5"}));
  EXPECT_EQ(ipmiutil_arguments(0x20, 2, 0x30, 0xCE, {0xFF})[5], "c2") << "netFn << 2 | LUN";
}

TEST(IpmiOutput, RecordedAnswersParse) {
  struct Case {
    const char* file;
    std::uint32_t exit_code;
    std::int32_t status;
    std::uint8_t ccode;
    IpmiBytes data;
  };
  // A refused request still completes: 0xC1 is 193, and the status stays 0 with the completion
  // code set. A request that never completed has a negative status and code 0 instead; its exit
  // status 240 is -16 in eight bits. The same recorded answer appears with exit status 0 and 1 to
  // show that the exit status alone can turn a readable answer into -5.
  const Case cases[] = {
      {"system_info.txt", 0, 0, 0, {0x11, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0}},
      {"drive_map.txt", 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x03}},
      {"no_data.txt", 0, 0, 0, {}},
      {"invalid_command.txt", 193, 0, 0xC1, {}},
      {"no_driver.txt", 240, -16, 0, {}},
      {"too_short.txt", 0, -5, 0, {}},    // the program says "completed successfully" without an answer
      {"broken_length.txt", 0, -5, 0, {}},
      {"system_info.txt", 1, -5, 0, {}},  // an answer with a failed exit status is not trusted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    IpmiAnswer a = parse_ipmiutil_output(fixture(c.file), c.exit_code);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.ccode, c.ccode);
    EXPECT_EQ(a.data, c.data);
  }
}

TEST(IpmiEnableCommand, PiecesAndNumbers) {
  struct Case {
    const char* text;
    std::int32_t status;
    std::vector<IpmiRequest> requests;
  };
  // Numbers keep their low eight bits as data: 300 is 0x12C and becomes 0x2C. Empty pieces around
  // "&" are skipped, yet a text with nothing but empty pieces is refused. 4294967296 is the first
  // value beyond 32 bits, "0x" has no digit after its prefix, and 0x40 is the first value that
  // needs a seventh bit.
  const Case cases[] = {
      {"ipmitool raw 0x30 0xce 0x00 && ipmitool raw 0x30 0xcf 1", 0,
       {{0x30, 0xCE, {0x00}}, {0x30, 0xCF, {0x01}}}},
      {"raw 0x06 0x01", 0, {{0x06, 0x01, {}}}},
      {"ipmitool raw 0x30 0x10 0x05 0x0a", 0, {{0x30, 0x10, {0x05, 0x0A}}}},
      {"0X30 5", 0, {{0x00, 0x05, {}}}},                  // capital X: decimal, leading 0
      {"48 206 300 12abc", 0, {{0x30, 0xCE, {0x2C, 12}}}},  // low 8 bits; the leading number
      {"ipmitool.exe rawdata 6 1", 0, {{0x06, 0x01, {}}}},  // tokens beginning with the words
      {"&&raw 6 1&&&", 0, {{0x06, 0x01, {}}}},
      {"ipmitool raw", -22, {}},                           // no network function or command
      {"raw 6", -22, {}},
      {"raw 6 1 && raw six 1", -22, {}},                   // nothing is sent
      {"raw 6 4294967296", -22, {}},
      {"raw 0x 1", -22, {}},
      {"raw -1 1", -22, {}},
      {"raw 0x40 1", -22, {}},                             // a network function has six bits
      {"&&", -22, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The list starts with a leftover request, so a parser that appended to it instead of
    // replacing it would give one element too many.
    std::vector<IpmiRequest> got{{9, 9, {9}}};
    EXPECT_EQ(parse_led_enable_command(c.text, got), c.status);
    if (c.status != 0) continue;
    // A size mismatch ends the test here, which keeps the indexes below inside both lists.
    ASSERT_EQ(got.size(), c.requests.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].netfn, c.requests[i].netfn) << i;
      EXPECT_EQ(got[i].cmd, c.requests[i].cmd) << i;
      EXPECT_EQ(got[i].data, c.requests[i].data) << i;
    }
  }
}

class IpmiBmcTest : public SysrootTest {
 protected:
  // The server type is remembered for the whole process, so it is forgotten for each test.
  // Otherwise a type learnt in an earlier test would suppress the 0x59 request that the counts
  // below expect. The model's type 0x30 comes back as byte 10 of that request's answer.
  void SetUp() override {
    machine::Machine m = machine::default_machine(2, 128ull << 20);
    m.bmc.server_type = 0x30;
    machine::init_machine(m, false);
    forget_bay_server_type();
  }
  // The log grows with each request, so a check made late in a test also sees the requests sent
  // earlier in it.
  static std::string bmc_log() { return TempSysroot::read(machine::bmc_log_path()); }
};

TEST_F(IpmiBmcTest, ARequestRoundTripsThroughTheMachinesBmc) {
  IpmiBytes response;
  EXPECT_EQ(send_ipmi_raw(0x20, 0, 0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, response, 20), 0);
  ASSERT_EQ(response.size(), 12u);
  EXPECT_EQ(response[10], 0x30);
  // Only the caller's copy is cut to four bytes; the second log line still shows the BMC answering
  // with all twelve.
  EXPECT_EQ(send_ipmi_raw(0x20, 0, 0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, response, 4), 0);
  EXPECT_EQ(response.size(), 4u) << "the response buffer's size bounds the copy";
  EXPECT_EQ(bmc_log(), "netfn=0x06 cmd=0x59 data=[00 dd 02 00] ccode=0x00 resp=[11 02 00 00 00 00 00 00 00 00 30 00]\n"
                       "netfn=0x06 cmd=0x59 data=[00 dd 02 00] ccode=0x00 resp=[11 02 00 00 00 00 00 00 00 00 30 00]\n");
}

TEST_F(IpmiBmcTest, ACompletionCodeOrAMissingBmcIsAFailure) {
  LogCapture log;
  // The three old bytes show that a failed request empties the response instead of leaving stale
  // data for the caller.
  IpmiBytes response{1, 2, 3};
  // The BMC answers this command with completion code 0xC1, logged as 193. The program run itself
  // succeeded, so the log has rc = 0 while the caller gets -5.
  EXPECT_EQ(send_ipmi_raw(0x20, 0, 0x06, 0x01, {}, response, 20), -5);
  EXPECT_TRUE(response.empty());
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Send IPMI raw command failed. rc = 0, ccode = 193")) << log.dump();
  machine::Machine m = machine::load_machine();
  m.bmc.present = false;
  machine::save_machine(m);
  // Without a BMC the library's own status is passed through unchanged, which lets a caller tell
  // it from a refusal.
  EXPECT_EQ(send_ipmi_raw(0x20, 0, 0x06, 0x01, {}, response, 20), -16);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Send IPMI raw command failed. rc = -16, ccode = 0"));
}

TEST_F(IpmiBmcTest, EnableCommandSendsEveryRequestAndReportsAnyFailure) {
  EXPECT_EQ(run_led_enable_command("ipmitool raw 0x30 0xce 0x00 && ipmitool raw 0x30 0xcf 1"), 0);
  EXPECT_EQ(bmc_log(),
            "netfn=0x30 cmd=0xce data=[00] ccode=0x00 resp=[]  LED control command 0xce\n"
            "netfn=0x30 cmd=0xcf data=[01] ccode=0x00 resp=[]  LED control command 0xcf\n");
  // The first piece is the request refused in the previous test, so the whole command reports
  // failure although the second piece is still sent.
  EXPECT_LT(run_led_enable_command("raw 6 1 && raw 0x30 0xce 0"), 0);
  EXPECT_NE(bmc_log().find("cmd=0xce data=[00] ccode=0x00"), std::string::npos) << "sent after the failure";
  // "zero" holds no number, so the command already fails while it is parsed.
  EXPECT_LT(run_led_enable_command("raw 0x30 0xce zero"), 0);
}

TEST_F(IpmiBmcTest, LaunchFailureIsMinusForty) {
  // The program does not start at all, so there is no output to parse and the status comes from
  // the launch alone.
  machine::add_fault(machine::Fault{"CreateProcessA", "ipmiutil", "fail", 2});
  IpmiBytes response;
  EXPECT_EQ(send_ipmi_raw(0x20, 0, 0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, response, 20), -40);
}

TEST_F(IpmiBmcTest, DriveBayStateAsksTypeOnceThenMapThenState) {
  LogCapture log;
  // This first call needs three requests: server type, drive map and state. The next one skips the
  // type and needs two, which gives the five log lines counted below.
  set_bay_drive_state(0x42, 0, 0, 0x0A);  // 0000:42:00.0: bay 0, slot 1
  set_bay_drive_state(0x42, 0, 0, 0x22);
  std::string trace = bmc_log();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 5) << trace;
  EXPECT_EQ(trace.find("cmd=0x59"), trace.rfind("cmd=0x59")) << "the server type is asked once";
  // The drive map request names the bus, 0x42, and the state request below carries the code 0x0a
  // of the first call.
  EXPECT_NE(trace.find("data=[01 37 06 00 00 00 42 00]"), std::string::npos) << trace;
  EXPECT_NE(trace.find("data=[00 34 0e 00 00 00 0e 00 00 01 0a 00 00 00 00 00 00 00 00 00]"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("bay 0 slot 1 state 0x0022"), std::string::npos) << trace;

  set_bay_drive_state(0x77, 0, 0, 0x02);  // no bay
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unable to determine bay/slot for device 77:00.0")) << log.dump();
  EXPECT_EQ(bmc_log().find("state 0x0002"), std::string::npos) << "no state request without a bay";

  // Failures of the drive map (answered with a completion code, or too short)
  // and of the state request.
  machine::add_fault(machine::Fault{"ipmi", "data=01 37", "fail", 0xC3});
  // The fault matches the bytes of the drive map request. The same message also reports the short
  // answer that follows, so the two failures are told apart by counting.
  set_bay_drive_state(0x42, 0, 0, 0x02);
  EXPECT_EQ(log.count("Unable to determine bay/slot for device 42:00.0"), 1u) << log.dump();
  machine::add_fault(machine::Fault{"ipmi", "data=01 37", "short"});
  set_bay_drive_state(0x42, 0, 0, 0x02);
  EXPECT_EQ(log.count("Unable to determine bay/slot for device 42:00.0"), 2u) << "a short drive map is a failure";
  machine::add_fault(machine::Fault{"ipmi", "data=00 34", "fail", 0xC0});
  // The state request is reached only if the drive map is answered normally again, so the two
  // earlier faults must be used up by now.
  set_bay_drive_state(0x42, 0, 0, 0x02);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unable to issue SetDriveState for 42:00.0")) << log.dump();
}

TEST_F(IpmiBmcTest, UnknownServerTypeIsAskedAgainNextTime) {
  machine::Machine m = machine::load_machine();
  // Type 0x32 is not one the bay code accepts. It must not be remembered, or the second call would
  // skip the question and a later good answer could not be picked up.
  m.bmc.server_type = 0x32;
  machine::save_machine(m);
  LogCapture log;
  set_bay_drive_state(0x41, 0, 0, 0x02);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Unable to determine Dell Server type"));
  set_bay_drive_state(0x41, 0, 0, 0x02);
  std::string trace = bmc_log();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2) << "two system-info requests, no drive map: " << trace;
  EXPECT_EQ(trace.find("cmd=0xd5"), std::string::npos);

  machine::add_fault(machine::Fault{"ipmi", "cmd=0x59", "short"});
  // A short answer counts as a failed request and gets a different message from a complete answer
  // with an unknown type.
  set_bay_drive_state(0x41, 0, 0, 0x02);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Unable to issue IPMI command GetSystemInfo"));
}

}  // namespace
}  // namespace kalvo
