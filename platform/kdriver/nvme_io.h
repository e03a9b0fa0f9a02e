// The NVMe I/O queue format, as the controllers, the kernel driver and the
// GPU's device code all speak it: 64-byte submission entries, 16-byte
// completion entries with the phase tag, the I/O opcodes and the status codes
// used here. Plain layout only, so both builds of the device code can use it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define KALVO_NVME_FN __host__ __device__ constexpr
#else
#define KALVO_NVME_FN constexpr
#endif

namespace kalvo::nvme {

constexpr std::uint32_t kPageBytes = 4096;       // memory page size of every PRP
constexpr std::uint32_t kPrpsPerPage = kPageBytes / 8;

struct SubmissionEntry {
  std::uint8_t opcode;
  std::uint8_t flags;  // bits 6-7: PSDT, 0 = PRPs
  std::uint16_t cid;
  std::uint32_t nsid;
  std::uint32_t cdw2, cdw3;
  std::uint64_t mptr;
  std::uint64_t prp1;
  std::uint64_t prp2;
  std::uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
static_assert(sizeof(SubmissionEntry) == 64);
static_assert(offsetof(SubmissionEntry, prp1) == 24);
static_assert(offsetof(SubmissionEntry, cdw10) == 40);

struct CompletionEntry {
  std::uint32_t dw0;
  std::uint32_t dw1;
  std::uint16_t sq_head;
  std::uint16_t sq_id;
  std::uint16_t cid;
  std::uint16_t status;  // bit 0 phase tag, bits 1-8 SC, 9-11 SCT, 14 more, 15 do not retry
};
static_assert(sizeof(CompletionEntry) == 16);

// A Dataset Management range (16 bytes each, up to 256 in one page).
struct DsmRange {
  std::uint32_t attributes;
  std::uint32_t length;  // logical blocks
  std::uint64_t slba;
};
static_assert(sizeof(DsmRange) == 16);
constexpr std::uint32_t kDsmMaxRanges = 256;
constexpr std::uint32_t kDsmDeallocate = 1u << 2;  // cdw11 AD

enum Opcode : std::uint8_t {
  kFlush = 0x00,
  kWrite = 0x01,
  kRead = 0x02,
  kWriteUncorrectable = 0x04,
  kWriteZeroes = 0x08,
  kDatasetManagement = 0x09,
};

// Status field without the phase tag: SC | SCT << 8 | DNR << 14 (the layout
// of completion bits 1-15).
KALVO_NVME_FN std::uint16_t status_code(std::uint8_t sct, std::uint8_t sc, bool dnr) {
  return static_cast<std::uint16_t>(sc | (sct & 7) << 8 | (dnr ? 1u << 14 : 0u));
}
constexpr std::uint16_t kSuccess = 0;
constexpr std::uint16_t kInvalidOpcode = status_code(0, 0x01, true);
constexpr std::uint16_t kInvalidField = status_code(0, 0x02, true);
constexpr std::uint16_t kDataTransferError = status_code(0, 0x04, false);
constexpr std::uint16_t kInternalError = status_code(0, 0x06, false);
constexpr std::uint16_t kInvalidNamespace = status_code(0, 0x0B, true);
constexpr std::uint16_t kPrpOffsetInvalid = status_code(0, 0x13, true);
constexpr std::uint16_t kLbaOutOfRange = status_code(0, 0x80, true);
constexpr std::uint16_t kWriteFault = status_code(2, 0x80, false);
constexpr std::uint16_t kUnrecoveredReadError = status_code(2, 0x81, false);
// A read or write of a range a self-encrypting drive keeps locked.
constexpr std::uint16_t kAccessDenied = status_code(2, 0x86, true);

// The completion's 16-bit status word for a status field and a phase tag.
KALVO_NVME_FN std::uint16_t completion_status(std::uint16_t status, std::uint8_t phase) {
  return static_cast<std::uint16_t>(status << 1 | (phase & 1));
}
KALVO_NVME_FN std::uint16_t status_of(std::uint16_t completion_status) { return completion_status >> 1; }

}  // namespace kalvo::nvme
