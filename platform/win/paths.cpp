/*
 * Translates Windows-style paths into host paths below a system root folder, and answers the
 * current folder, special folders and environment variables in Windows form. The root is read from
 * the environment at each use, and the current folder is worked out from it and the host working
 * directory. Mapping starts from that folder or from a drive's root, then resolves the path's
 * parts as text without asking whether anything exists.
 */
#include "win/paths.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/handles.h"

namespace kalvo::win {

std::filesystem::path sysroot() {
  const char* root = std::getenv("KALVO_SYSROOT");
  // A variable that is set but empty counts as not set.
  if (root && *root) return std::filesystem::path(root);
  return kDefaultSysroot;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool starts_with_drive(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

// The default value, C: with no parts, is also the answer whenever the working directory lies in
// no drive folder.
struct CurrentFolder {
  char drive = 'C';
  std::vector<std::string> parts;  // below the drive's root
};

CurrentFolder find_current_folder(const std::filesystem::path& cwd, const std::filesystem::path& root) {
  std::error_code error;
  // The working directory comes with its symbolic links resolved, so the root must be resolved as
  // well or the two would not compare.
  const std::filesystem::path canonical_root = std::filesystem::weakly_canonical(root, error);
  if (error) return {};
  const std::filesystem::path below = cwd.lexically_relative(canonical_root);
  auto part = below.begin();
  if (below.empty() || part == below.end()) return {};
  const std::string drive = part->string();
  // Below the root the first part is the drive, as in "C/Users/admin". A directory outside gives
  // ".." and the root itself gives ".", and both fail this test.
  if (drive.size() != 1 || !std::isupper(static_cast<unsigned char>(drive[0]))) return {};
  CurrentFolder folder{drive[0], {}};
  for (++part; part != below.end(); ++part)
    if (!part->empty() && *part != ".") folder.parts.push_back(part->string());
  return folder;
}

// Asked at each use, as the working directory and the system root may
// change; the answer for the last pair is kept.
CurrentFolder current_folder() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {};
  const std::filesystem::path root = sysroot();
  thread_local std::filesystem::path last_cwd, last_root;
  thread_local CurrentFolder last;
  // The remembered paths start empty and a working directory is not, so a thread's first call
  // computes the answer. Each thread has its own copy and needs no lock.
  if (cwd != last_cwd || root != last_root) {
    last = find_current_folder(cwd, root);
    last_cwd = cwd;
    last_root = root;
  }
  return last;
}

}  // namespace

DWORD get_current_directory_a(DWORD size, char* buffer) {
  const CurrentFolder folder = current_folder();
  std::string text = std::string(1, folder.drive) + ":\\";
  // Separators go only between parts, so the root keeps its backslash ("C:\") and a folder gets
  // none at its end.
  for (std::size_t i = 0; i < folder.parts.size(); ++i) text += (i ? "\\" : "") + folder.parts[i];
  if (!buffer || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

bool is_device_namespace(std::string_view path) {
  if (path.size() < 4 || !is_separator(path[0]) || !is_separator(path[1]) || !is_separator(path[3]))
    return false;
  if (path[2] == '.') return true;
  // "\\?\C:\x" is an ordinary file path in long form, while "\\?\scsi#disk" names a device.
  if (path[2] == '?') return !starts_with_drive(path.substr(4));
  return false;
}

std::optional<std::filesystem::path> map_path(std::string_view p) {
  // A NUL inside would cut the path short wherever it is later read as a C string.
  if (p.empty() || p.find('\0') != std::string_view::npos) return std::nullopt;
  // Has to come before the prefix is stripped: what still starts with "\\?\" afterwards is known
  // to go on with a drive.
  if (is_device_namespace(p)) return std::nullopt;
  if (p.size() >= 4 && is_separator(p[0]) && is_separator(p[1]) && p[2] == '?' && is_separator(p[3]))
    p.remove_prefix(4);  // long-path prefix in front of a drive path
  else if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]))
    return std::nullopt;  // UNC share: no network here

  const CurrentFolder here = current_folder();
  char drive = here.drive;
  bool from_current_folder = true;
  if (starts_with_drive(p)) {
    drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    // Only one current folder is known, so "D:x" while standing on C: starts at the root of D:.
    from_current_folder = drive == here.drive;
    p.remove_prefix(2);
  }
  if (!p.empty() && is_separator(p[0])) from_current_folder = false;
  std::vector<std::string> parts;
  if (from_current_folder) parts = here.parts;
  while (!p.empty()) {
    std::size_t n = 0;
    while (n < p.size() && !is_separator(p[n])) ++n;
    std::string_view part = p.substr(0, n);
    p.remove_prefix(n < p.size() ? n + 1 : n);
    if (part.empty() || part == ".") continue;
    // With nothing left to remove, ".." does nothing. "C:\a\.\b\..\c" passes through [a], [a, b]
    // and [a] to [a, c].
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  std::filesystem::path out = sysroot() / std::string(1, drive);
  // No part contains a slash, so appending cannot replace the path with an absolute one.
  for (const auto& part : parts) out /= part;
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
  // Fills the rest of the MAX_PATH bytes with zeros, so a smaller buffer would be overrun even by
  // a short folder name.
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
  // Equality is too small as well, since the NUL needs a place: "C:" has length 2 and needs 3.
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, value, length + 1);
  return length;
}

std::string environment_variable(std::string_view name) {
  // With no buffer a variable that is set but empty still answers 1, so 0 means only that it is
  // not set.
  DWORD needed = get_environment_variable_a(name, nullptr, 0);
  if (needed == 0) return {};
  std::string value(needed, '\0');
  DWORD length = get_environment_variable_a(name, value.data(), needed);
  // `needed` counted the NUL; cutting to the returned length drops it.
  value.resize(length);
  return value;
}

}  // namespace kalvo::win
