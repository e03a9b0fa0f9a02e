/*
 * Checks the host's readback of device diagnostics on an emulated GPU: event decoding, fetching
 * and clearing the event list, and draining the printf ring. The GpuDiagTest cases run no kernels;
 * they plant counts, records and ring positions straight into device symbols, or inject copy
 * faults, then look at return codes, out-parameters and captured log lines. The CcBatchTest case
 * instead lets a running consistency check post its own events. There the host must fetch, clear
 * the list and then drop the pending flag before it waits for the next batch.
 */
#include "gpu/gpu_diag.h"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "gpu/device_tables.h"
#include "gpu/emulated_scenario.h"
#include "gpu/gpu_api.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/data_path_fixture.h"
#include "gpu/testing/engine_double.h"
#include "gpu_fixture.h"
#include "log_capture.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

namespace pg = platform::gpu;
using testing::LogCapture;

TEST(CcEvents, EntriesDecode) {
  // Shifting right by 56 leaves kind 1, and masking the low 56 bits leaves 1024, so neither part
  // leaks into the other.
  const CcEventEntry found = decode_cc_event((std::uint64_t{1} << 56) | 1024);
  EXPECT_EQ(found.kind, 1);
  EXPECT_EQ(found.offset, 1024u);
  const CcEventEntry repaired = decode_cc_event((std::uint64_t{3} << 56) | 1024);
  EXPECT_EQ(repaired.kind, 3);
  EXPECT_EQ(repaired.offset, 1024u);
}

class GpuDiagTest : public testing::EmulatedGpuTest {
 protected:
  // The device double is made after the base fixture is up and dropped before the base is torn
  // down, so it never outlives the emulated GPU.
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    device_ = std::make_unique<testing::SeamEngineDevice>();
  }
  void TearDown() override {
    device_.reset();
    EmulatedGpuTest::TearDown();
  }
  // Writes just the 4-byte count; the list entries stay as they are, so a test can claim a length
  // without posting events.
  void set_event_count(std::uint32_t n) {
    ASSERT_EQ(gpu().memcpy_to_symbol(pg::DeviceVar::cc_event_nr, &n, 4, 0), pg::CudaError::success);
  }
  std::unique_ptr<testing::SeamEngineDevice> device_;
};

TEST_F(GpuDiagTest, AnEmptyOrOversizedListIsNotFetched) {
  // Both out-parameters start with junk values, so the 0 and null below prove that the failing
  // fetch wrote them.
  std::uint32_t count = 99;
  const std::uint64_t* entries = reinterpret_cast<const std::uint64_t*>(this);
  LogCapture log;
  EXPECT_EQ(fetch_event_list(*device_, &count, &entries), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(entries, nullptr);
  EXPECT_TRUE(log.lines().empty()) << log.dump();

  // One more than kCcEventMax (8192), the smallest count that must be refused. The marker in the
  // host buffer shows that the refusal comes before any copy.
  set_event_count(8193);
  device_->event_buffer()[0] = 0x77;
  EXPECT_EQ(fetch_event_list(*device_, &count, &entries), -5);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Reported invalid event number: 8193"));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(device_->event_buffer()[0], 0x77);  // nothing copied

  // The clear checks its own argument and answers -22, unlike the fetch, which gives -5 for a bad
  // count read from the device.
  EXPECT_EQ(clear_event_list(*device_, 8193), -22);
  EXPECT_TRUE(log.contains("Invalid event number: 8193"));
}

TEST_F(GpuDiagTest, AFailedCopyIsReported) {
  // A count of 2 passes the range check, so the fetch gets as far as copying the list, where the
  // fault hits. The caller must still see 0, not the 2 already read.
  set_event_count(2);
  machine::add_fault(machine::Fault{"cudaMemcpyFromSymbolAsync", "cc_event_list", "fail", 1, 1, 0});
  std::uint32_t count = 0;
  const std::uint64_t* entries = nullptr;
  EXPECT_EQ(fetch_event_list(*device_, &count, &entries), -5);
  EXPECT_EQ(count, 0u);
  machine::add_fault(machine::Fault{"cudaMemcpyToSymbolAsync", "cc_event_nr", "fail", 1, 1, 0});
  LogCapture log;
  EXPECT_EQ(clear_event_list(*device_, 2), -5);
  EXPECT_TRUE(log.contains("Unable to zero out cc_event_nr"));
}

TEST_F(GpuDiagTest, ThePrintfRingIsReadAsUntrustedData) {
  pg::DevicePtr ring = 0;
  ASSERT_EQ(gpu().device_malloc(&ring, 65536), pg::CudaError::success);
  ASSERT_EQ(gpu().device_memset(ring, 0, 65536), pg::CudaError::success);
  set_printf_buffer(ring);
  // One record claiming 65535 bytes with control characters in its text.
  std::vector<std::uint8_t> record(256, 'x');
  // Bytes 2 and 3 hold the text length, here 65535, while the text itself starts at byte 8 of a
  // 256-byte record.
  record[0] = 0x11;
  record[1] = 0xC8;
  record[2] = record[3] = 0xFF;
  record[8] = '\n';
  ASSERT_EQ(gpu().memcpy_htod(ring, record.data(), record.size()), pg::CudaError::success);
  // The device's write position sits just past the one record, which tells the reader how far to
  // drain.
  const pg::DevicePtr next = ring + 256;
  ASSERT_EQ(gpu().memcpy_to_symbol(pg::DeviceVar::printfBufferPtr, &next, 8, 0), pg::CudaError::success);
  LogCapture log;
  read_assert_info();
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  // The claimed length is cut to what the record can hold, 256 - 8 = 248 bytes: the newline shown
  // as "?" and 247 x's.
  EXPECT_EQ(log.lines()[0].text, "?" + std::string(247, 'x'));

  // Four ring lengths past the start, so the position lies beyond the 65536 bytes allocated and
  // must be rejected rather than followed.
  const pg::DevicePtr outside = ring + 65536 * 4;
  ASSERT_EQ(gpu().memcpy_to_symbol(pg::DeviceVar::printfBufferPtr, &outside, 8, 0), pg::CudaError::success);
  log.clear();
  read_assert_info();
  EXPECT_TRUE(log.contains("Invalid device printf position")) << log.dump();

  set_printf_buffer(0);
  log.clear();
  read_assert_info();
  EXPECT_TRUE(log.contains("Failed to get assert info, 52"));
}

// The device's messages are logged as they come, once each; an assertion's
// read still gets every record of the run, the ones logged before included.
TEST_F(GpuDiagTest, DeviceMessagesAreLoggedAsTheyComeAndAnAssertionReadsThemAll) {
  pg::DevicePtr ring = 0;
  ASSERT_EQ(gpu().device_malloc(&ring, 65536), pg::CudaError::success);
  ASSERT_EQ(gpu().device_memset(ring, 0, 65536), pg::CudaError::success);
  set_printf_buffer(ring);
  // Stores one record in its 256-byte slot, then moves the write position past it: slot 0 gives
  // ring + 256. The text must fit in the 248 bytes after the header.
  auto post = [&](int slot, const std::string& text) {
    std::vector<std::uint8_t> record(256, 0);
    record[0] = 0x11;
    record[1] = 0xC8;
    record[2] = static_cast<std::uint8_t>(text.size());
    std::memcpy(record.data() + 8, text.data(), text.size());
    ASSERT_EQ(gpu().memcpy_htod(ring + slot * 256, record.data(), record.size()), pg::CudaError::success);
    const pg::DevicePtr next = ring + (slot + 1) * 256;
    ASSERT_EQ(gpu().memcpy_to_symbol(pg::DeviceVar::printfBufferPtr, &next, 8, 0), pg::CudaError::success);
  };
  LogCapture log;
  post(0, "DG0 member 2: media error");
  log_device_messages();
  // Nothing was posted since the previous call, so this one must add no line; the count of 1 below
  // depends on it.
  log_device_messages();
  EXPECT_EQ(log.count("GPU: DG0 member 2: media error"), 1u) << log.dump();
  post(1, "assertion text");
  read_assert_info();
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0 member 2: media error")) << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::err, "assertion text")) << log.dump();
  // The ring is unregistered before it is freed, so no later read can use the stale address.
  set_printf_buffer(0);
  gpu().device_free(ring);
}

class CcBatchTest : public testing::DataPathTest {};

// A check of a mirror whose second copy differs at two blocks: the findings
// come one batch at a time (none is added while the host holds a batch), a
// fetch leaves the list, a clear empties it on the device.
TEST_F(CcBatchTest, BatchesAreReadBackAndCleared) {
  make_machine({512, 512});
  const std::vector<testing::RigMember> m = members(0, 2);
  rig_->create_group(1, 2, 256, m);
  {
    // Opening for both input and output keeps the rest of the image; only 7 bytes at offsets 12288
    // and 36864 change.
    std::fstream image(machine::image_path(m[1].image), std::ios::binary | std::ios::in | std::ios::out);
    for (std::uint64_t block : {3, 9}) {
      image.seekp(static_cast<std::streamoff>(block * 4096));
      image.write("differs", 7);
    }
  }
  EngineDevice& device = rig_->device();
  testing::DataPathRig::Staging check;
  check.cc_policy = 2;  // CCP_AUTO_FIX
  check.progress = 0;
  check.rebuild_speed = 1;
  rig_->restage(1, check);
  for (std::uint64_t block : {3, 9}) {
    ASSERT_TRUE(testing::eventually([&] { return ipc::cc_events_pending(rig_->page()); }));
    EXPECT_EQ(ipc::read_background(rig_->page()).dg_id, 1);
    std::uint32_t count = 0;
    const std::uint64_t* entries = nullptr;
    ASSERT_EQ(fetch_event_list(device, &count, &entries), 0);
    ASSERT_EQ(count, 1u);
    // The entries point into the device's own event buffer, not a copy, so the next fetch may
    // overwrite them.
    EXPECT_EQ(entries, reinterpret_cast<const std::uint64_t*>(device.event_buffer()));
    EXPECT_EQ(decode_cc_event(entries[0]).kind, 2) << "CCE_FORCE_RESYNCED";
    EXPECT_EQ(decode_cc_event(entries[0]).offset, block);
    ASSERT_EQ(fetch_event_list(device, &count, &entries), 0);  // a fetch leaves the list
    EXPECT_TRUE(ipc::cc_events_pending(rig_->page()));
    ASSERT_EQ(clear_event_list(device, count), 0);
    // Starts non-zero so that reading 0 proves the entry was wiped. The copy has its own stream
    // because the grids are still running, and one on the default stream would wait for them.
    std::uint64_t first = 1;
    pg::Stream stream = nullptr;
    ASSERT_EQ(gpu().stream_create(&stream), pg::CudaError::success);
    ASSERT_EQ(gpu().memcpy_from_symbol_async(&first, pg::DeviceVar::cc_event_list, 8, 0, stream),
              pg::CudaError::success);
    ASSERT_EQ(gpu().stream_synchronize(stream), pg::CudaError::success);
    gpu().stream_destroy(stream);
    EXPECT_EQ(first, 0u);
    // Dropped only once the list is empty, since the engine adds nothing while the host holds a
    // batch; the next finding can then be posted.
    ipc::clear_cc_events_pending(rig_->page());
  }
  ASSERT_TRUE(testing::eventually([&] { return ipc::read_background(rig_->page()).complete(); }));
  std::uint32_t count = 0;
  const std::uint64_t* entries = nullptr;
  // With both findings consumed and the check complete, the list is empty again, which a fetch
  // reports as -5.
  EXPECT_EQ(fetch_event_list(device, &count, &entries), -5);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace kalvo
