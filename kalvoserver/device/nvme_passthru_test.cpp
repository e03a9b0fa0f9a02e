// NVMe commands through the storage property requests: the machine's
// controllers answer them, a canned device answers malformed replies.
#include "device/nvme_passthru.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "device/disk_interfaces.h"
#include "device/file_util.h"
#include "device/nvme_identity.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "storage_test_support.h"
#include "sysroot.h"
#include "win/handles.h"

namespace kalvo {
namespace {

using kalvo::testing::CannedDisk;
using kalvo::testing::LogCapture;

void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// An answer of protocol data: header 48/48, data offset and length as given,
// `data` placed at 8 + offset when it fits.
kalvo::testing::CannedAnswer protocol_answer(std::vector<std::uint8_t> data, std::uint32_t offset = 40,
                                             std::uint32_t length = 0, std::uint32_t dword0 = 0) {
  // Captures by value, because the answer runs after protocol_answer has returned and its
  // parameters are gone.
  return [=](win::DWORD, std::uint8_t* b, win::DWORD in, win::DWORD out) -> win::DeviceObject::Answer {
    const win::DWORD size = std::max(in, out);
    put32(b, 48);
    put32(b + 4, 48);
    put32(b + 24, offset);
    // A length of 0 stands for the real size of the data, so a test passes a length only when it
    // wants to state one itself.
    put32(b + 28, length ? length : static_cast<std::uint32_t>(data.size()));
    put32(b + 32, dword0);
    // A test may ask for an offset outside the buffer. The header still announces it, but nothing
    // is copied, so the canned device itself does not write out of bounds.
    if (8 + offset + data.size() <= size) std::memcpy(b + 8 + offset, data.data(), data.size());
    return {win::ERROR_SUCCESS, out};
  };
}

// The smallest controller reply nvme_identify_ctrl accepts: vendor id 0x004D and one namespace.
// Clearing either byte makes it invalid.
std::vector<std::uint8_t> valid_identify() {
  std::vector<std::uint8_t> d(4096, 0);
  d[0] = 0x4d;
  d[516] = 1;
  return d;
}

TEST(NvmeAnswers, IdentifyControllerMustNameAVendorAndNamespaces) {
  LogCapture log;
  // The 0xAA fill is a marker: it would be overwritten if a refused reply were copied out.
  std::vector<std::uint8_t> out(4096, 0xAA);
  // Each round clears one of the two required fields and leaves the other valid, so the refusals
  // cannot be credited to the same check. That is why the message is expected twice.
  for (int field : {0, 516}) {
    std::vector<std::uint8_t> data = valid_identify();
    data[field] = 0;
    CannedDisk dev(protocol_answer(data));
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_identify_ctrl(h, out.data()), -22);
    win::close_handle(h);
  }
  EXPECT_EQ(log.count("Get Identify Controller Data not valid."), 2u);
  EXPECT_EQ(out[0], 0xAA) << "the caller's area is written only on success";
}

TEST(NvmeAnswers, DataOffsetsOutsideTheBufferAreRefused) {
  LogCapture log;
  std::vector<std::uint8_t> out(4096, 0xAA);
  {
    // Offset 48 puts the end of a 4096-byte reply at 8 + 48 + 4096 = 4152, eight bytes past the
    // 4144-byte buffer. The namespace query already stops at its limit of 40, the controller query
    // at the bounds check.
    CannedDisk dev(protocol_answer(valid_identify(), 48));
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_identify_ns(h, 1, out.data()), -22);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Get Identify Namespace Data - ProtocolData Offset/Length not valid."));
    EXPECT_EQ(nvme_identify_ctrl(h, out.data()), -22) << "an offset past 40 would read beyond the buffer";
    EXPECT_EQ(nvme_get_smart(h, out.data()), -22) << "512 bytes from offset 48 still fit, but 0x7FFFFFF0 does not";
    win::close_handle(h);
  }
  {
    // Everything in place, but the device says it returned only 100 bytes.
    CannedDisk dev([](win::DWORD code, std::uint8_t* b, win::DWORD in, win::DWORD out) {
      auto answer = protocol_answer(valid_identify())(code, b, in, out);
      // The buffer bound alone would accept this reply, since its end at 4144 equals the buffer
      // size. It is the comparison with the returned count that refuses it, so stale or zero bytes
      // are not taken for device data.
      answer.returned = 100;
      return answer;
    });
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_identify_ctrl(h, out.data()), -22);
    EXPECT_EQ(nvme_identify_ns(h, 1, out.data()), -22);
    win::close_handle(h);
  }
  {
    // The end works out as 8 + 0x7FFFFFF0 + 512 = 0x800001F8, far beyond the 560-byte SMART
    // buffer. Computed as a signed 32-bit number it would turn negative and slip under the limit.
    CannedDisk dev(protocol_answer(std::vector<std::uint8_t>(512, 1), 0x7FFFFFF0));
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_get_smart(h, out.data()), -22);
    win::close_handle(h);
  }
  EXPECT_EQ(out[0], 0xAA);
}

TEST(NvmeAnswers, FeatureAnswersAreChecked) {
  LogCapture log;
  // An arbitrary start value that shows whether a refused answer touched the output.
  std::uint32_t dword0 = 77;
  {
    // Offset 39 is one below the accepted minimum of 40, while the length of 4 is right, so the
    // offset alone causes the refusal.
    CannedDisk dev(protocol_answer({0, 0, 0, 0}, 39, 4, 5));
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_get_feature(h, 6, 0, dword0), -22);
    EXPECT_TRUE(log.contains(spdlog::level::err, "nvme_get_featulre: ProtocolSpecificData got invalid"));
    win::close_handle(h);
  }
  EXPECT_EQ(dword0, 77u);
  {
    // The data area holds zeroes and the return field holds 2, so reading back 2 shows that the
    // value comes from the header field and not from the data.
    CannedDisk dev(protocol_answer({0, 0, 0, 0}, 40, 4, 2));
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_get_feature(h, 6, 0, dword0), 0);
    EXPECT_EQ(dword0, 2u);
    win::close_handle(h);
  }
  {
    // One wrong header serves three commands, because the get, set and identify paths each test
    // the header before they look at anything else.
    CannedDisk dev([](win::DWORD, std::uint8_t* b, win::DWORD, win::DWORD out) -> win::DeviceObject::Answer {
      put32(b, 40);  // not a protocol data descriptor
      return {win::ERROR_SUCCESS, out};
    });
    win::HANDLE h = dev.open();
    EXPECT_EQ(nvme_get_feature(h, 6, 0, dword0), -22);
    EXPECT_EQ(nvme_set_feature(h, 6, 1), -22);
    EXPECT_TRUE(log.contains(spdlog::level::err, "nvme_set_featulre: Data descriptor header not valid."));
    std::vector<std::uint8_t> out(4096);
    EXPECT_EQ(nvme_identify_ctrl(h, out.data()), -22);
    EXPECT_TRUE(log.contains(spdlog::level::err, "Get Identify Controller Data - data descriptor header not valid."));
    win::close_handle(h);
  }
}

TEST(NvmeAnswers, DeallocateSendsNoRanges) {
  std::vector<std::uint8_t> sent;
  win::DWORD code = 0;
  // Records the control code and a copy of the input bytes. The copy is needed because the buffer
  // belongs to nvme_dealloc and is gone when the checks run. Returning 0 bytes is enough, as
  // nvme_dealloc does not look at the count.
  CannedDisk dev([&](win::DWORD c, std::uint8_t* b, win::DWORD in, win::DWORD) -> win::DeviceObject::Answer {
    code = c;
    sent.assign(b, b + in);
    return {win::ERROR_SUCCESS, 0};
  });
  win::HANDLE h = dev.open();
  EXPECT_EQ(nvme_dealloc(h), 0);
  win::close_handle(h);
  EXPECT_EQ(code, 0x2D9404u);
  ASSERT_EQ(sent.size(), 28u);
  // Seven dwords make up the 28 bytes. The last four must be zero, since they would otherwise
  // point to parameters or ranges.
  std::uint32_t fields[7];
  std::memcpy(fields, sent.data(), 28);
  EXPECT_EQ(fields[0], 0u);
  EXPECT_EQ(fields[1], 1u);
  EXPECT_EQ(fields[2], 0x80000001u);
  for (int i = 3; i < 7; ++i) EXPECT_EQ(fields[i], 0u) << "field " << i;
}

// Runs the path functions against a machine with two controllers set up as opposites: the first
// supports every capability that is tested, the second none of them.
class NvmeCommandTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    // The changes to m_ must come before init_machine, which is handed the finished description.
    m_ = machine::default_machine(2, 16ull << 20);
    m_.nvme[0].oacs = 0x08;
    m_.nvme[0].oncs = 0x0D;  // compare, dataset management, write zeroes
    m_.nvme[1].oacs = 0;
    m_.nvme[1].oncs = 0;
    m_.nvme[1].vwc = 0;
    m_.nvme[1].namespaces[0].dlfeat = 2;  // deallocated blocks read as ones
    m_.nvme[0].smart.temperature = 330;
    machine::init_machine(m_, false);
    std::set<std::string> disks;
    enum_disk_interfaces(disks, false, true);
    // The enumeration gives a set of paths with no controller index, so the first controller's
    // disk is recognised by a piece of its path and whatever else is found becomes disk1_.
    for (const auto& p : disks) (p.find("#5&000041&") != std::string::npos ? disk0_ : disk1_) = p;
  }
  machine::Machine m_;
  std::string disk0_, disk1_;
  LogCapture log_;
};

TEST_F(NvmeCommandTest, CapabilitiesFollowTheIdentifyData) {
  // An empty path means that SetUp did not find the disk; stopping here keeps that apart from a
  // failing command.
  ASSERT_FALSE(disk0_.empty());
  ASSERT_FALSE(disk1_.empty());
  std::uint64_t caps = 0;
  ASSERT_EQ(nvme_identify_by_path(disk0_, caps), 0);
  // The sum of all six bits: 0x01 from oacs 0x08; 0x02, 0x08 and 0x10 from oncs 0x0D; 0x20 for the
  // write cache and 0x04 for blocks that read as zero after deallocation.
  EXPECT_EQ(caps, 0x3Fu);
  ASSERT_EQ(nvme_identify_by_path(disk1_, caps), 0);
  // caps still holds 0x3F from the first disk, so a result of 0 also proves that the function
  // resets it.
  EXPECT_EQ(caps, 0u) << "DLFEAT 2 leaves the reads-as-zero bit clear";
  // An open failure comes back as the negated Windows error, here 2 for a file that is not found.
  EXPECT_EQ(nvme_identify_by_path("\\\\?\\scsi#disk&ven_nvme&prod_none#0", caps), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to CreateFile \\\\?\\scsi#disk&ven_nvme&prod_none#0: 2"));
}

TEST_F(NvmeCommandTest, SmartAndWriteCacheFeature) {
  std::vector<std::uint8_t> smart(512, 0);
  ASSERT_EQ(nvme_get_smart_by_path(disk0_, smart.data()), 0);
  // The temperature is little-endian in bytes 1 and 2, right after the warning byte, and is given
  // in kelvin: 330 is stored as 0x4A, 0x01. Byte 3 is the available spare in percent.
  EXPECT_EQ(smart[1] | smart[2] << 8, 330);
  EXPECT_EQ(smart[3], 100);

  bool on = false;
  ASSERT_EQ(nvme_get_feature_by_path(disk0_, on), 0);
  EXPECT_TRUE(on);
  // Each set is followed by a get on a newly opened handle, so the state has to live in the device
  // and not in the handle.
  ASSERT_EQ(nvme_set_feature_by_path(disk0_, false), 0);
  ASSERT_EQ(nvme_get_feature_by_path(disk0_, on), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(nvme_set_feature_by_path(disk0_, true), 0);
  ASSERT_EQ(nvme_get_feature_by_path(disk0_, on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(nvme_set_feature_by_path(disk1_, true), -5) << "no volatile write cache to switch on";
}

TEST_F(NvmeCommandTest, DeallocateZeroesTheNamespaceAndDataMovesThroughTheDiskPath) {
  std::vector<std::uint8_t> data(8192, 0x5A), back(8192, 0);
  // The last argument picks the direction: false writes, true reads. The round trip first proves
  // that the pattern reached the disk, without which the zeroes below would prove nothing.
  ASSERT_EQ(disk_rw_at(disk0_, data.data(), 1 << 20, 8192, false), 0);
  ASSERT_EQ(disk_rw_at(disk0_, back.data(), 1 << 20, 8192, true), 0);
  EXPECT_EQ(back, data);
  ASSERT_EQ(nvme_dealloc_by_path(disk0_), 0);
  // back still holds the 0x5A pattern here, so the zeroes must come from this read.
  ASSERT_EQ(disk_rw_at(disk0_, back.data(), 1 << 20, 8192, true), 0);
  EXPECT_EQ(back, std::vector<std::uint8_t>(8192, 0));
  std::uint64_t size = 0;
  EXPECT_EQ(get_disk_size(disk0_, size), 0);
  EXPECT_EQ(size, 16ull << 20) << "the image keeps its length";
}

TEST_F(NvmeCommandTest, RequestFailuresFromTheFaultTable) {
  // 0x2D1400 is the property query, shared by identify, SMART and get feature. One fault therefore
  // reaches all three, and the differing results -22 and -5 are each function's own choice.
  machine::add_fault({"DeviceIoControl:0x2D1400", disk0_, "fail", 1117, -1, 0});
  std::uint64_t caps = 0;
  EXPECT_EQ(nvme_identify_by_path(disk0_, caps), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Identify Controller: DeviceIoControl failed: 1117"));
  bool on = true;
  EXPECT_EQ(nvme_get_feature_by_path(disk0_, on), -5);
  std::vector<std::uint8_t> smart(512);
  EXPECT_EQ(nvme_get_smart_by_path(disk0_, smart.data()), -22);
  EXPECT_EQ(nvme_identify_by_path(disk1_, caps), 0) << "only the named device fails";
  machine::clear_faults();
  // 0x2D9404 is the code nvme_dealloc sends. The query fault is cleared first so that this failure
  // has a single cause.
  machine::add_fault({"DeviceIoControl:0x2D9404", "", "fail", 1117, 1, 0});
  EXPECT_EQ(nvme_dealloc_by_path(disk0_), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "nvme_dealloc: DeviceIoControl failed"));
}

}  // namespace
}  // namespace kalvo
