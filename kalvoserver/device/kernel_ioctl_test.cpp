// The request core and the wrappers' conventions, against a scripted driver.
#include "device/kernel_ioctl.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "device/kernel_interface.h"
#include "kernel_test_support.h"
#include "log_capture.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/handles.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::Script;
using kalvo::testing::ScriptedDriver;

// Opens a handle on a driver whose replies are scripted: a test sets pending, error and output,
// makes a call, then inspects the request the driver received. handle_ is declared after driver_,
// so members being destroyed in reverse order, it is released first.
class KernelIoctlTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine::init_machine(machine::default_machine(0), false);
    handle_ = driver_.open();
    ASSERT_TRUE(handle_);
  }
  ScriptedDriver driver_;
  std::shared_ptr<KalvoHandle> handle_;
  LogCapture log_;
};

TEST_F(KernelIoctlTest, CompletesAtOnceOrAfterPendingWithTheSameResult) {
  struct Case {
    bool pending;
    win::DWORD error;
    const char* line;  // the core's line on failure
  };
  // 271460 is 0x42464 in decimal, the code passed below. The two messages differ in the space
  // after the bracket, and that shows which path failed.
  const Case cases[] = {
      {false, 0, nullptr},
      {true, 0, nullptr},
      {false, win::ERROR_INVALID_PARAMETER, "[271460]DeviceIoControl failed, error87"},
      {true, win::ERROR_CRC, "[271460] GetOverlappedResult failed, error23"},
  };
  for (const Case& c : cases) {
    driver_.script().pending = c.pending;
    driver_.script().error = c.error;
    driver_.script().output = {'v', '1'};
    log_.clear();
    // Counted before the call, so an event left open on any of the four paths shows up as a
    // difference.
    const std::size_t handles = win::open_handle_count();
    char out[4] = {};
    const bool ok = kernel_ioctl(handle_->os_handle(), 0x42464, "in", 2, out, sizeof out);
    EXPECT_EQ(ok, c.error == 0) << c.pending;
    EXPECT_EQ(win::open_handle_count(), handles) << "the request's event is closed";
    if (c.error == 0) {
      EXPECT_EQ(std::string(out, 2), "v1");
      EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    } else {
      EXPECT_EQ(win::get_last_error(), c.error) << "the request's error survives the clean-up";
      ASSERT_EQ(log_.lines().size(), 1u) << log_.dump();
      EXPECT_EQ(log_.lines()[0].text, c.line);
      EXPECT_EQ(log_.lines()[0].level, spdlog::level::err);
    }
  }
}

// Checks the logging convention for failures: first the core's line with the request code, then
// one line from the wrapper, either the request name with the error or a text of its own.
TEST_F(KernelIoctlTest, FailingRequestsLogTheCoreLineThenTheirOwnAndReturnMinus5) {
  KernelInterface k(handle_);
  // With pending set, error 31 (ERROR_GEN_FAILURE) arrives through the wait, which is why the
  // first line expected below is the GetOverlappedResult one.
  driver_.script().pending = true;
  driver_.script().error = win::ERROR_GEN_FAILURE;
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* line;
  };
  std::string version = "old";
  DmaPoolRecord pool;
  const Case cases[] = {
      {"envelope", [&] { return k.kernel_dg_create({100, 0, 0}); }, "IOCTL_DG_CREATE with error 31"},
      {"envelope", [&] { return k.kernel_vd_resume(1ull << 32); }, "IOCTL_VD_RESUME with error 31"},
      {"plain", [&] { return k.kernel_blk_destroy(3); }, "IOCTL_BLK_DESTROY with error 31"},
      {"plain", [&] { return k.kernel_pd_set_dgid("nqn.x", 1); }, "IOCTL_PD_SET_DGID with error 31"},
      {"own text", [&] { return k.kernel_alloc_id(); }, "Failed to alloc ID"},
      {"own text", [&] { return k.kernel_get_dma_pool(pool); }, "Failed to get DMA pool\n"},
      {"own text", [&] { return k.kernel_get_cpu_nr(); }, "Failed to get cpu nr\n"},
      {"version", [&] { return k.kernel_get_version(version); }, "IOCTL_GET_VERSION with error 31"},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(c.call(), -5) << c.line;
    ASSERT_EQ(log_.lines().size(), 2u) << log_.dump();
    EXPECT_NE(log_.lines()[0].text.find("GetOverlappedResult failed, error31"), std::string::npos);
    EXPECT_EQ(log_.lines()[1].text, c.line);
  }
  EXPECT_EQ(version, "old") << "a failed version request leaves the text alone";

  log_.clear();
  // size_sectors is zero here, yet the result is -5 and not -12, because a failed request returns
  // before the readiness check.
  NVMeDriveInfo info{};
  EXPECT_EQ(k.kernel_nvme_query_info(info), -5);
  EXPECT_EQ(log_.lines().size(), 1u) << "the query has no line of its own";
  // The mapping calls report failure in their own way: address 0 for map and false for unmap, not
  // a negative code.
  EXPECT_EQ(k.kernel_map_phys(0x1000, 4096), 0u);
  EXPECT_FALSE(k.kernel_unmap_phys(0x1000, 0x2000, 4096));
}

TEST_F(KernelIoctlTest, EnvelopesCarryTheSubCodeAndPayload) {
  KernelInterface k(handle_);
  VDDescriptor vd{};
  vd.dg_id = 1;
  vd.vd_id = 2;
  vd.host_queues = 1;
  ASSERT_EQ(k.kernel_vd_create(vd), 0);
  // A reference, not a copy, so after each later call it shows that call's request.
  const Script& s = driver_.script();
  EXPECT_EQ(s.code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP);
  // The envelope has 8 header bytes, 392 payload bytes and 8 trailing bytes, 408 in all; the
  // trailing part starts at offset 400.
  ASSERT_EQ(s.input.size(), 408u);
  EXPECT_EQ(s.output_length, 408u);
  EnvelopeHeader header;
  std::memcpy(&header, s.input.data(), sizeof header);
  EXPECT_EQ(header.sub_code, IOCTL_VD_CREATE);
  EXPECT_EQ(header.payload_length, 392u);
  EXPECT_EQ(std::memcmp(s.input.data() + 8, &vd, sizeof vd), 0);
  EXPECT_EQ(s.input[400], 0) << "trailing bytes are zero";

  // Each size is the payload plus the 16-byte overhead: 16 gives 32, a 4-byte id gives 20, and the
  // 8-byte resume argument gives 24.
  const std::pair<std::function<int()>, std::uint32_t> sizes[] = {
      {[&] { return k.kernel_dg_create({8, 3, 0}); }, 32},
      {[&] { return k.kernel_dg_destroy(3); }, 20},
      {[&] { return k.kernel_dg_reset(3); }, 20},
      {[&] { return k.kernel_vd_destroy(0x10002); }, 20},
      {[&] { return k.kernel_vd_resume(0x10002); }, 24},
  };
  for (const auto& [call, size] : sizes) {
    ASSERT_EQ(call(), 0);
    EXPECT_EQ(s.input.size(), size);
  }
}

// Tries each text field at its exact width and one byte beyond. The widths differ between
// requests: 223 bytes for IOCTL_FORCEKMEM_SET, 224 for IOCTL_PD_SET_DGID.
TEST_F(KernelIoctlTest, TextsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  KernelInterface k(handle_);
  Script& s = driver_.script();
  ASSERT_EQ(k.kernel_forcekmem_set(std::string(223, 'n')), 0);
  ASSERT_EQ(s.input.size(), 223u);
  EXPECT_EQ(s.input.back(), 'n') << "a 223-byte NQN fills the field without a NUL";
  ASSERT_EQ(k.kernel_pd_set_dgid(std::string(224, 'n'), 2), 0);
  EXPECT_EQ(s.input.size(), 228u);
  EXPECT_EQ(s.input[223], 'n');
  // The group id follows the 224-byte field directly, and its low byte comes first, so the value 2
  // is at offset 224.
  EXPECT_EQ(s.input[224], 2);

  // Requests sent so far; the count must be unchanged after the refusals below.
  const int sent = s.requests;
  EXPECT_EQ(k.kernel_forcekmem_set(std::string(224, 'n')), -22);
  EXPECT_EQ(k.kernel_pd_set_dgid(std::string(225, 'n'), 2), -22);
  BlkCreateRecord record{};
  // Without a NUL the path spans all 256 bytes, which get_pdo_name takes as too long. The log line
  // can still print it because field_text stops at the field's width.
  std::memset(record.device_path, 'p', sizeof record.device_path);  // 256 bytes, no NUL
  EXPECT_EQ(get_pdo_name(record), -22);
  EXPECT_EQ(k.kernel_blk_create(record), -22);
  EXPECT_TRUE(log_.contains("Failed to get PDO name of " + std::string(256, 'p')));
  EXPECT_EQ(s.requests, sent);
}

TEST_F(KernelIoctlTest, InstanceNumbersFromTheDriverAreCheckedAgainst0To31) {
  KernelInterface k(handle_);
  Script& s = driver_.script();
  // The reply is a little-endian 32-bit id. 31 is the highest one accepted, and 32 is the first
  // one refused.
  s.output = {31, 0, 0, 0};
  EXPECT_EQ(k.kernel_alloc_id(), 31) << "the id itself is the result";
  s.output = {32, 0, 0, 0};
  EXPECT_EQ(k.kernel_alloc_id(), -5);
  EXPECT_TRUE(log_.contains("IOCTL_ALLOC_ID returned invalid id 32"));

  NVMeDriveInfo ready{};
  ready.size_sectors = 1000;
  // A non-zero size gets the record past the readiness check, so the instance 40 is what fails.
  ready.instance = 40;
  s.output.assign(reinterpret_cast<std::uint8_t*>(&ready), reinterpret_cast<std::uint8_t*>(&ready) + sizeof ready);
  NVMeDriveInfo info{};
  EXPECT_EQ(k.kernel_nvme_query_info(info), -5);
  EXPECT_TRUE(log_.contains("IOCTL_NVME_QUERY_INFO returned invalid instance 40"));
  ready.size_sectors = 0;
  // The script holds a copy of the record's bytes, so a change to ready needs a new assign. The
  // instance is still 40, and the answer of -12 shows that readiness is checked first.
  s.output.assign(reinterpret_cast<std::uint8_t*>(&ready), reinterpret_cast<std::uint8_t*>(&ready) + sizeof ready);
  EXPECT_EQ(k.kernel_nvme_query_info(info), -12) << "not ready, although the request succeeded";
}

TEST_F(KernelIoctlTest, InternalIoSendsTheHeaderAndTheWrittenData) {
  KernelInterface k(handle_);
  Script& s = driver_.script();
  std::vector<std::uint8_t> data(4096, 0x5A);
  // A write sends the 40-byte header followed by 4096 data bytes, 4136 in all, and asks for no
  // output.
  InternalIoRequest io{3, 7, kInternalWrite, 0, reinterpret_cast<std::uintptr_t>(data.data()), 8192, 4096};
  ASSERT_EQ(k.kernel_pci_internal_io(io), 0);
  EXPECT_EQ(s.input.size(), 4136u);
  EXPECT_EQ(s.output_length, 0u);
  EXPECT_EQ(std::memcmp(s.input.data(), &io, 40), 0);
  EXPECT_EQ(s.input[40], 0x5A);

  // The read reuses the 4096-byte buffer with a length of 512, so byte 511 must change while byte
  // 512 keeps the 0x5A from before.
  s.output.assign(512, 0xC3);
  io.type = kInternalRead;
  io.length = 512;
  ASSERT_EQ(k.kernel_pci_internal_io(io), 0);
  EXPECT_EQ(s.input.size(), 40u) << "a read sends only the header";
  EXPECT_EQ(s.output_length, 512u);
  EXPECT_EQ(data[511], 0xC3);
  EXPECT_EQ(data[512], 0x5A);

  // length is still 512 here, but a flush neither sends data nor asks for any.
  io.type = kInternalFlush;
  ASSERT_EQ(k.kernel_pci_internal_io(io), 0);
  EXPECT_EQ(s.input.size(), 40u);
  EXPECT_EQ(s.output_length, 0u);
}

// A default-constructed interface hands the driver call an invalid handle value, so requests fail
// with error 6 (ERROR_INVALID_HANDLE) and the usual -5.
TEST_F(KernelIoctlTest, AChannelWithoutAHandleFailsCleanly) {
  KernelInterface none;
  EXPECT_EQ(none.kernel_blk_destroy(1), -5);
  EXPECT_TRUE(log_.contains("IOCTL_BLK_DESTROY with error 6"));
  EXPECT_EQ(KernelInterface::unsupported_op(), -130);
  EXPECT_EQ(KernelInterface::bar1_pin_stub(), -1);
}

}  // namespace
}  // namespace kalvo
