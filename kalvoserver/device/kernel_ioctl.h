// The one routine through which every kernel-driver request is issued.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo {

// Issues one driver request on a handle opened for overlapped I/O and waits for
// it, whether it completes at once or pends. True when it completed
// successfully. On failure it has logged the request code and the Windows
// error, and get_last_error() still gives that error. `input` and `output` may
// be null with length 0. There is no time-out. A failure with the error
// `expected` (when not 0), an answer the caller looks for, is logged at
// debug level only.
bool kernel_ioctl(win::HANDLE handle, std::uint32_t code, const void* input, std::uint32_t input_length,
                  void* output, std::uint32_t output_length, win::DWORD expected = 0);

}  // namespace kalvo
