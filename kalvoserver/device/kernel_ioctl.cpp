/*
 * Runs each request with its own event in an OVERLAPPED and reduces immediate and pending
 * completion to one bool plus the last-error value. ERROR_IO_PENDING is not a failure but leads to
 * a blocking wait. Once the event exists, each exit passes through finish, which closes it.
 */
#include "device/kernel_ioctl.h"

#include <spdlog/spdlog.h>

#include "win/device_io.h"
#include "win/handles.h"

namespace kalvo {

using namespace win;

namespace {

// Closes the request's event without letting that disturb the request's error.
bool finish(HANDLE event, bool ok, DWORD error) {
  // Closing may change the last error, so the saved one is restored afterwards.
  close_handle(event);
  if (!ok) set_last_error(error);
  return ok;
}

}  // namespace

bool kernel_ioctl(HANDLE handle, std::uint32_t code, const void* input, std::uint32_t input_length, void* output,
                  std::uint32_t output_length, DWORD expected) {
  const auto level = [expected](DWORD error) {
    return expected != 0 && error == expected ? spdlog::level::debug : spdlog::level::err;
  };
  HANDLE event = create_event_w(nullptr, 0, 0, nullptr);
  if (!event) {
    DWORD error = get_last_error();
    spdlog::error("[{}]CreateEvent failed, error{}", code, error);
    set_last_error(error);
    return false;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD returned = 0;
  if (device_io_control(handle, code, input, input_length, output, output_length, &returned, &overlapped))
    return finish(event, true, 0);
  DWORD error = get_last_error();
  if (error != ERROR_IO_PENDING) {
    spdlog::log(level(error), "[{}]DeviceIoControl failed, error{}", code, error);
    return finish(event, false, error);
  }
  // The wait flag of 1 blocks until completion, so overlapped and the caller's buffers are not
  // left in use by a pending request.
  if (get_overlapped_result(handle, &overlapped, &returned, 1)) return finish(event, true, 0);
  error = get_last_error();
  spdlog::log(level(error), "[{}] GetOverlappedResult failed, error{}", code, error);
  return finish(event, false, error);
}

}  // namespace kalvo
