#include "device/kernel_records.h"

#include <cstring>

namespace kalvo {

int fill_text_field(char* field, std::size_t width, std::string_view text) {
  if (text.size() > width) return -22;
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
  return 0;
}

std::string_view field_text(const char* field, std::size_t width) {
  return std::string_view(field, ::strnlen(field, width));
}

}  // namespace kalvo
