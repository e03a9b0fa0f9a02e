/*
 * A straight sequence in which a present service or a failed enumeration ends the command with
 * code 9, and ChooseAndRestore decides the outcome of every run that gets past both.
 */
#include "internal/subcmd/restore/restore_config.h"

#include "internal/kvutils/windowslib.h"

namespace kalvoctl::restore {

Outcome RestoreConfig(bool auto_select, const std::string& uuid, const std::function<bool()>& service_present,
                      std::istream& in, std::ostream& out, std::ostream& err) {
  if (service_present()) return {9, kServiceRunning};
  // Must precede the enumeration, or namespaces still under the product driver would not be
  // listed.
  kvutils::FindAndUnbindDriver(kProductDriverDescription, out);
  std::vector<kvutils::DevInfo> disks;
  if (!kvutils::EnumPhysicalDrives(disks, out)) return {9, "Failed to enumerate devices"};
  kvutils::WindowsDiskReader reader;
  const std::vector<KalvoConfigInfo> candidates = ScanDisks(disks, reader, out, err);
  return ChooseAndRestore(candidates, auto_select, in, out, uuid);
}

}  // namespace kalvoctl::restore
