// Device and power notifications: the two registrations (disk interfaces and
// the kernel driver's handle), the routing of each notification to the
// hot-plug handlers of the service object, and the hidden window that
// receives them in console mode.
#pragma once

#include <cstdint>
#include <thread>

#include "win/types.h"
#include "win/window.h"

namespace kalvo {

// The kernel driver's custom device event GUID.
inline constexpr char kDriverEventGuidText[] = "{9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}";

// Registers the disk-interface and the driver-handle notifications for
// `recipient` (a service status handle, or with `window` a window). True when
// both are registered; a failure of the first skips the second.
bool register_device_notifications(win::HANDLE driver_handle, win::HANDLE recipient, bool window);

// Removes the registrations that are still held (each once).
void unregister_device_notifications();

// Routes one notification: `data` points at the broadcast record; the record
// says how long it is, and nothing past that is read.
void HandleDeviceEvent(win::DWORD event_type, const void* data);
void HandlePowerEvent(win::DWORD event_type);

// The hidden window of console mode and its thread.
class DeviceEventWindow {
 public:
  DeviceEventWindow() = default;
  ~DeviceEventWindow() { stop(); }
  DeviceEventWindow(const DeviceEventWindow&) = delete;
  DeviceEventWindow& operator=(const DeviceEventWindow&) = delete;

  // Starts the thread and returns once its window exists.
  void start(win::HANDLE driver_handle);
  // Posts the quit message and waits for the thread, which unregisters its
  // notifications; nothing when it was never started.
  void stop();

 private:
  std::thread thread_;
  win::HWND window_ = nullptr;
};

win::LRESULT device_event_window_proc(win::HWND window, unsigned message, win::WPARAM wparam, win::LPARAM lparam);

}  // namespace kalvo
