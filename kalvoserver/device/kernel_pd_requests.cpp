// The kernel requests that act on one physical drive.
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <spdlog/spdlog.h>

#include "device/kernel_interface.h"
#include "device/kernel_ioctl.h"
#include "win/handles.h"
#include "win/setupapi.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

// Without a handle object this gives INVALID_HANDLE_VALUE, so a request fails through the ordinary
// error path instead of following a null pointer.
win::HANDLE KernelInterface::os_handle() const { return handle_ ? handle_->os_handle() : INVALID_HANDLE_VALUE; }

// Common path of the plain requests: 0 on success, -5 on failure, with a line naming the request
// after the core's own line. The error `expected` lowers both lines to debug level but still
// returns -5.
int KernelInterface::request(std::uint32_t code, const char* name, const void* input, std::uint32_t input_length,
                             void* output, std::uint32_t output_length, DWORD expected) {
  if (kernel_ioctl(os_handle(), code, input, input_length, output, output_length, expected)) return 0;
  // Read before logging, which could change the last error.
  const DWORD error = get_last_error();
  spdlog::log(expected != 0 && error == expected ? spdlog::level::debug : spdlog::level::err, "{} with error {}",
              name, error);
  return -5;
}

// For requests where the caller must tell a busy device from other failures: ERROR_BUSY becomes
// -16, any other error -5. These requests have no output.
int KernelInterface::busy_aware_request(std::uint32_t code, const char* name, const void* input,
                                        std::uint32_t input_length) {
  if (kernel_ioctl(os_handle(), code, input, input_length, nullptr, 0)) return 0;
  const DWORD error = get_last_error();
  spdlog::error("{} with error {}", name, error);
  return error == ERROR_BUSY ? -16 : -5;
}

namespace {

constexpr std::size_t kPathField = sizeof(BlkCreateRecord::device_path);

// Goes from interface path to device to PDO name and stores the name in the record. An interface
// that cannot be opened gives -2, a failure in the later steps -22. The caller owns the set and
// destroys it.
int pdo_name_of(HDEVINFO set, const std::u16string& path, BlkCreateRecord& record) {
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  if (!setup_di_open_device_interface_w(set, path.c_str(), 0, &interface_data)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", get_last_error());
    return -2;
  }
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // Only the device data is wanted, so no detail buffer is passed. The call then fails with
  // ERROR_INSUFFICIENT_BUFFER although it has filled in device, so that one error counts as
  // success.
  if (!setup_di_get_device_interface_detail_w(set, &interface_data, nullptr, 0, nullptr, &device)) {
    const DWORD error = get_last_error();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", error);
      return -22;
    }
  }
  // Cleared first, so no characters of an earlier name remain behind a shorter one.
  std::memset(record.pdo_name, 0, sizeof record.pdo_name);
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  if (!setup_di_get_device_property_w(set, &device, &DEVPKEY_Device_PDOName, &type, record.pdo_name,
                                      sizeof record.pdo_name, nullptr, 0) ||
      type != DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", get_last_error());
    return -22;
  }
  return 0;
}

}  // namespace

// Accepts paths of up to 255 bytes; a field of 256 bytes without a NUL is refused before SetupAPI
// is called.
int get_pdo_name(BlkCreateRecord& record) {
  const std::string_view path = field_text(record.device_path, kPathField);
  if (path.size() == kPathField) return -22;  // no room for its NUL: longer than the field allows
  HDEVINFO set = setup_di_create_device_info_list(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", get_last_error());
    return -2;
  }
  const int rc = pdo_name_of(set, to_utf16(path), record);
  // Runs after success and failure alike; pdo_name_of has already read and logged its error by
  // then.
  setup_di_destroy_device_info_list(set);
  return rc;
}

int KernelInterface::kernel_blk_create(BlkCreateRecord& record) {
  if (int rc = get_pdo_name(record); rc < 0) {
    spdlog::error("Failed to get PDO name of {}", field_text(record.device_path, kPathField));
    return rc;
  }
  // The path is emptied only after the lookup has succeeded, so a failed lookup leaves it for the
  // caller. If the request below fails the path is already gone, and a retry has to fill it in
  // again.
  record.device_path[0] = '\0';
  // One record serves as input and output, so the driver's instance number lands in the caller's
  // record.
  if (int rc = request(IOCTL_BLK_CREATE, "IOCTL_BLK_CREATE", &record, sizeof record, &record, sizeof record))
    return rc;
  if (!valid_pd_instance(record.instance)) {
    spdlog::error("IOCTL_BLK_CREATE returned invalid instance {}", record.instance);
    return -5;
  }
  return 0;
}

int KernelInterface::kernel_blk_destroy(std::uint32_t instance) {
  return request(IOCTL_BLK_DESTROY, "IOCTL_BLK_DESTROY", &instance, sizeof instance);
}

// The group id comes first here, while kernel_dblfw_setup takes the instance first. Both are
// 32-bit integers, so the compiler does not notice swapped arguments.
int KernelInterface::kernel_blk_reset(std::uint32_t dg_id, std::uint32_t instance) {
  const PdResetInput input{dg_id, instance};
  return busy_aware_request(IOCTL_BLK_RESET, "IOCTL_BLK_RESET", &input, sizeof input);
}

int KernelInterface::kernel_pci_nvme_dealloc(std::uint32_t instance) {
  return request(IOCTL_PCI_NVME_DEALLOC, "IOCTL_PCI_NVME_DEALLOC", &instance, sizeof instance);
}

int KernelInterface::kernel_pci_nvme_reset(std::uint32_t dg_id, std::uint32_t instance) {
  const PdResetInput input{dg_id, instance};
  return busy_aware_request(IOCTL_PCI_NVME_RESET, "IOCTL_PCI_NVME_RESET", &input, sizeof input);
}

int KernelInterface::kernel_pci_nvme_ctrler_disable(std::uint32_t instance) {
  return busy_aware_request(IOCTL_PCI_NVME_CTRLER_DISABLE, "IOCTL_PCI_NVME_CTRLER_DISABLE", &instance,
                            sizeof instance);
}

// Uses kernel_ioctl directly, so a failure logs only the core's line. size_sectors is checked
// before the instance: a drive that is not ready gives -12 whatever its instance field holds.
int KernelInterface::kernel_nvme_query_info(NVMeDriveInfo& info) {
  if (!kernel_ioctl(os_handle(), IOCTL_NVME_QUERY_INFO, &info, sizeof info, &info, sizeof info)) return -5;
  if (info.size_sectors == 0) return -12;
  if (!valid_pd_instance(info.instance)) {
    spdlog::error("IOCTL_NVME_QUERY_INFO returned invalid instance {}", info.instance);
    return -5;
  }
  return 0;
}

int KernelInterface::kernel_dblfw_setup(std::uint32_t instance, std::uint32_t nr_queues, std::uint32_t dg_id) {
  const DblfwSetupInput input{instance, nr_queues, dg_id};
  return request(IOCTL_DBLFW_SETUP, "IOCTL_DBLFW_SETUP", &input, sizeof input);
}

int KernelInterface::kernel_dblfw_clear(std::uint32_t instance) {
  return request(IOCTL_DBLFW_CLEAR, "IOCTL_DBLFW_CLEAR", &instance, sizeof instance);
}

int KernelInterface::kernel_forcekmem_set(std::string_view nqn) {
  char field[223];
  // An NQN of exactly 223 bytes is accepted and sent without a NUL; the driver receives the full
  // field in each case.
  if (fill_text_field(field, sizeof field, nqn) != 0) {
    spdlog::error("IOCTL_FORCEKMEM_SET: NQN of {} bytes does not fit", nqn.size());
    return -22;
  }
  return request(IOCTL_FORCEKMEM_SET, "IOCTL_FORCEKMEM_SET", field, sizeof field);
}

int KernelInterface::kernel_pd_set_dgid(std::string_view nqn, std::uint32_t dg_id) {
  PdSetDgidInput input{};
  if (fill_text_field(input.nqn, sizeof input.nqn, nqn) != 0) {
    spdlog::error("IOCTL_PD_SET_DGID: NQN of {} bytes does not fit", nqn.size());
    return -22;
  }
  input.dg_id = dg_id;
  return request(IOCTL_PD_SET_DGID, "IOCTL_PD_SET_DGID", &input, sizeof input);
}

// Sends header and data in one input buffer for a write. A read sends the header alone and lets
// the reply go straight into the caller's buffer, which must hold header.length bytes; other types
// carry no data either way.
int KernelInterface::kernel_pci_internal_io(const InternalIoRequest& header) {
  const bool write = header.type == kInternalWrite, read = header.type == kInternalRead;
  // Lengths are passed on as 32 bits. The limit is 4294967295 - 40 = 4294967255, so header plus
  // data still fits. Only reads and writes are checked, since other types do not use the length
  // for a buffer.
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max() - sizeof(InternalIoRequest);
  if ((read || write) && header.length > kLimit) {
    spdlog::error("IOCTL_PCI_INTERNAL_IO: length {} too large", header.length);
    return -22;
  }
  const std::size_t size = sizeof header + (write ? header.length : 0);
  // The nothrow form turns a failed allocation into -12 instead of an exception; a large write
  // needs a second copy of its data.
  std::unique_ptr<std::uint8_t[]> input(new (std::nothrow) std::uint8_t[size]);
  if (!input) {
    spdlog::error("Failed to alloc buffer");
    return -12;
  }
  std::memcpy(input.get(), &header, sizeof header);
  auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(header.buffer));
  // An empty write skips the copy, so its buffer address is not touched.
  if (write && header.length) std::memcpy(input.get() + sizeof header, data, header.length);
  return request(IOCTL_PCI_INTERNAL_IO, "IOCTL_PCI_INTERNAL_IO", input.get(), static_cast<std::uint32_t>(size),
                 read ? data : nullptr, read ? static_cast<std::uint32_t>(header.length) : 0);
}

// The id itself is the result, so callers test for a negative value, not for non-zero. The range
// check keeps it within 0 to 31, so the cast cannot produce an error code.
int KernelInterface::kernel_alloc_id() {
  std::uint32_t id = 0;
  if (!kernel_ioctl(os_handle(), IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof id)) {
    spdlog::error("Failed to alloc ID");
    return -5;
  }
  if (!valid_pd_instance(id)) {
    spdlog::error("IOCTL_ALLOC_ID returned invalid id {}", id);
    return -5;
  }
  return static_cast<int>(id);
}

int KernelInterface::kernel_free_id(std::uint32_t id) {
  if (!kernel_ioctl(os_handle(), IOCTL_FREE_ID, &id, sizeof id, nullptr, 0)) {
    spdlog::error("Failed to free ID");
    return -5;
  }
  return 0;
}

}  // namespace kalvo
