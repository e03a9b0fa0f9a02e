// The LED configuration file, read from the installation folder as the
// manager reads a product file.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "led/led_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::fuzzing::write_c_file("Program Files/Morvane/led_conf/Morvane/fuzz.yaml", data, size);
  kalvo::LedConfig config;
  kalvo::parse_led_config_file(config, "C:\\Program Files\\Morvane\\led_conf\\Morvane\\fuzz.yaml", false);
  return 0;
}
