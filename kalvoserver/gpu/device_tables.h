// The tables the host prepares for the GPU kernels: the nvme_qps table of
// queue-pair descriptors (one host copy here, one device variable of the same
// name), the one-time copy of the DMA pool description and page tables into
// device variables, the copy of changed descriptors before each launch, and
// the release of the device buffers made on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "device/kernel_records.h"
#include "gpu/page_desc.h"

namespace kalvo {

constexpr int kNvmeQpCount = 2592;
constexpr int kPdQueuePairs = 65;   // queue pairs per PD instance (qid 1-65)
constexpr int kDgQueuePairs = 128;  // queue pairs per DG (qid 1-128)
constexpr int kDgQpBase = 2080;
constexpr int kQpKindPd = 1;        // init_nvme_qp kind of a PD queue pair; any other: DG
constexpr std::size_t kDmaPoolRecordBytes = 4264;
constexpr std::size_t kAddrOffsEntries = 512;

// One queue-pair descriptor, read by the device without conversion.
struct NVMeQPDesc {
  std::uint64_t sq_addr_p;  // driver address of the SQ page
  std::uint64_t sq_db_d;    // device address of the SQ tail doorbell
  std::uint64_t sq_db_h;    // host address of the SQ tail doorbell
  std::uint32_t sq_state_a;
  std::uint32_t sq_state_b;
  std::uint64_t cq_addr_p;  // driver address of the CQ page
  std::uint64_t cq_db_d;    // device address of the CQ head doorbell
  std::uint64_t cq_db_h;    // host address of the CQ head doorbell
  std::uint32_t cq_state_a;
  std::uint32_t cq_state_b;
  std::uint64_t sq_d, sq_h;  // device and host address of the SQ memory
  std::uint64_t cq_d, cq_h;  // device and host address of the CQ memory
  std::uint16_t qid;
  std::uint8_t device_byte;  // the device's; the host leaves it alone
  std::uint8_t phase;        // expected phase tag
  std::uint8_t device_use[28];
};
static_assert(sizeof(NVMeQPDesc) == 128);
static_assert(offsetof(NVMeQPDesc, sq_state_a) == 24);
static_assert(offsetof(NVMeQPDesc, cq_addr_p) == 32);
static_assert(offsetof(NVMeQPDesc, cq_state_a) == 56);
static_assert(offsetof(NVMeQPDesc, sq_d) == 64);
static_assert(offsetof(NVMeQPDesc, cq_h) == 88);
static_assert(offsetof(NVMeQPDesc, qid) == 96);
static_assert(offsetof(NVMeQPDesc, phase) == 99);
static_assert(offsetof(NVMeQPDesc, device_use) == 100);

// The host copy. Written by the start path, the gpu thread and the PD and DG
// code under the service mutex; copied to the device only while no kernel runs.
std::span<NVMeQPDesc, kNvmeQpCount> nvme_qps();
// Every byte of the host copy = 0xFF (service start, before anything else).
void fill_nvme_qps();

// Descriptor index of queue `qid` (from 1) of PD instance `inst` / DG `dg`.
constexpr int pd_qp_index(int inst, int qid) { return kPdQueuePairs * inst + (qid - 1); }
constexpr int dg_qp_index(int dg, int qid) { return kDgQpBase + kDgQueuePairs * dg + (qid - 1); }

// Fills one descriptor for queue `qid` with doorbells at 2 qid stride (SQ
// tail) and (2 qid + 1) stride (CQ head) of the doorbell page, and zeroes the
// queue memory. kind kQpKindPd: a PD queue pair (32 KiB SQ, 8 KiB CQ); any
// other: a DG queue pair (64 KiB SQ, 16 KiB CQ). Bytes 98 and 100-127 are kept.
void init_nvme_qp(NVMeQPDesc& qp, std::uint16_t qid, std::uint32_t stride, const PageDesc& doorbells,
                  const PageDesc& sq, const PageDesc& cq, int kind);

// BAR1 values for init_device_tables; all zero in this system.
struct Bar1Tables {
  std::uint64_t paddr_base = 0;
  std::uint64_t gaddr_base = 0;
  std::uint64_t page_nr = 0;
  const std::uint64_t* paddr_tbl = nullptr;  // page_nr entries
  std::uint64_t pdprp = 0;
  std::uint64_t pdp2p = 0;
  const std::uint64_t* counter_pages = nullptr;  // 3 entries, or none
};

// Copies the DMA pool record, addr_offs (512 entries), the whole host
// nvme_qps and the pools' page-address tables to the device, then runs the
// set-up kernel f81: 0, -5 (a copy failed, or a page-address table does not
// lie wholly inside its pool as `pool` and `addr_offs` describe the mapping)
// or -12 (no device memory). A failure leaves no device buffer behind.
int init_device_tables(const DmaPoolRecord& pool, std::span<const std::int64_t, kAddrOffsEntries> addr_offs,
                       const Bar1Tables& bar1 = {});

// Copies the named descriptors (ascending) from the host copy to the device:
// 0 or -5.
int update_device_qps(const std::set<int>& changed);

// Frees the device buffers made by init_device_tables.
void free_device_buffers();

// For tests: the device buffers init_device_tables holds now.
std::size_t device_table_buffer_count();

}  // namespace kalvo
