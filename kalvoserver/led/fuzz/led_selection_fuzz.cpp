// The files that choose the LED configuration: the input is both the vendor
// list and a product folder's index, whose patterns are matched against the
// machine's identity texts and CPU brand.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/install_paths.h"
#include "fuzz_support.h"
#include "led/led_selection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::fuzzing::write_c_file("Program Files/Morvane/led_conf/vendor.yaml", data, size);
  kalvo::fuzzing::write_c_file("Program Files/Morvane/led_conf/Morvane/KS/index.yaml", data, size);
  std::string folder, path;
  kalvo::match_led_vendor(folder, "Morvane");
  kalvo::match_led_index(path, kalvo::get_led_conf_dir() + "Morvane\\KS");
  return 0;
}
