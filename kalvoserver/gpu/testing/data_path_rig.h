// A drive-group data path set up the way the service sets it up, for tests
// and benchmarks: the GPU engine started on the simulated machine (GPU device,
// DMA space, device tables), member drives prepared as the PD code does
// (controller disabled, doorbells mapped or forwarded, reset, queue pairs
// written into nvme_qps, state online in the IPCPage), drive groups staged and
// their queues set up, virtual drives created in the kernel driver with their
// descriptor, and I/O through each virtual drive's disk with the platform's
// disk calls.
//
// The machine in KALVO_SYSROOT must hold the NVMe controllers the test uses,
// bound to the product driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/kernel_interface.h"
#include "gpu/gpu_start.h"
#include "gpu/ipc_page.h"
#include "gpu/testing/engine_double.h"
#include "machine/machine.h"

namespace kalvo::testing {

struct RigMember {
  int instance = -1;
  std::uint32_t nsid = 1;
  std::uint16_t lba_shift = 9;
  std::uint64_t data_bytes = 0;  // the member's usable bytes
  std::string image;  // the namespace image of the member
  std::uint8_t pd_type = 1;  // its PhysicalDriveType as the kernels see it (1: NVMe PCIe)
};

class DataPathRig {
 public:
  // Starts the GPU engine; throws std::runtime_error when a step fails.
  DataPathRig();
  ~DataPathRig();
  DataPathRig(const DataPathRig&) = delete;
  DataPathRig& operator=(const DataPathRig&) = delete;

  // Prepares this controller of the machine as a member drive (doorbell
  // forwarding on or off).
  RigMember add_member(const machine::NvmeController& controller, bool forwarding);
  // Sets a member up again as the service sets up a member put back (after
  // its controller was stopped for a failure): its controller reset onto
  // empty queues, its queue descriptors made again for the next launch, its
  // state online. The caller relaunches.
  void set_up_again(const RigMember& member);

  // Creates drive group `dg` in the driver, stages it active (optimal) with
  // these members and relaunches the kernels with its queues set up.
  void create_group(int dg, std::uint16_t mode, std::uint64_t blocks, const std::vector<RigMember>& members);

  // Stages group `dg` again with this state and background fields (each
  // member's state as its IPCPage slot holds it now) and relaunches.
  struct Staging {
    std::uint16_t state = 2;  // DGS_OPTIMAL
    std::uint64_t progress = ~std::uint64_t{0};
    std::uint8_t cc_policy = 0;
    bool zero_init = false;
    std::uint8_t rebuild_speed = 16;
  };
  void restage(int dg, const Staging& staging);

  // Starts virtual drive `vd` of group `dg` (blocks [offset, offset + count))
  // with the descriptor the service sends; returns its disk number.
  int create_virtual_drive(int dg, int vd, std::uint64_t offset, std::uint64_t count, std::uint16_t mode,
                           int members);

  // Relaunches the kernels (the kick).
  void relaunch();
  // Holds the lost-block record a completion waits for, or lets it be
  // stored (GpuThreadDouble::hold_lost_record).
  void hold_lost_record(bool held);

  IPCPage& page() { return *engine_.ipc; }
  EngineDevice& device() { return *device_; }
  KernelInterface& kernel() { return kernel_; }
  DMASpace& dma() { return *engine_.dma; }

 private:
  KernelInterface kernel_;
  GpuEngine engine_;
  std::unique_ptr<SeamEngineDevice> device_;
  std::unique_ptr<GpuThreadDouble> thread_;
  std::vector<PageDesc> doorbell_maps_;
  // Per PD instance: the doorbells and queue count its descriptors use.
  struct MemberQueues {
    PageDesc doorbells;
    std::uint32_t stride = 4;
    int queues = 0;
  };
  std::map<int, MemberQueues> member_queues_;
  void describe_queues(int instance);
  struct Group {
    std::uint16_t mode = 0;
    std::uint64_t blocks = 0;
    std::vector<DGMember> members;
  };
  Group groups_[kIpcDgCount];
};

// The virtual drive's disk as a program sees \\.\PhysicalDriveN.
class DiskHandle {
 public:
  explicit DiskHandle(int disk_number);
  ~DiskHandle();
  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;

  // The Windows error of the call (0 on success); `moved` bytes transferred.
  std::uint32_t write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t* moved = nullptr);
  std::uint32_t read(std::uint64_t offset, void* data, std::uint32_t length, std::uint32_t* moved = nullptr);

 private:
  void* handle_;
};

// Contents of bytes [offset, offset + length) of an image file of the machine.
std::vector<std::uint8_t> read_image(const std::string& image, std::uint64_t offset, std::uint64_t length);
// Overwrites bytes of an image file of the machine, as a failing medium might;
// throws std::runtime_error when the write fails.
void write_image(const std::string& image, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

}  // namespace kalvo::testing
