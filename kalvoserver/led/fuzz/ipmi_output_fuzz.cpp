// What the IPMI program prints (and its exit status), and the enable command
// text of a LED configuration that becomes its requests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "led/ipmi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  const std::string_view text = kalvo::fuzzing::as_text(data, size);
  const std::uint32_t exit_code = size > 0 ? data[0] % 3 : 0;
  kalvo::parse_ipmiutil_output(text, exit_code);
  std::vector<kalvo::IpmiRequest> requests;
  kalvo::parse_led_enable_command(std::string(text), requests);
  return 0;
}
