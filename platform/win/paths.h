// Where the simulated Windows system drive lives and how Windows paths map into
// it. Every file the service or the tool opens goes through map_path, so no path
// from a request or a configuration file can reach a host file outside the
// system root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "win/types.h"

namespace kalvo::win {

// The folder that stands for the Windows system drive: $KALVO_SYSROOT, or
// /var/lib/kalvo/sysroot when the variable is not set.
std::filesystem::path sysroot();

// Maps a Windows file path ("C:\Program Files\x", "C:/x", "\x", "x") to its host
// path under the system root: drive letter D becomes the folder <sysroot>/D.
// ".." never climbs above a drive's root, as on Windows. Device namespace paths
// ("\\?\GLOBALROOT...", "\\.\PhysicalDrive0") and UNC paths are not files:
// the result is empty for them.
std::optional<std::filesystem::path> map_path(std::string_view windows_path);

// True for the device namespaces "\\?\" (unless it prefixes a drive path) and
// "\\.\".
bool is_device_namespace(std::string_view path);

// SHGetSpecialFolderPathA: writes the folder of `csidl` into `buffer` (at least
// MAX_PATH bytes) and returns true; false for folders the machine does not have.
BOOL sh_get_special_folder_path_a(char* buffer, int csidl, BOOL create);

}  // namespace kalvo::win
