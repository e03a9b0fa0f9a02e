/*
 * Passes the machine's notifications on to the windows and services that registered for them, as
 * device-change messages or service events. The first registration starts a pump thread and
 * removing the last one stops it. A datagram on the pump's socket is only a wake-up: its bytes are
 * thrown away and the notifications are fetched with machine::take_notifications. Each one is
 * matched by kind and GUID against a copy of the registration list, and a match gets a broadcast
 * record of its own. g_notify_mu guards the list and the pump pointer, and must not be held while
 * the pump is being joined.
 */
#include "win/device_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "win/handles.h"
#include "win/service_control.h"
#include "win/text.h"
#include "win/window.h"

namespace kalvo::win {

namespace {

// Filled in completely before it enters g_registrations and not changed afterwards, so the pump
// thread reads it without the lock.
struct Registration : HandleObject {
  HANDLE recipient = nullptr;
  DWORD flags = 0;
  DWORD type = 0;     // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
  GUID guid;          // the interface class, or the handle's event GUID
  HANDLE handle = nullptr;
  std::uint64_t baseline = 0;  // notifications up to this one are older
  HDEVNOTIFY self = nullptr;   // the handle the registration was given
};

std::mutex g_notify_mu;
std::vector<std::shared_ptr<Registration>> g_registrations;
// Atomic, so it can be read without g_notify_mu while the pump stores it.
std::atomic<std::uint64_t> g_last_delivered{0};

std::uint32_t event_type_of(const machine::Notification& n) {
  if (n.type == "device_arrival") return DBT_DEVICEARRIVAL;
  if (n.type == "device_removal") return DBT_DEVICEREMOVECOMPLETE;
  return DBT_CUSTOMEVENT;
}

std::vector<std::uint8_t> interface_record(const GUID& cls, const std::string& path) {
  std::u16string name = to_utf16(path);
  // Header, name and a terminating null: a path of 10 UTF-16 units adds 22 bytes after the header.
  std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(char16_t);
  // At least the whole struct is allocated, since fields are written through a struct pointer;
  // dbcc_size still gives the exact size. The zero fill supplies the name's terminator, which the
  // copy below leaves out.
  std::vector<std::uint8_t> rec(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
  auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(rec.data());
  r->dbcc_size = static_cast<DWORD>(size);
  r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  r->dbcc_classguid = cls;
  std::memcpy(rec.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.data(),
              name.size() * sizeof(char16_t));
  return rec;
}

std::vector<std::uint8_t> custom_record(const Registration& reg, const machine::Notification& n) {
  // The data part is a 4-byte code, the nqn string and its null: 25 bytes for a string of 20.
  std::size_t size = offsetof(DEV_BROADCAST_HANDLE, dbch_data) + 4 + n.nqn.size() + 1;
  std::vector<std::uint8_t> rec(std::max(size, sizeof(DEV_BROADCAST_HANDLE)), 0);
  auto* r = reinterpret_cast<DEV_BROADCAST_HANDLE*>(rec.data());
  r->dbch_size = static_cast<DWORD>(size);
  r->dbch_devicetype = DBT_DEVTYP_HANDLE;
  r->dbch_handle = reg.handle;
  r->dbch_hdevnotify = reg.self;
  r->dbch_eventguid = reg.guid;
  r->dbch_nameoffset = -1;
  std::uint8_t* data = rec.data() + offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  std::memcpy(data, &n.code, 4);
  std::memcpy(data + 4, n.nqn.data(), n.nqn.size());
  return rec;
}

bool matches(const Registration& reg, const machine::Notification& n) {
  // With a baseline of 7, notification 7 is dropped and 8 is the first to pass.
  if (n.seq <= reg.baseline) return false;
  auto guid = parse_guid(n.interface_class);
  // A class that does not parse matches nobody, so deliver returns false and the notification is
  // marked handled.
  if (!guid) return false;
  if (n.type == "custom_event") return reg.type == DBT_DEVTYP_HANDLE && *guid == reg.guid;
  return reg.type == DBT_DEVTYP_DEVICEINTERFACE && *guid == reg.guid;
}

// Posts the notification to every matching registration; false when none
// matched (nobody will mark it handled then).
bool deliver(const machine::Notification& n) {
  std::vector<std::shared_ptr<Registration>> regs;
  {
    std::lock_guard<std::mutex> lock(g_notify_mu);
    // Posting works on a copy so that the lock is not held meanwhile. A registration removed in
    // between stays alive through its shared pointer and may still get this notification.
    regs = g_registrations;
  }
  bool posted = false;
  for (const auto& reg : regs) {
    if (!matches(*reg, n)) continue;
    // Records the match; the outcome of the post is not looked at.
    posted = true;
    auto rec = n.type == "custom_event" ? custom_record(*reg, n)
                                        : interface_record(reg->guid, n.path);
    if (reg->flags == DEVICE_NOTIFY_SERVICE_HANDLE)
      post_service_device_event(reg->recipient, event_type_of(n), std::move(rec), n.seq);
    else
      post_message_with_data(reg->recipient, WM_DEVICECHANGE, event_type_of(n), std::move(rec), n.seq);
  }
  return posted;
}

// The pump: one thread while any registration exists.
class Pump {
 public:
  bool start() {
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!machine::notification_socket_address(&addr, &len)) return false;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // A socket file left from an earlier run would make bind fail. A leading null byte means an
    // abstract address, which has no file.
    if (addr.sun_path[0] != '\0') ::unlink(addr.sun_path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    if (addr.sun_path[0] != '\0') path_ = addr.sun_path;
    // Started last, because run uses both descriptors without a lock.
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    [[maybe_unused]] ssize_t w = ::write(stop_[1], "x", 1);
    // Joined before the descriptors are closed, so the thread cannot poll a number that has been
    // closed or reused. The thread may need g_notify_mu to finish a delivery, so the caller must
    // not hold it.
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  void run() {
    for (;;) {
      // Comes before the first poll, so notifications that were waiting before the thread started
      // are taken without a wake-up.
      take_and_deliver();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // After EINTR the revents are still 0, and the loop simply goes round again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      char buf[16];
      // Empties the queue so that several wake-ups cost one take. Draining comes before the take:
      // a datagram arriving later leaves the socket readable and the next poll returns at once.
      while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
      }
    }
  }

  void take_and_deliver() {
    std::vector<machine::Notification> notes;
    try {
      notes = machine::take_notifications();
    } catch (const std::exception&) {
      return;  // a broken state file: the next wake tries again
    }
    // What nobody receives is handled as soon as it is delivered; one mark
    // covers all of them, since the mark is a high-water seq.
    std::uint64_t unposted = 0;
    for (const auto& n : notes) {
      if (!deliver(n)) unposted = std::max(unposted, n.seq);
    }
    if (unposted != 0) machine::mark_notification_handled(unposted);
    // Stored after the loop, when the whole batch has been through deliver.
    if (!notes.empty()) g_last_delivered.store(notes.back().seq);
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  std::thread thread_;
};

std::unique_ptr<Pump> g_pump;

}  // namespace

// Each check returns null before a handle is given out or the list is touched, so a failed call
// leaves no registration behind.
HDEVNOTIFY register_device_notification_w(HANDLE recipient, const void* filter, DWORD flags) {
  if (!filter || (flags != DEVICE_NOTIFY_WINDOW_HANDLE && flags != DEVICE_NOTIFY_SERVICE_HANDLE)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool recipient_ok =
      flags == DEVICE_NOTIFY_SERVICE_HANDLE ? is_service_status_handle(recipient) : is_window(recipient);
  if (!recipient_ok) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto reg = std::make_shared<Registration>();
  reg->recipient = recipient;
  reg->flags = flags;
  const auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(filter);
  // The declared size is checked before the cast, so the larger struct is not read from a filter
  // that says it is shorter.
  if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && hdr->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    reg->type = DBT_DEVTYP_DEVICEINTERFACE;
    reg->guid = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid;
  } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE && hdr->dbch_size >= sizeof(DEV_BROADCAST_HANDLE)) {
    const auto* h = static_cast<const DEV_BROADCAST_HANDLE*>(filter);
    if (!lookup_handle(h->dbch_handle)) {
      set_last_error(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    reg->type = DBT_DEVTYP_HANDLE;
    reg->handle = h->dbch_handle;
    reg->guid = h->dbch_eventguid;
  } else {
    set_last_error(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (DWORD err = machine::take_fault("RegisterDeviceNotificationW", reg->type == DBT_DEVTYP_HANDLE ? "handle" : "interface")) {
    set_last_error(err);
    return nullptr;
  }
  try {
    // A state without the entry gives 0, which lets every notification with a seq of 1 or more
    // through.
    reg->baseline = machine::read_state().value("notification_seq", std::uint64_t{0});
  } catch (const std::exception&) {
    set_last_error(ERROR_NOT_READY);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_notify_mu);
  if (!g_pump) {
    auto pump = std::make_unique<Pump>();
    if (!pump->start()) {
      set_last_error(ERROR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    // Kept only once it has started; after a failed start g_pump stays null and the next
    // registration tries again.
    g_pump = std::move(pump);
  }
  // Set before the registration is listed, since custom_record copies it into messages on the pump
  // thread.
  reg->self = register_handle(reg);
  g_registrations.push_back(reg);
  return reg->self;
}

BOOL unregister_device_notification(HDEVNOTIFY handle) {
  auto reg = std::dynamic_pointer_cast<Registration>(lookup_handle(handle));
  if (!reg) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::unique_ptr<Pump> stopped;
  {
    std::lock_guard<std::mutex> lock(g_notify_mu);
    std::erase(g_registrations, reg);
    // Only moved out under the lock and stopped after it is released: deliver takes the same
    // mutex, so joining here could deadlock.
    if (g_registrations.empty()) stopped = std::move(g_pump);
  }
  if (stopped) stopped->stop();
  return close_handle(handle);
}

std::uint64_t last_delivered_notification() { return g_last_delivered.load(); }

}  // namespace kalvo::win
