/*
 * Looks up the English text of a Windows error code and copies it, as UTF-16 with a line ending,
 * into the caller's buffer. Failures return 0 and leave the reason in the calling thread's last
 * error.
 */
#include "win/messages.h"

#include <algorithm>
#include <map>
#include <string>

#include "win/handles.h"
#include "win/newdev.h"
#include "win/setupapi.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

const std::map<DWORD, const char*>& system_messages() {
  // Built on the first call and constant afterwards, so threads can search it without a lock.
  // Codes from the device setup headers share the map with the general ones.
  static const std::map<DWORD, const char*> texts = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, "Incorrect function."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_NOT_READY, "The device is not ready."},
      {ERROR_CRC, "Data error (cyclic redundancy check)."},
      {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
      {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
      {ERROR_READ_FAULT, "The system cannot read from the specified device."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
      {ERROR_HANDLE_EOF, "Reached the end of the file."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_DISK_FULL, "There is not enough space on the disk."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
      {ERROR_NO_MORE_ITEMS, "No more data is available."},
      {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
      {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
      {ERROR_NOT_FOUND, "Element not found."},
      {ERROR_INVALID_FLAGS, "Invalid flags."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
      {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation."},
      {ERROR_NO_DRIVER_SELECTED, "There is no driver selected for the device information set or element."},
      {ERROR_NO_SUCH_DEVINST, "The device instance does not exist in the hardware tree."},
      {ERROR_INVALID_MACHINENAME, "The machine selected for remote communication is not available at this time."},
      {ERROR_NO_SUCH_DEVICE_INTERFACE, "The requested device interface is not present in the system."},
  };
  return texts;
}

}  // namespace

// Returns the number of UTF-16 units written, without the terminator. The source, language and
// argument parameters are ignored, and success leaves the last error as it was.
DWORD format_message_w(DWORD flags, const void*, DWORD message_id, DWORD, char16_t* buffer, DWORD size, void*) {
  // Only the system flag is looked at; other flags have no effect, and the text goes to memory the
  // caller supplies.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto found = system_messages().find(message_id);
  // A code may be valid and still have no text here, such as ERROR_BROKEN_PIPE, so callers need a
  // fallback for 0.
  if (found == system_messages().end()) {
    set_last_error(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::u16string text = to_utf16(std::string(found->second) + "\r\n");
  // `size` counts UTF-16 units, not bytes, and must cover the line ending and the terminator.
  // "Access is denied." is 17 units, 19 with the line ending, so it needs a size of 20 and returns
  // 19. A smaller buffer is left untouched.
  if (text.size() + 1 > size) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace kalvo::win
