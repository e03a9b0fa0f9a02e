// Device notifications reach a window as the broadcast records Windows builds.
#include "win/device_notify.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "kdriver/kdriver.h"
#include "machine/disks.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/file.h"
#include "win/text.h"
#include "win/window.h"

namespace kalvo::win {
namespace {

constexpr GUID kDiskClass = make_guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");

struct Received {
  DWORD event_type;
  std::vector<std::uint8_t> record;
};

class DeviceNotifyTest : public kalvo::testing::SysrootTest {
 protected:
  // Gives each test a fresh machine whose state file the queue helper below can change.
  void SetUp() override { machine::init_machine(machine::default_machine(1, 32ull << 20), false); }

  // Goes through update_state, the same kind of state change another process makes, so the pump is
  // woken in its usual way and not called directly.
  static void queue(const machine::Notification& n) {
    machine::update_state([&](nlohmann::json& s) { machine::queue_notification(s, n); });
  }
};

// Points at the running test's local vector, because window_proc is a plain function with no
// context argument. It has to be set before the window can get a message. No lock is needed: the
// window thread fills the vector and the test reads it after the join.
std::vector<Received>* g_received = nullptr;

LRESULT window_proc(HWND, unsigned message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DEVICECHANGE) {
    auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(lparam);
    // Copies the record out of the message, using the length in its own header, so the checks can
    // run after dispatch has ended.
    g_received->push_back({static_cast<DWORD>(wparam), {bytes, bytes + hdr->dbch_size}});
  }
  return 0;
}

TEST_F(DeviceNotifyTest, InterfaceAndDriverEventsArriveAsBroadcastRecords) {
  std::vector<Received> received;
  g_received = &received;
  // The class matches the later registration, so its early timing is the one thing that keeps this
  // arrival out of the results.
  queue({0, "device_arrival", machine::kDiskInterfaceClass, "\\\\?\\before", 0, {}});

  // Any open handle can be watched; the service watches its kernel driver handle.
  HANDLE driver = create_file_a("C:\\watched", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  // The window is created and its messages are fetched on the same thread, because a window's
  // messages go to the queue of the thread that created it.
  std::thread window_thread([&] {
    ASSERT_NE(register_class_w(u"TestDeviceEvents", window_proc), 0);
    HWND w = create_window_ex_w(0, u"TestDeviceEvents", u"", WS_THICKFRAME);
    DEV_BROADCAST_DEVICEINTERFACE_W iface{};
    // One byte below the 32-byte minimum, so the registration must return null.
    iface.dbcc_size = 31;
    iface.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    iface.dbcc_classguid = kDiskClass;
    EXPECT_EQ(register_device_notification_w(w, &iface, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr) << "short filter";
    iface.dbcc_size = sizeof(iface);
    HDEVNOTIFY a = register_device_notification_w(w, &iface, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(a, nullptr);
    HDEVNOTIFY b = nullptr;
    if (driver != INVALID_HANDLE_VALUE) {
      DEV_BROADCAST_HANDLE h{};
      h.dbch_size = sizeof(h);
      h.dbch_devicetype = DBT_DEVTYP_HANDLE;
      h.dbch_handle = driver;
      h.dbch_eventguid = kdriver::kDeviceEventGuid;
      b = register_device_notification_w(w, &h, DEVICE_NOTIFY_WINDOW_HANDLE);
      EXPECT_NE(b, nullptr);
    }
    // Raised by "another process": the state change wakes the pump.
    queue({0, "device_arrival", machine::kDiskInterfaceClass, "\\\\?\\scsi#disk&ven_nvme#1", 0, {}});
    queue({0, "custom_event", guid_text(kdriver::kDeviceEventGuid, true), {}, 0x10, "nqn.test"});
    // A class that neither registration asks for; it must leave no record between the custom event
    // and the removal.
    queue({0, "device_removal", "{00000000-0000-0000-0000-000000000001}", "\\\\?\\other", 0, {}});
    queue({0, "device_removal", machine::kDiskInterfaceClass, "\\\\?\\scsi#disk&ven_nvme#1", 0, {}});
    MSG msg;
    while (received.size() < (b ? 3u : 2u) && get_message_w(&msg, nullptr, 0, 0) > 0) dispatch_message_w(&msg);
    unregister_device_notification(a);
    if (b) unregister_device_notification(b);
    destroy_window(w);
  });
  window_thread.join();
  // Checked after the join: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable would end the process.
  ASSERT_NE(driver, INVALID_HANDLE_VALUE);
  close_handle(driver);

  ASSERT_EQ(received.size(), 3u) << "nothing from before the registration, nothing of another class";
  EXPECT_EQ(received[0].event_type, DBT_DEVICEARRIVAL);
  const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(received[0].record.data());
  EXPECT_EQ(iface->dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_EQ(iface->dbcc_classguid, kDiskClass);
  EXPECT_EQ(to_utf8(std::u16string(iface->dbcc_name)), "\\\\?\\scsi#disk&ven_nvme#1");

  EXPECT_EQ(received[1].event_type, DBT_CUSTOMEVENT);
  const auto& rec = received[1].record;
  // The fixed part up to dbch_data is 52 bytes, then 4 for the code, 8 for "nqn.test" and 1 for
  // its NUL: 65 in all. The text therefore starts at 56.
  ASSERT_EQ(rec.size(), 52u + 4 + 8 + 1);
  const auto* h = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(rec.data());
  EXPECT_EQ(h->dbch_devicetype, DBT_DEVTYP_HANDLE);
  EXPECT_EQ(h->dbch_eventguid, kdriver::kDeviceEventGuid);
  std::uint32_t code = 0;
  std::memcpy(&code, rec.data() + 52, 4);
  EXPECT_EQ(code, 0x10u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec.data() + 56), "nqn.test");

  EXPECT_EQ(received[2].event_type, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_GE(last_delivered_notification(), 4u);
}

}  // namespace
}  // namespace kalvo::win
