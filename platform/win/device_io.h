// Device requests shaped like DeviceIoControl, events and overlapped
// completion (CreateEventW, GetOverlappedResult).
//
// A device stand-in derives from DeviceObject and is handed out by a device
// opener (win/file.h). device_io_control treats every METHOD_BUFFERED code as
// Windows does: the input is copied into one system buffer of the larger of
// the two lengths, the device works in that buffer, and on success the bytes
// the device reports are copied to the caller's output.
//
// Completion: a device answers each request at once or as pending. On a handle
// opened with FILE_FLAG_OVERLAPPED a pending answer makes device_io_control
// fail with ERROR_IO_PENDING; the result is then collected with
// get_overlapped_result, which fails with the request's own error when the
// request failed. On other handles the call waits and reports the result
// itself. A pending answer may leave the request still running (Answer::rest):
// on an overlapped handle it then finishes on a thread of its own, and the
// OVERLAPPED shows STATUS_PENDING until it has.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "win/handles.h"
#include "win/types.h"

namespace kalvo::win {

constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_DEVICE_CONTROLLER = 4;

constexpr DWORD ctl_code(DWORD device_type, DWORD function, DWORD method, DWORD access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}

// What OVERLAPPED.Internal holds while a request is still running.
constexpr std::uintptr_t STATUS_PENDING = 0x103;

// Internal is written by the thread that completes a request: read it through
// get_overlapped_result (or an atomic load), as Windows' HasOverlappedIoCompleted.
struct OVERLAPPED {
  std::uintptr_t Internal = 0;      // here: STATUS_PENDING, or the Windows error of the request
  std::uintptr_t InternalHigh = 0;  // bytes transferred
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};
static_assert(sizeof(OVERLAPPED) == 32);

// CreateEventW: no attributes and no name are supported (unnamed events only).
HANDLE create_event_w(const void* attributes, BOOL manual_reset, BOOL initial_state, const char16_t* name);
BOOL set_event(HANDLE event);
BOOL reset_event(HANDLE event);

// DeviceIoControl. `returned` may be null when `overlapped` is given.
BOOL device_io_control(HANDLE device, DWORD code, const void* input, DWORD input_length, void* output,
                       DWORD output_length, DWORD* returned, OVERLAPPED* overlapped);

// GetOverlappedResult: with `wait`, blocks until the request is done.
BOOL get_overlapped_result(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

class DeviceObject : public HandleObject {
 public:
  struct Answer {
    Answer(DWORD error_ = ERROR_SUCCESS, DWORD returned_ = 0, bool pending_ = false,
           std::function<Answer()> rest_ = {})
        : error(error_), returned(returned_), pending(pending_), rest(std::move(rest_)) {}

    DWORD error;
    DWORD returned;  // bytes of the system buffer that are output
    bool pending;    // answered as pending
    // When set (with `pending`), the request is not done yet: this finishes it
    // in the same system buffer and gives its final answer. It may block (a
    // slow device); it runs on another thread for an overlapped handle, and
    // the device object stays alive until it has run.
    std::function<Answer()> rest;
  };

  // `overlapped`: the handle was opened with FILE_FLAG_OVERLAPPED.
  explicit DeviceObject(bool overlapped) : overlapped_(overlapped) {}

  bool overlapped() const { return overlapped_; }

  // Carries out one request in `buffer` (input_length bytes of input, room for
  // max(input_length, output_length) bytes; null when both are 0).
  virtual Answer control(DWORD code, std::uint8_t* buffer, DWORD input_length, DWORD output_length) = 0;

 private:
  bool overlapped_;
};

// An event object: WaitForSingleObject waits on it.
class EventObject : public HandleObject {
 public:
  EventObject(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}
  void set();
  void reset();
  DWORD wait(DWORD timeout_ms) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool manual_reset_;
  bool signalled_;
};

}  // namespace kalvo::win
