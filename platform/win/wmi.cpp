/*
 * Answers a small set of WMI queries from the machine's stored identity instead of from a real WMI
 * service. A caller initialises its thread, creates a locator, connects to get services, runs a
 * query and steps through an enumerator whose objects give properties by name. Each object handed
 * out holds its own data and has to be released by the caller. Names are compared in upper case
 * throughout, and several calls consult the fault table before their remaining checks.
 */
#include "win/wmi.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <vector>

#include "machine/faults.h"
#include "machine/machine.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// Counted per thread, so initialising one thread does not let another create a locator; the
// security flag below is shared by the whole process.
thread_local int com_initialised = 0;
std::atomic<bool> security_set{false};

// Zero means no fault, which lets callers write the test as an if with a declaration and carry on
// when it is false.
HRESULT injected(std::string_view call, std::string_view detail = {}) {
  return static_cast<HRESULT>(machine::take_fault(call, detail));
}

std::string upper(std::u16string_view wide) {
  std::string text = to_utf8(wide);
  // The unsigned char parameter matters: toupper on a negative char, as UTF-8 bytes above 127 can
  // be, is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

template <typename Interface>
class Counted : public Interface {
 public:
  ULONG release() override {
    // The count is kept in a local because the member is gone once the object deletes itself.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

using Properties = std::map<std::string, Variant>;  // keyed by upper-case name

Variant text(const std::string& value) { return Variant{VT_BSTR, to_utf16(value), 0}; }

// The objects of a class; false when the machine has no such class.
bool class_objects(const std::string& class_upper, std::vector<Properties>& out) {
  // Loaded afresh for each query and before the class name is looked at, so a load that throws
  // hides even an unknown class.
  const machine::Identity id = machine::load_machine().identity;
  if (class_upper == "WIN32_COMPUTERSYSTEM") {
    out.push_back({{"MANUFACTURER", text(id.sys_vendor)},
                   {"MODEL", text(id.product_name)},
                   {"NUMBEROFLOGICALPROCESSORS", Variant{VT_I4, {}, id.cpu_count}}});
  } else if (class_upper == "WIN32_COMPUTERSYSTEMPRODUCT") {
    out.push_back({{"VENDOR", text(id.sys_vendor)},
                   {"NAME", text(id.product_name)},
                   {"VERSION", text(id.product_version)}});
  } else if (class_upper == "WIN32_BIOS") {
    out.push_back({{"SMBIOSBIOSVERSION", text(id.bios_version)}});
  } else {
    return false;
  }
  return true;
}

class ClassObject : public Counted<WbemClassObject> {
 public:
  explicit ClassObject(Properties properties) : properties_(std::move(properties)) {}
  HRESULT get(std::u16string_view name, long, Variant* value) override {
    if (!value) return E_POINTER;
    auto it = properties_.find(upper(name));
    if (it == properties_.end()) return WBEM_E_NOT_FOUND;
    *value = it->second;
    return S_OK;
  }

 private:
  Properties properties_;
};

class Enumerator : public Counted<EnumWbemClassObject> {
 public:
  explicit Enumerator(std::vector<Properties> objects) : objects_(std::move(objects)) {}
  HRESULT next(long, ULONG count, WbemClassObject** objects, ULONG* returned) override {
    if (!objects || !returned) return E_POINTER;
    *returned = 0;
    // With one object and a count of 2, this hands out one and gives WBEM_S_FALSE; with a count of
    // 1 it gives S_OK, and the following call returns none with WBEM_S_FALSE.
    while (*returned < count && at_ < objects_.size())
      objects[(*returned)++] = new ClassObject(objects_[at_++]);
    return *returned == count ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::vector<Properties> objects_;
  std::size_t at_ = 0;
};

class Services : public Counted<WbemServices> {
 public:
  HRESULT exec_query(std::u16string_view language, std::u16string_view query, long,
                     EnumWbemClassObject** result) override {
    if (!result) return E_POINTER;
    std::string q = upper(query);
    if (HRESULT hr = injected("ExecQuery", q)) return hr;
    if (upper(language) != "WQL") return WBEM_E_INVALID_QUERY_TYPE;
    const std::string prefix = "SELECT * FROM ";
    // The match is exact on spacing. "select * from Win32_BIOS" leaves WIN32_BIOS, while an added
    // WHERE clause stays in the class name and ends as WBEM_E_INVALID_CLASS.
    if (q.rfind(prefix, 0) != 0 || q.size() == prefix.size()) return WBEM_E_INVALID_QUERY;
    std::vector<Properties> objects;
    try {
      if (!class_objects(q.substr(prefix.size()), objects)) return WBEM_E_INVALID_CLASS;
    } catch (const machine::MachineError&) {
      return E_FAIL;
    }
    *result = new Enumerator(std::move(objects));
    return S_OK;
  }
};

class Locator : public Counted<WbemLocator> {
 public:
  HRESULT connect_server(std::u16string_view name_space, std::u16string_view, std::u16string_view,
                         std::u16string_view, long, std::u16string_view,
                         WbemServices** services) override {
    if (!services) return E_POINTER;
    if (HRESULT hr = injected("ConnectServer", upper(name_space))) return hr;
    if (upper(name_space) != "ROOT\\CIMV2") return WBEM_E_INVALID_NAMESPACE;
    *services = new Services;
    return S_OK;
  }
};

}  // namespace

void variant_clear(Variant* value) { *value = Variant{}; }

HRESULT co_initialize_ex(DWORD) {
  if (HRESULT hr = injected("CoInitializeEx")) return hr;
  // S_FALSE also adds to the count, so it needs its own co_uninitialize.
  return com_initialised++ == 0 ? S_OK : S_FALSE;
}

void co_uninitialize() {
  // Without the guard an extra call would make the count -1, which the tests for zero would take
  // as initialised.
  if (com_initialised > 0) --com_initialised;
}

HRESULT co_initialize_security(DWORD, DWORD, DWORD) {
  if (HRESULT hr = injected("CoInitializeSecurity")) return hr;
  if (com_initialised == 0) return CO_E_NOTINITIALIZED;
  // Only a call that passes both checks above sets the flag, and co_uninitialize does not reset
  // it.
  return security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

HRESULT co_create_wbem_locator(WbemLocator** locator) {
  if (!locator) return E_POINTER;
  if (HRESULT hr = injected("CoCreateInstance", "WbemLocator")) return hr;
  if (com_initialised == 0) return CO_E_NOTINITIALIZED;
  *locator = new Locator;
  return S_OK;
}

HRESULT co_set_proxy_blanket(WbemServices* services, DWORD, DWORD, DWORD, DWORD, DWORD) {
  if (!services) return E_POINTER;
  return injected("CoSetProxyBlanket");
}

}  // namespace kalvo::win
