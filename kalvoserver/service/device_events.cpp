/*
 * Turns Windows device broadcasts into calls on the current service object: disk arrivals, disk
 * removals and the driver's own error events. A notification enters through HandleDeviceEvent,
 * which picks a parser by the record's device type; the parser checks the record's stated size,
 * extracts a path or an NQN and calls the matching service handler. In window mode the messages
 * come through the window procedure on the thread that DeviceEventWindow runs, and that same
 * thread registers and unregisters the notifications. The two registration handles are
 * process-wide state behind one mutex.
 */
#include "service/device_events.h"

#include <cstring>
#include <future>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "device/disk_table.h"
#include "service/kalvo_service.h"
#include "service/service_host.h"
#include "win/device_notify.h"
#include "win/guid.h"

namespace kalvo {

using namespace win;

namespace {

constexpr GUID kDiskInterfaceGuid = make_guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
constexpr GUID kDriverEventGuid = make_guid(kDriverEventGuidText);
// An NQN is at most 223 bytes.
constexpr std::size_t kMaxNqn = 223;

// Guards the two handles below. They are published together once both registrations have succeeded
// and taken together on removal, so no caller sees only one of them set.
std::mutex g_notify_mu;
HDEVNOTIFY g_disk_notify = nullptr;
HDEVNOTIFY g_driver_notify = nullptr;

// The text at `data` up to its NUL, never past `end` nor past `limit` bytes.
std::string bounded_text(const std::uint8_t* data, const std::uint8_t* end, std::size_t limit) {
  std::size_t n = 0;
  while (data + n < end && n < limit && data[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(data), n);
}

// The custom data is a 4-byte event code followed by the NQN text. The NQN is read before the
// record is validated so that the debug line can show it for every event type; a record too short
// for the code gives an empty NQN.
void handle_driver_event(DWORD event_type, const DEV_BROADCAST_HDR* hdr) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hdr);
  const std::uint8_t* end = bytes + hdr->dbch_size;
  const std::uint8_t* data = bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  const std::string nqn = data + 4 <= end ? bounded_text(data + 4, end, kMaxNqn) : std::string();
  spdlog::debug("HandleDeviceEvent: evType {} nqn {}", event_type, nqn);
  // The size check must precede the GUID copy: it ensures that the fixed part of the record, GUID
  // included, lies within the stated size.
  if (hdr->dbch_size < sizeof(DEV_BROADCAST_HANDLE) || event_type != DBT_CUSTOMEVENT) return;
  GUID event_guid;
  std::memcpy(&event_guid, bytes + offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid), sizeof(event_guid));
  if (event_guid != kDriverEventGuid || data + 4 > end) return;
  std::uint32_t code = 0;
  std::memcpy(&code, data, 4);
  spdlog::info("KALVO event {} nqn {}", code, nqn);
  // The shared pointer keeps the service alive for the length of the call; with no current service
  // the event is only logged.
  if (const std::shared_ptr<KalvoService> service = current_service()) service->handle_pd_error(code, nqn);
}

void handle_interface_event(DWORD event_type, const DEV_BROADCAST_HDR* hdr) {
  const std::size_t name_at = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  if (hdr->dbch_size < name_at) return;
  // Device paths are plain ASCII: the low byte of each 16-bit unit.
  const auto* name = reinterpret_cast<const std::uint8_t*>(hdr) + name_at;
  // The check above keeps this unsigned subtraction from wrapping. An odd trailing byte is
  // dropped: 9 bytes of name give 4 units. The loop ends at the record's end if no NUL comes
  // first.
  const std::size_t units = (hdr->dbch_size - name_at) / 2;
  std::string path;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint16_t unit = 0;
    std::memcpy(&unit, name + 2 * i, 2);
    if (unit == 0) break;
    path.push_back(static_cast<char>(unit & 0xFF));
  }
  spdlog::debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  const std::shared_ptr<KalvoService> service = current_service();
  if (!service) return;
  if (event_type == DBT_DEVICEREMOVECOMPLETE) {
    service->handle_disk_removed(path);
  } else if (event_type == DBT_DEVICEARRIVAL) {
    // The subsystem is announced before the disk, and only when its identity could be read. The
    // disk itself is announced either way.
    std::string identity;
    std::uint32_t type = 0;
    if (get_disk_identity(path, identity, type) >= 0) service->handle_nvme_subsys_added(identity);
    service->handle_disk_added(path);
  }
}

LRESULT CALLBACK_window_proc(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
  return device_event_window_proc(window, message, wparam, lparam);
}

}  // namespace

bool register_device_notifications(HANDLE driver_handle, HANDLE recipient, bool window) {
  // The flag must match the kind of handle in `recipient`, since Windows interprets the handle by
  // it.
  const DWORD flags = window ? DEVICE_NOTIFY_WINDOW_HANDLE : DEVICE_NOTIFY_SERVICE_HANDLE;
  DEV_BROADCAST_DEVICEINTERFACE_W disk{};
  disk.dbcc_size = sizeof(disk);
  disk.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disk.dbcc_classguid = kDiskInterfaceGuid;
  HDEVNOTIFY disk_notify = register_device_notification_w(recipient, &disk, flags);
  if (!disk_notify) {
    spdlog::error("Failed register disk device interface notify");
    return false;
  }
  DEV_BROADCAST_HANDLE driver{};
  driver.dbch_size = sizeof(driver);
  driver.dbch_devicetype = DBT_DEVTYP_HANDLE;
  driver.dbch_handle = driver_handle;
  driver.dbch_eventguid = kDriverEventGuid;
  HDEVNOTIFY driver_notify = register_device_notification_w(recipient, &driver, flags);
  if (!driver_notify) {
    spdlog::error("Failed register device interface notify");
    // The caller registers nothing to undo after a failure: the disk
    // registration made here goes now.
    unregister_device_notification(disk_notify);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_notify_mu);
  g_disk_notify = disk_notify;
  g_driver_notify = driver_notify;
  return true;
}

void unregister_device_notifications() {
  HDEVNOTIFY disk, driver;
  {
    // Swapping in null under the lock lets only one caller obtain each handle, so a repeated call
    // finds nothing to do. The system calls follow outside the lock.
    std::lock_guard<std::mutex> lock(g_notify_mu);
    disk = std::exchange(g_disk_notify, nullptr);
    driver = std::exchange(g_driver_notify, nullptr);
  }
  if (disk) unregister_device_notification(disk);
  if (driver) unregister_device_notification(driver);
}

void HandleDeviceEvent(DWORD event_type, const void* data) {
  if (!data) return;
  // Only the common header is read here, to learn size and type; each parser checks the size its
  // own record needs.
  DEV_BROADCAST_HDR hdr;
  std::memcpy(&hdr, data, sizeof(hdr));
  if (hdr.dbch_size < sizeof(hdr)) return;
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(data);
  if (hdr.dbch_devicetype == DBT_DEVTYP_HANDLE)
    handle_driver_event(event_type, header);
  else if (hdr.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
    handle_interface_event(event_type, header);
}

// Suspend and resume are only logged; no service state changes.
void HandlePowerEvent(DWORD event_type) {
  if (event_type == PBT_APMSUSPEND)
    spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
  else if (event_type == PBT_APMRESUMESUSPEND)
    spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}

LRESULT device_event_window_proc(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DEVICECHANGE:
      // Only these three events are passed on, because `lparam` is then taken as a pointer to a
      // broadcast record.
      if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE || wparam == DBT_CUSTOMEVENT)
        HandleDeviceEvent(static_cast<DWORD>(wparam), reinterpret_cast<const void*>(lparam));
      return 0;
    case WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<DWORD>(wparam));
      return 0;
    case WM_DESTROY:
      // Makes get_message_w return 0, which ends the thread's loop and leads to the
      // unregistration.
      post_quit_message(0);
      return 0;
    default:
      return def_window_proc_w(window, message, wparam, lparam);
  }
}

void DeviceEventWindow::start(HANDLE driver_handle) {
  std::promise<HWND> made;
  auto ready = made.get_future();
  // Window creation and the message loop share this thread because Windows queues a window's
  // messages to the thread that created it.
  thread_ = std::thread([driver_handle, &made] {
    static std::once_flag class_once;
    // A window class can be registered only once per process under a name, so later starts reuse
    // it.
    std::call_once(class_once, [] { register_class_w(u"ConsoleRegisterDeviceEvents", CALLBACK_window_proc); });
    HWND w = create_window_ex_w(0, u"ConsoleRegisterDeviceEvents", u"", WS_THICKFRAME);
    // A null window is handed over too, otherwise start would wait forever. Registration comes
    // afterwards, so start can return before notifications are active.
    made.set_value(w);
    if (!w) return;
    register_device_notifications(driver_handle, w, true);
    MSG msg;
    while (get_message_w(&msg, nullptr, 0, 0) > 0) {
      translate_message(&msg);
      dispatch_message_w(&msg);
    }
    unregister_device_notifications();
  });
  window_ = ready.get();
}

void DeviceEventWindow::stop() {
  if (!thread_.joinable()) return;
  // With no window the thread ends by itself and only has to be joined.
  if (window_) post_message_w(window_, WM_QUIT, 0, 0);
  thread_.join();
  window_ = nullptr;
}

}  // namespace kalvo
