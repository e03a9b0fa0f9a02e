/*
 * Turns a security-protocol send or receive into a Windows device request and returns its error
 * code. The public calls build a kernel record, an ATA task file or a SCSI command block, and all
 * of them end in request(), which starts the I/O and waits for it. Transfers check open_ first and
 * request() checks the handle, so a transport built on a path needs a successful open()
 * beforehand. borrowed_ decides whether close() may release the handle.
 */
#include "device/opal_invoker.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <vector>

#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

// Goes into the ATA and SCSI records only; the kernel security records carry no timeout, and
// request() sets none of its own.
constexpr DWORD kPassThroughTimeoutSeconds = 3;
constexpr std::uint8_t kTrustedSend = 0x5E;
constexpr std::uint8_t kTrustedReceive = 0x5C;
constexpr std::uint8_t kSecurityProtocolOut = 0xB5;
constexpr std::uint8_t kSecurityProtocolIn = 0xA2;
constexpr std::size_t kScsiRecordSize = 256;
constexpr DWORD kScsiSenseOffset = 60;
constexpr std::uint8_t kScsiSenseLength = 64;

// Device requests take 32-bit lengths, so a larger size_t would lose its high bits in the cast:
// 0x100000010 would become 16.
bool fits_dword(std::size_t n) { return n <= std::numeric_limits<DWORD>::max(); }

}  // namespace

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<KalvoHandle> handle) {
  handle_ = std::move(handle);
  // Set before open(), whose first branch relies on it. The result of open() is dropped; a bad
  // handle shows up later as ERROR_DEVICE_NOT_CONNECTED.
  borrowed_ = true;
  open();
}

COpalWinInvoker::COpalWinInvoker(std::string device_path) { device_path_ = std::move(device_path); }

COpalWinInvoker::~COpalWinInvoker() {
  close();
  device_path_.clear();
  handle_.reset();
}

bool COpalWinInvoker::handle_valid() const {
  if (!handle_) return false;
  HANDLE h = handle_->os_handle();
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

DWORD COpalWinInvoker::open() {
  if (borrowed_ && handle_valid()) {
    open_ = true;
    return ERROR_SUCCESS;
  }
  // A handle that is already open is kept. With no path there is nothing to open: the result is
  // still ERROR_SUCCESS but open_ is left as it was, so success alone does not mean that transfers
  // will work.
  if (handle_valid() || device_path_.empty()) return ERROR_SUCCESS;
  const std::u16string path = to_utf16(device_path_);
  HANDLE h = create_file_w(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED);
  if (h == INVALID_HANDLE_VALUE) {
    open_ = false;
    return get_last_error();
  }
  handle_ = std::make_shared<KalvoWinHandle>(h);
  borrowed_ = false;
  open_ = true;
  return ERROR_SUCCESS;
}

void COpalWinInvoker::close() {
  // For a borrowed handle nothing changes, open_ included, so transfers still work after close().
  // The path is kept, so a transport built on one can be opened again.
  if (handle_valid() && !borrowed_) {
    handle_.reset();  // the owning handle object closes it
    open_ = false;
  }
}

DWORD COpalWinInvoker::request(DWORD code, const void* input, std::size_t input_length, void* output,
                               std::size_t output_length, DWORD* returned) {
  if (!handle_valid()) return ERROR_DEVICE_NOT_CONNECTED;
  if (!fits_dword(input_length) || !fits_dword(output_length)) return ERROR_INVALID_PARAMETER;
  HANDLE device = handle_->os_handle();
  HANDLE event = create_event_w(nullptr, 0, 0, nullptr);
  if (!event) return get_last_error();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD bytes = 0;
  DWORD error = ERROR_SUCCESS;
  if (!device_io_control(device, code, input, static_cast<DWORD>(input_length), output,
                         static_cast<DWORD>(output_length), &bytes, &overlapped)) {
    error = get_last_error();
    // The final 1 makes the call wait. The overlapped record, the event and the buffers are in use
    // until the I/O ends, so returning earlier would leave the driver writing to dead memory.
    if (error == ERROR_IO_PENDING)
      error = get_overlapped_result(device, &overlapped, &bytes, 1) ? ERROR_SUCCESS : get_last_error();
  }
  close_handle(event);
  if (returned) *returned = bytes;
  return error;
}

DWORD COpalWinInvoker::kernel_security_send(std::uint32_t instance, const std::uint8_t* data, std::size_t length,
                                            std::uint8_t protocol, std::uint16_t comid) {
  if (!open_) return ERROR_DEVICE_NOT_CONNECTED;
  if (!fits_dword(length + 16)) return ERROR_INVALID_PARAMETER;
  // Instance at 0, protocol at 4, ComID at 6, length at 8, data from 12, then four zero bytes; the
  // numbers are in host byte order. A 512-byte send makes a 528-byte record.
  std::vector<std::uint8_t> in(length + 16, 0);
  const std::uint32_t length32 = static_cast<std::uint32_t>(length);
  std::memcpy(in.data(), &instance, 4);
  in[4] = protocol;
  std::memcpy(in.data() + 6, &comid, 2);
  std::memcpy(in.data() + 8, &length32, 4);
  if (length) std::memcpy(in.data() + 12, data, length);
  DWORD error = request(IOCTL_SEC_SEND, in.data(), in.size(), nullptr, 0);
  // The data may carry a credential. A plain memset before the free is a dead
  // store the compiler may drop; OPENSSL_cleanse is never dropped.
  OPENSSL_cleanse(in.data(), in.size());
  return error;
}

DWORD COpalWinInvoker::kernel_security_receive(std::uint32_t instance, std::uint8_t* data, std::size_t length,
                                               std::uint8_t protocol, std::uint16_t comid) {
  if (!open_) return ERROR_DEVICE_NOT_CONNECTED;
  // Bytes 8 to 15 stay zero: the wanted size travels as the request's output length, and the
  // answer lands directly in the caller's buffer.
  std::uint8_t in[16] = {};
  std::memcpy(in, &instance, 4);
  in[4] = protocol;
  std::memcpy(in + 6, &comid, 2);
  return request(IOCTL_SEC_RECV, in, sizeof in, data, length);
}

DWORD COpalWinInvoker::ata(bool send, std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                           std::uint16_t comid) {
  if (!open_) return ERROR_DEVICE_NOT_CONNECTED;
  if (!fits_dword(length)) return ERROR_INVALID_PARAMETER;
  ATA_PASS_THROUGH_DIRECT r{};
  r.Length = sizeof r;
  r.AtaFlags = send ? ATA_FLAGS_DATA_OUT : ATA_FLAGS_DATA_IN;
  r.TargetId = 1;
  r.DataTransferLength = static_cast<DWORD>(length);
  r.TimeOutValue = kPassThroughTimeoutSeconds;
  r.DataBuffer = data;
  r.CurrentTaskFile[0] = protocol;
  // Counted in 512-byte blocks, so 1024 bytes become 2; a remainder is not counted.
  r.CurrentTaskFile[1] = static_cast<std::uint8_t>(length / 512);
  // ComID goes low byte first, 0x07FE as FE 07. The SCSI command block below uses the opposite
  // order.
  r.CurrentTaskFile[3] = static_cast<std::uint8_t>(comid);
  r.CurrentTaskFile[4] = static_cast<std::uint8_t>(comid >> 8);
  r.CurrentTaskFile[6] = send ? kTrustedSend : kTrustedReceive;
  return request(IOCTL_ATA_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r);
}

DWORD COpalWinInvoker::scsi(bool send, std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                            std::uint16_t comid) {
  if (!open_) return ERROR_DEVICE_NOT_CONNECTED;
  if (!fits_dword(length)) return ERROR_INVALID_PARAMETER;
  // One buffer holds the pass-through structure at the front and the sense data behind it, which
  // ends at 60 + 64 = 124, within the 256 bytes.
  alignas(SCSI_PASS_THROUGH_DIRECT) std::uint8_t record[kScsiRecordSize] = {};
  SCSI_PASS_THROUGH_DIRECT r{};
  r.Length = sizeof r;
  r.TargetId = 1;
  r.CdbLength = 12;
  r.SenseInfoLength = kScsiSenseLength;
  r.DataIn = send ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
  r.DataTransferLength = static_cast<DWORD>(length);
  r.TimeOutValue = kPassThroughTimeoutSeconds;
  r.DataBuffer = data;
  r.SenseInfoOffset = kScsiSenseOffset;
  r.Cdb[0] = send ? kSecurityProtocolOut : kSecurityProtocolIn;
  r.Cdb[1] = protocol;
  r.Cdb[2] = static_cast<std::uint8_t>(comid >> 8);
  r.Cdb[3] = static_cast<std::uint8_t>(comid);
  // A big-endian count of bytes, not blocks: 1024 becomes 00 00 04 00 in bytes 6 to 9.
  for (int i = 0; i < 4; ++i) r.Cdb[6 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::memcpy(record, &r, sizeof r);
  return request(IOCTL_SCSI_PASS_THROUGH_DIRECT, record, sizeof record, record, sizeof record);
}

DWORD COpalWinInvoker::ata_trusted_send(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                        std::uint16_t comid) {
  return ata(true, const_cast<std::uint8_t*>(data), length, protocol, comid);
}

DWORD COpalWinInvoker::ata_trusted_receive(std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                           std::uint16_t comid) {
  return ata(false, data, length, protocol, comid);
}

DWORD COpalWinInvoker::scsi_security_out(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                         std::uint16_t comid) {
  return scsi(true, const_cast<std::uint8_t*>(data), length, protocol, comid);
}

DWORD COpalWinInvoker::scsi_security_in(std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                        std::uint16_t comid) {
  return scsi(false, data, length, protocol, comid);
}

}  // namespace kalvo
