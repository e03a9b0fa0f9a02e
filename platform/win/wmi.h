// The component-object runtime and WMI calls that the system-identity queries
// make, in our own names and types: CoInitializeEx, CoInitializeSecurity,
// CoCreateInstance of the WBEM locator, IWbemLocator::ConnectServer,
// CoSetProxyBlanket, IWbemServices::ExecQuery, IEnumWbemClassObject::Next and
// IWbemClassObject::Get, each with the results Windows gives.
//
// The machine answers namespace ROOT\CIMV2 with one object per class:
//   Win32_ComputerSystem         Manufacturer (sys_vendor), Model (product_name),
//                                NumberOfLogicalProcessors (cpu count, a number)
//   Win32_ComputerSystemProduct  Vendor (sys_vendor), Name (product_name),
//                                Version (product_version)
//   Win32_BIOS                   SMBIOSBIOSVersion (bios_version)
// Every call can be made to fail through the fault table under its Windows name
// ("CoInitializeEx", "CoInitializeSecurity", "CoCreateInstance",
// "ConnectServer", "CoSetProxyBlanket", "ExecQuery"); the fault's error is the
// HRESULT returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/types.h"

namespace kalvo::win {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);

inline bool failed(HRESULT hr) { return hr < 0; }

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD EOAC_NONE = 0;
constexpr long WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr long WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr long WBEM_INFINITE = -1;

// VARIANT with the kinds the queries meet.
constexpr std::uint16_t VT_EMPTY = 0;
constexpr std::uint16_t VT_NULL = 1;
constexpr std::uint16_t VT_I4 = 3;
constexpr std::uint16_t VT_BSTR = 8;
struct Variant {
  std::uint16_t vt = VT_EMPTY;
  std::u16string bstr;  // VT_BSTR
  std::int32_t i4 = 0;  // VT_I4
};
void variant_clear(Variant* value);

// Reference-counted objects: each starts with one reference, owned by the
// caller that received it; release() drops it.
class ComObject {
 public:
  virtual ULONG release() = 0;

 protected:
  virtual ~ComObject() = default;
};

class WbemClassObject : public ComObject {
 public:
  // IWbemClassObject::Get: WBEM_E_NOT_FOUND for a property the class lacks.
  virtual HRESULT get(std::u16string_view name, long flags, Variant* value) = 0;
};

class EnumWbemClassObject : public ComObject {
 public:
  // IEnumWbemClassObject::Next: S_OK with `count` objects, WBEM_S_FALSE with
  // fewer (none at the end).
  virtual HRESULT next(long timeout, ULONG count, WbemClassObject** objects, ULONG* returned) = 0;
};

class WbemServices : public ComObject {
 public:
  // IWbemServices::ExecQuery: language "WQL", a query "SELECT * FROM <class>".
  virtual HRESULT exec_query(std::u16string_view language, std::u16string_view query, long flags,
                             EnumWbemClassObject** result) = 0;
};

class WbemLocator : public ComObject {
 public:
  // IWbemLocator::ConnectServer; empty texts stand for null arguments.
  virtual HRESULT connect_server(std::u16string_view name_space, std::u16string_view user,
                                 std::u16string_view password, std::u16string_view locale,
                                 long security_flags, std::u16string_view authority,
                                 WbemServices** services) = 0;
};

// CoInitializeEx on the calling thread: S_OK, or S_FALSE when it already was.
HRESULT co_initialize_ex(DWORD coinit);
// CoUninitialize: ends one initialisation of the calling thread.
void co_uninitialize();
// CoInitializeSecurity with no security descriptor, authentication list,
// reserved values or capabilities; once per process: later calls give
// RPC_E_TOO_LATE.
HRESULT co_initialize_security(DWORD authn_level, DWORD imp_level, DWORD capabilities);
// CoCreateInstance(CLSID_WbemLocator, null, CLSCTX_INPROC_SERVER,
// IID_IWbemLocator): CO_E_NOTINITIALIZED on a thread without the runtime.
HRESULT co_create_wbem_locator(WbemLocator** locator);
// CoSetProxyBlanket on the services proxy, with no principal name and no
// identity.
HRESULT co_set_proxy_blanket(WbemServices* services, DWORD authn_service, DWORD authz_service,
                             DWORD authn_level, DWORD imp_level, DWORD capabilities);

}  // namespace kalvo::win
