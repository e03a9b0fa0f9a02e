// FormatMessageW for system messages: the English text Windows gives for the
// error codes this machine's calls report, each ended by "\r\n" as Windows
// ends them. A code without a text fails with ERROR_MR_MID_NOT_FOUND, as an
// unknown code does on Windows.
#pragma once

#include "win/types.h"

namespace kalvo::win {

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Only FORMAT_MESSAGE_FROM_SYSTEM (with IGNORE_INSERTS and ARGUMENT_ARRAY) is
// answered; `source` and `arguments` are not used. Returns the characters
// written without the NUL; 0 with the last error set on failure
// (ERROR_INSUFFICIENT_BUFFER when `size` leaves no room for text and NUL).
DWORD format_message_w(DWORD flags, const void* source, DWORD message_id, DWORD language_id, char16_t* buffer,
                       DWORD size, void* arguments);

}  // namespace kalvo::win
