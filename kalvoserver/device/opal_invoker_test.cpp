/*
 * Runs the Windows transport against a scripted driver and checks the bytes that reach it. A test
 * sets up the driver's script where it needs one, builds a transport on a handle from the driver,
 * makes transfers and then reads back the recorded control code, input and output length. The
 * fixture gives each test its own driver, so no script carries over to the next.
 */
#include "device/opal_invoker.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_test_support.h"
#include "win/storage.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::ScriptedDriver;

class OpalInvokerTest : public kalvo::testing::SysrootTest {
 protected:
  ScriptedDriver driver_;
};

TEST_F(OpalInvokerTest, SendCarriesTheDataBehindATwelveByteHeader) {
  // Covers both ways through request(): an answer at once, and ERROR_IO_PENDING followed by a
  // wait.
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "completes later" : "completes at once");
    driver_.script().pending = pending;
    COpalWinInvoker transport(driver_.open());
    std::vector<std::uint8_t> data(4096);
    // The values start at 1 and change from byte to byte, so data shifted by a few bytes fails the
    // comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_EQ(transport.kernel_security_send(5, data.data(), data.size(), 1, 0x1000), 0u);
    const auto& in = driver_.script().input;
    EXPECT_EQ(driver_.script().code, IOCTL_SEC_SEND);
    ASSERT_EQ(in.size(), 4112u);
    EXPECT_EQ(driver_.script().output_length, 0u);
    // ComID 0x1000 gives 00 10 and the length 4096 gives 00 10 00 00, both low byte first. The
    // 4112 above is 4096 + 16.
    const std::uint8_t header[12] = {5, 0, 0, 0, 1, 0, 0x00, 0x10, 0x00, 0x10, 0, 0};
    EXPECT_EQ(std::memcmp(in.data(), header, 12), 0);
    EXPECT_EQ(std::memcmp(in.data() + 12, data.data(), data.size()), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(in.end() - 4, in.end()), std::vector<std::uint8_t>(4, 0));
  }
}

TEST_F(OpalInvokerTest, ReceiveAsksWithSixteenBytesAndFillsTheCallersBuffer) {
  driver_.script().output = {0xAB, 0xCD};
  COpalWinInvoker transport(driver_.open());
  // The 0xEE fill shows that AB CD came from the driver.
  std::vector<std::uint8_t> data(2048, 0xEE);
  ASSERT_EQ(transport.kernel_security_receive(31, data.data(), data.size(), 1, 1), 0u);
  const std::vector<std::uint8_t> expected = {31, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(driver_.script().code, IOCTL_SEC_RECV);
  EXPECT_EQ(driver_.script().input, expected);
  EXPECT_EQ(driver_.script().output_length, 2048u);
  EXPECT_EQ(data[0], 0xAB);
  EXPECT_EQ(data[1], 0xCD);
}

TEST_F(OpalInvokerTest, FailuresComeBackAsTheRequestsError) {
  driver_.script().error = 1117;
  // With the request pending, the error has to come back through the wait in request(), not from
  // the first call.
  driver_.script().pending = true;
  COpalWinInvoker transport(driver_.open());
  std::uint8_t data[16] = {};
  EXPECT_EQ(transport.kernel_security_receive(0, data, sizeof data, 1, 1), 1117u);
  EXPECT_EQ(transport.kernel_security_send(0, data, sizeof data, 1, 1), 1117u);
}

TEST_F(OpalInvokerTest, WithoutAHandleNothingIsSent) {
  COpalWinInvoker transport(std::shared_ptr<KalvoHandle>{});
  std::uint8_t data[512] = {};
  EXPECT_EQ(transport.kernel_security_send(0, data, sizeof data, 1, 1), 1167u);
  EXPECT_EQ(transport.kernel_security_receive(0, data, sizeof data, 1, 1), 1167u);
  EXPECT_EQ(transport.ata_trusted_send(data, sizeof data, 1, 1), 1167u);
  EXPECT_EQ(transport.scsi_security_in(data, sizeof data, 1, 1), 1167u);
  // The transfers stopped at the open_ check, before a device call was made.
  EXPECT_EQ(driver_.script().requests, 0);

  // A non-empty pointer around an invalid handle reaches the second check in handle_valid(), which
  // the empty pointer above does not.
  COpalWinInvoker invalid(std::make_shared<KalvoWinHandle>(win::INVALID_HANDLE_VALUE));
  EXPECT_EQ(invalid.kernel_security_receive(0, data, sizeof data, 1, 1), 1167u);
}

TEST_F(OpalInvokerTest, PassThroughRecordsNameTheCommand) {
  COpalWinInvoker transport(driver_.open());
  std::vector<std::uint8_t> data(1024);
  ASSERT_EQ(transport.ata_trusted_receive(data.data(), data.size(), 1, 0x07FE), 0u);
  EXPECT_EQ(driver_.script().code, win::IOCTL_ATA_PASS_THROUGH_DIRECT);
  win::ATA_PASS_THROUGH_DIRECT ata;
  ASSERT_EQ(driver_.script().input.size(), sizeof ata);
  std::memcpy(&ata, driver_.script().input.data(), sizeof ata);
  EXPECT_EQ(ata.AtaFlags, win::ATA_FLAGS_DATA_IN);
  EXPECT_EQ(ata.TargetId, 1);
  EXPECT_EQ(ata.DataTransferLength, 1024u);
  EXPECT_EQ(ata.DataBuffer, data.data());
  // 1024 / 512 gives 2 blocks, and ComID 0x07FE has its low byte first. Its two bytes differ, so a
  // swap would show.
  const std::uint8_t task[8] = {1, 2, 0, 0xFE, 0x07, 0, 0x5C, 0};
  EXPECT_EQ(std::memcmp(ata.CurrentTaskFile, task, 8), 0);

  ASSERT_EQ(transport.scsi_security_out(data.data(), data.size(), 1, 0x07FE), 0u);
  EXPECT_EQ(driver_.script().code, win::IOCTL_SCSI_PASS_THROUGH_DIRECT);
  ASSERT_EQ(driver_.script().input.size(), 256u);
  win::SCSI_PASS_THROUGH_DIRECT scsi;
  std::memcpy(&scsi, driver_.script().input.data(), sizeof scsi);
  EXPECT_EQ(scsi.Length, 56);
  EXPECT_EQ(scsi.DataIn, win::SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(scsi.SenseInfoOffset, 60u);
  // Here the ComID has its high byte first, and 1024 is a byte count, 00 00 04 00.
  const std::uint8_t cdb[12] = {0xB5, 1, 0x07, 0xFE, 0, 0, 0, 0, 0x04, 0x00, 0, 0};
  EXPECT_EQ(std::memcmp(scsi.Cdb, cdb, 12), 0);
}

}  // namespace
}  // namespace kalvo
