/*
 * Reads one property of a WMI class as text, and maps a few short system names to the class and
 * property that hold them. A query sets up COM and its security, connects, runs the query, reads
 * the results and then releases the objects before COM is shut down. Each call does the whole
 * sequence anew, and failures are logged and returned as -1.
 */
#include "device/wmi.h"

#include <cstdint>

#include <spdlog/spdlog.h>

#include "win/handles.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

// HRESULTs are logged as their unsigned 32-bit hexadecimal form.
std::uint32_t code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// Takes the pointer by reference and clears it, so a second release of the same pointer does
// nothing.
template <typename T>
void release(T*& object) {
  if (object) object->release();
  object = nullptr;
}

struct Attribute {
  const char* name;
  const char* wmi_class;
  const char16_t* property;
};

constexpr Attribute kAttributes[] = {
    {"sys_vendor", "Win32_ComputerSystem", u"Manufacturer"},
    {"product_name", "Win32_ComputerSystem", u"Model"},
    {"product_version", "Win32_ComputerSystemProduct", u"Version"},
    {"bios_version", "Win32_BIOS", u"SMBIOSBIOSVersion"},
};

// Reads the property of every result object into `value`.
void read_results(EnumWbemClassObject* results, std::u16string_view property, std::string& value) {
  // Each object overwrites `value`, so the last one wins; with no objects at all, `value` keeps
  // what the caller had in it. A property that cannot be read or is not a string gives an empty
  // text.
  for (;;) {
    WbemClassObject* object = nullptr;
    ULONG returned = 0;
    // The query returns before its results are ready, so this waits without limit for the next
    // object. A count of 0 ends the loop.
    results->next(WBEM_INFINITE, 1, &object, &returned);
    if (returned == 0) break;
    Variant v;
    HRESULT hr = object->get(property, 0, &v);
    value = !failed(hr) && v.vt == VT_BSTR ? to_utf8(v.bstr) : std::string();
    variant_clear(&v);
    release(object);
  }
}

}  // namespace

// COM must already be initialised on this thread. On success the caller owns both objects and the
// matching co_uninitialize; on failure both are released and COM is already uninitialised here.
int wmi_connect(WbemLocator** locator, WbemServices** services, std::u16string_view name_space) {
  *locator = nullptr;
  *services = nullptr;
  HRESULT hr = co_create_wbem_locator(locator);
  if (failed(hr)) {
    spdlog::error("Failed to create IWbemLocator object. Error code = 0x{0:x}", code(hr));
    co_uninitialize();
    return -1;
  }
  hr = (*locator)->connect_server(name_space, {}, {}, {}, 0, {}, services);
  if (failed(hr)) {
    spdlog::error("Could not connect. Error code = 0x{0:x}", code(hr));
    release(*locator);
    co_uninitialize();
    return -1;
  }
  // The proxy gets its own security settings: calls through it are authenticated, and the service
  // may impersonate the caller to answer them.
  hr = co_set_proxy_blanket(*services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, RPC_C_AUTHN_LEVEL_CALL,
                            RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE);
  if (failed(hr)) {
    spdlog::error("Could not set proxy blanket. Error code = 0x{0:x}", code(hr));
    release(*services);
    release(*locator);
    co_uninitialize();
    return -1;
  }
  return 0;
}

int wmi_select_all(std::u16string_view name_space, std::u16string_view property, const std::string& class_name,
                   std::string& value) {
  HRESULT hr = co_initialize_ex(COINIT_MULTITHREADED);
  if (failed(hr)) {
    spdlog::error("Failed to initialize COM library. Error code = 0x{0:x}", code(hr));
    return -1;
  }
  // Process security can be set only once per process; every query after the
  // first is told it is too late, and the security already set is the one
  // wanted.
  hr = co_initialize_security(RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_NONE);
  if (failed(hr) && hr != RPC_E_TOO_LATE) {
    spdlog::error("Failed to initialize security. Error code = 0x{0:x}", code(hr));
    co_uninitialize();
    return -1;
  }
  WbemLocator* locator = nullptr;
  WbemServices* services = nullptr;
  // Returns without co_uninitialize because wmi_connect has already called it on failure; a second
  // call would unbalance the count.
  if (wmi_connect(&locator, &services, name_space) != 0) return -1;

  EnumWbemClassObject* results = nullptr;
  hr = services->exec_query(u"WQL", to_utf16("SELECT * FROM " + class_name),
                            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, &results);
  if (failed(hr)) {
    spdlog::error("Query for operating system name failed.. Error code = 0x{0:x}", code(hr));
    release(services);
    release(locator);
    co_uninitialize();
    return -1;
  }
  read_results(results, property, value);
  // The interfaces must be released before co_uninitialize, since their pointers may not be used
  // once COM has been shut down.
  release(services);
  release(locator);
  release(results);
  co_uninitialize();
  return 0;
}

int get_sysinfo(std::string& value, const std::string& name) {
  // A name not in the table is used as a property of this class as it stands: "Domain" would read
  // Win32_ComputerSystem's Domain, while "bios_version" is redirected to SMBIOSBIOSVersion of
  // Win32_BIOS.
  const char* wmi_class = "Win32_ComputerSystem";
  std::u16string property = to_utf16(name);
  for (const Attribute& a : kAttributes) {
    if (name == a.name) {
      wmi_class = a.wmi_class;
      property = a.property;
      break;
    }
  }
  if (wmi_select_all(u"ROOT\\CIMV2", property, wmi_class, value) < 0) {
    spdlog::error("Failed to get sysinfo {} error: {}", name, get_last_error());
    return -1;
  }
  return 0;
}

}  // namespace kalvo
