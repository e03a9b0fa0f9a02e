// The kernel requests for drive groups, virtual drives, DMA memory and
// versions.
#include <cstring>
#include <memory>
#include <new>

#include <spdlog/spdlog.h>

#include "device/kernel_interface.h"
#include "device/kernel_ioctl.h"
#include "win/handles.h"

namespace kalvo {

using namespace win;

// Sends a payload behind a header that carries its sub-code and length. All such requests share
// one outer control code, so the sub-code is what tells them apart.
int KernelInterface::send_envelope(std::uint32_t sub_code, const char* name, const void* payload,
                                   std::uint32_t length, DWORD expected) {
  // The overhead must cover at least the header, or the payload copy below would run past the
  // buffer. Bytes that neither copy fills stay zero.
  const std::uint32_t size = kEnvelopeOverhead + length;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[size]());
  if (!buffer) {
    spdlog::error("Failed to alloc buffer");
    return -12;
  }
  const EnvelopeHeader header{sub_code, length};
  std::memcpy(buffer.get(), &header, sizeof header);
  std::memcpy(buffer.get() + sizeof header, payload, length);
  // The same buffer serves as input and output. Whatever the driver writes back is dropped with
  // it, and callers get only the result code.
  return request(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, name, buffer.get(), size, buffer.get(), size, expected);
}

int KernelInterface::kernel_dg_create(const DgCreatePayload& payload) {
  return send_envelope(IOCTL_DG_CREATE, "IOCTL_DG_CREATE", &payload, sizeof payload);
}

int KernelInterface::kernel_dg_destroy(std::uint32_t dg_id) {
  return send_envelope(IOCTL_DG_DESTROY, "IOCTL_DG_DESTROY", &dg_id, sizeof dg_id);
}

int KernelInterface::kernel_dg_reset(std::uint32_t dg_id) {
  return send_envelope(IOCTL_DG_RESET, "IOCTL_DG_RESET", &dg_id, sizeof dg_id);
}

int KernelInterface::kernel_vd_create(const VDDescriptor& descriptor) {
  return send_envelope(IOCTL_VD_CREATE, "IOCTL_VD_CREATE", &descriptor, sizeof descriptor);
}

// For drive group 2 and virtual drive 5 the key is 2 << 16 | 5 = 0x20005.
int KernelInterface::kernel_vd_destroy(std::uint32_t vd_key) {
  return send_envelope(IOCTL_VD_DESTROY, "IOCTL_VD_DESTROY", &vd_key, sizeof vd_key);
}

int KernelInterface::kernel_vd_destroy_if_held(std::uint32_t vd_key) {
  // Passing ERROR_NOT_FOUND as the expected error lowers the log level only; request still returns
  // -5, which the next line turns into 1.
  const int result = send_envelope(IOCTL_VD_DESTROY, "IOCTL_VD_DESTROY", &vd_key, sizeof vd_key, ERROR_NOT_FOUND);
  // The last error is looked at only after a failure, so a stale ERROR_NOT_FOUND cannot turn a
  // success into 1. This relies on request leaving the last error in place after it logs.
  return result != 0 && get_last_error() == ERROR_NOT_FOUND ? 1 : result;
}

// With key 0x20005 and an optimal group the value is 0x100020005. It is sent as it stands, so the
// caller must have set bit 32.
int KernelInterface::kernel_vd_resume(std::uint64_t value) {
  return send_envelope(IOCTL_VD_RESUME, "IOCTL_VD_RESUME", &value, sizeof value);
}

// This and the requests below go straight to kernel_ioctl with their own control codes, without an
// envelope.
int KernelInterface::kernel_get_dma_pool(DmaPoolRecord& record) {
  if (kernel_ioctl(os_handle(), IOCTL_GET_DMA_POOL, nullptr, 0, &record, sizeof record)) return 0;
  spdlog::error("Failed to get DMA pool\n");
  return -5;
}

int KernelInterface::kernel_get_prealloc_mem(PreallocTable& table) {
  if (kernel_ioctl(os_handle(), IOCTL_GET_PREALLOC_MEM, nullptr, 0, &table, sizeof table)) return 0;
  spdlog::error("Failed to get prealloc memory\n");
  return -5;
}

std::uint64_t KernelInterface::kernel_map_phys(std::uint64_t physical_address, std::uint64_t length) {
  // One record carries the request and the answer. The virtual address starts at 0, so it also
  // reads as a failure if the driver succeeds without filling it in.
  MapPhysRecord record{physical_address, 0, length};
  if (!kernel_ioctl(os_handle(), IOCTL_MAP_PHYS, &record, sizeof record, &record, sizeof record)) return 0;
  return record.virtual_address;
}

bool KernelInterface::kernel_unmap_phys(std::uint64_t physical_address, std::uint64_t virtual_address,
                                        std::uint64_t length) {
  const MapPhysRecord record{physical_address, virtual_address, length};
  return kernel_ioctl(os_handle(), IOCTL_UNMAP_PHYS, &record, sizeof record, nullptr, 0);
}

int KernelInterface::kernel_get_cpu_nr() {
  std::uint32_t count = 0;
  if (kernel_ioctl(os_handle(), IOCTL_GET_CPU_NR, nullptr, 0, &count, sizeof count)) return cpu_count_result(count);
  spdlog::error("Failed to get cpu nr\n");
  return -5;
}

int KernelInterface::kernel_get_version(std::string& text) {
  char buffer[64] = {};
  if (!kernel_ioctl(os_handle(), IOCTL_GET_VERSION, nullptr, 0, buffer, sizeof buffer)) {
    // Read before logging, because the logging call may itself change the last error.
    const DWORD error = get_last_error();
    spdlog::error("IOCTL_GET_VERSION with error {}", error);
    return -5;
  }
  // The size bounds the read, so a version that fills all 64 bytes without a NUL is still taken
  // whole.
  text.assign(field_text(buffer, sizeof buffer));
  return 0;
}

}  // namespace kalvo
