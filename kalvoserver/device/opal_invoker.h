// The transport that carries TCG security-protocol data to a drive and the
// drive's answer back: ATA TRUSTED SEND/RECEIVE, SCSI SECURITY PROTOCOL
// OUT/IN, and the kernel driver's own security send and receive, which
// address a drive by its PD instance.
//
// Results are Windows error codes: 0, 1167 (ERROR_DEVICE_NOT_CONNECTED) while
// the transport is not open, or the error of the failed device request.
// Nothing is retried or logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/kalvo_handle.h"
#include "device/kernel_records.h"
#include "win/types.h"

namespace kalvo {

class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  COpalInvoker(const COpalInvoker&) = delete;
  COpalInvoker& operator=(const COpalInvoker&) = delete;

  virtual win::DWORD open() = 0;
  virtual void close() = 0;
  virtual win::DWORD ata_trusted_send(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                      std::uint16_t comid) = 0;
  virtual win::DWORD scsi_security_out(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                       std::uint16_t comid) = 0;
  virtual win::DWORD kernel_security_send(std::uint32_t instance, const std::uint8_t* data, std::size_t length,
                                          std::uint8_t protocol, std::uint16_t comid) = 0;
  virtual win::DWORD ata_trusted_receive(std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                         std::uint16_t comid) = 0;
  virtual win::DWORD scsi_security_in(std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                      std::uint16_t comid) = 0;
  virtual win::DWORD kernel_security_receive(std::uint32_t instance, std::uint8_t* data, std::size_t length,
                                             std::uint8_t protocol, std::uint16_t comid) = 0;

 protected:
  COpalInvoker() = default;

  std::string device_path_;               // empty unless opened by path
  std::shared_ptr<KalvoHandle> handle_;   // may be empty
  bool borrowed_ = false;                 // handed in: never closed here
  bool open_ = false;
};

// The Windows transport. Built on a PD's shared kernel handle (borrowed, left
// open) or on a drive's device path (opened here, closed with the transport).
// Each request has its own event and overlapped record, so transports on one
// shared handle may be used from several threads at once; one transport
// belongs to one thread.
class COpalWinInvoker final : public COpalInvoker {
 public:
  // Borrows the handle and opens at once; an empty or invalid handle leaves
  // the transport not open.
  explicit COpalWinInvoker(std::shared_ptr<KalvoHandle> handle);
  // Keeps the path; open() opens it.
  explicit COpalWinInvoker(std::string device_path);
  ~COpalWinInvoker() override;

  win::DWORD open() override;
  void close() override;
  win::DWORD ata_trusted_send(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                              std::uint16_t comid) override;
  win::DWORD scsi_security_out(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                               std::uint16_t comid) override;
  win::DWORD kernel_security_send(std::uint32_t instance, const std::uint8_t* data, std::size_t length,
                                  std::uint8_t protocol, std::uint16_t comid) override;
  win::DWORD ata_trusted_receive(std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                                 std::uint16_t comid) override;
  win::DWORD scsi_security_in(std::uint8_t* data, std::size_t length, std::uint8_t protocol,
                              std::uint16_t comid) override;
  win::DWORD kernel_security_receive(std::uint32_t instance, std::uint8_t* data, std::size_t length,
                                     std::uint8_t protocol, std::uint16_t comid) override;

  // One overlapped device request on the handle, waited for when it pends.
  // 1167 when the handle is empty, null or invalid.
  win::DWORD request(win::DWORD code, const void* input, std::size_t input_length, void* output,
                     std::size_t output_length, win::DWORD* returned = nullptr);

 private:
  bool handle_valid() const;
  win::DWORD ata(bool send, std::uint8_t* data, std::size_t length, std::uint8_t protocol, std::uint16_t comid);
  win::DWORD scsi(bool send, std::uint8_t* data, std::size_t length, std::uint8_t protocol, std::uint16_t comid);
};

}  // namespace kalvo
