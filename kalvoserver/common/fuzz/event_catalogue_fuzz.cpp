// The event catalogue file of the installation, and every message template it
// holds rendered with named values.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/event_catalogue.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::fuzzing::write_c_file("Program Files/Morvane/l10n/en-us.json", data, size);
  kalvo::EventCatalogue catalogue;
  if (!kalvo::load_event_catalogue(catalogue)) return 0;
  const std::map<std::string, std::string> keys = {{"pd_id", "3"}, {"dg_id", "${dg_id}"}, {"", "empty"}};
  for (const auto& [code, type] : catalogue.event_types) kalvo::render_event_message(type.message, keys);
  return 0;
}
