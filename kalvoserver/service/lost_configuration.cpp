// A start without the configuration file, while drives still carry copies of
// the configuration it held: the administrator is told, in the log and in the
// event log, before those drives are taken again as free drives.
#include <map>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "common/event_db.h"
#include "device/disk_interfaces.h"
#include "drives/disk_config_copy.h"
#include "drives/kalvo_config.h"
#include "service/kalvo_service.h"

namespace kalvo {
namespace {

constexpr std::uint64_t kConfigCopiesFoundEvent = 40013;

// What the disks carry of one configuration: how many disks, and its newest
// copy.
struct FoundConfiguration {
  int disks = 0;
  DiskConfigCopy newest;
};

}  // namespace

void KalvoService::report_lost_configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> paths;
  enum_disk_interfaces(paths, false, true);  // NVMe disks of the inbox driver
  list_disk_paths(paths);                    // the other disks, our own virtual drives left out
  const std::string own = config_->uuid_text();
  std::map<std::string, FoundConfiguration> found;
  for (const std::string& path : paths) {
    const std::optional<DiskConfigCopy> copy = read_disk_config_copy(path);
    if (!copy || copy->uuid == own) continue;
    FoundConfiguration& f = found[copy->uuid];
    ++f.disks;
    if (f.disks == 1 || copy->timestamp > f.newest.timestamp) f.newest = *copy;
  }
  for (const auto& [uuid, f] : found) {
    spdlog::warn("The service started without its configuration file, yet {} drives carry copies of configuration {} "
                 "(epoch {}, {} drive groups). Stop the service and restore it with \"kalvoctl restore config\" "
                 "before these drives are used",
                 f.disks, uuid, f.newest.epoch, f.newest.drive_groups);
    if (event_db_)
      event_db_->add_event(kConfigCopiesFoundEvent, {{"drive_count", std::to_string(f.disks)}, {"config_uuid", uuid}});
  }
}

}  // namespace kalvo
