// Running a command line, sleeping, closing handles, recognising device
// interface paths and reading the fields of the storage stack's replies.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "win/types.h"

namespace kalvo {

// How long os_exec lets a command run (machine time).
constexpr std::uint64_t kExecDeadlineMs = 30000;

// Starts the command line (no shell) and collects its standard output until the
// command closes it. 0 when the command started and ended, whatever its exit
// status; -40 when it could not be started; -110 when it was still running at
// the deadline and was killed (the output read so far is kept). With
// `exit_code`, the command's exit status is stored there once it has ended.
int os_exec(const std::string& command_line, std::string& output, win::DWORD* exit_code = nullptr);

// Sleep on the machine clock (tests may speed it up).
void sleep_seconds(unsigned seconds);
void sleep_ms(unsigned milliseconds);

// Closes the handle unless it is 0 or INVALID_HANDLE_VALUE, then sets it to
// INVALID_HANDLE_VALUE.
void close_handle_if_valid(win::HANDLE& handle);

// A Windows error as a negative result ("-GetLastError()"): -error for an
// error of 1 to INT_MAX; an error of 0 (a failure that set none) or one too
// large to negate gives -ERROR_GEN_FAILURE, so a failure never reads as 0 or
// a positive value.
int negated_error(win::DWORD error);

// The system's text of a Windows error, without its line end; "Windows error
// N" for an error the system has no text of.
std::string system_error_text(win::DWORD error);

// True exactly when the text is at least four bytes long and starts with "\\?\".
bool is_device_interface_path(std::string_view text);

// The 32-bit field at `p` of a reply buffer, which need not be aligned.
inline std::uint32_t u32_at(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace kalvo
