/*
 * Runs device requests through one zeroed system buffer and reports their results directly or
 * through OVERLAPPED. device_io_control validates the call, lets the device work in the buffer,
 * then either copies the output back itself or hands the unfinished rest to a detached thread.
 * That thread and get_overlapped_result share the caller's OVERLAPPED: its Internal field is the
 * flag that says whether output and byte count may be read. Events only wake the waiter, which
 * then looks at that field again.
 */
#include "win/device_io.h"
#include "win/handles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace kalvo::win {

namespace {

// Null when the handle is not an event. The shared pointer keeps the object alive after its handle
// is closed.
std::shared_ptr<EventObject> event_of(HANDLE handle) {
  return std::dynamic_pointer_cast<EventObject>(lookup_handle(handle));
}

// The acquire load pairs with the release store in complete: whoever sees a status other than
// STATUS_PENDING also sees the output bytes and InternalHigh.
std::uintptr_t status_of(OVERLAPPED& overlapped) {
  return std::atomic_ref<std::uintptr_t>(overlapped.Internal).load(std::memory_order_acquire);
}

// Copies a finished request's output and publishes its result: the byte count
// first, then the status, then the event, as the I/O manager completes a
// request.
void complete(const DeviceObject::Answer& answer, const std::uint8_t* system, void* output, DWORD output_length,
              OVERLAPPED& overlapped, EventObject* event) {
  // A failed request copies nothing and reports 0 bytes.
  DWORD copied = 0;
  if (answer.error == ERROR_SUCCESS) {
    copied = std::min(answer.returned, output_length);
    if (copied) std::memcpy(output, system, copied);
  }
  overlapped.InternalHigh = copied;
  std::atomic_ref<std::uintptr_t>(overlapped.Internal).store(answer.error, std::memory_order_release);
  // Setting the event before the status could let a waiter use up an auto-reset signal, still read
  // STATUS_PENDING and sleep for good. The event is a separate argument because the caller may
  // drop the OVERLAPPED once the status is visible.
  if (event) event->set();
}

// Lets the rest of a request run on a thread of its own. The thread holds the
// device, the system buffer and the event object (not their handles, which
// the caller may close once the request is complete).
void finish_later(std::shared_ptr<DeviceObject> device, std::unique_ptr<std::uint8_t[]> system,
                  std::function<DeviceObject::Answer()> rest, void* output, DWORD output_length,
                  OVERLAPPED* overlapped, std::shared_ptr<EventObject> event) {
  // Written before the thread starts; afterwards these lines could overwrite a result that is
  // already there.
  overlapped->InternalHigh = 0;
  overlapped->Internal = STATUS_PENDING;
  if (event) event->reset();  // as DeviceIoControl resets the request's event
  // output and overlapped are captured as plain pointers, so the caller must keep both alive until
  // the request completes.
  std::thread([device = std::move(device), system = std::move(system), rest = std::move(rest), output,
               output_length, overlapped, event = std::move(event)] {
    DeviceObject::Answer answer = rest();
    answer.pending = false;
    complete(answer, system.get(), output, output_length, *overlapped, event.get());
  }).detach();
}

}  // namespace

void EventObject::set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  // Wakes every waiter; for an auto-reset event the first to retake the mutex clears the flag and
  // the others go on waiting.
  changed_.notify_all();
}

void EventObject::reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

// A timeout of 0 only tests the state. An auto-reset event is cleared under the same lock that saw
// it set, so one signal ends one wait.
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
  // The second lookup tells an open handle of another kind from one that is not open.
  if (!device) return fail(lookup_handle(handle) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
  if ((input_length && !input) || (output_length && !output)) return fail(ERROR_INVALID_USER_BUFFER);
  if (device->overlapped() && !overlapped) return fail(ERROR_INVALID_PARAMETER);
  if (!device->overlapped() && !returned) return fail(ERROR_INVALID_PARAMETER);
  // The method sits in the low two bits, where ctl_code puts it.
  if ((code & 3) != METHOD_BUFFERED) return fail(ERROR_INVALID_FUNCTION);

  const std::size_t size = std::max(input_length, output_length);
  // The trailing () zeroes the buffer, so output bytes the device leaves untouched come back as 0.
  std::unique_ptr<std::uint8_t[]> system(size ? new (std::nothrow) std::uint8_t[size]() : nullptr);
  if (size && !system) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (input_length) std::memcpy(system.get(), input, input_length);

  DeviceObject::Answer answer = device->control(code, system.get(), input_length, output_length);
  if (answer.rest) {
    if (device->overlapped()) {
      finish_later(device, std::move(system), std::move(answer.rest), output, output_length, overlapped,
                   event_of(overlapped->hEvent));
      return fail(ERROR_IO_PENDING);
    }
    // system still owns the buffer here, so the pointer the device kept for the rest is valid.
    answer = answer.rest();  // a plain handle waits for the request
  }
  DWORD copied = 0;
  if (answer.error == ERROR_SUCCESS) {
    // A device that reports 4 bytes to a caller with room for 3 gives 3.
    copied = std::min(answer.returned, output_length);
    if (copied) std::memcpy(output, system.get(), copied);
  }
  if (returned) *returned = copied;

  if (overlapped) {
    overlapped->Internal = answer.error;
    overlapped->InternalHigh = copied;
    if (device->overlapped() && overlapped->hEvent) set_event(overlapped->hEvent);
  }
  // A pended answer without a rest has its result stored already; the call still says
  // ERROR_IO_PENDING, and get_overlapped_result finds the real error without waiting.
  if (device->overlapped() && answer.pending) return fail(ERROR_IO_PENDING);
  return answer.error == ERROR_SUCCESS ? 1 : fail(answer.error);
}

BOOL get_overlapped_result(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (!lookup_handle(handle)) return fail(ERROR_INVALID_HANDLE);
  if (!overlapped) return fail(ERROR_INVALID_PARAMETER);
  if (status_of(*overlapped) == STATUS_PENDING) {
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    auto event = event_of(overlapped->hEvent);
    if (!event) return fail(ERROR_INVALID_HANDLE);
    // A signal left over from an earlier use of the event does not end the wait.
    while (status_of(*overlapped) == STATUS_PENDING) event->wait(INFINITE);
  }
  // Status first, then the count: the acquire load is what makes InternalHigh readable.
  const DWORD error = static_cast<DWORD>(status_of(*overlapped));
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  return error == ERROR_SUCCESS ? 1 : fail(error);
}

}  // namespace kalvo::win
