/*
 * Breaks epoch seconds down in the local time zone and formats them with UTC offset and zone name.
 */
#include "internal/kvoutput/time_text.h"

#include <ctime>

namespace kalvoctl::kvoutput {

std::string LocalTimeText(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return text;
}

}  // namespace kalvoctl::kvoutput
