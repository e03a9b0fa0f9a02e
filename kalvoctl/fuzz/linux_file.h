// Files of the machine's Linux side that a harness lays out before it runs
// the tool's reader on them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "linuxfs/linuxfs.h"

namespace kalvo::fuzzing {

// Writes `content` as the whole of the Linux file `path`, making its folders.
inline void write_linux_file(const std::string& path, std::string_view content) {
  const std::filesystem::path file = kalvo::linuxfs::host_path(path);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace kalvo::fuzzing
