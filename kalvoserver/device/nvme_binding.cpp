#include "device/nvme_binding.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/nvme_identity.h"
#include "win/command_interpreter.h"
#include "win/devpropkey.h"
#include "win/handles.h"
#include "win/newdev.h"
#include "win/setupapi.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

constexpr char16_t kProductDriverDesc[] = u"Kalvo NVMe Controller";
// The inbox driver is known by its INF's file name, wherever Windows keeps it.
constexpr char16_t kInboxInfName[] = u"stornvme.inf";

constexpr const char* kBracketBefore[] = {
    "diskperf.exe -N >nul 2>&1",
    "taskkill /F /IM taskmgr* >nul 2>&1",
    "taskkill /F /IM wmiapsrv* >nul 2>&1",
};
constexpr const char* kBracketAfter = "diskperf.exe -Y >nul 2>&1";

// The binding lock: a plain mutex that counts the threads queued on it.
class BindingLock {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    ++waiters_;
    mutex_.lock();
    --waiters_;
  }
  void unlock() { mutex_.unlock(); }
  int waiters() const { return waiters_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<int> waiters_{0};
};

constinit BindingLock binding_lock;

std::u16string_view file_name_of(std::u16string_view path) {
  auto slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// A text field of a Windows record, up to its NUL or the field's end.
template <std::size_t N>
std::u16string field_text(const char16_t (&field)[N]) {
  return std::u16string(field, std::find(field, field + N, u'\0'));
}

// Runs one move inside the command bracket while holding the binding lock.
int bracketed_switch(const std::string& path, bool bind) {
  std::lock_guard lock(binding_lock);
  for (const char* command : kBracketBefore) crt_system(command);
  const int result = switch_nvme_driver(to_utf16(path), bind);
  crt_system(kBracketAfter);
  return result;
}

int bracketed_unbind(const std::string& nqn, const std::string& path) {
  const int result = bracketed_switch(path, false);
  if (result < 0) spdlog::error("unbind {} failed", nqn);
  else spdlog::debug("unbind {} done", nqn);
  return result;
}

// The controller's device in `set` from its interface path; 0, or the
// switch's result for the failed step.
int open_device(HDEVINFO set, const std::u16string& path, SP_DEVINFO_DATA& device) {
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  if (!setup_di_open_device_interface_w(set, path.c_str(), 0, &interface_data)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", get_last_error());
    return -2;
  }
  device.cbSize = sizeof device;
  if (!setup_di_get_device_interface_detail_w(set, &interface_data, nullptr, 0, nullptr, &device) &&
      get_last_error() != ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", get_last_error());
    return -22;
  }
  setup_di_delete_device_interface_data(set, &interface_data);
  return 0;
}

// The description of the device's current driver; -22 when unreadable.
int driver_description(HDEVINFO set, SP_DEVINFO_DATA& device, std::u16string& description) {
  std::vector<char16_t> buffer(8192 / sizeof(char16_t));
  DEVPROPTYPE type = 0;
  DWORD size = 0;
  if (!setup_di_get_device_property_w(set, &device, &DEVPKEY_Device_DriverDesc, &type, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(char16_t)), &size, 0) ||
      type != DEVPROP_TYPE_STRING) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", get_last_error());
    return -22;
  }
  const auto end = buffer.begin() + std::min<std::size_t>(size / sizeof(char16_t), buffer.size());
  description.assign(buffer.begin(), std::find(buffer.begin(), end, u'\0'));
  return 0;
}

// The INF file path of a listed driver; -22 when its detail is unreadable.
int driver_inf_path(HDEVINFO set, SP_DEVINFO_DATA& device, SP_DRVINFO_DATA_V2_W& driver, std::u16string& inf) {
  DWORD required = 0;
  if (!setup_di_get_driver_info_detail_w(set, &device, &driver, nullptr, 0, &required) &&
      get_last_error() != ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDriverInfoDetail failed: {}", get_last_error());
    return -22;
  }
  // Never smaller than the record itself, whatever size was reported.
  const std::size_t size = std::max<std::size_t>(required, sizeof(SP_DRVINFO_DETAIL_DATA_W));
  std::vector<std::uint64_t> block((size + 7) / 8, 0);
  auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(block.data());
  detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
  if (!setup_di_get_driver_info_detail_w(set, &device, &driver, detail, static_cast<DWORD>(size), nullptr)) {
    spdlog::error("SetupDiGetDriverInfoDetail failed: {}", get_last_error());
    return -22;
  }
  inf = field_text(detail->InfFileName);
  return 0;
}

// Installs the wanted driver from the device's compatible drivers. 0 when
// installed, -2 when none of them is the wanted one, -22 on a failure (the
// list failing before its end among them).
int install_wanted_driver(HDEVINFO set, SP_DEVINFO_DATA& device, bool bound) {
  for (DWORD index = 0;; ++index) {
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof driver;
    if (!setup_di_enum_driver_info_w(set, &device, SPDIT_COMPATDRIVER, index, &driver)) {
      const DWORD error = get_last_error();
      if (error == ERROR_NO_MORE_ITEMS) break;
      spdlog::error("SetupDiEnumDriverInfo failed: {}", error);
      return -22;
    }
    std::u16string inf;
    if (int r = driver_inf_path(set, device, driver, inf)) return r;
    const std::u16string description = field_text(driver.Description);
    spdlog::debug("Compat Driver: {}", to_utf8(description));
    const bool wanted = bound ? equal_ignoring_ascii_case(file_name_of(inf), kInboxInfName)
                              : equal_ignoring_ascii_case(description, kProductDriverDesc);
    if (!wanted) continue;

    spdlog::debug("Set driver to {}", to_utf8(description));
    BOOL need_reboot = 0;
    if (!di_install_device(nullptr, set, &device, &driver, 0, &need_reboot)) {
      spdlog::error("DiInstallDevice failed: {}", get_last_error());
      return -22;
    }
    if (need_reboot) spdlog::info("Please reboot to finish!!!\n");
    return 0;
  }
  // Reporting success here would let a caller go on as if the controller had
  // moved: it keeps its driver, so the move failed.
  spdlog::error("No compatible driver to {}", bound ? "unbind from kalvo" : "bind to kalvo");
  return -2;
}

int switch_in_set(HDEVINFO set, const std::u16string& path, bool bind) {
  SP_DEVINFO_DATA device{};
  if (int r = open_device(set, path, device)) return r;
  std::u16string description;
  if (int r = driver_description(set, device, description)) return r;
  const bool bound = equal_ignoring_ascii_case(description, kProductDriverDesc);
  spdlog::debug("Current driver '{}'; kalvo_binded={}, {}", to_utf8(description), bound,
                bind ? "bind to kalvo" : "unbind from kalvo");
  if (bound == bind) {
    spdlog::debug("Driver already binded");
    return 0;
  }
  if (!setup_di_build_driver_info_list(set, &device, SPDIT_COMPATDRIVER)) {
    spdlog::error("SetupDiBuildDriverInfoList failed: {}", get_last_error());
    return -22;
  }
  const int result = install_wanted_driver(set, device, bound);
  setup_di_destroy_driver_info_list(set, &device, SPDIT_COMPATDRIVER);
  return result;
}

}  // namespace

int bind_nvme(const std::string& nqn) {
  spdlog::debug("bind {}", nqn);
  std::string path;
  const int found = get_devpath_by_nqn(nqn, path, false);
  return bind_nvme_found(nqn, found, path, nullptr);
}

int bind_nvme_found(const std::string& nqn, int found, const std::string& path, std::string* bound_path) {
  if (found < 0) {
    std::string on_ours;
    if (get_devpath_by_nqn(nqn, on_ours, true) == 0) {
      spdlog::debug("nqn {} binded to kalvo", nqn);
      if (bound_path) *bound_path = std::move(on_ours);
      return 0;
    }
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return found;
  }
  const int result = bracketed_switch(path, true);
  if (result < 0) spdlog::error("bind {} failed", nqn);
  else spdlog::debug("bind {} done", nqn);
  return result;
}

int unbind_nvme(const std::string& nqn) {
  spdlog::debug("unbind {}", nqn);
  std::string path;
  if (int found = get_devpath_by_nqn(nqn, path, true); found < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return found;
  }
  return bracketed_unbind(nqn, path);
}

int unbind_nvme_by_path(const std::string& nqn, const std::string& path) {
  spdlog::debug("unbind {}", nqn);
  return bracketed_unbind(nqn, path);
}

int switch_nvme_driver(const std::u16string& path, bool bind) {
  HDEVINFO set = setup_di_create_device_info_list(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", get_last_error());
    return -2;
  }
  const int result = switch_in_set(set, path, bind);
  if (result == 0) spdlog::debug("Setting driver done");
  else spdlog::debug("Setting driver failed");
  setup_di_destroy_device_info_list(set);
  return result;
}

int unbind_unconfigured_nvme(const std::vector<std::string>& configured_nqns) {
  std::lock_guard lock(binding_lock);
  // A configured drive keeps the first of our controllers (in path order)
  // that answers with its NQN, as a lookup by NQN would find it; every other
  // one goes back to the inbox driver. One pass over the controllers, each
  // identified once, instead of a whole lookup per configured drive.
  std::set<std::string> wanted;
  for (std::string nqn : configured_nqns) {
    while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
    wanted.insert(std::move(nqn));
  }
  std::set<std::string> bound_paths;
  kalvo_os_nvme_list(bound_paths, true);
  std::set<std::string> kept_nqns;
  for (const std::string& path : bound_paths) {
    std::string nqn, model, serial, firmware, transport;
    std::uint64_t size = 0;
    const int rc = kalvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport);
    if (rc < 0) spdlog::debug("kalvo_os_nvme_get_info failed: {}", rc);
    if (rc == 0 && wanted.count(nqn) != 0 && kept_nqns.insert(nqn).second) continue;
    switch_nvme_driver(to_utf16(path), false);
  }
  return 0;
}

int binding_lock_waiters() { return binding_lock.waiters(); }

}  // namespace kalvo
