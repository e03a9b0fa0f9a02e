// The kernel driver's requests, as methods of the shared channel.
//
// Result convention (unless a method says otherwise): 0 on success; -5 when
// the request failed, after kernel_ioctl's line and the method's own line
// (mostly the request's name followed by " with error {}", filled with the
// Windows error taken right after the request); -12 when a request buffer
// cannot be allocated ("Failed to alloc buffer"), and then nothing is sent.
// Texts that do not fit their field are refused with -22 before anything is
// sent; instance numbers the driver hands back are checked against 0-31.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device/kalvo_handle.h"
#include "device/kernel_records.h"

namespace kalvo {

// A plain holder of the shared kernel handle: copies share the handle, which
// closes when the last copy goes. Copies may be made and dropped on any thread;
// requests run on the caller's thread, each with its own completion, so one
// KernelInterface may be used by many threads at once. A KernelInterface
// without a handle fails every request (ERROR_INVALID_HANDLE).
class KernelInterface {
 public:
  KernelInterface() = default;
  explicit KernelInterface(std::shared_ptr<KalvoHandle> handle) : handle_(std::move(handle)) {}

  const std::shared_ptr<KalvoHandle>& handle() const { return handle_; }

  // ---- physical drives ----

  // Takes the disk at the record's device path as a block device: fills the
  // PDO name, empties the path and on 0 leaves the driver's PD instance in
  // `instance`. 0, -5, or get_pdo_name's negative result (nothing is sent).
  int kernel_blk_create(BlkCreateRecord& record);
  int kernel_blk_destroy(std::uint32_t instance);
  // The controller steps below give -16 when the driver answers busy
  // (ERROR_BUSY), so that their callers can ask again.
  int kernel_blk_reset(std::uint32_t dg_id, std::uint32_t instance);
  int kernel_pci_nvme_dealloc(std::uint32_t instance);
  int kernel_pci_nvme_reset(std::uint32_t dg_id, std::uint32_t instance);
  int kernel_pci_nvme_ctrler_disable(std::uint32_t instance);
  // 0 ready; -12 while the driver reports a zero size (not ready yet); -5.
  // Logs nothing of its own but for an instance outside 0-31 (then -5).
  int kernel_nvme_query_info(NVMeDriveInfo& info);
  int kernel_dblfw_setup(std::uint32_t instance, std::uint32_t nr_queues, std::uint32_t dg_id);
  int kernel_dblfw_clear(std::uint32_t instance);
  // The NQN fills a 223-byte field (no NUL when it is exactly 223 bytes).
  int kernel_forcekmem_set(std::string_view nqn);
  // Reads into, or writes from, the buffer at request.buffer.
  int kernel_pci_internal_io(const InternalIoRequest& request);
  // The NQN fills a 224-byte field.
  int kernel_pd_set_dgid(std::string_view nqn, std::uint32_t dg_id);
  // The new id (0-31) itself, or -5.
  int kernel_alloc_id();
  int kernel_free_id(std::uint32_t id);

  // ---- drive groups, virtual drives, memory, versions ----

  int kernel_dg_create(const DgCreatePayload& payload);
  int kernel_dg_destroy(std::uint32_t dg_id);
  int kernel_dg_reset(std::uint32_t dg_id);
  int kernel_vd_create(const VDDescriptor& descriptor);
  // `vd_key`: dg_id << 16 | vd_id, the virtual drive's number in the driver.
  int kernel_vd_destroy(std::uint32_t vd_key);
  // As kernel_vd_destroy, for a drive the driver may not hold: 1, logged at
  // debug level only, when it holds none under `vd_key`.
  int kernel_vd_destroy_if_held(std::uint32_t vd_key);
  // Bits 0-31 the virtual drive's number, bit 32 set for an optimal or
  // initialising drive group.
  int kernel_vd_resume(std::uint64_t value);
  int kernel_get_dma_pool(DmaPoolRecord& record);
  int kernel_get_prealloc_mem(PreallocTable& table);
  // The process virtual address of the range, 0 on failure.
  std::uint64_t kernel_map_phys(std::uint64_t physical_address, std::uint64_t length);
  // Undoes a mapping with the values kernel_map_phys took and returned.
  bool kernel_unmap_phys(std::uint64_t physical_address, std::uint64_t virtual_address, std::uint64_t length);
  // The CPU count as the driver reports it, or -5.
  int kernel_get_cpu_nr();
  // On 0 `text` holds the driver's version (at most 64 characters); on failure
  // it is left as it was.
  int kernel_get_version(std::string& text);

  // Stands for removing a virtual drive's stripe cache, which this platform
  // does not support: always -130.
  static int unsupported_op() { return -130; }
  // Stands for the GPU BAR1 steps this platform lacks: always -1.
  static int bar1_pin_stub() { return -1; }

 private:
  win::HANDLE os_handle() const;
  // A request whose failure logs "<name> with error <code>" and gives -5.
  // An error equal to `expected` (when not 0) is logged at debug level.
  int request(std::uint32_t code, const char* name, const void* input, std::uint32_t input_length,
              void* output = nullptr, std::uint32_t output_length = 0, win::DWORD expected = 0);
  // As request, but -16 when the driver answers ERROR_BUSY.
  int busy_aware_request(std::uint32_t code, const char* name, const void* input, std::uint32_t input_length);
  int send_envelope(std::uint32_t sub_code, const char* name, const void* payload, std::uint32_t length,
                    win::DWORD expected = 0);

  std::shared_ptr<KalvoHandle> handle_;
};

// Reads the device path of the record (at most 255 bytes and a NUL), finds
// its device interface and writes the device's PDO name into the record. 0;
// -2 when the path names no device interface (or no set can be made); -22
// when the path does not fit its field or the name cannot be read.
int get_pdo_name(BlkCreateRecord& record);

}  // namespace kalvo
