// The open channel to the product's kernel driver: finding and opening its
// control device, and the handle object every user of the channel shares.
#pragma once

#include <memory>

#include "win/guid.h"
#include "win/types.h"

namespace kalvo {

// The device-interface class under which the driver exposes its control device.
inline constexpr win::GUID kKernelInterfaceGuid = win::make_guid("{952826E2-F467-4F78-BB22-A3EFC86C4A1D}");

// The abstract handle of the kernel interface.
class KalvoHandle {
 public:
  // The Windows handle on which requests are issued.
  virtual win::HANDLE os_handle() const = 0;
  virtual ~KalvoHandle() = default;
};

// One Windows file handle opened for overlapped I/O, closed with the object.
// Always owned through a shared pointer to KalvoHandle, so the Windows handle
// lives exactly as long as the last shared reference.
class KalvoWinHandle final : public KalvoHandle {
 public:
  explicit KalvoWinHandle(win::HANDLE handle) : handle_(handle) {}
  ~KalvoWinHandle() override;
  KalvoWinHandle(const KalvoWinHandle&) = delete;
  KalvoWinHandle& operator=(const KalvoWinHandle&) = delete;

  win::HANDLE os_handle() const override { return handle_; }

 private:
  win::HANDLE handle_;
};

// Opens the driver's control device: of the present devices of the driver's
// interface class, the first interface of each that is active, tried in
// UTF-16 code-unit order of their paths; the first that opens wins. Empty when
// none opens (logged).
std::shared_ptr<KalvoHandle> open_kernel_interface();

}  // namespace kalvo
