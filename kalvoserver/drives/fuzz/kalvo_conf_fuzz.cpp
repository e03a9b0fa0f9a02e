// The configuration file conf\kalvo.conf, loaded as the service loads it at
// start: layout and running-version upgrades, SED key protection, and the
// save of the upgraded store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/install_paths.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::fuzzing::write_c_file("Program Files/Morvane/conf/kalvo.conf", data, size);
  // Some drives of the stored groups are present, some not, so that the
  // running-version upgrade takes both branches.
  auto present = [](const std::string& guid) { return !guid.empty() && (guid.back() & 1); };
  auto store = kalvo::load_config(kalvo::get_config_path(),
                                  static_cast<std::uint64_t>(kalvo::get_running_version()), present);
  if (store) {
    std::string bytes;
    store->serialize(bytes);
    store->uuid_text();
    std::string guid;
    for (const auto& [id, pd] : store->record().pd_map_v3()) store->get_pd_guid(id, guid);
  }
  return 0;
}
