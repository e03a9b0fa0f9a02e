/*
 * Reads, checks, caches and writes machine.yaml, the description of a simulated machine, and
 * creates a new machine folder from one. Text becomes a Machine through one reader that refuses
 * unknown keys and out-of-range values and names the exact place in the file, while keys left out
 * keep the defaults of the structs. Lookups share one parsed copy per process, which is replaced
 * when the file's stamp or text shows a change. Saving writes a temporary file and renames it over
 * the old one. Creating a machine saves the facts, loads them back, and builds the disk images,
 * PCI tree and initial state from what was read.
 */
#include "machine/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "machine/file_stamp.h"
#include "machine/pci_tree.h"
#include "machine/state.h"
#include "win/paths.h"

namespace kalvo::machine {

namespace fs = std::filesystem;

// Worked out at each call, so it follows the system root when that changes; callers that keep the
// result keep the old folder.
fs::path machine_dir() { return win::sysroot() / "machine"; }

// The folder alone does not count as a machine: machine.yaml must be in it.
bool machine_exists(const fs::path& dir) { return fs::exists(dir / "machine.yaml"); }

// Reads a decimal number with an optional binary unit: "4GiB" is 4 shifted left by 30, or
// 4294967296, and "512" is plain bytes. Units are matched exactly, so "4gib" and "4 GiB" give
// nothing.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  // std::stoull would skip leading blanks and accept a minus sign, turning "-1" into a huge value,
  // so the first character must be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, 10);
  } catch (...) {
    return std::nullopt;
  }
  // Whatever follows the digits is the unit, and must match a name in the table as a whole.
  std::string unit = text.substr(used);
  static const std::pair<const char*, int> units[] = {
      {"", 0},    {"B", 0},   {"K", 10},  {"KiB", 10}, {"M", 20}, {"MiB", 20},
      {"G", 30},  {"GiB", 30}, {"T", 40}, {"TiB", 40}};
  for (auto [name, shift] : units) {
    if (unit == name) {
      // Refuses a value whose high bits the shift would push out: for TiB the largest accepted
      // number is 16777215, as 16777216 would be 2 to the power 64.
      if (shift && value > (~0ull >> shift)) return std::nullopt;
      return static_cast<std::uint64_t>(value) << shift;
    }
  }
  return std::nullopt;
}

// Takes hexadecimal fields of any width, so "0:41:0.0" and "0000:41:00.0" give the same address.
std::optional<PciAddress> parse_bdf(const std::string& text) {
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  char tail = 0;
  // The extra %c catches trailing text: "0000:41:00.0x" converts five items instead of four and is
  // refused.
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &tail) != 4)
    return std::nullopt;
  // Checked while the fields are still full unsigned values; after the casts below, bus 0x141
  // would pass as 0x41.
  if (bus > 0xFF || device > 0x1F || function > 7 || domain > 0xFFFF) return std::nullopt;
  return PciAddress{domain, static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                    static_cast<std::uint8_t>(function)};
}

// Picks the largest unit that divides the size exactly, so parse_size gets the same number back:
// 1.5 GiB is written "1536MiB", and 1000 stays "1000".
std::string format_size(std::uint64_t bytes) {
  static const std::pair<const char*, int> units[] = {{"TiB", 40}, {"GiB", 30}, {"MiB", 20}, {"KiB", 10}};
  // Zero is divisible by every unit, so it is held back here and printed as "0".
  for (auto [name, shift] : units)
    if (bytes && bytes % (1ull << shift) == 0) return fmt::format("{}{}", bytes >> shift, name);
  return std::to_string(bytes);
}

// The controller's own subsystem name when it has one and reports a version other than 0;
// otherwise a name built from its ids, serial and model.
std::string controller_nqn(const NvmeController& c) {
  auto drop_trailing_spaces = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  // The name ends at the first NUL, if there is one, and blanks before that end are dropped. A
  // name of blanks alone counts as none.
  std::string sub = drop_trailing_spaces(c.subnqn.substr(0, c.subnqn.find('\0')));
  if (!sub.empty() && c.version != 0) return sub;
  // Cuts or fills with blanks to a fixed width, so the model starts at the same column whatever
  // the length of the serial.
  auto padded = [](const std::string& t, std::size_t width) {
    std::string f = t.substr(0, width);
    f.resize(width, ' ');
    return f;
  };
  std::string built = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", c.vendor_id, c.subsystem_vendor_id) +
                      padded(c.serial, 20) + padded(c.model, 40);
  // Only blanks at the very end go; those that fill the serial up to 20 characters stay between
  // serial and model.
  return drop_trailing_spaces(built.substr(0, built.find('\0')));
}

std::string scsi_disk_pdo_name(const ScsiDisk& d) { return "\\Device\\ScsiDisk_" + d.id; }

std::string nvme_namespace_pdo_name(const NvmeController& c, const Namespace& ns) {
  return "\\Device\\NvmeDisk_" + c.bdf + "_" + std::to_string(ns.nsid);
}

// The image name comes from a file edited by hand, so anything that could lead out of the images
// folder is refused: separators of either kind, "." and "..", and a NUL, at which a system call
// would cut the name short.
fs::path image_path(const std::string& image, const fs::path& dir) {
  if (image.empty() || image == "." || image == ".." ||
      image.find_first_of("/\\") != std::string::npos || image.find('\0') != std::string::npos)
    throw MachineError("machine.yaml", "image", "'" + image + "' is not a plain file name");
  return dir / "images" / image;
}

// Eight bays share one device number, one function each, starting at device 1: bay 0 is
// 0000:40:01.0, bay 7 is 0000:40:01.7 and bay 9 is 0000:40:02.1.
std::string chassis_slot_port(int bay) { return fmt::format("0000:40:{:02x}.{}", 1 + bay / 8, bay % 8); }

// Builds the facts in memory only; init_machine puts them on disk. Each drive gets one namespace,
// an image and a bay entry, and one SATA-style system disk with a C: volume is added.
Machine default_machine(int nvme_count, std::uint64_t namespace_size) {
  Machine m;
  m.gpus.emplace_back();
  // Every bay's port is there, a drive behind it or not: a drive inserted
  // later arrives in a slot the LED configuration already numbers.
  for (int i = 0; i < kChassisSlotPorts; ++i) m.slots.push_back(Slot{chassis_slot_port(i)});
  for (int i = 0; i < nvme_count; ++i) {
    NvmeController c;
    // Two root ports per bus, one drive behind each, split over two NUMA nodes.
    int bus = 0x41 + i;
    // Drive 0 is at 0000:41:00.0 and drive 15 at 0000:50:00.0. Each drive has a bus of its own,
    // which keeps the addresses unique as parse_machine demands.
    c.bdf = fmt::format("0000:{:02x}:00.0", bus);
    c.parent_slot = chassis_slot_port(i);
    // The first half, rounded up, goes to node 0: of five drives, 0 to 2 are on node 0 and 3 and 4
    // on node 1.
    c.numa_node = i < (nvme_count + 1) / 2 ? 0 : 1;
    // Numbered from 1 while the image names count from 0; the serial is also the tail of the NQN
    // below, so both differ from drive to drive.
    c.serial = fmt::format("S6EUNA0T1{:05d}", i + 1);
    c.subnqn = "nqn.1994-11.com.samsung:nvme:PM9A3:2.5-inch:" + c.serial;
    Namespace ns;
    ns.size = namespace_size;
    ns.image = fmt::format("nvme{}n1.img", i);
    c.namespaces.push_back(ns);
    m.nvme.push_back(c);
    m.bmc.bays.push_back(BayEntry{c.bdf, 0, i});
  }
  m.bmc.present = true;
  m.cpu_probe = CpuProbe{true, 0xC0};
  ScsiDisk sys;
  sys.id = "sda";
  sys.naa = "500a0751e5a1b2c3";
  sys.image = "sda.img";
  sys.system = true;
  m.scsi.push_back(sys);
  // The volume finds its disk by id, so this text must match the id given to the system disk
  // above.
  m.volumes.push_back(Volume{"C:", "sda", 0, 0, true});
  return m;
}

// ---- reading ---------------------------------------------------------------

namespace {

// Typed access to the keys of one file. Each field method leaves its output alone when the key is
// absent, which is how defaults survive. The parent argument is the place so far with its trailing
// dot, so "nvme[2]." and "serial" give the key "nvme[2].serial" in an error.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Does not return, so code after a failed check can rely on the check having held.
  [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
    throw MachineError(file_, key, problem);
  }

  // The value is parsed as a long long and compared with the limits before the cast, so a caller
  // must pass limits that fit T; the cast itself checks nothing.
  template <typename T>
  void integer(const YAML::Node& n, const std::string& parent, const char* name, T& out,
               long long lo, long long hi) const {
    const YAML::Node v = n[name];
    if (!v) return;
    std::string key = parent + name;
    if (!v.IsScalar()) fail(key, "expected a number");
    long long x = 0;
    try {
      std::size_t used = 0;
      // Base 0 takes 0x for hexadecimal, which the writer uses for ids, but also a leading 0 for
      // octal: "010" is 8.
      x = std::stoll(v.Scalar(), &used, 0);
      // std::stoll stops quietly at the first foreign character, so "12abc" is caught by its
      // length. The throw lands in the catch below and gives the same message as other bad
      // numbers.
      if (used != v.Scalar().size()) throw std::invalid_argument("trailing");
    } catch (...) {
      fail(key, "'" + v.Scalar() + "' is not a number");
    }
    if (x < lo || x > hi) fail(key, fmt::format("{} is outside {}..{}", x, lo, hi));
    out = static_cast<T>(x);
  }

  void text(const YAML::Node& n, const std::string& parent, const char* name, std::string& out) const {
    const YAML::Node v = n[name];
    if (!v) return;
    // A key with nothing after it is null in YAML, not a scalar, and is refused; an empty text has
    // to be written as "".
    if (!v.IsScalar()) fail(parent + name, "expected a text");
    out = v.Scalar();
  }

  void flag(const YAML::Node& n, const std::string& parent, const char* name, bool& out) const {
    const YAML::Node v = n[name];
    if (!v) return;
    if (!v.IsScalar()) fail(parent + name, "expected true or false");
    const std::string& s = v.Scalar();
    // Only these four lower-case words are accepted; "True", "on" and "1" are errors.
    if (s == "true" || s == "yes") out = true;
    else if (s == "false" || s == "no") out = false;
    else fail(parent + name, "'" + s + "' is not true or false");
  }

  void size(const YAML::Node& n, const std::string& parent, const char* name, std::uint64_t& out) const {
    const YAML::Node v = n[name];
    if (!v) return;
    // A list or mapping is treated like an unreadable size, so both end in the same message.
    auto parsed = v.IsScalar() ? parse_size(v.Scalar()) : std::nullopt;
    if (!parsed) fail(parent + name, "expected a size such as 4GiB");
    out = *parsed;
  }

  // Called before the fields of a node are read: it refuses a node that is not a mapping, and
  // turns a misspelt key into an error where it would otherwise silently leave a default in place.
  void known_keys(const YAML::Node& n, const std::string& parent,
                  std::initializer_list<const char*> keys) const {
    // The trailing dot is cut off for the message: "nvme[0]." is reported as "nvme[0]".
    if (!n.IsMap()) fail(parent.empty() ? "(top)" : parent.substr(0, parent.size() - 1), "expected a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string k = it->first.Scalar();
      bool ok = false;
      for (const char* key : keys) ok = ok || k == key;
      if (!ok) fail(parent + k, "unknown key");
    }
  }

  // An absent list comes back as an undefined node, which is false in the callers' if; a key with
  // an empty value is defined but null, and fails.
  YAML::Node sequence(const YAML::Node& n, const char* name) const {
    YAML::Node v = n[name];
    if (v && !v.IsSequence()) fail(name, "expected a list");
    return v;
  }

 private:
  std::string file_;
};

// The place of one list entry, with the dot a field name is appended to: at("gpus", 1) is
// "gpus[1].".
std::string at(const char* list, std::size_t i) { return fmt::format("{}[{}].", list, i); }

void read_identity(const Reader& r, const YAML::Node& n, Identity& id) {
  if (!n) return;
  const std::string p = "identity.";
  r.known_keys(n, p,
               {"sys_vendor", "product_name", "product_version", "bios_version", "cpu_brand", "cpu_count",
                "administrators"});
  r.text(n, p, "sys_vendor", id.sys_vendor);
  r.text(n, p, "product_name", id.product_name);
  r.text(n, p, "product_version", id.product_version);
  r.text(n, p, "bios_version", id.bios_version);
  r.text(n, p, "cpu_brand", id.cpu_brand);
  r.integer(n, p, "cpu_count", id.cpu_count, 1, 4096);
  if (const YAML::Node admins = n["administrators"]) {
    if (!admins.IsSequence()) r.fail(p + "administrators", "expected a list");
    // A list in the file replaces the default administrators instead of adding to them, so an
    // empty list leaves none.
    id.administrators.clear();
    for (std::size_t i = 0; i < admins.size(); ++i) {
      if (!admins[i].IsScalar()) r.fail(fmt::format("{}administrators[{}]", p, i), "expected a user name");
      id.administrators.push_back(admins[i].Scalar());
    }
  }
}

bool is_hex_run(const std::string& s, std::size_t at, std::size_t count) {
  // The bounds are checked first, so callers may ask about a run that goes past the end of the
  // text.
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "GPU-" and 32 hexadecimal digits in groups 8-4-4-4-12, as NVML names a GPU.
bool is_gpu_uuid(const std::string& s) {
  // With the length fixed at 40, the indexing below stays inside the text.
  if (s.size() != 40 || s.compare(0, 4, "GPU-") != 0) return false;
  std::size_t at = 4;
  for (std::size_t group : {8, 4, 4, 4, 12}) {
    if (!is_hex_run(s, at, group)) return false;
    at += group;
    // After each group but the last a dash must follow. The groups end at 12, 17, 22, 27 and 40;
    // at 40 the text is over and no dash is looked for.
    if (at < s.size() && s[at++] != '-') return false;
  }
  return true;
}

// "DDDD:BB:DD.F" in hexadecimal.
bool is_pci_address(const std::string& s) {
  // Stricter in form than parse_bdf: each field needs its full width, so "0:41:0.0" fails here.
  return s.size() == 12 && is_hex_run(s, 0, 4) && s[4] == ':' && is_hex_run(s, 5, 2) && s[7] == ':' &&
         is_hex_run(s, 8, 2) && s[10] == '.' && s[11] >= '0' && s[11] <= '7';
}

// "M.m" with one-digit major and minor numbers.
bool is_compute_capability(const std::string& s) {
  // One digit on each side: "8.9" passes, "12.0" does not.
  return s.size() == 3 && std::isdigit(static_cast<unsigned char>(s[0])) && s[1] == '.' &&
         std::isdigit(static_cast<unsigned char>(s[2]));
}

// The format checks run on the final value whether or not the file gave the key, so the defaults
// of Gpu must satisfy them too.
void read_gpu(const Reader& r, const YAML::Node& n, const std::string& p, Gpu& g) {
  r.known_keys(n, p, {"name", "uuid", "pci_address", "sm_count", "compute_capability", "memory",
                      "driver_version", "cuda_driver_version", "driver_model", "pending_driver_model",
                      "sm_clock_mhz"});
  r.text(n, p, "name", g.name);
  if (g.name.size() > 255) r.fail(p + "name", "longer than 255 characters");
  r.text(n, p, "uuid", g.uuid);
  if (!is_gpu_uuid(g.uuid)) r.fail(p + "uuid", "expected GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  r.text(n, p, "pci_address", g.pci_address);
  if (!is_pci_address(g.pci_address)) r.fail(p + "pci_address", "expected DDDD:BB:DD.F");
  r.integer(n, p, "sm_count", g.sm_count, 1, 1024);
  r.text(n, p, "compute_capability", g.compute_capability);
  if (!is_compute_capability(g.compute_capability)) r.fail(p + "compute_capability", "expected M.m such as 8.9");
  r.size(n, p, "memory", g.memory);
  r.text(n, p, "driver_version", g.driver_version);
  r.integer(n, p, "cuda_driver_version", g.cuda_driver_version, 1000, 99999);
  r.text(n, p, "driver_model", g.driver_model);
  // Set between the two reads so that a file naming only driver_model gets the same model as
  // pending, meaning no switch is waiting.
  g.pending_driver_model = g.driver_model;
  r.text(n, p, "pending_driver_model", g.pending_driver_model);
  // Both fields are checked by one loop; the pointer tells which of them the error names.
  for (auto* model : {&g.driver_model, &g.pending_driver_model})
    if (*model != "TCC" && *model != "WDDM")
      r.fail(p + (model == &g.driver_model ? "driver_model" : "pending_driver_model"),
             "expected TCC or WDDM");
  r.integer(n, p, "sm_clock_mhz", g.sm_clock_mhz, 0, 10000);
}

void read_namespace(const Reader& r, const YAML::Node& n, const std::string& p, Namespace& ns) {
  r.known_keys(n, p, {"nsid", "size", "lba_size", "dlfeat", "image"});
  // 0 and 0xFFFFFFFF are kept out because NVMe does not let them name a single namespace.
  r.integer(n, p, "nsid", ns.nsid, 1, 0xFFFFFFFELL);
  r.size(n, p, "size", ns.size);
  r.integer(n, p, "lba_size", ns.lba_size, 512, 4096);
  // The range check above still lets values such as 1000 through; only the two ends of the range
  // are real block sizes.
  if (ns.lba_size != 512 && ns.lba_size != 4096) r.fail(p + "lba_size", "expected 512 or 4096");
  // Depends on the lba_size read just before: 6144 bytes are 12 blocks of 512, but no whole number
  // of 4096-byte blocks.
  if (ns.size == 0 || ns.size % ns.lba_size) r.fail(p + "size", "not a whole number of blocks");
  r.integer(n, p, "dlfeat", ns.dlfeat, 0, 255);
  r.text(n, p, "image", ns.image);
  if (ns.image.empty()) r.fail(p + "image", "missing");
  try {
    // Called only for its check. The folder does not matter and the path is thrown away; the error
    // is raised again with the place of this namespace.
    image_path(ns.image, "/");
  } catch (const MachineError& e) {
    r.fail(p + "image", "not a plain file name");
  }
}

// Fills the controller in place. Errors inside nested parts carry the whole chain, such as
// "nvme[0].namespaces[1].size".
void read_nvme(const Reader& r, const YAML::Node& n, const std::string& p, NvmeController& c) {
  r.known_keys(n, p, {"bdf", "parent_slot", "numa_node", "driver", "vendor_id", "subsystem_vendor_id",
                      "serial", "model", "firmware", "mdts", "version", "oacs", "namespace_count",
                      "oncs", "vwc", "subnqn", "queue_pairs", "doorbell_stride", "timeout_ms",
                      "force_dblfwd", "queue_len_exp", "mpsmin", "namespaces", "smart", "opal"});
  r.text(n, p, "bdf", c.bdf);
  if (c.bdf.empty()) r.fail(p + "bdf", "missing");
  r.text(n, p, "parent_slot", c.parent_slot);
  r.integer(n, p, "numa_node", c.numa_node, 0, 63);
  r.text(n, p, "driver", c.driver);
  if (c.driver != "inbox" && c.driver != "kalvo") r.fail(p + "driver", "expected inbox or kalvo");
  r.integer(n, p, "vendor_id", c.vendor_id, 0, 0xFFFF);
  r.integer(n, p, "subsystem_vendor_id", c.subsystem_vendor_id, 0, 0xFFFF);
  r.text(n, p, "serial", c.serial);
  r.text(n, p, "model", c.model);
  r.text(n, p, "firmware", c.firmware);
  // 20, 40 and 8 characters are the widths of these fields in the NVMe identify data, so a longer
  // text would not fit there.
  if (c.serial.size() > 20) r.fail(p + "serial", "longer than 20 characters");
  if (c.model.size() > 40) r.fail(p + "model", "longer than 40 characters");
  if (c.firmware.size() > 8) r.fail(p + "firmware", "longer than 8 characters");
  r.integer(n, p, "mdts", c.mdts, 0, 255);
  r.integer(n, p, "version", c.version, 0, 0xFFFFFFFFLL);
  r.integer(n, p, "oacs", c.oacs, 0, 0xFFFF);
  r.integer(n, p, "namespace_count", c.namespace_count, 0, 0xFFFFFFFFLL);
  r.integer(n, p, "oncs", c.oncs, 0, 0xFFFF);
  r.integer(n, p, "vwc", c.vwc, 0, 255);
  r.text(n, p, "subnqn", c.subnqn);
  if (c.subnqn.size() > 255) r.fail(p + "subnqn", "longer than 255 characters");
  r.integer(n, p, "queue_pairs", c.queue_pairs, 1, 65536);
  r.integer(n, p, "doorbell_stride", c.doorbell_stride, 0, 15);
  r.integer(n, p, "timeout_ms", c.timeout_ms, 0, 127500);
  r.flag(n, p, "force_dblfwd", c.force_dblfwd);
  r.integer(n, p, "queue_len_exp", c.queue_len_exp, 0, 0xFFFF);
  r.integer(n, p, "mpsmin", c.mpsmin, 0, 0xFFFF);
  if (YAML::Node list = n["namespaces"]) {
    if (!list.IsSequence()) r.fail(p + "namespaces", "expected a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      Namespace ns;
      // Each entry starts from a fresh Namespace, so a key left out takes its default and not the
      // value of the entry before.
      read_namespace(r, list[i], fmt::format("{}namespaces[{}].", p, i), ns);
      c.namespaces.push_back(ns);
    }
  }
  if (YAML::Node s = n["smart"]) {
    std::string q = p + "smart.";
    r.known_keys(s, q, {"critical_warning", "temperature", "available_spare", "spare_threshold", "percentage_used"});
    r.integer(s, q, "critical_warning", c.smart.critical_warning, 0, 255);
    r.integer(s, q, "temperature", c.smart.temperature, 0, 0xFFFF);
    r.integer(s, q, "available_spare", c.smart.available_spare, 0, 255);
    r.integer(s, q, "spare_threshold", c.smart.spare_threshold, 0, 255);
    r.integer(s, q, "percentage_used", c.smart.percentage_used, 0, 255);
  }
  if (YAML::Node o = n["opal"]) {
    std::string q = p + "opal.";
    r.known_keys(o, q, {"present", "locking_enabled", "locked", "credential", "try_limit"});
    r.flag(o, q, "present", c.opal.present);
    r.flag(o, q, "locking_enabled", c.opal.locking_enabled);
    r.flag(o, q, "locked", c.opal.locked);
    r.text(o, q, "credential", c.opal.credential);
    // An empty credential is allowed and skips the check; any other must have the full length,
    // with digits in either case.
    if (!c.opal.credential.empty() &&
        (c.opal.credential.size() != 64 || c.opal.credential.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
      r.fail(q + "credential", "expected 64 hexadecimal digits (32 bytes)");
    r.integer(o, q, "try_limit", c.opal.try_limit, 0, 1000);
  }
}

void read_scsi(const Reader& r, const YAML::Node& n, const std::string& p, ScsiDisk& d) {
  r.known_keys(n, p, {"id", "vendor", "product", "naa", "eui64", "t10", "name", "size", "image", "system"});
  r.text(n, p, "id", d.id);
  // The id has no usable default: volumes refer to a disk by it.
  if (d.id.empty()) r.fail(p + "id", "missing");
  r.text(n, p, "vendor", d.vendor);
  r.text(n, p, "product", d.product);
  r.text(n, p, "naa", d.naa);
  r.text(n, p, "eui64", d.eui64);
  r.text(n, p, "t10", d.t10);
  r.text(n, p, "name", d.name);
  r.size(n, p, "size", d.size);
  r.text(n, p, "image", d.image);
  if (d.image.empty()) r.fail(p + "image", "missing");
  try {
    image_path(d.image, "/");
  } catch (const MachineError&) {
    r.fail(p + "image", "not a plain file name");
  }
  r.flag(n, p, "system", d.system);
}

// Without a kdriver key, or without its interfaces list, the interfaces a fresh KernelDriver holds
// stay in place.
void read_kdriver(const Reader& r, const YAML::Node& n, KernelDriver& k) {
  if (!n) return;
  const std::string p = "kdriver.";
  r.known_keys(n, p, {"version", "interfaces"});
  r.text(n, p, "version", k.version);
  if (k.version.size() > 64) r.fail(p + "version", "longer than 64 bytes");
  YAML::Node list = n["interfaces"];
  if (!list) return;
  if (!list.IsSequence()) r.fail(p + "interfaces", "expected a list");
  // The list replaces the default interfaces, and an empty list means a driver that offers none.
  k.interfaces.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string q = fmt::format("{}interfaces[{}].", p, i);
    DriverInterface& d = k.interfaces.emplace_back();
    // Clears whatever path a new DriverInterface starts with, so an entry that gives no path fails
    // the prefix check below instead of taking the default.
    d.path.clear();
    r.known_keys(list[i], q, {"path", "active"});
    r.text(list[i], q, "path", d.path);
    if (d.path.rfind("\\\\?\\", 0) != 0) r.fail(q + "path", "expected a device interface path (\\\\?\\...)");
    r.flag(list[i], q, "active", d.active);
    // Compared with the earlier entries only, which is enough to meet every pair once; the
    // comparison is exact, upper and lower case included.
    for (std::size_t j = 0; j < i; ++j)
      if (k.interfaces[j].path == d.path) r.fail(q + "path", fmt::format("repeats interfaces[{}]", j));
  }
}

// The name serves only for error messages; nothing is read from disk here. A failure throws before
// the Machine is returned, so callers never get one that is half filled.
Machine parse_machine(const std::string& name, const std::string& text) {
  Reader r(name);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // The parser counts lines from 0, so 1 is added to match what an editor shows.
    throw MachineError(name, "", fmt::format("line {}: {}", e.mark.line + 1, e.msg));
  }
  Machine m;
  // An empty file is refused here as well: its root is null, not a mapping, and is reported at
  // "(top)".
  r.known_keys(root, "", {"identity", "gpu_backend", "gpus", "nvme", "scsi", "volumes", "slots", "bmc", "cpu_probe",
                          "kdriver", "dm_tables"});
  read_identity(r, root["identity"], m.identity);
  // Only "cuda" sets the field; "emulated", written out or implied, leaves the value a new Machine
  // has.
  std::string backend = "emulated";
  r.text(root, "", "gpu_backend", backend);
  if (backend == "cuda") m.gpu_backend = GpuBackend::cuda;
  else if (backend != "emulated") r.fail("gpu_backend", "expected emulated or cuda");
  if (YAML::Node list = r.sequence(root, "gpus"))
    for (std::size_t i = 0; i < list.size(); ++i) read_gpu(r, list[i], at("gpus", i), m.gpus.emplace_back());
  if (YAML::Node list = r.sequence(root, "nvme"))
    for (std::size_t i = 0; i < list.size(); ++i) read_nvme(r, list[i], at("nvme", i), m.nvme.emplace_back());
  if (YAML::Node list = r.sequence(root, "scsi"))
    for (std::size_t i = 0; i < list.size(); ++i) read_scsi(r, list[i], at("scsi", i), m.scsi.emplace_back());
  if (YAML::Node list = r.sequence(root, "volumes")) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string p = at("volumes", i);
      // Filled in place through the reference, which is used only until the next entry is added,
      // since growing the vector may move its elements.
      Volume& v = m.volumes.emplace_back();
      r.known_keys(list[i], p, {"name", "disk", "offset", "length", "system", "type", "medium"});
      r.text(list[i], p, "name", v.name);
      r.text(list[i], p, "disk", v.disk);
      r.size(list[i], p, "offset", v.offset);
      r.size(list[i], p, "length", v.length);
      r.flag(list[i], p, "system", v.system);
      r.text(list[i], p, "type", v.type);
      r.flag(list[i], p, "medium", v.medium);
      if (v.type != "fixed" && v.type != "removable" && v.type != "optical")
        r.fail(p + "type", "expected fixed, removable or optical");
    }
  }
  if (YAML::Node list = r.sequence(root, "slots")) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string p = at("slots", i);
      Slot& s = m.slots.emplace_back();
      r.known_keys(list[i], p, {"bdf", "power_indicator", "attention_indicator"});
      r.text(list[i], p, "bdf", s.bdf);
      r.flag(list[i], p, "power_indicator", s.power_indicator);
      r.flag(list[i], p, "attention_indicator", s.attention_indicator);
    }
  }
  if (YAML::Node b = root["bmc"]) {
    r.known_keys(b, "bmc.", {"present", "server_type", "bays"});
    r.flag(b, "bmc.", "present", m.bmc.present);
    // An empty text is passed over and server_type keeps its default; the number reader would
    // refuse it.
    if (!(b["server_type"] && b["server_type"].IsScalar() && b["server_type"].Scalar().empty()))
      r.integer(b, "bmc.", "server_type", m.bmc.server_type, 0, 255);  // older files: ""
    if (YAML::Node list = b["bays"]) {
      if (!list.IsSequence()) r.fail("bmc.bays", "expected a list");
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::string p = fmt::format("bmc.bays[{}].", i);
        BayEntry& e = m.bmc.bays.emplace_back();
        r.known_keys(list[i], p, {"bdf", "bay", "slot"});
        r.text(list[i], p, "bdf", e.bdf);
        // The parsed address is dropped: the entry keeps the text as written, and this only makes
        // sure it can be parsed later.
        if (!parse_bdf(e.bdf)) r.fail(p + "bdf", "expected DDDD:BB:DD.F");
        r.integer(list[i], p, "bay", e.bay, 0, 254);
        r.integer(list[i], p, "slot", e.slot, 0, 254);
      }
    }
  }
  if (YAML::Node c = root["cpu_probe"]) {
    r.known_keys(c, "cpu_probe.", {"present", "sku_byte"});
    r.flag(c, "cpu_probe.", "present", m.cpu_probe.present);
    r.integer(c, "cpu_probe.", "sku_byte", m.cpu_probe.sku_byte, 0, 255);
  }
  // Runs after the whole list is read, so a slot without a bdf is judged by its default text.
  for (std::size_t i = 0; i < m.slots.size(); ++i)
    if (!parse_bdf(m.slots[i].bdf)) r.fail(at("slots", i) + "bdf", "expected DDDD:BB:DD.F");
  read_kdriver(r, root["kdriver"], m.kdriver);
  if (YAML::Node tables = root["dm_tables"]) {
    if (!tables.IsMap()) r.fail("dm_tables", "expected a map of device name to table text");
    for (const auto& entry : tables) {
      if (!entry.second.IsScalar()) r.fail("dm_tables." + entry.first.as<std::string>(), "expected a text");
      // The table text is stored as it stands, without a look at its syntax.
      m.dm_tables[entry.first.as<std::string>()] = entry.second.as<std::string>();
    }
  }
  // Cross-checks: unique controller addresses and images.
  for (std::size_t i = 0; i < m.nvme.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (m.nvme[i].bdf == m.nvme[j].bdf) r.fail(at("nvme", i) + "bdf", "repeats nvme[" + std::to_string(j) + "]");
  return m;
}

// The facts last parsed, with the text they were parsed from and the
// version of the file that text was read from.
struct ParsedMachine {
  // Guards all the fields below, which must change together: a stamp paired with another file's
  // machine would give wrong answers until the file changed.
  std::mutex mutex;
  std::string name, text;
  // Shared and const, so a caller can go on using its machine after another thread has put a newer
  // one here.
  std::shared_ptr<const Machine> machine;
  FileStamp stamp;
  // False after reading a freshly changed file; the next call then reads the text again, though it
  // parses it only if it differs.
  bool settled = false;  // `stamp` alone tells whether the file changed since
};

// How long after its last change a file's stamp is trusted to tell every
// later change: file times come from a clock that moves in ticks, so an edit
// in place that keeps the size within the tick of the last one keeps the
// times too. Once the last change is older than this, any new one moves them.
constexpr std::chrono::seconds kSettleTime{1};

// For a file changed at second 10.0, a look at 10.4 says no and one at 11.2 says yes.
bool settled(const struct stat& st) {
  auto at = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  // The later of the two times counts: a tool can set the modification time back, but doing so
  // moves the change time.
  const auto changed = std::max(at(st.st_mtim), at(st.st_ctim));
  // A change time ahead of the clock gives a negative age, so the file counts as unsettled and is
  // read each time.
  return std::chrono::system_clock::now().time_since_epoch() - changed > kSettleTime;
}

// One entry for the whole process: callers that alternate between two folders replace each other's
// entry and parse again each time.
ParsedMachine& last_parsed() {
  static auto* parsed = new ParsedMachine;  // lives as long as the process: any thread may ask at exit
  return *parsed;
}

}  // namespace

// Gives a copy the caller may edit and hand to save_machine; for reading alone, machine_now avoids
// the copy.
Machine load_machine(const fs::path& dir) { return *machine_now(dir); }

// Goes from cheap to costly: compare the stamp, else read the text and compare that, else parse.
// The lock is held only around the shared entry, not while reading or parsing, so two threads may
// parse the same text at once and the later one's result stays.
std::shared_ptr<const Machine> machine_now(const fs::path& dir) {
  const fs::path file = dir / "machine.yaml";
  const std::string name = file.string();
  auto missing = [&] { return MachineError(name, "", "no machine here (run 'kalvo-sim init')"); };
  // Every stand-in asks for the machine at each call, so a change another
  // process made is seen at the next one: the file is read again unless its
  // stamp shows it unchanged since a read that came after it settled, and
  // the same text is not parsed again.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw missing();
  // Taken before the file is read. If the file is replaced in between, the new text is stored with
  // the old stamp, and the next call sees a difference and reads again; the other order could tie
  // old text to a new stamp and hide the change.
  const FileStamp stamp = FileStamp::of(st);
  const bool stamp_tells = settled(st);
  ParsedMachine& last = last_parsed();
  {
    std::lock_guard lock(last.mutex);
    // The name is compared as well, because the entry may belong to another folder's file.
    if (last.name == name && last.settled && last.stamp == stamp) return last.machine;
  }
  std::ifstream in(file, std::ios::binary);
  // The file can vanish between the stat and the open, which is reported like a file that was
  // never there.
  if (!in) throw missing();
  std::ostringstream read;
  read << in.rdbuf();
  std::string text = std::move(read).str();
  std::shared_ptr<const Machine> m;
  {
    std::lock_guard lock(last.mutex);
    // Same text, new stamp: the existing Machine is used again and only the stamp is brought up to
    // date below.
    if (last.name == name && last.text == text) m = last.machine;
  }
  // A parse error leaves from here with the entry untouched, so a broken file is reported at each
  // call until it is mended.
  if (!m) m = std::make_shared<const Machine>(parse_machine(name, text));
  std::lock_guard lock(last.mutex);
  last.name = name;
  last.text = std::move(text);
  last.machine = m;
  last.stamp = stamp;
  last.settled = stamp_tells;
  return m;
}

// ---- writing ---------------------------------------------------------------

namespace {

// The 0x prefix is what lets the number reader, which guesses the base, take the value back as
// hexadecimal.
std::string hex(std::uint64_t v) { return fmt::format("0x{:x}", v); }

}  // namespace

// Writes the keys that parse_machine knows, in a form its readers accept, so a new field has to be
// added here, in the reading code and in its list of known keys. Comments and layout of a file
// edited by hand are lost.
void save_machine(const Machine& m, const fs::path& dir) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  const Identity& id = m.identity;
  out << YAML::Key << "identity" << YAML::Value << YAML::BeginMap
      << YAML::Key << "sys_vendor" << YAML::Value << id.sys_vendor
      << YAML::Key << "product_name" << YAML::Value << id.product_name
      << YAML::Key << "product_version" << YAML::Value << YAML::DoubleQuoted << id.product_version
      << YAML::Key << "bios_version" << YAML::Value << YAML::DoubleQuoted << id.bios_version
      << YAML::Key << "cpu_brand" << YAML::Value << id.cpu_brand
      << YAML::Key << "cpu_count" << YAML::Value << id.cpu_count;
  if (!id.administrators.empty()) out << YAML::Key << "administrators" << YAML::Value << id.administrators;
  out << YAML::EndMap;

  out << YAML::Key << "gpu_backend" << YAML::Value
      << (m.gpu_backend == GpuBackend::cuda ? "cuda" : "emulated");

  out << YAML::Key << "gpus" << YAML::Value << YAML::BeginSeq;
  // The memory size goes out through format_size, which rounds nothing, so the size reader
  // restores the exact byte count.
  for (const Gpu& g : m.gpus)
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << g.name
        << YAML::Key << "uuid" << YAML::Value << g.uuid
        << YAML::Key << "pci_address" << YAML::Value << g.pci_address
        << YAML::Key << "sm_count" << YAML::Value << g.sm_count
        << YAML::Key << "compute_capability" << YAML::Value << YAML::DoubleQuoted << g.compute_capability
        << YAML::Key << "memory" << YAML::Value << format_size(g.memory)
        << YAML::Key << "driver_version" << YAML::Value << YAML::DoubleQuoted << g.driver_version
        << YAML::Key << "cuda_driver_version" << YAML::Value << g.cuda_driver_version
        << YAML::Key << "driver_model" << YAML::Value << g.driver_model
        << YAML::Key << "pending_driver_model" << YAML::Value << g.pending_driver_model
        << YAML::Key << "sm_clock_mhz" << YAML::Value << g.sm_clock_mhz << YAML::EndMap;
  out << YAML::EndSeq;

  out << YAML::Key << "nvme" << YAML::Value << YAML::BeginSeq;
  for (const NvmeController& c : m.nvme) {
    // The int() casts matter for byte-wide fields: yaml-cpp writes a one-byte integer as a
    // character, which would not read back as a number.
    out << YAML::BeginMap << YAML::Key << "bdf" << YAML::Value << c.bdf
        << YAML::Key << "parent_slot" << YAML::Value << c.parent_slot
        << YAML::Key << "numa_node" << YAML::Value << c.numa_node
        << YAML::Key << "driver" << YAML::Value << c.driver
        << YAML::Key << "vendor_id" << YAML::Value << hex(c.vendor_id)
        << YAML::Key << "subsystem_vendor_id" << YAML::Value << hex(c.subsystem_vendor_id)
        << YAML::Key << "serial" << YAML::Value << YAML::DoubleQuoted << c.serial
        << YAML::Key << "model" << YAML::Value << YAML::DoubleQuoted << c.model
        << YAML::Key << "firmware" << YAML::Value << YAML::DoubleQuoted << c.firmware
        << YAML::Key << "mdts" << YAML::Value << int(c.mdts)
        << YAML::Key << "version" << YAML::Value << hex(c.version)
        << YAML::Key << "oacs" << YAML::Value << hex(c.oacs)
        << YAML::Key << "namespace_count" << YAML::Value << c.namespace_count
        << YAML::Key << "oncs" << YAML::Value << hex(c.oncs)
        << YAML::Key << "vwc" << YAML::Value << int(c.vwc)
        << YAML::Key << "subnqn" << YAML::Value << YAML::DoubleQuoted << c.subnqn
        << YAML::Key << "queue_pairs" << YAML::Value << c.queue_pairs
        << YAML::Key << "doorbell_stride" << YAML::Value << c.doorbell_stride
        << YAML::Key << "timeout_ms" << YAML::Value << c.timeout_ms
        << YAML::Key << "force_dblfwd" << YAML::Value << c.force_dblfwd
        << YAML::Key << "queue_len_exp" << YAML::Value << c.queue_len_exp
        << YAML::Key << "mpsmin" << YAML::Value << c.mpsmin;
    out << YAML::Key << "namespaces" << YAML::Value << YAML::BeginSeq;
    // Flow style keeps each namespace on one line in braces; it applies to the next mapping only
    // and is asked for again in each round.
    for (const Namespace& ns : c.namespaces)
      out << YAML::Flow << YAML::BeginMap << YAML::Key << "nsid" << YAML::Value << ns.nsid
          << YAML::Key << "size" << YAML::Value << format_size(ns.size)
          << YAML::Key << "lba_size" << YAML::Value << ns.lba_size
          << YAML::Key << "dlfeat" << YAML::Value << int(ns.dlfeat)
          << YAML::Key << "image" << YAML::Value << ns.image << YAML::EndMap;
    out << YAML::EndSeq;
    out << YAML::Key << "smart" << YAML::Value << YAML::Flow << YAML::BeginMap
        << YAML::Key << "critical_warning" << YAML::Value << int(c.smart.critical_warning)
        << YAML::Key << "temperature" << YAML::Value << c.smart.temperature
        << YAML::Key << "available_spare" << YAML::Value << int(c.smart.available_spare)
        << YAML::Key << "spare_threshold" << YAML::Value << int(c.smart.spare_threshold)
        << YAML::Key << "percentage_used" << YAML::Value << int(c.smart.percentage_used) << YAML::EndMap;
    out << YAML::Key << "opal" << YAML::Value << YAML::Flow << YAML::BeginMap
        << YAML::Key << "present" << YAML::Value << c.opal.present
        << YAML::Key << "locking_enabled" << YAML::Value << c.opal.locking_enabled
        << YAML::Key << "locked" << YAML::Value << c.opal.locked
        << YAML::Key << "credential" << YAML::Value << YAML::DoubleQuoted << c.opal.credential
        << YAML::Key << "try_limit" << YAML::Value << c.opal.try_limit << YAML::EndMap;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;

  out << YAML::Key << "scsi" << YAML::Value << YAML::BeginSeq;
  for (const ScsiDisk& d : m.scsi)
    out << YAML::BeginMap << YAML::Key << "id" << YAML::Value << d.id
        << YAML::Key << "vendor" << YAML::Value << YAML::DoubleQuoted << d.vendor
        << YAML::Key << "product" << YAML::Value << YAML::DoubleQuoted << d.product
        << YAML::Key << "naa" << YAML::Value << YAML::DoubleQuoted << d.naa
        << YAML::Key << "eui64" << YAML::Value << YAML::DoubleQuoted << d.eui64
        << YAML::Key << "t10" << YAML::Value << YAML::DoubleQuoted << d.t10
        << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << d.name
        << YAML::Key << "size" << YAML::Value << format_size(d.size)
        << YAML::Key << "image" << YAML::Value << d.image
        << YAML::Key << "system" << YAML::Value << d.system << YAML::EndMap;
  out << YAML::EndSeq;

  out << YAML::Key << "volumes" << YAML::Value << YAML::BeginSeq;
  // Offset and length are written as plain byte counts, which parse_size reads as a number without
  // a unit.
  for (const Volume& v : m.volumes)
    out << YAML::Flow << YAML::BeginMap << YAML::Key << "name" << YAML::Value << v.name
        << YAML::Key << "disk" << YAML::Value << v.disk
        << YAML::Key << "offset" << YAML::Value << v.offset
        << YAML::Key << "length" << YAML::Value << v.length
        << YAML::Key << "system" << YAML::Value << v.system
        << YAML::Key << "type" << YAML::Value << v.type
        << YAML::Key << "medium" << YAML::Value << v.medium << YAML::EndMap;
  out << YAML::EndSeq;

  out << YAML::Key << "slots" << YAML::Value << YAML::BeginSeq;
  for (const Slot& s : m.slots)
    out << YAML::Flow << YAML::BeginMap << YAML::Key << "bdf" << YAML::Value << s.bdf
        << YAML::Key << "power_indicator" << YAML::Value << s.power_indicator
        << YAML::Key << "attention_indicator" << YAML::Value << s.attention_indicator << YAML::EndMap;
  out << YAML::EndSeq;

  // The bays are written as a list even when there are none, so "bays" reads back as an empty
  // list.
  out << YAML::Key << "bmc" << YAML::Value << YAML::BeginMap
      << YAML::Key << "present" << YAML::Value << m.bmc.present
      << YAML::Key << "server_type" << YAML::Value << hex(static_cast<std::uint64_t>(m.bmc.server_type))
      << YAML::Key << "bays" << YAML::Value << YAML::BeginSeq;
  for (const BayEntry& e : m.bmc.bays)
    out << YAML::Flow << YAML::BeginMap << YAML::Key << "bdf" << YAML::Value << e.bdf
        << YAML::Key << "bay" << YAML::Value << e.bay
        << YAML::Key << "slot" << YAML::Value << e.slot << YAML::EndMap;
  out << YAML::EndSeq << YAML::EndMap;
  out << YAML::Key << "cpu_probe" << YAML::Value << YAML::Flow << YAML::BeginMap
      << YAML::Key << "present" << YAML::Value << m.cpu_probe.present
      << YAML::Key << "sku_byte" << YAML::Value << hex(m.cpu_probe.sku_byte) << YAML::EndMap;

  out << YAML::Key << "kdriver" << YAML::Value << YAML::BeginMap
      << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << m.kdriver.version
      << YAML::Key << "interfaces" << YAML::Value << YAML::BeginSeq;
  // Paths start with backslashes; inside double quotes the emitter escapes them and the parser
  // restores them.
  for (const DriverInterface& d : m.kdriver.interfaces)
    out << YAML::Flow << YAML::BeginMap << YAML::Key << "path" << YAML::Value << YAML::DoubleQuoted << d.path
        << YAML::Key << "active" << YAML::Value << d.active << YAML::EndMap;
  out << YAML::EndSeq << YAML::EndMap;
  // Without any table the key is left out, which reads back as an empty map.
  if (!m.dm_tables.empty()) {
    out << YAML::Key << "dm_tables" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, table] : m.dm_tables)
      out << YAML::Key << name << YAML::Value << YAML::DoubleQuoted << table;
    out << YAML::EndMap;
  }
  out << YAML::EndMap;

  fs::create_directories(dir);
  // Kept in the same folder as the target, since a rename replaces a file in one step only within
  // one file system.
  fs::path tmp = dir / "machine.yaml.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "# Simulated Kalvo machine. Edit by hand or with kalvo-sim.\n" << out.c_str() << "\n";
    // Thrown before the rename, so the machine.yaml already there stays as it was.
    if (!f) throw MachineError((dir / "machine.yaml").string(), "", "cannot write");
  }
  // Comes after the block above has closed the stream, so its buffer has been handed over. Readers
  // meet either the old file or the new one, and the new inode changes the stamp machine_now
  // compares.
  fs::rename(tmp, dir / "machine.yaml");
}

namespace {

// Makes a file of the given length without writing data: it reads as zeros and takes up disk space
// only where something is written later. O_TRUNC first drops any earlier content, so an existing
// image is wiped.
void make_sparse(const fs::path& file, std::uint64_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // The open may be what failed, in which case there is nothing to close.
    if (fd >= 0) ::close(fd);
    throw MachineError(file.string(), "", "cannot create image");
  }
  ::close(fd);
}

}  // namespace

// The order matters: old files go first, then machine.yaml is saved and read back, and images, PCI
// tree and state follow from the facts read. An error part way leaves the steps already done in
// place.
void init_machine(const Machine& m, bool force, const fs::path& dir) {
  // Without force an existing machine stops the call before anything is touched.
  if (machine_exists(dir) && !force)
    throw MachineError((dir / "machine.yaml").string(), "", "a machine exists already (use --force)");
  // State, faults and images belong to the old machine's disks and would not fit the new one.
  // Removing a file that is not there is no error.
  if (force) {
    fs::remove_all(dir / "images");
    fs::remove_all(dir / "sys");
    fs::remove(dir / "bmc.log");
    fs::remove(dir / "state.json");
    fs::remove(dir / "faults.yaml");
  }
  fs::create_directories(dir / "images");
  save_machine(m, dir);
  // Facts the reader refuses, such as a namespace that is not a whole number of blocks, throw here
  // before any image is made.
  Machine checked = load_machine(dir);  // what was written must read back
  // Two entries that name the same image share one file, and its size is that of the last one
  // made.
  for (const NvmeController& c : checked.nvme)
    for (const Namespace& ns : c.namespaces) make_sparse(image_path(ns.image, dir), ns.size);
  for (const ScsiDisk& d : checked.scsi) make_sparse(image_path(d.image, dir), d.size);
  write_pci_tree(checked, dir);
  // The previous content is ignored and replaced as a whole, so the state starts from the machine
  // as it was read back.
  update_state([&](nlohmann::json& s) { s = initial_state(checked); }, dir);
}

}  // namespace kalvo::machine
