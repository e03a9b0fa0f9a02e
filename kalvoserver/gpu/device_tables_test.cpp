/*
 * Checks how the host's queue-pair descriptors and the driver's pool tables reach device
 * variables, and that no device buffer outlives a failure or a release. The first tests need only
 * host memory. DeviceTablesTest then builds a pool record byte by byte, passes it to
 * init_device_tables on an emulated GPU and reads the device variables back, while injected faults
 * make chosen copies fail. The last test takes real input from create_dma_space and follows it
 * through to kernel launches. The host table is shared by the tests, so those that rely on
 * untouched descriptors refill it with 0xFF first.
 */
#include "gpu/device_tables.h"

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_fixture.h"
#include "gpu/engine_device.h"
#include "gpu/gpu_api.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/engine_double.h"
#include "gpu_fixture.h"
#include "log_capture.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

namespace pg = platform::gpu;

// The cases sit on the seams of the plan. The last PD queue pair is 65 * 31 + 64 = 2079, directly
// below the DG base of 2080, and the last DG one is 2080 + 128 * 3 + 127 = 2591, the final entry
// of 2592.
TEST(NvmeQpTable, IndexPlan) {
  struct Case {
    int index, expected;
  };
  for (const Case& c : {Case{pd_qp_index(0, 1), 0}, Case{pd_qp_index(0, 65), 64}, Case{pd_qp_index(1, 1), 65},
                        Case{pd_qp_index(31, 65), 2079}, Case{dg_qp_index(0, 1), 2080},
                        Case{dg_qp_index(3, 128), 2591}})
    EXPECT_EQ(c.index, c.expected);
  EXPECT_EQ(sizeof(NVMeQPDesc) * kNvmeQpCount, 331776u);
}

// Queue memory the descriptor points at, filled with a pattern first.
struct QueueMemory {
  std::vector<std::uint8_t> doorbells = std::vector<std::uint8_t>(4096, 0xAB);
  // Sized for the larger DG queue plus 16 spare bytes, so that a write past the end hits the
  // pattern and not foreign memory.
  std::vector<std::uint8_t> sq = std::vector<std::uint8_t>(65536 + 16, 0xAB);
  std::vector<std::uint8_t> cq = std::vector<std::uint8_t>(16384 + 16, 0xAB);
  // Only the host address is real memory. The device and physical addresses are made-up numbers
  // that the test compares but does not follow.
  PageDesc page(std::vector<std::uint8_t>& m, std::uint64_t device, std::uint64_t phys) {
    return PageDesc{reinterpret_cast<std::uint64_t>(m.data()), device, phys};
  }
};

TEST(NvmeQpTable, InitFillsOneDescriptorAndZeroesItsQueues) {
  struct Case {
    int kind;
    std::uint32_t stride;
    std::uint16_t qid;
    std::uint64_t sq_doorbell, cq_doorbell;
    std::size_t sq_bytes, cq_bytes;
  };
  // Doorbell offsets are 2 * qid * stride for the SQ and one stride more for the CQ: qid 1 at
  // stride 16 gives 32 and 48, qid 128 at stride 4 gives 1024 and 1028. Kind 2 stands for any
  // value other than kQpKindPd.
  for (const Case& c : {Case{kQpKindPd, 4, 1, 8, 12, 32768, 8192}, Case{kQpKindPd, 16, 1, 32, 48, 32768, 8192},
                        Case{2, 4, 128, 1024, 1028, 65536, 16384}}) {
    SCOPED_TRACE(c.stride);
    QueueMemory m;
    NVMeQPDesc qp;
    // Starting from 0xFF shows which bytes init_nvme_qp leaves alone: device_byte and device_use
    // must still hold it afterwards.
    std::memset(&qp, 0xFF, sizeof qp);
    const PageDesc dbl = m.page(m.doorbells, 0x7000000, 0x1000);
    init_nvme_qp(qp, c.qid, c.stride, dbl, m.page(m.sq, 0x8000000, 0x20000), m.page(m.cq, 0x9000000, 0x30000),
                 c.kind);
    EXPECT_EQ(qp.qid, c.qid);
    EXPECT_EQ(qp.sq_addr_p, 0x20000u);
    EXPECT_EQ(qp.cq_addr_p, 0x30000u);
    EXPECT_EQ(qp.sq_db_d, 0x7000000 + c.sq_doorbell);
    EXPECT_EQ(qp.sq_db_h, dbl.host_addr + c.sq_doorbell);
    EXPECT_EQ(qp.cq_db_d, 0x7000000 + c.cq_doorbell);
    EXPECT_EQ(qp.cq_db_h, dbl.host_addr + c.cq_doorbell);
    EXPECT_EQ(qp.sq_d, 0x8000000u);
    EXPECT_EQ(qp.cq_h, reinterpret_cast<std::uint64_t>(m.cq.data()));
    // The OR is zero only when all four state words are zero.
    EXPECT_EQ(qp.sq_state_a | qp.sq_state_b | qp.cq_state_a | qp.cq_state_b, 0u);
    EXPECT_EQ(qp.phase, 1);
    EXPECT_EQ(qp.device_byte, 0xFF);
    for (std::uint8_t b : qp.device_use) EXPECT_EQ(b, 0xFF);
    // The last byte of the queue and the first one after it pin the cleared length. For a PD queue
    // pair these are bytes 32767 and 32768 of a buffer that is larger than the queue.
    EXPECT_EQ(m.sq[c.sq_bytes - 1], 0);
    EXPECT_EQ(m.sq[c.sq_bytes], 0xAB);  // nothing beyond the queue
    EXPECT_EQ(m.cq[c.cq_bytes - 1], 0);
    EXPECT_EQ(m.cq[c.cq_bytes], 0xAB);
  }
}

class DeviceTablesTest : public testing::EmulatedGpuTest {
 protected:
  // A DMA pool record with `nodes` nodes whose Kern and GPU page-address
  // tables (2 and 1 pages) live in host buffers.
  void make_record(int nodes) {
    // Record and offsets start afresh on each call, but the table vectors keep growing, which is
    // why the offsets below are taken from back().
    record.assign(kDmaPoolRecordBytes, 0);
    offs.fill(-1);
    // The table length is pages minus skip: 3 - 1 = 2 Kern pages and 4 - 3 = 1 GPU page, matching
    // the buffers made below.
    const std::uint32_t kern_skip = 1, gpu_skip = 3, kern_pgnr = 3, gpu_pgnr = 4;
    std::memcpy(&record[0], &nodes, 4);
    std::memcpy(&record[4], &kern_skip, 4);
    std::memcpy(&record[8], &gpu_skip, 4);
    std::memcpy(&record[12], &kern_pgnr, 4);
    std::memcpy(&record[16], &gpu_pgnr, 4);
    for (int i = 0; i < nodes; ++i) {
      const int n = 5 + i;  // node numbers need not start at 0
      record[36 + i] = static_cast<std::uint8_t>(n);
      kern_tables.emplace_back(2 * 4096, static_cast<std::uint8_t>(0x10 + i));
      gpu_tables.emplace_back(4096, static_cast<std::uint8_t>(0x20 + i));
      const std::uint64_t kern_driver = 0x100000000ull * (i + 1), gpu_driver = kern_driver + 0x80000000ull;
      // Four arrays of 128 eight-byte addresses start at 168, 1192, 2216 and 3240 and end at 4264,
      // the record size. They are indexed by node number n, not by the position i in the node
      // list.
      std::memcpy(&record[2216 + 8 * n], &kern_driver, 8);
      std::memcpy(&record[3240 + 8 * n], &gpu_driver, 8);
      // Each table fills its pool's last pages.
      const std::uint64_t kern_pool = kern_driver - 4096ull * kern_skip, gpu_pool = gpu_driver - 4096ull * gpu_skip;
      // This is the tightest valid fit: the Kern table starts 4096 bytes into a 12288-byte pool
      // and is 8192 bytes long, so it ends exactly where the pool does.
      std::memcpy(&record[168 + 8 * n], &kern_pool, 8);
      std::memcpy(&record[1192 + 8 * n], &gpu_pool, 8);
      // Adding this host offset to the invented driver address leads back to the buffer. Growing
      // the outer vector moves the inner ones without moving their data, so offsets of earlier
      // nodes stay right. The device offsets remain -1.
      offs[128 + n] = static_cast<std::int64_t>(reinterpret_cast<std::uint64_t>(kern_tables.back().data()) - kern_driver);
      offs[384 + n] = static_cast<std::int64_t>(reinterpret_cast<std::uint64_t>(gpu_tables.back().data()) - gpu_driver);
    }
  }

  template <typename T, std::size_t N>
  std::array<T, N> read_var(pg::DeviceVar v) {
    std::array<T, N> out{};
    // EXPECT and not ASSERT, because gtest's fatal checks can only be used in functions returning
    // void.
    EXPECT_EQ(gpu().memcpy_from_symbol(out.data(), v, sizeof out, 0), pg::CudaError::success);
    return out;
  }

  const DmaPoolRecord& pool() {
    // The bytes are copied anew on each call, so edits to record count from the next call on. The
    // returned reference is to the one shared pool_.
    std::memcpy(&pool_, record.data(), sizeof pool_);
    return pool_;
  }

  std::vector<std::uint8_t> record;
  DmaPoolRecord pool_{};
  std::array<std::int64_t, kAddrOffsEntries> offs{};
  std::vector<std::vector<std::uint8_t>> kern_tables, gpu_tables;
};

TEST_F(DeviceTablesTest, CopiesTheTablesAndFreesTheBuffers) {
  fill_nvme_qps();
  make_record(2);
  const std::uint64_t before = emulated().allocated_bytes(0);
  ASSERT_EQ(init_device_tables(pool(), offs), 0);
  EXPECT_EQ(device_table_buffer_count(), 4u);
  // Two nodes with 2 Kern pages and 1 GPU page each: 6 pages, 24576 bytes.
  EXPECT_EQ(emulated().allocated_bytes(0) - before, 2 * (2 + 1) * 4096u);

  const auto pool = read_var<std::uint8_t, kDmaPoolRecordBytes>(pg::DeviceVar::dma_pool);
  EXPECT_TRUE(std::equal(pool.begin(), pool.end(), record.begin()));
  // The extra parentheses keep the macro from splitting its arguments at the comma in the template
  // list.
  EXPECT_EQ((read_var<std::int64_t, kAddrOffsEntries>(pg::DeviceVar::addr_offs)), offs);
  // A descriptor never initialised is all 0xFF on the device as well.
  std::array<std::uint8_t, 128> qp{};
  // The last descriptor, at byte 331648, shows that the copy covers the table to its end.
  ASSERT_EQ(gpu().memcpy_from_symbol(qp.data(), pg::DeviceVar::nvme_qps, 128, 2591 * 128), pg::CudaError::success);
  for (std::uint8_t b : qp) ASSERT_EQ(b, 0xFF);

  const auto kern = read_var<std::uint64_t, 128>(pg::DeviceVar::kern_paddr_tbls);
  const auto gpus = read_var<std::uint64_t, 128>(pg::DeviceVar::gpu_paddr_tbls);
  // The record names nodes 5 and 6, so entry 0 stays null, while entry 6 belongs to the second
  // table built and entry 5 to the first.
  EXPECT_EQ(kern[0], 0u);
  ASSERT_NE(kern[6], 0u);
  ASSERT_NE(gpus[5], 0u);
  std::vector<std::uint8_t> copy(2 * 4096);
  ASSERT_EQ(gpu().memcpy_dtoh(copy.data(), kern[6], copy.size()), pg::CudaError::success);
  EXPECT_EQ(copy, kern_tables[1]);
  copy.resize(4096);
  ASSERT_EQ(gpu().memcpy_dtoh(copy.data(), gpus[5], copy.size()), pg::CudaError::success);
  EXPECT_EQ(copy, gpu_tables[0]);

  free_device_buffers();
  EXPECT_EQ(device_table_buffer_count(), 0u);
  EXPECT_EQ(emulated().allocated_bytes(0), before);
}

TEST_F(DeviceTablesTest, AFailedCopyIsReportedAndLeavesNoBuffers) {
  struct Case {
    const char* match;
    const char* text;
  };
  for (const Case& c : {Case{"nvme_qps", "Unable to copy nvme_qps to device memory"},
                        Case{"gpu_paddr_tbls", "Unable to copy gpu_apddr_tbls to device memory"},
                        Case{"bar1_gaddr_pdp2p", "Unable to copy bar1_pdp2p to device memory"}}) {
    SCOPED_TRACE(c.match);
    make_record(1);
    testing::LogCapture log;
    machine::add_fault(machine::Fault{"cudaMemcpyToSymbol", c.match, "fail", 1, 1, 0});
    EXPECT_EQ(init_device_tables(pool(), offs), -5);
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << log.dump();
    EXPECT_EQ(device_table_buffer_count(), 0u);
    // Keeps a fault that was not used up from reaching the next case.
    machine::clear_faults();
  }
}

// The device variables have one entry per node, so a second buffer for node 5 would replace the
// first one's address there and could not be reached through it.
TEST_F(DeviceTablesTest, ANodeNamedTwiceGetsOneTablePerPool) {
  make_record(1);
  const std::uint32_t twice = 2;
  std::memcpy(&record[0], &twice, 4);
  record[37] = record[36];
  const std::uint64_t before = emulated().allocated_bytes(0);
  ASSERT_EQ(init_device_tables(pool(), offs), 0);
  EXPECT_EQ(device_table_buffer_count(), 2u);
  EXPECT_EQ(emulated().allocated_bytes(0) - before, (2 + 1) * 4096u);
  free_device_buffers();
  EXPECT_EQ(emulated().allocated_bytes(0), before);
}

TEST_F(DeviceTablesTest, ARecordWithABrokenPoolIsRefused) {
  make_record(1);
  // A skip of 9 against 3 pages would make the unsigned page count wrap to a huge number instead
  // of going negative.
  const std::uint32_t skip_beyond_pages = 9;
  std::memcpy(&record[4], &skip_beyond_pages, 4);
  testing::LogCapture log;
  EXPECT_EQ(init_device_tables(pool(), offs), -5);
  EXPECT_TRUE(log.contains("Invalid DMA pool table of node 5"));
  EXPECT_EQ(device_table_buffer_count(), 0u);

  // A GPU pool table (3 pages into its 4-page pool) that starts one page
  // before its pool.
  make_record(1);
  std::uint64_t pool_at;
  std::memcpy(&pool_at, &record[1192 + 8 * 5], 8);
  // The pool began 3 pages before its table; moved up by 4 pages it begins 1 page after the
  // table's start.
  pool_at += 4 * 4096;
  std::memcpy(&record[1192 + 8 * 5], &pool_at, 8);
  // Both refusals log the same text, so the first one's message must go before the second is
  // checked.
  log.clear();
  EXPECT_EQ(init_device_tables(pool(), offs), -5);
  EXPECT_TRUE(log.contains("Invalid DMA pool table of node 5")) << log.dump();
  EXPECT_EQ(device_table_buffer_count(), 0u);
}

TEST_F(DeviceTablesTest, UpdateCopiesOnlyTheChangedDescriptors) {
  fill_nvme_qps();
  make_record(0);
  ASSERT_EQ(init_device_tables(pool(), offs), 0);
  // These edits follow the full copy in init_device_tables, so the device sees them only through
  // update_device_qps. Entry 9 is changed but not named, and must keep its old value there.
  for (int i : {5, 7, 9}) nvme_qps()[i].qid = static_cast<std::uint16_t>(i);
  EXPECT_EQ(update_device_qps({}), 0);
  ASSERT_EQ(update_device_qps({7, 5}), 0);
  auto device_qid = [&](int i) {
    std::uint16_t qid = 0;
    // Reads just the qid, at offset 96 of the 128-byte descriptor: for entry 9 that is byte 1248.
    EXPECT_EQ(gpu().memcpy_from_symbol(&qid, pg::DeviceVar::nvme_qps, 2, 128 * i + 96), pg::CudaError::success);
    return qid;
  };
  EXPECT_EQ(device_qid(5), 5);
  EXPECT_EQ(device_qid(7), 7);
  EXPECT_EQ(device_qid(9), 0xFFFF);
}

TEST_F(DeviceTablesTest, UpdateMovesEachRunOfAdjacentDescriptorsInOneCopy) {
  fill_nvme_qps();
  make_record(0);
  ASSERT_EQ(init_device_tables(pool(), offs), 0);
  for (int i : {4, 5, 6, 7, 8, 10}) nvme_qps()[i].qid = static_cast<std::uint16_t>(i);
  // Each device copy takes one use of this entry: two runs, two copies.
  machine::add_fault(machine::Fault{"cudaMemcpy", "HtoD", "delay", 0, 5, 0});
  ASSERT_EQ(update_device_qps({4, 5, 6, 7, 10}), 0);
  const std::vector<machine::Fault> left = machine::list_faults();
  ASSERT_EQ(left.size(), 1u);
  // Five uses minus the two runs, 4-7 and 10, leaves 3. Copying descriptors singly would have
  // taken all five, and one copy spanning 4-10 would have left 4.
  EXPECT_EQ(left[0].count, 3);
  auto device_qid = [&](int i) {
    std::uint16_t qid = 0;
    EXPECT_EQ(gpu().memcpy_from_symbol(&qid, pg::DeviceVar::nvme_qps, 2, 128 * i + 96), pg::CudaError::success);
    return qid;
  };
  for (int i : {4, 5, 6, 7, 10}) EXPECT_EQ(device_qid(i), i);
  EXPECT_EQ(device_qid(8), 0xFFFF) << "a descriptor between the runs is not changed";
}

TEST_F(DeviceTablesTest, UpdateReportsAFailedCopy) {
  testing::LogCapture log;
  machine::add_fault(machine::Fault{"cudaMemcpy", "HtoD", "fail", 1, 1, 0});
  // No init_device_tables is needed before this: the target is a device variable, not a buffer
  // made during set-up.
  EXPECT_EQ(update_device_qps({3}), -5);
  EXPECT_TRUE(log.contains(spdlog::level::err, "cudaMemcpy launch error"));
}

}  // namespace
}  // namespace kalvo

namespace kalvo {
namespace {

// The tables and a launch on the service's own GPU device and DMA space.
class DeviceTablesOnDmaSpaceTest : public testing::GpuEngineTest {};

TEST_F(DeviceTablesOnDmaSpaceTest, TheDriversPoolsReachTheDeviceAndTheKernelsRun) {
  use_gpu([](machine::Machine&) {});
  make_gpu();
  dma_ = create_dma_space(kernel_, gpu_);
  ASSERT_TRUE(dma_) << log_.dump();
  // Must come before init_nvme_qp, since it overwrites the whole table, and both must come before
  // init_device_tables, which copies the table as it stands.
  fill_nvme_qps();
  // Queue 1 of PD instance 0 in its DMA-space pages, with the PD's doorbell page.
  init_nvme_qp(nvme_qps()[pd_qp_index(0, 1)], 1, 4, dma_->get_pd_dbl_page(0), dma_->get_pd_sq_page(0, 1, true),
               dma_->get_pd_cq_page(0, 1, true), kQpKindPd);
  ASSERT_EQ(init_device_tables(dma_->pool_record(), dma_->addr_offs()), 0) << log_.dump();
  EXPECT_EQ(device_table_buffer_count(), 4u);  // Kern and GPU pool tables of nodes 0 and 1

  std::array<std::uint64_t, 128> kern{};
  ASSERT_EQ(gpu().memcpy_from_symbol(kern.data(), pg::DeviceVar::kern_paddr_tbls, sizeof kern, 0),
            pg::CudaError::success);
  EXPECT_NE(kern[0], 0u);
  EXPECT_NE(kern[1], 0u);
  NVMeQPDesc qp{};
  ASSERT_EQ(gpu().memcpy_from_symbol(&qp, pg::DeviceVar::nvme_qps, sizeof qp, 0), pg::CudaError::success);
  EXPECT_EQ(qp.qid, 1);
  // Queue 1 at stride 4 has its SQ doorbell 2 * 1 * 4 = 8 bytes into the page.
  EXPECT_EQ(qp.sq_db_d, dma_->get_pd_dbl_page(0).device_addr + 8);

  const PageDesc ipc_desc = dma_->get_ipc_page();
  IPCPage& page = *reinterpret_cast<IPCPage*>(ipc_desc.host_addr);
  ipc::reset_at_start(page);
  ipc::clear_assert_flags(page);
  const DGMember members[1] = {{0, 1, 1, 0xC9, 1}};
  ipc::StagedDG dg;
  dg.mode = 0;
  dg.state = 2;
  dg.size = 1 << 20;
  dg.members = members;
  ASSERT_TRUE(ipc::stage_active_dg(page, 0, dg));
  {
    // The inner scope ends the thread double and then the engine before the device buffers are
    // freed.
    GpuDeviceEngine engine(*gpu_);
    testing::GpuThreadDouble thread(engine, ipc_desc);
    ASSERT_TRUE(thread.kick());
    EXPECT_EQ(page.primary_block_count, primary_block_count(gpu_multiprocessor_count()));
    ASSERT_TRUE(thread.kick());
    EXPECT_EQ(thread.finished_runs(), 1);
  }
  free_device_buffers();
  EXPECT_EQ(device_table_buffer_count(), 0u);
}

}  // namespace
}  // namespace kalvo
