#include "win/paths.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/handles.h"

namespace kalvo::win {

std::filesystem::path sysroot() {
  const char* root = std::getenv("KALVO_SYSROOT");
  if (root && *root) return std::filesystem::path(root);
  return kDefaultSysroot;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool starts_with_drive(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

}  // namespace

bool is_device_namespace(std::string_view path) {
  if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[1]) || !is_separator(path[3]))
    return false;
  if (path[2] == '.') return true;
  if (path[2] == '?') return !starts_with_drive(path.substr(4));
  return false;
}

std::optional<std::filesystem::path> map_path(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_device_namespace(p)) return std::nullopt;
  if (p.size() >= 4 && is_separator(p[0]) && is_separator(p[1]) && p[2] == '?' && is_separator(p[3]))
    p.remove_prefix(4);  // long-path prefix in front of a drive path
  else if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]))
    return std::nullopt;  // UNC share: no network here

  char drive = 'C';
  if (starts_with_drive(p)) {
    drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    p.remove_prefix(2);
  }
  // Relative paths resolve against the drive's root, the service's current folder.
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    std::size_t n = 0;
    while (n < p.size() && !is_separator(p[n])) ++n;
    std::string_view part = p.substr(0, n);
    p.remove_prefix(n < p.size() ? n + 1 : n);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::filesystem::path out = sysroot() / std::string(1, drive);
  for (auto part : parts) out /= std::string(part);
  return out;
}

BOOL sh_get_special_folder_path_a(char* buffer, int csidl, BOOL /*create*/) {
  const char* folder = nullptr;
  switch (csidl) {
    case CSIDL_PROGRAM_FILES: folder = "C:\\Program Files"; break;
    case 0x23: folder = "C:\\ProgramData"; break;        // CSIDL_COMMON_APPDATA
    case 0x24: folder = "C:\\Windows"; break;            // CSIDL_WINDOWS
    case 0x25: folder = "C:\\Windows\\System32"; break;  // CSIDL_SYSTEM
    default: return 0;
  }
  std::strncpy(buffer, folder, MAX_PATH - 1);
  buffer[MAX_PATH - 1] = '\0';
  return 1;
}

DWORD get_environment_variable_a(std::string_view name, char* buffer, DWORD size) {
  static const std::pair<const char*, const char*> windows_defaults[] = {
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramData", "C:\\ProgramData"},
      {"SystemRoot", "C:\\Windows"},
      {"SystemDrive", "C:"},
  };
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) {
    for (const auto& [variable, fallback] : windows_defaults)
      if (key == variable) value = fallback;
  }
  if (!value) {
    set_last_error(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const DWORD length = static_cast<DWORD>(std::strlen(value));
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, value, length + 1);
  return length;
}

std::string environment_variable(std::string_view name) {
  DWORD needed = get_environment_variable_a(name, nullptr, 0);
  if (needed == 0) return {};
  std::string value(needed, '\0');
  DWORD length = get_environment_variable_a(name, value.data(), needed);
  value.resize(length);
  return value;
}

}  // namespace kalvo::win
