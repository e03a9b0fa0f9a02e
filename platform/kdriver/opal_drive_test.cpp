/*
 * Exercises the simulated Opal drive through its security send and receive calls and through
 * ordinary disk reads. Each test starts from a one-controller machine whose drive is locked. Lock
 * state is looked up in the stored machine state, so a test unlocks the drive there and not in its
 * controller copy.
 */
#include "kdriver/opal_drive.h"

#include <random>

#include <gtest/gtest.h>

#include "devices/storage_devices.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::kdriver {
namespace {

class OpalDriveStandInTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine::Machine m = machine::default_machine(1, 128ull << 20);
    m.nvme[0].opal = {true, true, true, std::string(64, 'a'), 3};
    machine::init_machine(m, false);
    c_ = m.nvme[0];
  }
  machine::NvmeController c_;
};

TEST_F(OpalDriveStandInTest, DiscoveryListsTheFourFeatures) {
  // The nonzero fill proves that the zero checked past the last descriptor was written by the
  // receive.
  std::vector<std::uint8_t> d(2048, 0xEE);
  ASSERT_EQ(opal_security_receive(c_, 1, 1, d.data(), d.size()), 0u);
  // The length is big-endian and excludes its own four bytes, so the data ends at length + 4.
  // Descriptors start at 48; a 12-byte TPer body puts Locking at 48 + 4 + 12 = 64.
  const std::uint32_t length = std::uint32_t{d[2]} << 8 | d[3];
  std::vector<std::uint16_t> codes;
  for (std::size_t at = 48; at < length + 4; at += 4 + d[at + 3]) codes.push_back(static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]));
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x0001, 0x0002, 0x0003, 0x0203}));
  EXPECT_EQ(d[64 + 4], 0x0F);  // Locking: supported, enabled, locked, media encryption
  EXPECT_EQ(d[length + 4], 0);  // zeros after the last descriptor

  EXPECT_EQ(opal_security_receive(c_, 2, 1, d.data(), d.size()), win::ERROR_IO_DEVICE);
  machine::NvmeController plain = c_;
  plain.opal.present = false;
  EXPECT_EQ(opal_security_receive(plain, 1, 1, d.data(), d.size()), win::ERROR_NOT_SUPPORTED);
}

TEST_F(OpalDriveStandInTest, ALockedDriveRefusesDiskReads) {
  const std::u16string path = win::to_utf16(platform::nvme_disk_path(c_, c_.namespaces[0]));
  // Opening succeeds while locked; only the read fails, and the same handle works once unlocked.
  win::HANDLE h = win::create_file_w(path, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING, 0);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> block(512);
  win::DWORD n = 0;
  EXPECT_FALSE(win::read_file(h, block.data(), 512, &n));
  EXPECT_EQ(win::get_last_error(), win::ERROR_IO_DEVICE);
  machine::update_state([&](nlohmann::json& s) { set_opal_runtime(s, c_.bdf, {false, 0}); });
  EXPECT_TRUE(win::read_file(h, block.data(), 512, &n));
  EXPECT_EQ(n, 512u);
  win::close_handle(h);
}

TEST_F(OpalDriveStandInTest, RandomCommandsAreDroppedAndLeaveTheDriveAsItWas) {
  std::mt19937 random(29);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> b(random() % 4097);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    // Odd rounds clear the upper halves of the three big-endian packet lengths, capping each at
    // 65535, and put a Call token first in the payload, so parsing can get further than with pure
    // noise.
    if (b.size() > 56 && round % 2) {
      b[16] = b[17] = b[40] = b[41] = b[52] = b[53] = 0;
      b[56] = 0xF8;
    }
    ASSERT_EQ(opal_security_send(c_, 1, kOpalBaseComId, b.data(), b.size()), 0u);
  }
  const OpalRuntime now = opal_runtime(machine::read_state(), c_);
  EXPECT_TRUE(now.locked);
  std::vector<std::uint8_t> reply(4096);
  ASSERT_EQ(opal_security_receive(c_, 1, kOpalBaseComId, reply.data(), reply.size()), 0u);
}

}  // namespace
}  // namespace kalvo::kdriver
