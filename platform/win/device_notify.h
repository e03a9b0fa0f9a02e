// Device notifications, shaped like RegisterDeviceNotificationW and
// UnregisterDeviceNotification with the broadcast records Windows delivers
// (x64 layouts). The machine queues disk-interface arrivals and removals and
// the kernel driver's custom event (machine/notifications.h); while this
// process holds a registration, a pump thread takes that queue whenever it is
// woken through the machine's events.sock (any process that queues a
// notification wakes it) and hands each notification that matches a
// registration to its recipient: as a SERVICE_CONTROL_DEVICEEVENT control for
// a service status handle, as a posted WM_DEVICECHANGE message for a window.
// The raiser never waits for the recipient; notifications queued before a
// registration are not delivered to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/guid.h"
#include "win/types.h"

namespace kalvo::win {

using HDEVNOTIFY = void*;

constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_CUSTOMEVENT = 0x8006;
constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DBT_DEVTYP_HANDLE = 6;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;
constexpr DWORD PBT_APMSUSPEND = 4;
constexpr DWORD PBT_APMRESUMESUSPEND = 7;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char16_t dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  std::int32_t dbch_nameoffset;
  std::uint8_t dbch_data[1];
};
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == 52);

// RegisterDeviceNotificationW. `recipient` is a window (flags
// DEVICE_NOTIFY_WINDOW_HANDLE) or a service status handle
// (DEVICE_NOTIFY_SERVICE_HANDLE); `filter` a DEV_BROADCAST_DEVICEINTERFACE_W
// (size at least 32) or a DEV_BROADCAST_HANDLE (size at least 56, an open
// handle). Fault "RegisterDeviceNotificationW" fails it.
HDEVNOTIFY register_device_notification_w(HANDLE recipient, const void* filter, DWORD flags);
BOOL unregister_device_notification(HDEVNOTIFY handle);

// The sequence number of the last notification the pump handed on (tests
// wait for it).
std::uint64_t last_delivered_notification();

}  // namespace kalvo::win
