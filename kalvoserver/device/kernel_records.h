// The kernel driver's request codes and the byte layouts of its request
// records, shared by every subsystem that talks to the driver. Each record is
// laid out byte for byte as the driver reads and writes it (little-endian, no
// padding); the static checks below pin every size and the offsets the
// service relies on.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kalvo {

static_assert(std::endian::native == std::endian::little, "the driver's records are little-endian");

// CTL_CODE(FILE_DEVICE_CONTROLLER, 0x900 + n, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr std::uint32_t kernel_request_code(std::uint32_t n) { return (4u << 16) | ((0x900u + n) << 2); }

constexpr std::uint32_t IOCTL_GET_DMA_POOL = kernel_request_code(0x00);
constexpr std::uint32_t IOCTL_MAP_PHYS = kernel_request_code(0x01);
constexpr std::uint32_t IOCTL_UNMAP_PHYS = kernel_request_code(0x02);
constexpr std::uint32_t IOCTL_GET_PREALLOC_MEM = kernel_request_code(0x03);
constexpr std::uint32_t IOCTL_NVME_QUERY_INFO = kernel_request_code(0x04);
constexpr std::uint32_t IOCTL_PCI_NVME_DEALLOC = kernel_request_code(0x05);
constexpr std::uint32_t IOCTL_PCI_NVME_RESET = kernel_request_code(0x06);
constexpr std::uint32_t IOCTL_ALLOC_ID = kernel_request_code(0x07);
constexpr std::uint32_t IOCTL_FREE_ID = kernel_request_code(0x08);
constexpr std::uint32_t IOCTL_BLK_CREATE = kernel_request_code(0x09);
constexpr std::uint32_t IOCTL_BLK_DESTROY = kernel_request_code(0x0A);
constexpr std::uint32_t IOCTL_BLK_RESET = kernel_request_code(0x0B);
constexpr std::uint32_t IOCTL_DG_CREATE = kernel_request_code(0x0C);
constexpr std::uint32_t IOCTL_DG_DESTROY = kernel_request_code(0x0D);
constexpr std::uint32_t IOCTL_VD_CREATE = kernel_request_code(0x0E);
constexpr std::uint32_t IOCTL_VD_DESTROY = kernel_request_code(0x0F);
constexpr std::uint32_t IOCTL_VD_RESUME = kernel_request_code(0x11);
constexpr std::uint32_t IOCTL_GET_CPU_NR = kernel_request_code(0x13);
constexpr std::uint32_t IOCTL_DG_RESET = kernel_request_code(0x15);
constexpr std::uint32_t IOCTL_DBLFW_SETUP = kernel_request_code(0x16);
constexpr std::uint32_t IOCTL_DBLFW_CLEAR = kernel_request_code(0x17);
constexpr std::uint32_t IOCTL_GET_VERSION = kernel_request_code(0x18);
constexpr std::uint32_t IOCTL_FORCEKMEM_SET = kernel_request_code(0x19);
constexpr std::uint32_t IOCTL_PCI_INTERNAL_IO = kernel_request_code(0x1B);
constexpr std::uint32_t IOCTL_SEC_SEND = kernel_request_code(0x1D);
constexpr std::uint32_t IOCTL_SEC_RECV = kernel_request_code(0x1E);
constexpr std::uint32_t IOCTL_PD_SET_DGID = kernel_request_code(0x1F);
constexpr std::uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = kernel_request_code(0x20);

// The StorPort request that hands the service-request envelope to the driver.
constexpr std::uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

static_assert(IOCTL_GET_DMA_POOL == 0x42400 && IOCTL_DG_RESET == 0x42454 &&
              IOCTL_PCI_INTERNAL_IO == 0x4246C && IOCTL_PCI_NVME_CTRLER_DISABLE == 0x42480);

// PD instances (and PD ids) are 0-31; drive-group ids 0-3.
constexpr std::uint32_t kMaxPdInstances = 32;
constexpr bool valid_pd_instance(std::uint32_t instance) { return instance < kMaxPdInstances; }

// Service-request envelope: this header, the payload, 8 trailing bytes.
constexpr std::uint32_t kEnvelopeOverhead = 16;

#pragma pack(push, 1)

struct EnvelopeHeader {
  std::uint32_t sub_code;
  std::uint32_t payload_length;
};

// IOCTL_BLK_CREATE, input and output.
struct BlkCreateRecord {
  std::uint32_t instance;   // written by the driver
  std::uint32_t nr_queues;  // the callers set 65
  char device_path[256];    // NUL-terminated; emptied once the PDO name is known
  char16_t pdo_name[256];   // NUL-terminated UTF-16, written by kernel_blk_create
};

// IOCTL_BLK_RESET and IOCTL_PCI_NVME_RESET.
struct PdResetInput {
  std::uint32_t dg_id;
  std::uint32_t instance;
};

// IOCTL_DBLFW_SETUP.
struct DblfwSetupInput {
  std::uint32_t instance;
  std::uint32_t nr_queues;
  std::uint32_t dg_id;
};

// IOCTL_PD_SET_DGID.
struct PdSetDgidInput {
  char nqn[224];  // text, the rest zero
  std::uint32_t dg_id;
};

// `NVMeDriveInfo`: IOCTL_NVME_QUERY_INFO, input and output. The service sends
// it zeroed but for the NQN; the driver fills the rest.
struct NVMeDriveInfo {
  std::uint64_t register_space;    // physical address of BAR 0; doorbells 4096 above
  std::uint8_t reserved0[8];
  std::uint64_t size_sectors;      // usable 512-byte sectors; 0 while not ready
  std::uint32_t instance;          // the driver's instance (0-31)
  std::uint32_t nr_io_queues;
  std::uint16_t doorbell_stride;   // bytes
  std::uint16_t force_dblfwd;      // non-zero: the driver requires doorbell forwarding
  std::uint16_t queue_len_exp;
  std::uint16_t mdts;              // controller pages
  std::uint16_t lba_shift;
  std::uint16_t mpsmin;
  std::uint8_t reserved1[32];
  char nqn[223];                   // in: zero-terminated, zero-filled
  char model[40];                  // blank-padded
  std::uint8_t reserved2[29];
  std::uint32_t timeout_ms;
  std::uint32_t nsid;
  std::uint8_t reserved3[8];
};

// `InternalIoRequest`: the header of IOCTL_PCI_INTERNAL_IO.
enum InternalIoType : std::uint32_t { kInternalRead = 0, kInternalWrite = 1, kInternalFlush = 2 };

struct InternalIoRequest {
  std::uint32_t pd_id;
  std::uint32_t instance;
  std::uint32_t type;      // InternalIoType
  std::uint32_t reserved;  // 0
  std::uint64_t buffer;    // the caller's data: filled by a read, taken by a write
  std::uint64_t offset;    // bytes on the drive
  std::uint64_t length;    // bytes
};

// IOCTL_MAP_PHYS (input and output) and IOCTL_UNMAP_PHYS (input).
struct MapPhysRecord {
  std::uint64_t physical_address;
  std::uint64_t virtual_address;  // returned by IOCTL_MAP_PHYS
  std::uint64_t length;
};

// IOCTL_DG_CREATE payload.
struct DgCreatePayload {
  std::uint64_t block_count;  // 4096-byte blocks
  std::uint32_t dg_id;        // 0-3
  std::uint32_t unused;       // 0
};

// The virtual-drive descriptor, IOCTL_VD_CREATE payload; every byte not named
// is zero.
struct VDDescriptor {
  std::uint64_t block_offset;
  std::uint64_t block_count;
  std::uint32_t dg_id;
  std::uint32_t vd_id;
  std::uint32_t ready;
  std::uint32_t max_transfer;
  std::uint32_t parity_data_disks;
  std::uint8_t reserved1[32];
  char nqn[223];       // text, a NUL, the rest zero
  char model[40];      // blank-padded, no terminator
  char serial[20];     // blank-padded
  char fw_rev[8];      // blank-padded
  std::uint8_t nguid[16];
  std::uint8_t eui64[8];
  std::uint8_t shift;
  std::uint8_t redundant;
  std::uint8_t reserved2;
  std::uint8_t host_queues;
  std::uint8_t reserved3[5];
};

// The DMA pool record, IOCTL_GET_DMA_POOL output.
struct DmaPoolRecord {
  std::uint32_t node_count;
  std::uint32_t kern_tbl_skip;
  std::uint32_t gpu_tbl_skip;
  std::uint32_t kern_pgnr;
  std::uint32_t gpu_pgnr;
  std::uint8_t reserved1[16];
  std::uint8_t node_ids[128];
  std::uint8_t reserved2[4];
  std::uint64_t kern_addr[128];
  std::uint64_t gpu_addr[128];
  std::uint64_t kern_tbl_addr[128];
  std::uint64_t gpu_tbl_addr[128];
};

// The preallocated-memory table, IOCTL_GET_PREALLOC_MEM output.
struct PreallocTable {
  std::uint64_t addr[5480];
};

#pragma pack(pop)

static_assert(sizeof(EnvelopeHeader) == 8);
static_assert(sizeof(BlkCreateRecord) == 776 && offsetof(BlkCreateRecord, device_path) == 8 &&
              offsetof(BlkCreateRecord, pdo_name) == 264);
static_assert(sizeof(PdResetInput) == 8 && sizeof(DblfwSetupInput) == 12);
static_assert(sizeof(PdSetDgidInput) == 228 && offsetof(PdSetDgidInput, dg_id) == 224);
static_assert(sizeof(NVMeDriveInfo) == 384);
static_assert(offsetof(NVMeDriveInfo, size_sectors) == 16 && offsetof(NVMeDriveInfo, instance) == 24 &&
              offsetof(NVMeDriveInfo, nr_io_queues) == 28 && offsetof(NVMeDriveInfo, doorbell_stride) == 32 &&
              offsetof(NVMeDriveInfo, force_dblfwd) == 34 && offsetof(NVMeDriveInfo, queue_len_exp) == 36 &&
              offsetof(NVMeDriveInfo, mdts) == 38 && offsetof(NVMeDriveInfo, lba_shift) == 40 &&
              offsetof(NVMeDriveInfo, mpsmin) == 42 && offsetof(NVMeDriveInfo, nqn) == 76 &&
              offsetof(NVMeDriveInfo, model) == 299 && offsetof(NVMeDriveInfo, timeout_ms) == 368 &&
              offsetof(NVMeDriveInfo, nsid) == 372);
static_assert(sizeof(InternalIoRequest) == 40 && offsetof(InternalIoRequest, buffer) == 16 &&
              offsetof(InternalIoRequest, offset) == 24 && offsetof(InternalIoRequest, length) == 32);
static_assert(sizeof(MapPhysRecord) == 24 && offsetof(MapPhysRecord, length) == 16);
static_assert(sizeof(DgCreatePayload) == 16 && offsetof(DgCreatePayload, dg_id) == 8);
static_assert(sizeof(VDDescriptor) == 392);
static_assert(offsetof(VDDescriptor, dg_id) == 16 && offsetof(VDDescriptor, ready) == 24 &&
              offsetof(VDDescriptor, parity_data_disks) == 32 && offsetof(VDDescriptor, nqn) == 68 &&
              offsetof(VDDescriptor, model) == 291 && offsetof(VDDescriptor, serial) == 331 &&
              offsetof(VDDescriptor, fw_rev) == 351 && offsetof(VDDescriptor, nguid) == 359 &&
              offsetof(VDDescriptor, eui64) == 375 && offsetof(VDDescriptor, shift) == 383 &&
              offsetof(VDDescriptor, redundant) == 384 && offsetof(VDDescriptor, host_queues) == 386);
static_assert(sizeof(DmaPoolRecord) == 4264);
static_assert(offsetof(DmaPoolRecord, node_ids) == 36 && offsetof(DmaPoolRecord, kern_addr) == 168 &&
              offsetof(DmaPoolRecord, gpu_addr) == 1192 && offsetof(DmaPoolRecord, kern_tbl_addr) == 2216 &&
              offsetof(DmaPoolRecord, gpu_tbl_addr) == 3240);
static_assert(sizeof(PreallocTable) == 43840);

// Writes `text` into a fixed text field of `width` bytes and zero-fills the
// rest; a text of exactly `width` bytes fills the field without a NUL. A longer
// text is refused with -22 and nothing is written.
int fill_text_field(char* field, std::size_t width, std::string_view text);

// The text of a fixed field: up to its first NUL, at most `width` bytes.
std::string_view field_text(const char* field, std::size_t width);

// The CPU count a driver reply gives, as a result: the count, or -5 when it
// does not fit a positive int (2^31 or more would read as a failure code).
int cpu_count_result(std::uint32_t reported);

}  // namespace kalvo
