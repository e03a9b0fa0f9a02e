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

// The system root of a process whose environment names none.
constexpr const char* kDefaultSysroot = "/var/lib/kalvo/sysroot";

// The folder that stands for the Windows system drive: $KALVO_SYSROOT, or
// kDefaultSysroot when the variable is not set.
std::filesystem::path sysroot();

// GetEnvironmentVariableA: copies the variable's value into `buffer` and returns
// its length; when `size` is too small, returns the size needed (with the
// terminating zero) and copies nothing; 0 with ERROR_ENVVAR_NOT_FOUND when the
// variable is not set. The host environment answers first; the variables every
// Windows process has ("ProgramFiles" is "C:\Program Files") are answered when
// the host does not set them.
DWORD get_environment_variable_a(std::string_view name, char* buffer, DWORD size);

// The same, as a text: empty when the variable is not set.
std::string environment_variable(std::string_view name);

// GetCurrentDirectoryA: the process's current folder as a Windows path
// ("C:\Users\admin"). It is the host working directory when that lies in a
// drive folder of the system root (<sysroot>/C/Users/admin), else "C:\", where
// a process started from outside the machine stands (the service does). Returns
// the length written without the terminating zero, or the size needed with it
// when `size` is too small.
DWORD get_current_directory_a(DWORD size, char* buffer);

// Maps a Windows file path ("C:\Program Files\x", "C:/x", "\x", "x") to its host
// path under the system root: drive letter D becomes the folder <sysroot>/D.
// As on Windows, a relative path ("x", "..\x") counts from the current
// folder, a path rooted without a drive ("\x") from the current drive's root,
// and "D:x" from the current folder when that is on D:, else from D:'s root.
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
