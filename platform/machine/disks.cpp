/*
 * Keeps disk numbers and virtual-drive disks inside the state JSON the caller passes in. Adding a
 * disk numbers it, derives its path, stores the record and queues an arrival; removal undoes this
 * and queues the opposite notice. Nothing here locks or saves the state.
 */
#include "machine/disks.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "machine/notifications.h"

namespace kalvo::machine {

// With 0, 1 and 3 in use a new owner gets 2; an owner asking again gets the number it already
// holds.
int assign_disk_number(nlohmann::json& state, const std::string& owner) {
  nlohmann::json& numbers = state["disk_numbers"];
  // A missing entry arrives here as null, and any value but an object is replaced by an empty one.
  if (!numbers.is_object()) numbers = nlohmann::json::object();
  if (numbers.contains(owner)) return numbers[owner].get<int>();
  std::set<int> used;
  for (const auto& n : numbers) used.insert(n.get<int>());
  int number = 0;
  while (used.count(number)) ++number;
  numbers[owner] = number;
  return number;
}

void release_disk_number(nlohmann::json& state, const std::string& owner) {
  // Erasing an owner that has no number does nothing, so a second release is harmless.
  if (state.contains("disk_numbers") && state["disk_numbers"].is_object()) state["disk_numbers"].erase(owner);
}

std::optional<int> disk_number(const nlohmann::json& state, const std::string& owner) {
  if (!state.contains("disk_numbers") || !state["disk_numbers"].contains(owner)) return std::nullopt;
  return state["disk_numbers"][owner].get<int>();
}

namespace {

std::string owner_of(std::uint32_t key) { return fmt::format("vd:{}", key); }

// The product part of a disk path: the first 16 model characters (a SCSI
// product id), lower case, characters other than letters, digits, '.' and '-'
// as '_'.
std::string path_product(const std::string& model) {
  // "Virtual Drive" becomes "virtual_drive".
  std::string out;
  for (char c : model.substr(0, 16)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) || c == '.' || c == '-' ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

// The key is left out because it is the record's name in "virtual_disks"; from_json gets it
// separately.
nlohmann::json to_json(const VirtualDisk& d) {
  return {{"vendor", d.vendor},   {"model", d.model},           {"serial", d.serial},
          {"revision", d.revision}, {"nqn", d.nqn},             {"eui64", d.eui64},
          {"nguid", d.nguid},     {"size", d.size},             {"disk_number", d.disk_number},
          {"path", d.path},       {"layout_deletes", d.layout_deletes}, {"write_cache", d.write_cache},
          {"read_only", d.read_only}};
}

VirtualDisk from_json(std::uint32_t key, const nlohmann::json& j) {
  VirtualDisk d;
  d.key = key;
  d.vendor = j.value("vendor", "KALVO");
  d.model = j.value("model", "");
  d.serial = j.value("serial", "");
  d.revision = j.value("revision", "");
  d.nqn = j.value("nqn", "");
  d.eui64 = j.value("eui64", "");
  d.nguid = j.value("nguid", "");
  d.size = j.value("size", std::uint64_t{0});
  d.disk_number = j.value("disk_number", -1);
  d.path = j.value("path", "");
  d.layout_deletes = j.value("layout_deletes", 0);
  d.write_cache = j.value("write_cache", false);
  d.read_only = j.value("read_only", false);
  return d;
}

}  // namespace

// Depends on the key alone: key 65538 is written as 00010002, whatever the model.
std::string virtual_disk_path(const VirtualDisk& disk) {
  return fmt::format("\\\\?\\scsi#disk&ven_kalvo&prod_{}#5&kalvo&0&{:08x}#{}", path_product(kVirtualDiskProduct),
                     disk.key, kDiskInterfaceClass);
}

// Overwrites the number and path passed in. Adding a key again keeps its number, replaces the
// record and queues another arrival.
VirtualDisk add_virtual_disk(nlohmann::json& state, VirtualDisk disk) {
  disk.disk_number = assign_disk_number(state, owner_of(disk.key));
  disk.path = virtual_disk_path(disk);
  state["virtual_disks"][std::to_string(disk.key)] = to_json(disk);
  queue_notification(state, {0, "device_arrival", kDiskInterfaceClass, disk.path, 0, {}});
  return disk;
}

bool remove_virtual_disk(nlohmann::json& state, std::uint32_t key) {
  const std::string k = std::to_string(key);
  if (!state.contains("virtual_disks") || !state["virtual_disks"].contains(k)) return false;
  // Read before the erase, since the removal notice needs it.
  std::string path = state["virtual_disks"][k].value("path", "");
  state["virtual_disks"].erase(k);
  release_disk_number(state, owner_of(key));
  queue_notification(state, {0, "device_removal", kDiskInterfaceClass, path, 0, {}});
  return true;
}

// Works on a copy stored back under the old key, so a callback that throws changes nothing. No
// notification is queued.
void change_virtual_disk(nlohmann::json& state, std::uint32_t key, const std::function<void(VirtualDisk&)>& change) {
  const std::string k = std::to_string(key);
  if (!state.contains("virtual_disks") || !state["virtual_disks"].contains(k)) return;
  VirtualDisk disk = from_json(key, state["virtual_disks"][k]);
  change(disk);
  state["virtual_disks"][k] = to_json(disk);
}

std::vector<VirtualDisk> list_virtual_disks(const nlohmann::json& state) {
  std::vector<VirtualDisk> out;
  if (!state.contains("virtual_disks") || !state["virtual_disks"].is_object()) return out;
  // Keys sort as text, so disk 10 comes before disk 9.
  for (auto it = state["virtual_disks"].begin(); it != state["virtual_disks"].end(); ++it)
    out.push_back(from_json(static_cast<std::uint32_t>(std::stoul(it.key())), it.value()));
  return out;
}

}  // namespace kalvo::machine
