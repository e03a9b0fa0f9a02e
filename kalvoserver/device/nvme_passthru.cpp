/*
 * Builds Windows storage property requests that carry NVMe commands, sends each one synchronously
 * and checks the answer before any of it reaches the caller. A query uses one buffer for both
 * directions: make_query sizes and fills it, issue overwrites it with the device's answer, and the
 * Query accessors then read that answer, so they mean nothing before issue has succeeded. The
 * checks run from the outside in: request result, descriptor header, data offset and length, then
 * content. The path functions wrap the handle functions between open_device and close_handle, and
 * close the handle on failure as well.
 */
#include "device/nvme_passthru.h"

#include <cstring>
#include <new>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/disk_interfaces.h"
#include "device/os_util.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/storage.h"

namespace kalvo {

using namespace win;

namespace {

constexpr std::size_t kHeader = 48;  // query header + protocol-specific data, where the data area starts
// The offset counts from byte 8, where the protocol-specific part begins, not from the start of
// the buffer: 8 + 40 = 48 = kHeader.
constexpr std::uint32_t kDataOffset = 40;

// memcpy keeps the store valid at any alignment; the bytes land in host order.
void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Turns an allocation failure into a return value, so the callers can answer -12 instead of
// letting the exception escape. The buffer comes back zeroed, which is why the fill code writes
// just the fields it needs.
bool allocate(std::vector<std::uint8_t>& buffer, std::size_t size) {
  try {
    buffer.assign(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Fills a protocol-specific query for one NVMe command.
void fill_query(std::vector<std::uint8_t>& b, std::uint32_t data_type, std::uint32_t value, std::uint32_t sub_value,
                std::uint32_t length) {
  put_u32(&b[0], StorageAdapterProtocolSpecificProperty);
  put_u32(&b[4], PropertyStandardQuery);
  put_u32(&b[8], ProtocolTypeNvme);
  put_u32(&b[12], data_type);
  put_u32(&b[16], value);
  put_u32(&b[20], sub_value);
  put_u32(&b[24], kDataOffset);
  put_u32(&b[28], length);
}

// One request and its answer in the same buffer. The accessors index fixed header positions
// without a check of their own, so the buffer must hold at least the 48 bytes make_query
// allocates.
struct Query {
  std::vector<std::uint8_t> buffer;
  DWORD returned = 0;
  // An answer starts with two fields, version and size, and both must equal the descriptor size.
  // An untouched request fails this test because it starts with the property id and query type.
  bool header_ok() const { return u32_at(&buffer[0]) == kProtocolDataDescriptorSize && u32_at(&buffer[4]) == kProtocolDataDescriptorSize; }
  std::uint32_t data_offset() const { return u32_at(&buffer[24]); }
  std::uint32_t data_length() const { return u32_at(&buffer[28]); }
  // True when `n` bytes from the returned data offset lie inside the buffer
  // and inside what the device returned.
  bool data_fits(std::size_t n) const {
    // The offset comes from the device, so the sum is made in 64 bits. With offset 0xFFFFFFF0 and
    // n = 512, a 32-bit sum would wrap to 504 and pass for a 560-byte buffer.
    const std::uint64_t end = std::uint64_t{8} + data_offset() + n;
    return end <= buffer.size() && end <= returned;
  }
  // Call this only after data_fits has accepted the length to be read; the offset is used as the
  // device gave it.
  const std::uint8_t* data() const { return &buffer[8 + data_offset()]; }
};

// Runs the query; false (with the Windows error in `error`) when the request fails.
bool issue(HANDLE device, Query& q, DWORD& error) {
  const DWORD size = static_cast<DWORD>(q.buffer.size());
  if (!device_io_control(device, IOCTL_STORAGE_QUERY_PROPERTY, q.buffer.data(), size, q.buffer.data(), size,
                         &q.returned, nullptr)) {
    error = get_last_error();
    return false;
  }
  return true;
}

// Sizes the buffer for the header plus the expected data: an identify needs 48 + 4096 = 4144
// bytes, a feature 48 + 4 = 52. With the data at the requested offset 40, a full answer ends
// exactly at the buffer's end.
bool make_query(Query& q, std::uint32_t data_type, std::uint32_t value, std::uint32_t sub_value, std::uint32_t length) {
  if (!allocate(q.buffer, kHeader + length)) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return false;
  }
  fill_query(q.buffer, data_type, value, sub_value, length);
  return true;
}

// Returns INVALID_HANDLE_VALUE after logging when the open fails. On success the caller owns the
// handle and must close it.
HANDLE open_device(const std::string& path) {
  HANDLE h = create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) spdlog::error("Failed to CreateFile {}: {}", path, get_last_error());
  return h;
}

}  // namespace

int nvme_identify_ctrl(HANDLE device, std::uint8_t* data) {
  Query q;
  if (!make_query(q, NVMeDataTypeIdentify, 1, 0, kNvmeIdentifySize)) return -12;
  DWORD error = 0;
  if (!issue(device, q, error)) {
    spdlog::error("Identify Controller: DeviceIoControl failed: {}", error);
    return -22;
  }
  if (!q.header_ok()) {
    spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
    return -22;
  }
  if (!q.data_fits(kNvmeIdentifySize)) {
    spdlog::error("Get Identify Controller Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  const std::uint8_t* d = q.data();
  // The vendor id is little-endian in bytes 0 and 1, and the dword at 516 is the number of
  // namespaces. Zero in either marks a reply the device did not really fill in, even though its
  // header and length passed.
  const std::uint16_t vendor = static_cast<std::uint16_t>(d[0] | d[1] << 8);
  if (vendor == 0 || u32_at(d + 516) == 0) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -22;
  }
  std::memcpy(data, d, kNvmeIdentifySize);
  return 0;
}

int nvme_identify_ns(HANDLE device, std::uint32_t nsid, std::uint8_t* data) {
  Query q;
  if (!make_query(q, NVMeDataTypeIdentify, 0, nsid, kNvmeIdentifySize)) return -12;
  DWORD error = 0;
  if (!issue(device, q, error)) {
    spdlog::error("Identify Namespace: DeviceIoControl failed");
    return -22;
  }
  if (!q.header_ok()) {
    spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
    return -22;
  }
  // Stricter than the controller query: an offset above 40 or a stated length under 4096 is
  // refused before the bounds are tested. An offset of 48 would end at 8 + 48 + 4096 = 4152, past
  // the 4144-byte buffer.
  if (q.data_offset() > kDataOffset || q.data_length() < kNvmeIdentifySize || !q.data_fits(kNvmeIdentifySize)) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(data, q.data(), kNvmeIdentifySize);
  return 0;
}

int nvme_get_smart(HANDLE device, std::uint8_t* data) {
  Query q;
  if (!make_query(q, NVMeDataTypeLogPage, 2, 0, kNvmeSmartLogSize)) return -12;
  DWORD error = 0;
  if (!issue(device, q, error)) {
    spdlog::error("Get SMART Data: DeviceIoControl failed: {}", error);
    return -22;
  }
  if (!q.header_ok()) {
    spdlog::error("Get SMART Data - data descriptor header not valid.");
    return -22;
  }
  if (!q.data_fits(kNvmeSmartLogSize)) {
    spdlog::error("Get SMART Data - ProtocolData Offset/Length not valid.");
    return -22;
  }
  std::memcpy(data, q.data(), kNvmeSmartLogSize);
  return 0;
}

int nvme_get_feature(HANDLE device, std::uint32_t feature, std::uint32_t cdw11, std::uint32_t& dword0) {
  Query q;
  if (!make_query(q, NVMeDataTypeFeature, feature, cdw11, 4)) return -12;
  DWORD error = 0;
  if (!issue(device, q, error)) {
    spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", error);
    return -5;
  }
  if (!q.header_ok()) {
    spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
    return -22;
  }
  // The value is taken from a fixed header field, so here the offset and length serve as a sign of
  // a well-formed answer and are not used to locate anything.
  if (q.data_offset() < kDataOffset || q.data_length() < 4) {
    spdlog::error("nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.");
    return -22;
  }
  // Byte 32 is the fixed return value field of the protocol data, which carries dword 0 of the
  // command's completion; the data area at 48 is not read.
  dword0 = u32_at(&q.buffer[32]);
  return 0;
}

int nvme_set_feature(HANDLE device, std::uint32_t feature, std::uint32_t cdw11) {
  std::vector<std::uint8_t> b;
  if (!allocate(b, 76)) {
    spdlog::error("nvme_set_feature: failed to alloc buffer: {}", get_last_error());
    return -12;
  }
  // The fields sit at the same offsets as in fill_query, but byte 4 holds a set type instead of a
  // query type and the request goes out under a different control code.
  put_u32(&b[0], StorageAdapterProtocolSpecificProperty);
  put_u32(&b[4], 0);  // PropertyStandardSet
  put_u32(&b[8], ProtocolTypeNvme);
  put_u32(&b[12], NVMeDataTypeFeature);
  put_u32(&b[16], feature);
  put_u32(&b[20], cdw11);
  put_u32(&b[24], kDataOffset);
  put_u32(&b[28], 4);
  DWORD returned = 0;
  if (!device_io_control(device, IOCTL_STORAGE_SET_PROPERTY, b.data(), 76, b.data(), 76, &returned, nullptr)) {
    spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", get_last_error());
    return -5;
  }
  // The device answers into the request buffer. An unchanged request would still show the property
  // id in the first field, so this also catches a driver that reported success without answering.
  if (u32_at(&b[0]) != kProtocolDataDescriptorSize || u32_at(&b[4]) != kProtocolDataDescriptorSize) {
    spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
    return -22;
  }
  return 0;
}

int nvme_dealloc(HANDLE device) {
  std::vector<std::uint8_t> b;
  if (!allocate(b, 28)) {
    spdlog::error("nvme_dealloc: failed to alloc buffer: {}", get_last_error());
    return -12;
  }
  // The buffer is seven dwords. The four left at zero are the offsets and lengths of the parameter
  // block and the range list: the flag for the entire data set takes the place of ranges.
  put_u32(&b[0], 0);           // Size: sent as 0
  put_u32(&b[4], 1);           // DeviceDsmAction_Trim
  put_u32(&b[8], 0x80000001);  // entire data set, not file-system allocated
  DWORD returned = 0;
  if (!device_io_control(device, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, b.data(), 28, b.data(), 28, &returned,
                         nullptr)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -22;
  }
  return 0;
}

int nvme_identify_by_path(const std::string& path, std::uint64_t& capabilities) {
  // The bits below are only ever or-ed in, so the result has to start from zero.
  capabilities = 0;
  HANDLE h = open_device(path);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  std::vector<std::uint8_t> data(kNvmeIdentifySize);
  int rc = nvme_identify_ctrl(h, data.data());
  if (rc < 0) {
    spdlog::error("Failed to identify {}: {}", path, rc);
    close_handle(h);
    return rc;
  }
  // Both words are little-endian. They must be decoded before the namespace query below, which
  // reuses the same buffer.
  const unsigned oacs = data[256] | data[257] << 8, oncs = data[520] | data[521] << 8;
  if (oacs & 0x08) capabilities |= kNvmeCapNamespaceManagement;
  if (oncs & 0x04) capabilities |= kNvmeCapDatasetManagement;
  if (oncs & 0x08) capabilities |= kNvmeCapWriteZeroes;
  if (oncs & 0x01) capabilities |= kNvmeCapCompare;
  if (data[525] & 0x01) capabilities |= kNvmeCapVolatileWriteCache;
  // Namespace 1 is the one asked, and its answer decides the reads-as-zero bit.
  rc = nvme_identify_ns(h, 1, data.data());
  close_handle(h);
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  // The low three bits tell what a deallocated block reads as, and 1 means zeroes. The field is a
  // number, not a set of flags, so it is compared whole: 2 must not count.
  if ((data[33] & 0x07) == 1) capabilities |= kNvmeCapDeallocReadsZero;
  return 0;
}

int nvme_get_smart_by_path(const std::string& path, std::uint8_t* data) {
  HANDLE h = open_device(path);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  // The log is read into a local buffer and copied out when the query returned 0.
  std::vector<std::uint8_t> log(kNvmeSmartLogSize);
  int rc = nvme_get_smart(h, log.data());
  close_handle(h);
  if (rc == 0) std::memcpy(data, log.data(), kNvmeSmartLogSize);
  return rc;
}

int nvme_get_feature_by_path(const std::string& path, bool& cache_enabled) {
  HANDLE h = open_device(path);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  std::uint32_t dword0 = 0;
  int rc = nvme_get_feature(h, kNvmeFeatureVolatileWriteCache, 0, dword0);
  close_handle(h);
  // Any nonzero dword counts as enabled; on failure the caller's value stays as it was.
  if (rc == 0) cache_enabled = dword0 != 0;
  return rc;
}

int nvme_set_feature_by_path(const std::string& path, bool cache_enabled) {
  HANDLE h = open_device(path);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  int rc = nvme_set_feature(h, kNvmeFeatureVolatileWriteCache, cache_enabled ? 1 : 0);
  close_handle(h);
  return rc;
}

int nvme_dealloc_by_path(const std::string& path) {
  HANDLE h = open_device(path);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  int rc = nvme_dealloc(h);
  close_handle(h);
  return rc;
}

}  // namespace kalvo
