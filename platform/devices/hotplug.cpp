/*
 * Carries out storage changes by loading the machine description, checking the request against it,
 * and then editing the description, the runtime state or both. Adding a device creates its image
 * first, saves the description next and updates the state last, so a failed image leaves no
 * description that names it. Removal, insertion and driver changes touch just the state, while
 * SMART values go into the description. A state change and the notifications it causes are made in
 * the same update_state call.
 */
#include "devices/hotplug.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "devices/storage_devices.h"
#include "kdriver/kdriver.h"
#include "kdriver/opal_drive.h"
#include "machine/disks.h"
#include "machine/notifications.h"
#include "machine/pci_tree.h"
#include "machine/state.h"

namespace kalvo::platform {

using machine::MachineError;
using machine::NvmeController;

namespace {

// O_EXCL makes an image that exists already an error, so the data of another disk is not reused or
// cut short. The file gets its full size from ftruncate without any data written, and reads as
// zeros.
void create_image(const std::string& image, std::uint64_t size) {
  const auto file = machine::image_path(image);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw MachineError(file.string(), "", "cannot create image");
  }
  ::close(fd);
}

// Throws for an unknown address, so callers use the result as an index without checking it.
std::size_t controller_index(const machine::Machine& m, const std::string& bdf) {
  for (std::size_t i = 0; i < m.nvme.size(); ++i)
    if (m.nvme[i].bdf == bdf) return i;
  throw MachineError("machine.yaml", "nvme", "no controller " + bdf);
}

// The driver in the state wins over the one in the description, which serves as the default when
// the key is missing. The lookup is on a const object, so the controller's entry must exist before
// this is called.
bool on_inbox(const NvmeController& c, const nlohmann::json& state) {
  return state["controllers"][c.bdf].value("driver", c.driver) == "inbox";
}

// Presence change with its interface arrivals or removals.
void set_presence(const std::string& bdf, bool present) {
  const machine::Machine m = machine::load_machine();
  const NvmeController& c = m.nvme[controller_index(m, bdf)];
  machine::update_state([&](nlohmann::json& s) {
    nlohmann::json& entry = s["controllers"][bdf];
    // An entry without the key counts as present. Asking for the presence it has already is an
    // error, so a second removal neither raises the count of pulls nor queues its notifications
    // again.
    if (entry.value("present", true) == present)
      throw MachineError("state.json", "controllers." + bdf + ".present",
                         present ? "the controller is present already" : "the controller is removed already");
    entry["present"] = present;
    // Every pull is counted: a drive put back before its controller looked is
    // still known to have lost its power.
    if (!present) entry["removals"] = entry.value("removals", std::uint64_t{0}) + 1;
    // A self-encrypting drive that loses power locks itself again.
    if (!present && c.opal.present && c.opal.locking_enabled) {
      // The runtime is read, changed and stored whole, so its other values survive the power loss.
      kdriver::OpalRuntime runtime = kdriver::opal_runtime(s, c);
      runtime.locked = true;
      kdriver::set_opal_runtime(s, bdf, runtime);
    }
    const char* type = present ? "device_arrival" : "device_removal";
    if (on_inbox(c, s))
      for (const machine::Namespace& ns : c.namespaces) {
        // This owner text is the key of the disk number. It must be built the same way wherever a
        // number is assigned or released, or a release would not find its number.
        const std::string owner = fmt::format("nvme:{}/{}", c.bdf, ns.nsid);
        if (present) machine::assign_disk_number(s, owner);
        else machine::release_disk_number(s, owner);
        machine::queue_notification(s, {0, type, machine::kDiskInterfaceClass, nvme_disk_path(c, ns), 0, {}});
      }
    // The port interface comes and goes under either driver, unlike the disk interfaces above,
    // which show under the inbox driver alone.
    machine::queue_notification(s, {0, type, kStoragePortInterfaceClass, storage_port_path(c), 0, {}});
    // A controller the product driver owns: the driver tells of its drive
    // going and coming back as well.
    if (!on_inbox(c, s))
      kdriver::queue_device_event(s, present ? kdriver::kEventPdAdded : kdriver::kEventPdRemoved,
                                  machine::controller_nqn(c));
  });
}

// The name becomes an image file name and a key in the state, so path characters are kept out:
// "sdb" passes, "../sdb" does not. The cast matters because isalnum is undefined for negative char
// values.
bool plain_name(const std::string& id) {
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_'; });
}

}  // namespace

NvmeController add_nvme_controller(const NewController& o) {
  if (o.lba_size != 512 && o.lba_size != 4096) throw MachineError("--lba-size", "", "must be 512 or 4096");
  // The size must fit the chosen block size: 1 MiB plus 512 bytes passes with 512-byte blocks and
  // fails with 4096.
  if (o.size < (1ull << 20) || o.size % o.lba_size) throw MachineError("--size", "", "at least 1MiB in whole blocks");
  if (o.driver != "inbox" && o.driver != "kalvo") throw MachineError("--driver", "", "expected inbox or kalvo");
  machine::Machine m = machine::load_machine();
  // The search starts at 0x40 and takes the highest bus in use, so the first controller gets 0x41,
  // and after one on 0x45 the next gets 0x46. Gaps below the highest bus are not filled.
  int bus = 0x40;
  for (const NvmeController& c : m.nvme)
    if (auto a = machine::parse_bdf(c.bdf)) bus = std::max<int>(bus, a->bus);
  // The last bus handed out is 0xfe; once that is in use the request fails.
  if (bus >= 0xfe) throw MachineError("machine.yaml", "nvme", "no free bus for another controller");
  const std::size_t i = m.nvme.size();
  NvmeController c;
  c.bdf = fmt::format("0000:{:02x}:00.0", bus + 1);
  c.parent_slot = machine::chassis_slot_port(static_cast<int>(i));
  c.numa_node = o.numa_node;
  c.driver = o.driver;
  // Numbering starts one past the count of controllers and steps over serials in use. With two
  // controllers it tries S6EUNA0T100003 first. The list is finite, so a free serial ends the loop.
  for (int n = static_cast<int>(i) + 1;; ++n) {
    c.serial = fmt::format("S6EUNA0T1{:05d}", n);
    if (std::none_of(m.nvme.begin(), m.nvme.end(), [&](const NvmeController& x) { return x.serial == c.serial; })) break;
  }
  c.subnqn = "nqn.1994-11.com.samsung:nvme:PM9A3:2.5-inch:" + c.serial;
  machine::Namespace ns;
  ns.size = o.size;
  ns.lba_size = o.lba_size;
  // The bus is new to the machine, so the name is too: bus 0x41 gives nvme41n1.img.
  ns.image = fmt::format("nvme{:02x}n1.img", bus + 1);
  c.namespaces.push_back(ns);
  m.nvme.push_back(c);
  // The description may list this slot already, in which case its entry is kept as it is.
  if (std::none_of(m.slots.begin(), m.slots.end(), [&](const machine::Slot& s) { return s.bdf == c.parent_slot; }))
    m.slots.push_back(machine::Slot{c.parent_slot});
  create_image(ns.image, ns.size);
  machine::save_machine(m);
  machine::write_pci_tree(m);
  machine::update_state([&](nlohmann::json& s) {
    s["controllers"][c.bdf] = {{"driver", c.driver}, {"present", true}};
    // Under the other driver no disk number is taken and just the port arrival is queued.
    if (c.driver == "inbox") {
      machine::assign_disk_number(s, fmt::format("nvme:{}/{}", c.bdf, ns.nsid));
      machine::queue_notification(s, {0, "device_arrival", machine::kDiskInterfaceClass, nvme_disk_path(c, ns), 0, {}});
    }
    machine::queue_notification(s, {0, "device_arrival", kStoragePortInterfaceClass, storage_port_path(c), 0, {}});
  });
  return c;
}

void set_controller_driver(const std::string& bdf, const std::string& driver) {
  if (driver != "inbox" && driver != "kalvo") throw MachineError("state.json", "controllers." + bdf + ".driver", "expected inbox or kalvo");
  const machine::Machine m = machine::load_machine();
  const NvmeController& c = m.nvme[controller_index(m, bdf)];
  machine::update_state([&](nlohmann::json& s) {
    nlohmann::json& entry = s["controllers"][bdf];
    if (entry.value("driver", c.driver) == driver) return;
    entry["driver"] = driver;
    // The new driver is recorded first, so a later insertion reads it and announces the disks or
    // the driver's event to match.
    if (!entry.value("present", true)) return;  // no disk shows while it is out
    const bool to_inbox = driver == "inbox";
    for (const machine::Namespace& ns : c.namespaces) {
      const std::string owner = fmt::format("nvme:{}/{}", c.bdf, ns.nsid);
      if (to_inbox) machine::assign_disk_number(s, owner);
      else machine::release_disk_number(s, owner);
      // The port interface is not announced here, because the controller itself stays in place.
      machine::queue_notification(s, {0, to_inbox ? "device_arrival" : "device_removal", machine::kDiskInterfaceClass,
                                      nvme_disk_path(c, ns), 0, {}});
    }
  });
}

void remove_nvme_controller(const std::string& bdf) { set_presence(bdf, false); }
void insert_nvme_controller(const std::string& bdf) { set_presence(bdf, true); }

machine::ScsiDisk add_scsi_disk(const NewScsiDisk& o) {
  if (!plain_name(o.id)) throw MachineError("--id", "", "'" + o.id + "' is not a plain disk name");
  if (o.size < (1ull << 20) || o.size % 512) throw MachineError("--size", "", "at least 1MiB in whole 512-byte blocks");
  if (!o.naa.empty() && ((o.naa.size() != 16 && o.naa.size() != 32) ||
                         !std::all_of(o.naa.begin(), o.naa.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })))
    throw MachineError("--naa", "", "expected 16 or 32 hexadecimal digits");
  machine::Machine m = machine::load_machine();
  // The id names the image, the state entry and the disk number's owner, so it must be unique.
  if (std::any_of(m.scsi.begin(), m.scsi.end(), [&](const machine::ScsiDisk& d) { return d.id == o.id; }))
    throw MachineError("--id", "", "a SCSI disk " + o.id + " exists already");
  machine::ScsiDisk d;
  d.id = o.id;
  d.size = o.size;
  d.vendor = o.vendor;
  d.product = o.product;
  d.naa = o.naa;
  d.image = o.id + ".img";
  create_image(d.image, d.size);
  m.scsi.push_back(d);
  machine::save_machine(m);
  machine::update_state([&](nlohmann::json& s) {
    s["scsi"][d.id] = {{"present", true}};
    machine::assign_disk_number(s, "scsi:" + d.id);
    machine::queue_notification(s, {0, "device_arrival", machine::kDiskInterfaceClass, scsi_disk_path(d), 0, {}});
  });
  return d;
}

namespace {

// The SCSI counterpart of set_presence: one disk number and one interface change, with no count of
// pulls and no driver event.
void set_scsi_presence(const std::string& id, bool present) {
  const machine::Machine m = machine::load_machine();
  const auto d = std::find_if(m.scsi.begin(), m.scsi.end(), [&](const machine::ScsiDisk& x) { return x.id == id; });
  if (d == m.scsi.end()) throw MachineError("machine.yaml", "scsi", "no SCSI disk " + id);
  machine::update_state([&](nlohmann::json& s) {
    nlohmann::json& entry = s["scsi"][id];
    if (entry.value("present", true) == present)
      throw MachineError("state.json", "scsi." + id + ".present",
                         present ? "the disk is present already" : "the disk is removed already");
    entry["present"] = present;
    if (present) machine::assign_disk_number(s, "scsi:" + id);
    else machine::release_disk_number(s, "scsi:" + id);
    machine::queue_notification(s, {0, present ? "device_arrival" : "device_removal", machine::kDiskInterfaceClass,
                                    scsi_disk_path(*d), 0, {}});
  });
}

}  // namespace

void remove_scsi_disk(const std::string& id) { set_scsi_presence(id, false); }
void insert_scsi_disk(const std::string& id) { set_scsi_presence(id, true); }

// Values are set on a loaded copy that is saved once after the last assignment. One bad text
// throws before that, so none of them takes effect; when a key is repeated, the last value stands.
void set_smart(const std::string& bdf, const std::vector<std::string>& assignments) {
  machine::Machine m = machine::load_machine();
  machine::Smart& smart = m.nvme[controller_index(m, bdf)].smart;
  for (const std::string& a : assignments) {
    const auto eq = a.find('=');
    const std::string key = a.substr(0, eq);
    unsigned value = 0;
    const char* first = eq == std::string::npos ? nullptr : a.data() + eq + 1;
    const char* last = a.data() + a.size();
    // Parsing into an unsigned value refuses signs, spaces and numbers too large for it. Comparing
    // end with last refuses trailing text such as "5x". Without an equals sign the range is empty
    // and first stays null, which the check below turns into an error.
    auto [end, err] = first ? std::from_chars(first, last, value) : std::from_chars(last, last, value);
    if (!first || first == last || err != std::errc() || end != last)
      throw MachineError("set-smart", a, "expected key=number");
    // The range is checked before the value is narrowed, since 256 would otherwise be stored as 0.
    auto byte = [&](std::uint8_t& field) {
      if (value > 255) throw MachineError("set-smart", key, "must be 0 to 255");
      field = static_cast<std::uint8_t>(value);
    };
    if (key == "critical_warning") byte(smart.critical_warning);
    else if (key == "available_spare") byte(smart.available_spare);
    else if (key == "spare_threshold") byte(smart.spare_threshold);
    else if (key == "percentage_used") byte(smart.percentage_used);
    else if (key == "temperature") {
      if (value > 65535) throw MachineError("set-smart", key, "must be 0 to 65535 (kelvin)");
      smart.temperature = static_cast<std::uint16_t>(value);
    } else {
      throw MachineError("set-smart", key,
                         "unknown; expected critical_warning, temperature, available_spare, spare_threshold or percentage_used");
    }
  }
  machine::save_machine(m);
}

}  // namespace kalvo::platform
