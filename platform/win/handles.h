// The handle table behind every stand-in call that hands out a HANDLE. Each open
// object (file, pipe end, process, device) is a HandleObject; later stand-ins
// (disks, the kernel driver) add their own subclasses.
#pragma once

#include <cstdint>
#include <memory>

#include "win/types.h"

namespace kalvo::win {

class HandleObject {
 public:
  virtual ~HandleObject() = default;

  // Each returns a Windows error code (0 on success). The defaults answer as
  // Windows does for an object that does not support the call.
  virtual DWORD read(void* buffer, DWORD length, DWORD* transferred);
  virtual DWORD write(const void* buffer, DWORD length, DWORD* transferred);
  // Moves the position; `position` receives the new absolute position.
  virtual DWORD seek(std::int64_t distance, DWORD method, std::int64_t* position);
  virtual DWORD flush();
  // Waits for the object (processes); returns WAIT_OBJECT_0 or WAIT_TIMEOUT.
  virtual DWORD wait(DWORD timeout_ms);
};

// Registers an object and returns its new handle; never INVALID_HANDLE_VALUE or 0.
HANDLE register_handle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null when the handle is not open.
std::shared_ptr<HandleObject> lookup_handle(HANDLE handle);

// CloseHandle: false with ERROR_INVALID_HANDLE when the handle is not open.
BOOL close_handle(HANDLE handle);

// Number of open handles, for tests that check nothing leaks.
std::size_t open_handle_count();

// The calling thread's last error, as GetLastError and SetLastError keep it.
DWORD get_last_error();
void set_last_error(DWORD error);

// Sets the last error and gives FALSE, as a call of the BOOL kind fails.
inline BOOL fail(DWORD error) {
  set_last_error(error);
  return 0;
}

// Maps a POSIX errno to the Windows error that the same failure gives there.
DWORD error_from_errno(int err);

}  // namespace kalvo::win
