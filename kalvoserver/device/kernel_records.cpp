/*
 * Fills and reads the fixed-width text fields of driver records, where a NUL may be absent, and
 * converts a reported CPU count to an int.
 */
#include "device/kernel_records.h"

#include <cstring>
#include <limits>

#include <spdlog/spdlog.h>

namespace kalvo {

int fill_text_field(char* field, std::size_t width, std::string_view text) {
  if (text.size() > width) return -22;
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
  return 0;
}

std::string_view field_text(const char* field, std::size_t width) {
  // strnlen stops at width, so a full field is not read past its end.
  return std::string_view(field, ::strnlen(field, width));
}

int cpu_count_result(std::uint32_t reported) {
  if (reported > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    spdlog::error("Driver cpu nr {} out of range", reported);
    return -5;
  }
  return static_cast<int>(reported);
}

}  // namespace kalvo
