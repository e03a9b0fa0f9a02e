/*
 * Builds DMA spaces on the emulated GPU and driver, and checks what they map, which pages and
 * offsets they hand out, and what remains after release or failure. The DMA tests run on a machine
 * with pools on nodes 0 and 1 and compare the space's answers with the driver's addresses and with
 * the mappings the GPU device holds. Bad input comes in two ways: a pool record changed on its way
 * from the driver, or a fault injected into a driver or registration call. After both, the
 * device's mapping count and the emulator's registration count must be back at zero.
 */
#include "gpu/dma_space.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_fixture.h"
#include "gpu/device_tables.h"
#include "gpu/emulated_gpu.h"
#include "kdriver/dma_arena.h"
#include "machine/faults.h"

namespace kalvo {
namespace {

using testing::GpuEngineTest;
namespace slots = dma_slots;

// The cast makes the product 64-bit. The length serves for Kern and GPU pools alike, so the faults
// below hit a GPU pool only while both kinds have the same number of pages.
constexpr std::uint64_t kPoolBytes = std::uint64_t{kdriver::kKernPages} * 4096;

// The injected registration failure of the range whose host address is the
// arena's for `phys`.
machine::Fault register_fails_at(std::uint64_t phys, std::uint64_t len) {
  // Address and length together single out one registration among the thousands that building a
  // space makes.
  void* host = kdriver::host_address(phys, len);
  return {"cudaHostRegister", fmt::format("host={},len={}", host, len), "fail", 2, 1, 0};
}

class DmaSpaceTest : public GpuEngineTest {
 protected:
  // The order matters: use_gpu replaces the machine the base set up and reopens the driver, so the
  // GPU device has to be made last, from the new kernel_.
  void SetUp() override {
    GpuEngineTest::SetUp();
    // Pools on nodes 0 and 1 (a controller sits on node 1).
    use_gpu([](machine::Machine&) {});
    make_gpu();
  }

  // The driver's descriptions, with the pool record edited by `edit`.
  template <typename Edit>
  DmaDescriptions edited(Edit edit) {
    // The preallocated table still comes from the driver, so a refusal can be traced to the edited
    // record.
    DmaDescriptions d = driver_descriptions(kernel_);
    // The lambda holds its own copies of kernel_ and edit, so the descriptions stay usable after
    // this call returns. The edit runs after the fetch and so has the last word, while the fetch's
    // own status is passed on.
    d.pool = [kernel = kernel_, edit](DmaPoolRecord& r) mutable {
      const int rc = kernel.kernel_get_dma_pool(r);
      edit(r);
      return rc;
    };
    return d;
  }

  // Nothing of the DMA memory is left registered or mapped.
  void expect_all_released() {
    // The device's table and the emulator's registrations are counted apart: an entry erased
    // without being unregistered would show only in the second count.
    EXPECT_EQ(gpu_->mapping_count(), 0u);
    EXPECT_EQ(emulated().host_registration_count(0), 0u);
  }
};

TEST_F(DmaSpaceTest, MapsBothPoolsOfEveryNodeAndEverySlotPage) {
  dma_ = create_dma_space(kernel_, gpu_);
  ASSERT_TRUE(dma_) << log_.dump();
  // The 4 are the Kern and the GPU pool of each of the two nodes.
  EXPECT_EQ(emulated().host_registration_count(0), std::size_t{slots::kCount} + 4);

  const DmaPoolRecord& pool = dma_->pool_record();
  ASSERT_EQ(pool.node_count, 2u);
  EXPECT_EQ(dma_->kern_table_pages(), pool.kern_pgnr - pool.kern_tbl_skip);
  // The offsets form four runs of 128 nodes: Kern device, Kern host, GPU pool device and GPU pool
  // host. Node 1 therefore has entries 1, 129, 257 and 385. Adding an entry to a kernel address
  // gives the mapped address; the difference is taken unsigned and then cast, so it comes out
  // negative when the mapping lies lower.
  const AddrOffsets& offs = dma_->addr_offs();
  for (int node : {0, 1}) {
    GPUDevice::Mapping kern, gpu;
    ASSERT_TRUE(gpu_->find_mapping(pool.kern_addr[node], &kern));
    ASSERT_TRUE(gpu_->find_mapping(pool.gpu_addr[node], &gpu));
    EXPECT_EQ(kern.length, kPoolBytes);
    EXPECT_EQ(offs[node], static_cast<std::int64_t>(kern.device_addr - pool.kern_addr[node]));
    EXPECT_EQ(offs[128 + node], static_cast<std::int64_t>(kern.host_addr - pool.kern_addr[node]));
    EXPECT_EQ(offs[256 + node], static_cast<std::int64_t>(gpu.device_addr - pool.gpu_addr[node]));
    EXPECT_EQ(offs[384 + node], static_cast<std::int64_t>(gpu.host_addr - pool.gpu_addr[node]));
    EXPECT_TRUE(log_.contains(
        spdlog::level::debug,
        fmt::format("DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
                    node, pool.kern_pgnr, pool.kern_addr[node], kern.host_addr, kern.device_addr)));
    EXPECT_TRUE(log_.contains(
        spdlog::level::debug,
        fmt::format("DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
                    node, pool.gpu_pgnr, pool.gpu_addr[node], gpu.host_addr, gpu.device_addr)));
  }
  for (int n = 2; n < 128; ++n)
    for (int base : {0, 128, 256, 384}) ASSERT_EQ(offs[base + n], -1) << base + n;

  // Every slot page is the driver's page of that index, registered with its size.
  const std::vector<PageDesc>& pages = dma_->page_table().pages;
  ASSERT_EQ(pages.size(), std::size_t{slots::kCount});
  // The length is held against both the slot layout and the driver, so the two sets of page sizes
  // cannot drift apart unnoticed.
  for (int i = 0; i < slots::kCount; ++i) {
    ASSERT_EQ(pages[i].phys_addr, kdriver::prealloc_address(i)) << i;
    GPUDevice::Mapping m;
    ASSERT_TRUE(gpu_->find_mapping(pages[i].phys_addr, &m)) << i;
    ASSERT_EQ(m.length, slots::page_bytes(i)) << i;
    ASSERT_EQ(m.length, kdriver::prealloc_page_size(i)) << i;
  }
  EXPECT_EQ(dma_->page_table().gpu, gpu_);
}

// The slot numbers are written out so that a change of layout fails here even if the getters and
// the slot functions change together.
TEST_F(DmaSpaceTest, GettersNameTheirSlots) {
  dma_ = create_dma_space(kernel_, gpu_);
  ASSERT_TRUE(dma_);
  const auto slot = [&](int i) { return kdriver::prealloc_address(i); };
  EXPECT_EQ(dma_->get_ipc_page().phys_addr, slot(0));
  // The second argument counts from 1 and each first argument spans 65 slots, starting at 1025:
  // 1025 + 65 * 3 + 64 = 1284.
  EXPECT_EQ(dma_->get_pd_sq_page(3, 65, false).phys_addr, slot(1284));
  EXPECT_EQ(dma_->get_pd_sq_page(3, 65, true).phys_addr, slot(1284));
  EXPECT_EQ(dma_->get_pd_cq_page(3, 65, false).phys_addr, slot(3105 + 65 * 3 + 64));
  EXPECT_EQ(dma_->get_pd_sq_page(0, 1, false).phys_addr, slot(1025));
  EXPECT_EQ(dma_->get_pd_cq_page(31, 65, false).phys_addr, slot(5184));
  EXPECT_EQ(dma_->get_dg_sq_page(0, 1).phys_addr, slot(1));
  // Here each first argument spans 128 slots from slot 1 on: 1 + 128 * 3 + 127 = 512.
  EXPECT_EQ(dma_->get_dg_sq_page(3, 128).phys_addr, slot(512));
  EXPECT_EQ(dma_->get_dg_cq_page(1, 1).phys_addr, slot(641));
  EXPECT_EQ(dma_->get_pd_dbl_page(0).phys_addr, slot(5185));
  EXPECT_EQ(dma_->get_pd_dbl_page(31).phys_addr, slot(5216));
  EXPECT_EQ(dma_->get_dg_dbl_page(0).phys_addr, slot(5217));
  EXPECT_EQ(dma_->get_dg_dbl_page(3).phys_addr, slot(5220));
  EXPECT_FALSE(dma_->has_bar1_copy());
  // The host and the GPU see the same bytes of a page.
  const PageDesc ipc = dma_->get_ipc_page();
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(ipc.host_addr), kdriver::host_address(ipc.phys_addr, 4096));
  EXPECT_NE(ipc.device_addr, ipc.host_addr);
}

TEST_F(DmaSpaceTest, ReleaseUnregistersAndUnmapsEverything) {
  dma_ = create_dma_space(kernel_, gpu_);
  ASSERT_TRUE(dma_);
  // The page and its mapping are copied out now, because neither can be looked up once the space
  // is gone.
  const PageDesc cq = dma_->get_pd_cq_page(5, 7, false);
  GPUDevice::Mapping m;
  ASSERT_TRUE(gpu_->find_mapping(cq.phys_addr, &m));
  log_.clear();
  dma_.reset();
  expect_all_released();
  // The device logs this text when asked to unmap a range it does not hold, so its absence shows
  // that no range was released twice.
  EXPECT_FALSE(log_.contains("Physical address not mapped")) << log_.dump();
  // The driver must refuse a second unmap of the old address. This covers the process mapping,
  // which the registration count does not see.
  EXPECT_FALSE(kernel_.kernel_unmap_phys(cq.phys_addr, m.mapped_addr, m.length)) << "left mapped in the process";
}

TEST_F(DmaSpaceTest, PoolRecordEdgeCases) {
  // No nodes: no pools, every offset -1, the page table still built.
  dma_ = create_dma_space(kernel_, gpu_, edited([](DmaPoolRecord& r) { r.node_count = 0; }));
  ASSERT_TRUE(dma_) << log_.dump();
  for (std::int64_t off : dma_->addr_offs()) ASSERT_EQ(off, -1);
  EXPECT_EQ(emulated().host_registration_count(0), std::size_t{slots::kCount});
  // Released before the next space is built, so that its registrations are counted from zero.
  dma_.reset();
  expect_all_released();

  // A node named twice: its pools map twice onto the one registration, and
  // go once.
  dma_ = create_dma_space(kernel_, gpu_, edited([](DmaPoolRecord& r) { r.node_ids[1] = r.node_ids[0]; }));
  ASSERT_TRUE(dma_) << log_.dump();
  EXPECT_EQ(emulated().host_registration_count(0), std::size_t{slots::kCount} + 2);
  EXPECT_NE(dma_->addr_offs()[0], -1);
  // Offsets are filed by node id, not by position in node_ids. Both positions name node 0, so node
  // 1 keeps -1.
  EXPECT_EQ(dma_->addr_offs()[1], -1);
  EXPECT_TRUE(log_.contains(fmt::format("GPUDevice: {:#x}~{} already mapped", dma_->pool_record().kern_addr[0],
                                        kPoolBytes)));
  log_.clear();
  dma_.reset();
  expect_all_released();
  EXPECT_FALSE(log_.contains("Physical address not mapped"));
}

TEST_F(DmaSpaceTest, RecordsThatWouldIndexOrWrapOutOfRangeAreRefused) {
  // Each edit breaks one field. A node id of 128 would land on offs[128], the Kern host offset of
  // node 0, and a skip one above the page count would make the table length, count minus skip,
  // wrap around.
  const std::vector<std::pair<std::string, std::function<void(DmaPoolRecord&)>>> cases = {
      {"node count", [](DmaPoolRecord& r) { r.node_count = 129; }},
      {"node id", [](DmaPoolRecord& r) { r.node_ids[1] = 128; }},
      {"kern table skip", [](DmaPoolRecord& r) { r.kern_tbl_skip = r.kern_pgnr + 1; }},
      {"gpu table skip", [](DmaPoolRecord& r) { r.gpu_tbl_skip = r.gpu_pgnr + 1; }},
      {"kern table before its pool", [](DmaPoolRecord& r) { r.kern_tbl_addr[0] = r.kern_addr[0] - 4096; }},
      {"gpu table past its pool", [](DmaPoolRecord& r) { r.gpu_tbl_addr[1] += 4096; }},
      {"table at a far address", [](DmaPoolRecord& r) { r.kern_tbl_addr[1] = 0x7f0000000000ull; }},
  };
  for (const auto& [what, edit] : cases) {
    SCOPED_TRACE(what);
    log_.clear();
    EXPECT_FALSE(create_dma_space(kernel_, gpu_, edited(edit)));
    EXPECT_TRUE(log_.contains(spdlog::level::err, "DMA pool from kernel")) << log_.dump();
    expect_all_released();
  }
}

// A record whose Kern pool claims 0x10004D pages, so that its page-address
// table would be 4 GiB read from a 4-page table: refused before anything is
// mapped, and by the device tables when handed the DMA space's offsets.
TEST_F(DmaSpaceTest, APageTableLongerThanWhatWasMappedIsRefused) {
  DmaPoolRecord bad{};
  {
    std::ifstream in(std::string(KALVO_GPU_TESTDATA) + "/pool_record_unbounded_table.bin", std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&bad), sizeof bad));
  }
  ASSERT_EQ(bad.kern_pgnr, 0x10004Du);
  DmaDescriptions d = driver_descriptions(kernel_);
  // The status is 0, so the refusal has to come from the record's contents and not from a failed
  // fetch.
  d.pool = [&bad](DmaPoolRecord& r) {
    r = bad;
    return 0;
  };
  EXPECT_FALSE(create_dma_space(kernel_, gpu_, d));
  EXPECT_TRUE(log_.contains(spdlog::level::err,
                            "DMA pool from kernel places the Kern page-address table of node 0 outside its pool"))
      << log_.dump();
  expect_all_released();

  dma_ = create_dma_space(kernel_, gpu_);
  ASSERT_TRUE(dma_) << log_.dump();
  // Equal addresses make sure that init_device_tables, given these offsets, refuses the record for
  // its table length and not for pools it does not know.
  EXPECT_EQ(bad.kern_addr[0], dma_->pool_record().kern_addr[0]) << "the fixture has the driver's layout";
  EXPECT_EQ(bad.kern_tbl_addr[0], dma_->pool_record().kern_tbl_addr[0]);
  log_.clear();
  EXPECT_EQ(init_device_tables(bad, dma_->addr_offs()), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Invalid DMA pool table of node 0")) << log_.dump();
  EXPECT_EQ(device_table_buffer_count(), 0u);
}

TEST_F(DmaSpaceTest, EachFailureLogsItsTextAndLeavesNothingRegistered) {
  DmaPoolRecord pool{};
  ASSERT_EQ(kernel_.kernel_get_dma_pool(pool), 0);
  // This is the last of its group of 512 pages. With slots mapped in index order, a failure here
  // or at the final slot leaves a long run of earlier pages to undo.
  const std::uint64_t dg_cq_511 = kdriver::prealloc_address(slots::dg_cq(3, 128));
  ASSERT_EQ(slots::dg_cq(3, 128), slots::kDgCqBase + 511);
  struct Case {
    machine::Fault fault;
    std::string text;
  };
  // The last two texts both come from map_host_mem, which logs the pair for a refused
  // registration; each case looks for one of them.
  const std::vector<Case> cases = {
      {{"DeviceIoControl:0x42400", "", "fail", 31, 1, 0}, "Failed to get DMA pool from kernel"},
      {register_fails_at(pool.kern_addr[1], kPoolBytes), "Failed to map Kern DMA pools from kernel"},
      {register_fails_at(pool.gpu_addr[0], kPoolBytes), "Failed to map GPU DMA pools from kernel"},
      {{"DeviceIoControl:0x4240C", "", "fail", 31, 1, 0}, "Failed to get DMA addrs from kernel"},
      {register_fails_at(dg_cq_511, 16384), "GPUDevice: failed to register host mem"},
      {register_fails_at(kdriver::prealloc_address(slots::kCount - 1), 4096), "Can not register host address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this the fault of the previous case could fire first and hide the one under test.
    machine::clear_faults();
    machine::add_fault(c.fault);
    log_.clear();
    EXPECT_FALSE(create_dma_space(kernel_, gpu_));
    EXPECT_TRUE(log_.contains(spdlog::level::err, c.text)) << log_.dump();
    expect_all_released();
    EXPECT_FALSE(log_.contains("Physical address not mapped"));
  }
  machine::clear_faults();
  dma_ = create_dma_space(kernel_, gpu_);
  EXPECT_TRUE(dma_) << "the failures left nothing in the way";
}

TEST_F(DmaSpaceTest, CpuBrandIsTheMachinesProcessor) {
  EXPECT_EQ(get_cpu_brand(), "Intel(R) Xeon(R) Gold 6430");
}

}  // namespace
}  // namespace kalvo
