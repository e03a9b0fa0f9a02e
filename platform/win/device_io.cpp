#include "win/device_io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace kalvo::win {

namespace {

BOOL fail(DWORD error) {
  set_last_error(error);
  return 0;
}

std::shared_ptr<EventObject> event_of(HANDLE handle) {
  return std::dynamic_pointer_cast<EventObject>(lookup_handle(handle));
}

}  // namespace

void EventObject::set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

void EventObject::reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

DWORD EventObject::wait(DWORD timeout_ms) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return signalled_; };
  if (timeout_ms == INFINITE) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!manual_reset_) signalled_ = false;
  return WAIT_OBJECT_0;
}

HANDLE create_event_w(const void* attributes, BOOL manual_reset, BOOL initial_state, const char16_t* name) {
  if (attributes || name) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return nullptr;  // CreateEvent fails with null, not INVALID_HANDLE_VALUE
  }
  return register_handle(std::make_shared<EventObject>(manual_reset != 0, initial_state != 0));
}

BOOL set_event(HANDLE handle) {
  auto event = event_of(handle);
  if (!event) return fail(ERROR_INVALID_HANDLE);
  event->set();
  return 1;
}

BOOL reset_event(HANDLE handle) {
  auto event = event_of(handle);
  if (!event) return fail(ERROR_INVALID_HANDLE);
  event->reset();
  return 1;
}

BOOL device_io_control(HANDLE handle, DWORD code, const void* input, DWORD input_length, void* output,
                       DWORD output_length, DWORD* returned, OVERLAPPED* overlapped) {
  auto device = std::dynamic_pointer_cast<DeviceObject>(lookup_handle(handle));
  if (!device) return fail(lookup_handle(handle) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  if ((input_length && !input) || (output_length && !output)) return fail(ERROR_INVALID_USER_BUFFER);
  if (device->overlapped() && !overlapped) return fail(ERROR_INVALID_PARAMETER);
  if (!device->overlapped() && !returned) return fail(ERROR_INVALID_PARAMETER);
  if ((code & 3) != METHOD_BUFFERED) return fail(ERROR_INVALID_FUNCTION);

  const std::size_t size = std::max(input_length, output_length);
  std::unique_ptr<std::uint8_t[]> system(size ? new (std::nothrow) std::uint8_t[size]() : nullptr);
  if (size && !system) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (input_length) std::memcpy(system.get(), input, input_length);

  DeviceObject::Answer answer = device->control(code, system.get(), input_length, output_length);
  DWORD copied = 0;
  if (answer.error == ERROR_SUCCESS) {
    copied = std::min(answer.returned, output_length);
    if (copied) std::memcpy(output, system.get(), copied);
  }
  if (returned) *returned = copied;

  if (overlapped) {
    overlapped->Internal = answer.error;
    overlapped->InternalHigh = copied;
    if (device->overlapped() && overlapped->hEvent) set_event(overlapped->hEvent);
  }
  if (device->overlapped() && answer.pending) return fail(ERROR_IO_PENDING);
  return answer.error == ERROR_SUCCESS ? 1 : fail(answer.error);
}

BOOL get_overlapped_result(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (!lookup_handle(handle)) return fail(ERROR_INVALID_HANDLE);
  if (!overlapped) return fail(ERROR_INVALID_PARAMETER);
  if (overlapped->Internal == STATUS_PENDING) {
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    auto event = event_of(overlapped->hEvent);
    if (!event) return fail(ERROR_INVALID_HANDLE);
    event->wait(INFINITE);
  }
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  DWORD error = static_cast<DWORD>(overlapped->Internal);
  return error == ERROR_SUCCESS ? 1 : fail(error);
}

}  // namespace kalvo::win
