/*
 * Ties fstab mounts on kvd devices to kalvo.service through systemd drop-ins. ScanFstab resolves
 * the device of each entry, looks through a stripe cache where there is one, and collects the
 * mount points; UpdateDropIns then removes stale drop-ins, writes the wanted ones and reloads
 * systemd. Both work on one UpdateMountDependencyResult, and the scan has to succeed first: with
 * an empty list, the drop-ins holding this command's text would count as stale. Mount points occur
 * in two forms, escaped as in fstab and decoded.
 */
#include "internal/subcmd/update/mount_dependency.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "pkg/common/service_program.h"
#include "linuxfs/linuxfs.h"

namespace kalvoctl::update {

namespace lfs = kalvo::linuxfs;

namespace {

constexpr const char* kUnitFolder = "/etc/systemd/system/";

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string last_element(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// The lambda takes unsigned char because isdigit is undefined for negative values, which a plain
// char can hold.
bool is_decimal(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A device number as dmsetup writes it, "major:minor", each of at most 10
// digits (32 bits): never a path of its own.
bool is_device_number(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string major = text.substr(0, colon), minor = text.substr(colon + 1);
  return is_decimal(major) && is_decimal(minor) && major.size() <= 10 && minor.size() <= 10;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The mount points of the drop-ins to keep, decoded as their units name them.
std::vector<std::string> wanted_mount_points(const UpdateMountDependencyResult& result) {
  // Keeps the order and length of DependedMountPoints; write_drop_ins pairs the two lists by
  // index.
  std::vector<std::string> points;
  for (const std::string& p : result.DependedMountPoints) points.push_back(DecodeFstabField(p));
  return points;
}

// The first error of removing a stale drop-in, or the empty text. A drop-in
// that stays is no removed dependency: its mount still binds to the service.
std::string remove_stale_drop_ins(const std::vector<std::string>& wanted, UpdateMountDependencyResult& result) {
  static const std::regex unit_path(R"(^/etc/systemd/system/(.+)\.mount\.d/override\.conf$)");
  std::string first;
  for (const std::string& file : lfs::glob(std::string(kUnitFolder) + "*.mount.d/override.conf")) {
    std::string content;
    // Ownership is judged by the whole content, so a drop-in with even one added line is left
    // alone.
    if (lfs::read_file(file, content) || content != kDropInText) continue;  // not ours
    std::smatch m;
    if (!std::regex_match(file, m, unit_path)) continue;
    const std::string mount_point = MountPointOfStem(m[1]);
    if (std::find(wanted.begin(), wanted.end(), mount_point) != wanted.end()) continue;
    if (std::error_code e = lfs::remove(file)) {
      const std::string error = "remove " + file + ": " + e.message();
      result.FailedMountPoints[mount_point] = error;
      if (first.empty()) first = error;
      continue;
    }
    result.RemovedDependencies.push_back(mount_point);
    lfs::remove(file.substr(0, file.rfind('/')));  // only when nothing else is in it
  }
  return first;
}

// The error of writing one drop-in, or the empty text.
std::string write_drop_in(const std::string& mount_point) {
  const std::string folder = kUnitFolder + MountUnitStem(mount_point) + ".mount.d";
  if (std::error_code e = lfs::make_dirs(folder, 0755)) return "mkdir " + folder + ": " + e.message();
  const std::string file = folder + "/override.conf";
  if (std::error_code e = lfs::write_file(file, kDropInText, 0644)) return "write " + file + ": " + e.message();
  return "";
}

// The first error, or the empty text.
std::string write_drop_ins(const std::vector<std::string>& wanted, UpdateMountDependencyResult& result) {
  std::string first;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::string error = write_drop_in(wanted[i]);
    if (error.empty()) continue;
    // Keyed by the fstab spelling, such as /srv/my\040cache, although the unit is named from the
    // decoded form; failed removals are keyed by the decoded path.
    result.FailedMountPoints[result.DependedMountPoints[i]] = error;
    if (first.empty()) first = error;
  }
  return first;
}

}  // namespace

// The JSON library finds this function by argument-dependent lookup. ordered_json keeps insertion
// order, so the assignments below fix the order of the fields.
void to_json(nlohmann::ordered_json& json, const UpdateMountDependencyResult& result) {
  auto list = [](const std::vector<std::string>& items) {
    return items.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(items);
  };
  json = nlohmann::ordered_json::object();
  json["DependedMountPoints"] = list(result.DependedMountPoints);
  json["RemovedDependencies"] = list(result.RemovedDependencies);
  if (!result.FailedMountPoints.empty()) json["FailedMountPoints"] = result.FailedMountPoints;
}

std::string DecodeFstabField(const std::string& field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound requires three digits after the backslash, so a cut-off \04 at the end is copied
    // as it stands. \040 gives 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

// Normalising first drops doubled and trailing slashes, so /srv//x/ gives srv-x. A dot is escaped
// only as the first character after the root, and a dash is escaped because a bare one stands for
// a slash.
std::string MountUnitStem(const std::string& mount_point) {
  const std::string path = lfs::normalize(mount_point);
  if (path == "/") return "-";
  std::string stem;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '/') stem += '-';
    else if (std::isalnum(c) || c == ':' || c == '_' || (c == '.' && i != 1)) stem += static_cast<char>(c);
    else stem += fmt::format("\\x{:02x}", c);
  }
  return stem;
}

// Reverses MountUnitStem: a bare dash becomes a slash, and \x2d becomes 2*16 + 13 = 45, a dash. An
// incomplete escape is copied literally.
std::string MountPointOfStem(const std::string& stem) {
  if (stem == "-") return "/";
  std::string path = "/";
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '-') {
      path += '/';
    } else if (stem[i] == '\\' && i + 3 < stem.size() && stem[i + 1] == 'x' && hex_value(stem[i + 2]) >= 0 &&
               hex_value(stem[i + 3]) >= 0) {
      path += static_cast<char>(hex_value(stem[i + 2]) * 16 + hex_value(stem[i + 3]));
      i += 3;
    } else {
      path += stem[i];
    }
  }
  return path;
}

// name is left untouched on failure. Only UUID= is translated; other fields are taken as paths, so
// an entry such as tmpfs ends in an error.
std::string GetFSTABDevName(const std::string& field, std::string& name) {
  std::string path = DecodeFstabField(field);
  if (path.starts_with("UUID=")) path = "/dev/disk/by-uuid/" + path.substr(5);
  std::string real;
  if (std::error_code e = lfs::resolve(path, real); e || lfs::kind_of(real, false) == lfs::Kind::missing)
    return "stat " + path + ": " + (e ? e.message() : std::string("No such file or directory"));
  name = last_element(real);
  return "";
}

// For the table "0 2097152 stripecache 4096 259:2 1" the fifth field gives /sys/dev/block/259:2,
// whose link ends in the backing device's name. A step that fails returns the name unchanged, and
// ScanFstab then passes over it because it begins with dm.
std::string GetStripecacheBackendDev(const std::string& name) {
  std::string table;
  if (!common::RunProgram("dmsetup", {"table", "/dev/" + name}, table).ok() ||
      table.find("stripecache") == std::string::npos)
    return name;
  const std::vector<std::string> fields = fields_of(table);
  // Checked before the field becomes part of a path, so slashes or dots in it cannot lead out of
  // /sys/dev/block.
  if (fields.size() < 5 || !is_device_number(fields[4])) return name;
  const std::string entry = "/sys/dev/block/" + fields[4];
  if (lfs::kind_of(entry, false) != lfs::Kind::symlink) return name;
  std::string real;
  if (lfs::resolve(entry, real)) return name;
  return last_element(real);
}

// The first malformed line ends the scan; mount points found before it stay in result.
std::string ScanFstab(UpdateMountDependencyResult& result) {
  std::string text;
  if (std::error_code e = lfs::read_file("/etc/fstab", text)) return "open /etc/fstab: " + e.message();
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank and comment lines are skipped, so the error gives the line an editor
    // shows.
    ++number;
    const std::vector<std::string> fields = fields_of(line);
    if (fields.empty() || fields[0].starts_with('#')) continue;
    if (fields.size() < 4 || fields.size() > 6 || (fields.size() > 4 && !is_decimal(fields[4])) ||
        (fields.size() > 5 && !is_decimal(fields[5])))
      return fmt::format("/etc/fstab line {}: expected device, mount point, type, options and two numbers", number);
    std::string device;
    // A device that does not resolve, such as an absent disk or tmpfs, is no error: the mount is
    // just left out.
    if (!GetFSTABDevName(fields[0], device).empty()) continue;
    if (device.starts_with("dm")) device = GetStripecacheBackendDev(device);
    if (device.starts_with("kvd")) result.DependedMountPoints.push_back(fields[1]);
  }
  return "";
}

std::string UpdateDropIns(UpdateMountDependencyResult& result) {
  const std::vector<std::string> wanted = wanted_mount_points(result);
  const std::string removed = remove_stale_drop_ins(wanted, result);
  const std::string written = write_drop_ins(wanted, result);
  std::string output;
  // The reload follows both passes and runs even if they failed, so systemd sees whatever files
  // did change.
  const std::string reloaded = common::RunProgram("systemctl", {"daemon-reload"}, output).message();
  if (!removed.empty()) return removed;
  return written.empty() ? reloaded : written;
}

}  // namespace kalvoctl::update
