// What every fuzz harness shares: one simulated system root for the whole
// process (made at first use, $KALVO_SYSROOT pointing at it, a default
// machine in it), logging that formats every message and discards it, and the
// way an input becomes a file there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kalvo::fuzzing {

// Makes the system root and machine (once) and quiets the default logger.
void init_fuzz_process(int nvme_controllers = 0);

// The host path of a Windows path on drive C: ("Program Files/Morvane/conf").
std::filesystem::path c_path(const std::string& relative);

// Writes the input as the host file of `relative` on drive C: (folders made).
void write_c_file(const std::string& relative, const std::uint8_t* data, std::size_t size);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kalvo::fuzzing
