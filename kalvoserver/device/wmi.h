// System identity through WMI: one-class queries in ROOT\CIMV2 and the system
// attribute names the LED configuration files use. Every query initialises and
// ends the component-object runtime on the calling thread and shares nothing
// with other calls.
#pragma once

#include <string>
#include <string_view>

#include "win/wmi.h"

namespace kalvo {

// Creates a WBEM locator, connects it to `name_space` and sets call-level
// impersonation on the services proxy. 0 with both objects held (the caller
// releases them); -1 after logging, with both released and the runtime ended on
// the thread.
int wmi_connect(win::WbemLocator** locator, win::WbemServices** services, std::u16string_view name_space);

// Runs "SELECT * FROM <class_name>" and stores the text `property` of the
// result objects in `value` (UTF-8; the last object's value stands; a missing or
// non-text property gives ""). A query without result objects leaves `value`
// alone. 0, or -1 after logging.
int wmi_select_all(std::u16string_view name_space, std::u16string_view property, const std::string& class_name,
                   std::string& value);

// The system attribute `name`: "sys_vendor", "product_name", "product_version",
// "bios_version", or any other name as a property of Win32_ComputerSystem. The
// value comes back unchanged (no trimming). 0, or -1 after logging; `value` is
// left alone on failure.
int get_sysinfo(std::string& value, const std::string& name);

}  // namespace kalvo
