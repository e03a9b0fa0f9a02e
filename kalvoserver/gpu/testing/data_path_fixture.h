// The fixture of the data-path tests: a simulated machine with NVMe
// controllers on the product driver, the engine started by DataPathRig,
// random data, waits with deadlines, and raw access to a drive-group queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "clock/clock.h"
#include "gpu/kernels/raid_layout.h"
#include "gpu/testing/data_path_rig.h"
#include "eventually.h"
#include "gpu_fixture.h"
#include "kdriver/dma_arena.h"
#include "kdriver/nvme_io.h"

namespace kalvo::testing {

namespace layout = kernels::layout;
inline constexpr std::uint32_t kBlock = 4096;

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

class DataPathTest : public EmulatedGpuTest {
 protected:
  // `lba_sizes` gives each controller's LBA size; all on the product driver.
  void make_machine(const std::vector<std::uint32_t>& lba_sizes) {
    machine_ = machine::default_machine(static_cast<int>(lba_sizes.size()), 256ull << 20);
    for (std::size_t i = 0; i < lba_sizes.size(); ++i) {
      machine_.nvme[i].driver = "kalvo";
      machine_.nvme[i].namespaces[0].lba_size = lba_sizes[i];
    }
    use_machine(machine_);
    rig_ = std::make_unique<DataPathRig>();
  }
  void TearDown() override {
    rig_.reset();
    platform::set_time_scale(1);
    EmulatedGpuTest::TearDown();
  }

  // Members from controllers [first, first + n); every odd one forwards its doorbells.
  std::vector<RigMember> members(int first, int n) {
    std::vector<RigMember> out;
    for (int i = first; i < first + n; ++i) out.push_back(rig_->add_member(machine_.nvme[i], i % 2 == 1));
    return out;
  }

  machine::Machine machine_;
  std::unique_ptr<DataPathRig> rig_;
};

// Commands written straight into a drive-group queue, as a faulty driver might.
class RawQueue {
 public:
  RawQueue(DataPathRig& rig, int dg, int q) : q_(q) {
    sq_ = reinterpret_cast<nvme::SubmissionEntry*>(rig.dma().get_dg_sq_page(dg, q).host_addr);
    cq_ = reinterpret_cast<nvme::CompletionEntry*>(rig.dma().get_dg_cq_page(dg, q).host_addr);
    doorbells_ = reinterpret_cast<std::uint32_t*>(rig.dma().get_dg_dbl_page(dg).host_addr);
    kern_ = rig.dma().pool_record().kern_addr[0];
  }
  // Page `i` of the driver's first Kern pool, counted from its end.
  std::uint64_t page_phys(int i) const { return kern_ + (kdriver::kKernPages - 1 - i) * 4096ull; }
  std::uint8_t* page(int i) const { return kdriver::host_address(page_phys(i), 4096); }

  // Submits without waiting; the command's cid.
  std::uint16_t submit(nvme::SubmissionEntry c) {
    c.cid = static_cast<std::uint16_t>(0x4000 + tail_);
    sq_[tail_] = c;
    tail_ = (tail_ + 1) % 1024;
    platform::bus::write_doorbell(&doorbells_[2 * q_], tail_);
    return c.cid;
  }

  // Submits and waits; the completion's status without the phase.
  std::uint16_t run(nvme::SubmissionEntry c) { return reap(submit(c)); }

  // Waits for the next completion, that of command `cid` (the one submitted
  // last); its status without the phase.
  std::uint16_t reap(std::uint16_t cid) {
    nvme::CompletionEntry* e = &cq_[head_];
    EXPECT_TRUE(eventually([&] { return (std::atomic_ref<std::uint16_t>(e->status).load() & 1) == 1; }));
    EXPECT_EQ(e->cid, cid);
    EXPECT_EQ(e->sq_head, tail_);
    EXPECT_EQ(e->sq_id, q_);
    ++head_;
    platform::bus::write_doorbell(&doorbells_[2 * q_ + 1], head_);
    return nvme::status_of(e->status);
  }

 private:
  int q_;
  nvme::SubmissionEntry* sq_;
  nvme::CompletionEntry* cq_;
  std::uint32_t* doorbells_;
  std::uint64_t kern_;
  std::uint32_t tail_ = 0, head_ = 0;
};

inline nvme::SubmissionEntry io(std::uint8_t opcode, std::uint32_t nsid, std::uint64_t slba, std::uint32_t blocks,
                         std::uint64_t prp1, std::uint64_t prp2 = 0) {
  nvme::SubmissionEntry c{};
  c.opcode = opcode;
  c.nsid = nsid;
  c.prp1 = prp1;
  c.prp2 = prp2;
  c.cdw10 = static_cast<std::uint32_t>(slba);
  c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  c.cdw12 = blocks - 1;
  return c;
}

}  // namespace kalvo::testing
