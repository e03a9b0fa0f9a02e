/*
 * Turns what mdadm and sysfs say about md arrays into the state texts the tool shows. GetMDInfo
 * fills one MD: identity and member count from mdadm, then members, array state and size from
 * sysfs. GetPDState finds the drive's namespace by NQN and looks it up in every array of its group
 * until one does not report it ONLINE; GetDGState counts those results over the group's drives.
 * Nothing is cached, so each state query reads the system again and runs mdadm once for each array
 * it visits.
 */
#include "internal/mdutil/md_info.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <vector>

#include "internal/kvoutput/sprintf.h"
#include "pkg/common/service_program.h"
#include "linuxfs/linuxfs.h"

namespace kalvoctl::mdutil {

namespace lfs = kalvo::linuxfs;

namespace {

// The most members an md array can have: the member table of a 1.x
// superblock holds (4096 - 256) / 2 slots. A larger count read from mdadm is
// no array the kernel can hold.
constexpr std::int64_t kMaxMdMembers = 1920;

// Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is returned.
std::string last_element(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The whole text as an unsigned decimal.
template <class T>
bool parse_decimal(std::string_view text, T& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the first rejects overflow and text without digits, the second rejects
  // trailing characters, as in "12x".
  return error == std::errc() && end == text.data() + text.size();
}

// "dev-nvme0n1p1" -> "/dev/nvme0n1p1": the second "-"-separated field; a
// target without "-" names its last path element.
std::string member_path(const std::string& link_target) {
  const std::size_t dash = link_target.find('-');
  if (dash == std::string::npos) return "/dev/" + last_element(link_target);
  const std::size_t end = link_target.find('-', dash + 1);
  return "/dev/" + link_target.substr(dash + 1, end == std::string::npos ? std::string::npos : end - dash - 1);
}

// Visits the slots 0 to NrDevices - 1, so GetMDInfo must have bounded the count before the call.
void read_members(const std::string& md_folder, MD& md) {
  for (std::int64_t slot = 0; slot < md.NrDevices; ++slot) {
    const std::string rd = md_folder + "rd" + std::to_string(slot);
    std::string target;
    if (lfs::read_link(rd, target)) {
      // The slot keeps an empty entry in Devices, but no drive gets a state from it.
      md.Devices[static_cast<std::uint32_t>(slot)] = "";
      continue;
    }
    const std::string member = member_path(target);
    md.Devices[static_cast<std::uint32_t>(slot)] = member;
    std::string state = readfile(rd + "/state");
    // Anything but "none" overrides the state file, including the empty text of a missing
    // recovery_start: a member "in_sync" with recovery_start 128 becomes "rebuild".
    if (readfile(rd + "/recovery_start") != "none") state = "rebuild";
    // Keyed by the namespace and not the partition, because GetPDState looks members up by the
    // path GetNvmeDevicePath returns.
    md.DeviceState[trimPartitionSuffix(member)] = state;
  }
}

// "1024 / 4096" gives SyncPos 1024 and SyncStatus 25. Text that is not two numbers around a slash
// leaves both at 0; a total of 0 sets the position but skips the division.
void read_progress(const std::string& sync_completed, MD& md) {
  const std::size_t slash = sync_completed.find('/');
  std::uint64_t done = 0, total = 0;
  if (slash == std::string::npos || !parse_decimal(Trim(sync_completed.substr(0, slash)), done) ||
      !parse_decimal(Trim(sync_completed.substr(slash + 1)), total))
    return;
  md.SyncPos = done;
  if (total != 0) md.SyncStatus = static_cast<double>(done) * 100 / static_cast<double>(total);
}

void read_array_state(const std::string& md_folder, MD& md) {
  const std::string array_state = readfile(md_folder + "array_state");
  const std::string degraded = readfile(md_folder + "degraded");
  const std::string sync_completed = readfile(md_folder + "sync_completed");
  // Tested first: an inactive array is OFFLINE whatever the other two files hold.
  if (array_state == "inactive") {
    md.State = "OFFLINE";
  } else if (degraded != "1") {
    md.State = "OPTIMAL";
  } else if (sync_completed == "none") {
    md.State = "DEGRADED";
  } else if (sync_completed == "delayed") {
    md.State = "REBUILD (pending)";
  } else {
    // Also reached when sync_completed is missing, since it then reads as empty; the progress
    // stays 0.
    md.State = "REBUILD";
    read_progress(sync_completed, md);
  }
}

// Compares the whole text, so a combined one such as "in_sync,writemostly" is UNKNOWN. "rebuild"
// is set by read_members, and the empty text is what an unreadable state file leaves.
std::string member_state(const std::string& text) {
  static const std::map<std::string, std::string> states = {
      {"", "MISSING"},        {"spare", "HOTSPARE"},      {"faulty", "FAILED"}, {"blocked", "FAILED"},
      {"in_sync", "ONLINE"},  {"writemostly", "ONLINE"},  {"rebuild", "REBUILD"},
  };
  auto found = states.find(text);
  return found == states.end() ? "UNKNOWN" : found->second;
}

}  // namespace

std::string Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

std::string readfile(const std::string& path, std::string* error) {
  std::string content;
  if (std::error_code e = lfs::read_file(path, content)) {
    if (error) *error = "open " + path + ": " + e.message();
    return "";
  }
  if (error) error->clear();
  return Trim(content);
}

std::map<std::string, std::string> parseKeyValuePair(std::string_view text) {
  std::map<std::string, std::string> pairs;
  std::size_t start = 0;
  // start may equal the size, after a final line end; that last empty line has no "=" and is
  // skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) pairs[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    start = end + 1;
  }
  return pairs;
}

std::string trimPartitionSuffix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.size() < 4 || !name.starts_with("nvme")) return path;
  // "nvme" holds no "p", so the first one found starts the partition suffix: "nvme0n1p2" is cut to
  // "nvme0n1".
  const std::size_t p = name.find('p');
  if (p == std::string::npos) return path;
  return path.substr(0, path.size() - name.size()) + name.substr(0, p);
}

std::string GetMDInfo(const std::string& device_path, MD& md) {
  // Clears what an earlier call left, so a failure cannot show another array's values.
  md = MD{};
  const std::string name = last_element(device_path);
  const std::string block = "/sys/devices/virtual/block/" + name;
  const std::string md_folder = block + "/md/";
  std::string output;
  if (!common::RunProgram("mdadm", {"--misc", "--query", "--detail", "-Y", device_path}, output).ok())
    return "failed to get MD info";
  auto values = parseKeyValuePair(output);
  md.Level = values["MD_LEVEL"];
  md.UUID = values["MD_UUID"];
  md.Name = values["MD_NAME"];
  md.Metadata = values["MD_METADATA"];
  // A count that does not parse or exceeds the limit becomes 0, and read_members then visits no
  // slot.
  if (!parse_decimal(values["MD_DEVICES"], md.NrDevices) || md.NrDevices > kMaxMdMembers) md.NrDevices = 0;
  read_members(md_folder, md);
  read_array_state(md_folder, md);
  std::string error;
  const std::string size = readfile(block + "/size", &error);
  // The size is the only sysfs file whose absence fails the call; the others fall back to empty
  // text.
  if (!error.empty()) return "failed to get MD size";
  std::uint64_t sectors = 0;
  // A size whose bytes do not fit 64 bits is no size a device can have.
  if (parse_decimal(size, sectors) && sectors <= UINT64_MAX / 512) md.Capacity = sectors * 512;
  return "";
}

std::string GetMDInfoByUUID(const std::string& md_uuid, MD& md) {
  // The UUID names one link of the by-id folder, never a path elsewhere.
  std::string target;
  if (md_uuid.find('/') != std::string::npos || lfs::read_link("/dev/disk/by-id/md-uuid-" + md_uuid, target))
    return "failed to get MD id";
  return GetMDInfo("/dev/" + last_element(target), md);
}

std::string MDVirtualDriveState(const std::string& md_uuid) {
  MD md;
  if (!GetMDInfoByUUID(md_uuid, md).empty()) return "OFFLINE";
  // "REBUILD (pending)" does not match and is shown without a percentage.
  if (md.State == "REBUILD") return kvoutput::Sprintf("%s (%2.2f%%)", md.State, md.SyncStatus);
  return md.State;
}

std::string MDVirtualDrivePath(const std::string& md_uuid) {
  std::string target;
  if (md_uuid.find('/') != std::string::npos || lfs::read_link("/dev/disk/by-id/md-uuid-" + md_uuid, target))
    return "";
  return "/dev/" + last_element(target);
}

std::string GetNvmeDevicePath(const std::string& nqn, std::string& device_path) {
  std::vector<std::string> names;
  if (std::error_code e = lfs::list_dir("/sys/block", names)) return "open /sys/block: " + e.message();
  // The end anchor drops partitions such as nvme3n1p1, and a name like nvme4c4n1 fails because "c"
  // breaks the digits before "n".
  static const std::regex namespace_name(R"(nvme\d+n\d+$)");
  for (const std::string& name : names) {
    if (!std::regex_search(name, namespace_name)) continue;
    // readfile trims the file's line end, so nqn must come trimmed too; GetDGState and
    // GetMDPhysicalDriveState see to that.
    if (readfile("/sys/block/" + name + "/device/subsysnqn") == nqn) {
      device_path = "/dev/" + name;
      return "";
    }
  }
  return "subnqn " + nqn + " not found";
}

std::string GetPDState(const ::kvapi::MDDriveGroup& dg, const std::string& nqn) {
  std::string device;
  // Asked first, so a drive without a block device costs no mdadm run.
  if (!GetNvmeDevicePath(nqn, device).empty()) return "MISSING";
  std::vector<std::int32_t> ids;
  for (const auto& [id, vd] : dg.vds()) ids.push_back(id);
  // A protobuf map has no fixed iteration order. Sorting makes the same array decide each time
  // when several would give different states.
  std::sort(ids.begin(), ids.end());
  for (std::int32_t id : ids) {
    MD md;
    if (!GetMDInfoByUUID(dg.vds().at(id).md_uuid(), md).empty()) return "MISSING";
    auto member = md.DeviceState.find(device);
    // The array was read but does not list this drive; an array that cannot be read gives MISSING
    // instead.
    if (member == md.DeviceState.end()) return "OFFLINE";
    const std::string state = member_state(member->second);
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

std::string GetDGState(const ::kvapi::MDDriveGroup& dg) {
  std::size_t not_online = 0;
  bool rebuild = false;
  for (const auto& [id, nqn] : dg.pds()) {
    const std::string state = GetPDState(dg, Trim(nqn));
    if (state == "REBUILD") rebuild = true;
    if (state != "ONLINE") ++not_online;
  }
  // One rebuilding drive decides the group, even beside failed ones. Otherwise, of three drives,
  // one or two not ONLINE give DEGRADED and three give OFFLINE; a group without drives is OPTIMAL.
  // A HOTSPARE counts as not ONLINE.
  if (rebuild) return "REBUILD";
  if (not_online == 0) return "OPTIMAL";
  return not_online < static_cast<std::size_t>(dg.pds_size()) ? "DEGRADED" : "OFFLINE";
}

std::string GetMDPhysicalDriveState(const ::kvapi::MDConfig& config, const ::kvapi::MDPhysicalDrive& pd) {
  auto dg = config.dg_map().find(static_cast<std::uint32_t>(pd.dg_id()));
  // The sign test matters because the cast turns -1 into 4294967295, which could be a key of the
  // map.
  if (pd.dg_id() < 0 || dg == config.dg_map().end()) return "UNKNOWN";
  return GetPDState(dg->second, Trim(pd.guid()));
}

}  // namespace kalvoctl::mdutil
