// The server settings file conf\kalvoserver.conf, read as every user of it
// reads it.
#include <cstddef>
#include <cstdint>

#include "common/server_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  kalvo::fuzzing::write_c_file("Program Files/Morvane/conf/kalvoserver.conf", data, size);
  kalvo::KalvoServerConfig config;
  config.get_bool("tcc");
  config.get_bool("");
  return 0;
}
