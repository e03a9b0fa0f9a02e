// `restore config` from its service check to the written file: refuses while
// the service is there, hands the product driver's NVMe controllers to
// another driver so their namespaces show as disks, scans every disk and
// restores the chosen configuration.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "internal/subcmd/restore/config_choice.h"

namespace kalvoctl::restore {

inline constexpr const char* kProductDriverDescription = "Kalvo NVMe Controller";
inline constexpr const char* kServiceRunning =
    "Please stop the kalvo service before restoring the config, and restart the kalvo service after restored the "
    "config.";

// `service_present` tells whether the service process exists or answers; the
// command refuses (9) before any driver is touched when it does. Candidate
// list, prompts and Windows diagnostics go to `out`, skip lines to `err`.
Outcome RestoreConfig(bool auto_select, const std::string& uuid, const std::function<bool()>& service_present,
                      std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kalvoctl::restore
