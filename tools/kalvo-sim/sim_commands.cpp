/*
 * Implements the simulator's verbs: the command line that selects one and the functions that carry
 * it out. The attach methods bind CLI11 options to members of Commands, and a verb's parse
 * callback only stores a closure in chosen_, leaving the machine untouched. run calls that closure
 * after the system root is known; with --wait it notes the last queued notification first and then
 * polls the stored state until the service has handled the new ones. Command functions report to a
 * stream and return an exit status, or throw CLI::ValidationError for a bad value and MachineError
 * for a request the machine or a source folder cannot meet.
 */
#include "sim_commands.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/event_catalogue.h"
#include "gpu/emulated_scenario.h"
#include "devices/hotplug.h"
#include "machine/bmc.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "kdriver/kdriver.h"
#include "kdriver/opal_drive.h"
#include "linuxfs/linuxfs.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/pci_tree.h"
#include "machine/state.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/storage.h"
#include "win/handles.h"
#include "win/paths.h"
#include "win/text.h"

namespace kalvo::sim {

using namespace kalvo::machine;

namespace {

// Creates the machine first and then the folders inside it. The size is checked before either
// step, so a bad --size leaves an existing machine alone even with --force.
int init(std::ostream& out, int nvme_count, const std::string& size_text, bool force) {
  auto size = parse_size(size_text);
  // The optional is tested before it is dereferenced, as unreadable text gives no size. The lowest
  // size accepted is 134217728 bytes; 134217729 is large enough but leaves a remainder of 1
  // against 4096 and is refused.
  if (!size || *size < (128ull << 20) || *size % 4096)
    throw CLI::ValidationError("--size", "'" + size_text + "' is not a size of at least 128MiB in 4KiB steps");
  Machine m = default_machine(nvme_count, *size);
  init_machine(m, force);
  // The product's installation folder, as its installer leaves it.
  for (const char* folder : {"conf", "logs", "led_conf", "l10n", "bin"})
    std::filesystem::create_directories(*win::map_path(std::string("C:\\Program Files\\Morvane\\") + folder));
  linuxfs::create_skeleton();
  out << fmt::format("created machine in {} with {} NVMe controllers of {} each, {} GPU\n",
                     machine_dir().string(), m.nvme.size(), format_size(*size), m.gpus.size());
  out << fmt::format("its Linux view is {}\n", linuxfs::view_root().string());
  return 0;
}

int show_slots(std::ostream& out) {
  out << describe_slots();
  return 0;
}

// A log file that does not exist yet is no error: the stream fails to open, the first getline ends
// the loop and n stays 0. A machine without a BMC gets a notice, and the log is still printed.
int show_bmc_log(std::ostream& out) {
  Machine m = load_machine();
  const std::filesystem::path log = bmc_log_path();
  if (!m.bmc.present) out << "the machine has no BMC\n";
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    out << line << "\n";
    ++n;
  }
  if (n == 0) out << "no IPMI requests yet\n";
  return 0;
}

int show_commands(std::ostream& out) {
  load_machine();  // a missing or broken machine is reported, not an empty log
  const std::vector<std::string> lines = recorded_commands();
  for (const std::string& line : lines) out << line << "\n";
  if (lines.empty()) out << "no commands run yet\n";
  return 0;
}

// Returns as soon as the event is queued. Waiting for the service to handle it is left to run,
// which compares the notification numbers before and after this call.
int driver_event(std::ostream& out, std::uint32_t code, const std::string& nqn) {
  load_machine();  // a missing or broken machine is reported before anything changes
  kdriver::raise_device_event(code, nqn);
  out << fmt::format("queued driver event {} for {}\n", code, nqn);
  return 0;
}

// "A:B" or "A:B:C": exactly `count` decimal numbers; anything else is a
// usage error.
std::vector<std::uint64_t> numbers(const std::string& text, std::size_t count, const char* what) {
  std::vector<std::uint64_t> out;
  std::stringstream parts(text);
  std::string part;
  // Reading stops at the first bad part without an error of its own; the list is then too short,
  // and the count check below reports it.
  while (std::getline(parts, part, ':')) {
    // Nineteen digits is the limit because 9999999999999999999 still fits in 64 bits while some
    // numbers of twenty digits do not, so stoull cannot go out of range. The digit test also shuts
    // out signs and spaces, which stoull would accept.
    if (part.empty() || part.size() > 19 || part.find_first_not_of("0123456789") != std::string::npos) break;
    out.push_back(std::stoull(part));
  }
  // Both counts are needed. getline yields no empty part after a trailing ':', so "3:5:" gives the
  // two numbers 3 and 5 and is caught only by its second colon. "3::5" stops at the empty part
  // with one number.
  if (out.size() != count || static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')) != count - 1)
    throw CLI::ValidationError(what, "expected " + std::to_string(count) + " numbers separated by ':' in " + text);
  return out;
}

// The credential the drive's Admin1 authority is given: what the Opal client
// derives from the key. Only the derived bytes are stored.
std::string opal_credential(const std::string& key) {
  std::uint8_t derived[32];
  const std::uint8_t salt[20] = {};
  // Salt, iteration count, digest and output length all shape the result: changing one makes the
  // same key derive other bytes, so credentials already stored would no longer match it. OpenSSL
  // returns 1 on success.
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, sizeof salt, 75000, EVP_sha1(),
                        sizeof derived, derived) != 1)
    throw MachineError("--key", "", "the credential could not be derived");
  std::string hex;
  // Two digits for each byte, so 0x0a becomes "0a" and the 32 bytes always make 64 characters.
  for (std::uint8_t b : derived) hex += fmt::format("{:02x}", b);
  // A plain memset on a buffer about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(derived, sizeof derived);
  return hex;
}

// Changes a loaded copy of the machine and saves it only at the end, so an unknown controller or a
// failed derivation leaves the stored machine as it was. The lasting settings go into the machine,
// the current lock and the failed tries into the state.
int set_opal(std::ostream& out, const std::string& bdf, const std::string& key, bool locked,
             std::optional<int> try_limit) {
  if (key.empty() || key.find('\0') != std::string::npos)
    throw CLI::ValidationError("--key", "a key of at least one character without NUL bytes is needed");
  Machine m = load_machine();
  auto c = std::find_if(m.nvme.begin(), m.nvme.end(), [&](const NvmeController& n) { return n.bdf == bdf; });
  if (c == m.nvme.end()) throw MachineError(bdf, "", "no such NVMe controller");
  c->opal.present = true;
  c->opal.locking_enabled = true;
  c->opal.locked = locked;
  c->opal.credential = opal_credential(key);
  // Without the option the controller keeps the limit it has; an explicit 0 is stored and removes
  // the limit.
  if (try_limit) c->opal.try_limit = *try_limit;
  save_machine(m);
  // Setting the key also starts the failed tries again at 0, and the drive's current lock follows
  // --locked whatever it was before.
  update_state([&](nlohmann::json& state) { kdriver::set_opal_runtime(state, bdf, {locked, 0}); });
  out << fmt::format("set Opal of {}: locking enabled, {}, try limit {}\n", bdf, locked ? "locked" : "unlocked",
                     c->opal.try_limit ? std::to_string(c->opal.try_limit) : std::string("none"));
  return 0;
}

}  // namespace

// Printed by main after a usage error. The text is written by hand and not derived from the CLI11
// setup, so a verb or option changed in an attach method has to be changed here as well.
const char* const kUsage =
    "usage: kalvo-sim [--sysroot DIR] COMMAND   (the system root defaults to $KALVO_SYSROOT)\n"
    "  init [--nvme N] [--size SIZE] [--force]\n"
    "  show | slots | bmc-log | commands\n"
    "  install-led-conf [--from DIR]\n"
    "  driver-event CODE NQN [--wait S]\n"
    "  gpu-report [--clear] [--fail-pd I] [--missing-pd I]\n"
    "             [--dma-errors I:N] [--hung-warp GRID:BLOCK:WARP|none] [--assert TEXT]\n"
    "  add-nvme [--size SIZE] [--lba-size 512|4096] [--numa N] [--driver inbox|kalvo] [--wait S]\n"
    "  remove-nvme BDF [--wait S] | insert-nvme BDF [--wait S]\n"
    "  add-scsi --id ID [--size SIZE] [--vendor V] [--product P] [--naa HEX] [--wait S]\n"
    "  remove-scsi ID [--wait S] | insert-scsi ID [--wait S]\n"
    "    --wait S: return once the running service has handled the notifications (at most S seconds)\n"
    "  set-smart BDF key=value...\n"
    "  set-opal BDF --key K [--locked] [--try-limit N]\n"
    "  fault add CALL [--match TEXT] [--mode fail|hang|not_ready|delay] [--error N] [--count N] [--delay-ms N]\n"
    "            [--lba N --lbas N]   (nvme_media_error: the logical blocks of the controller that fail)\n"
    "  fault list | fault remove CALL [--match TEXT] | fault clear\n"
    "  install-programs [--from BUILD]\n"
    "  disk-write DISK OFFSET < FILE | disk-read DISK OFFSET LENGTH > FILE\n"
    "  service start [-- ARGS] | service stop | service control CODE | service status\n";

// Turns the options into edits of the stored scenario. Values are checked and converted before
// change_scenario is called, so a bad one leaves the scenario untouched.
int gpu_report(std::ostream& out, const GpuReport& r) {
  load_machine();  // a missing or broken machine is reported before anything changes
  nlohmann::json dma = nlohmann::json::object();
  for (const std::string& e : r.dma_errors) {
    const auto v = numbers(e, 2, "--dma-errors");
    if (v[0] > 31 || v[1] > 0x7FFFFFFF) throw CLI::ValidationError("--dma-errors", "instance 0-31 expected: " + e);
    // The key is made from the parsed number, as JSON object keys are strings, so "03:5" and "3:5"
    // name the same instance. When an instance is given twice the last count wins: 3:5 and then
    // 3:7 stores 7.
    dma[std::to_string(v[0])] = v[1];
  }
  // Stays null unless a warp is given, which tells the edit below to leave hung_warp alone. The
  // text "none" is kept apart from an empty one, since empty means that the option was not used.
  nlohmann::json hung;
  if (!r.hung_warp.empty() && r.hung_warp != "none") {
    const auto v = numbers(r.hung_warp, 3, "--hung-warp");
    // Grids count from 1, blocks and warps from 0: "1:17:31" is the highest position accepted in
    // grid 1, while "0:0:0" is refused for its grid.
    if (v[0] < 1 || v[0] > 2 || v[1] > 17 || v[2] > 31)
      throw CLI::ValidationError("--hung-warp", "grid 1 or 2, block and warp of that grid expected");
    hung = {{"grid", v[0]}, {"block", v[1]}, {"warp", v[2]}};
  }
  platform::gpu::emu::change_scenario([&](nlohmann::json& s) {
    // Clearing comes first so that the other options of the same call survive it: --clear
    // --fail-pd 3 leaves a scenario holding only failed PD 3.
    if (r.clear) s = nlohmann::json::object();
    // An option that was not used keeps its stored entry, and one that was used replaces the entry
    // whole. After --dma-errors 3:5, a later call with --dma-errors 4:1 keeps only instance 4.
    if (!r.failed_pds.empty()) s["failed_pds"] = r.failed_pds;
    if (!r.missing_pds.empty()) s["missing_pds"] = r.missing_pds;
    if (!dma.empty()) s["dma_errors"] = dma;
    if (r.hung_warp == "none") s.erase("hung_warp");
    if (!hung.is_null()) s["hung_warp"] = hung;
    if (!r.assertion.empty()) s["assert"] = r.assertion;
  });
  out << "gpu scenario: " << platform::gpu::emu::scenario_json().dump() << "\n";
  return 0;
}

// Builds the table as text for show_slots to print. The column widths in the heading and in the
// rows below are separate format strings and have to be changed together.
std::string describe_slots() {
  Machine m = load_machine();
  std::ostringstream out;
  out << fmt::format("slots: {}\n", m.slots.size());
  out << fmt::format("  {:<14} {:<8} {:<10} {}\n", "BDF", "POWER", "ATTENTION", "SLOT CONTROL");
  for (const SlotIndicators& s : read_slot_indicators(m)) {
    // A slot that cannot be read still gets a line with its address, and its indicator values are
    // not printed.
    if (!s.readable) {
      out << fmt::format("  {:<14} no PCI Express capability in the tree\n", s.bdf);
      continue;
    }
    out << fmt::format("  {:<14} {:<8} {:<10} 0x{:04x}\n", s.bdf, s.power, s.attention, s.slot_control);
  }
  return out.str();
}

// Replaces the installed tree as a whole. The source is checked for vendor.yaml before the old
// tree is removed, so a mistyped --from does not cost the machine its present configuration.
int install_led_conf(std::ostream& out, const std::string& from) {
  namespace fs = std::filesystem;
  load_machine();  // only ever inside a machine's system root
  if (!fs::is_regular_file(fs::path(from) / "vendor.yaml"))
    throw MachineError(from, "", "not an LED configuration tree (no vendor.yaml)");
  const fs::path to = *win::map_path("C:\\Program Files\\Morvane\\led_conf");
  // Copying over the old tree would leave behind files that the new one no longer has. Starting
  // from an empty folder also makes the count below the number of files just copied.
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
  std::size_t files = 0;
  // Adds 1 for a regular file and 0 for anything else, so folders are walked through but not
  // counted.
  for (const auto& e : fs::recursive_directory_iterator(to)) files += e.is_regular_file();
  out << fmt::format("installed {} LED configuration files into {}\n", files, to.string());
  return 0;
}

// Links the programs and does not copy them, so a later build in the same folder is used without
// installing again. The event catalogue is written out as a real file, from data built into this
// tool.
int install_programs(std::ostream& out, const std::string& from) {
  namespace fs = std::filesystem;
  struct Program {
    const char* built;      // below the build folder
    const char* installed;  // a Windows path
  };
  static const Program kPrograms[] = {
      {"kalvoserver/service/kalvo_server", "C:\\Program Files\\Morvane\\bin\\kalvo_server.exe"},
      {"kalvoctl/kalvoctl", "C:\\Program Files\\Morvane\\bin\\kalvoctl.exe"},
  };
  if (!fs::is_directory(from)) throw MachineError(from, "", "not a build folder");
  for (const Program& p : kPrograms) {
    // A relative link target is resolved from the folder that holds the link, not from the current
    // one, so the path must be absolute before it is stored in the link.
    const fs::path built = fs::absolute(fs::path(from) / p.built);
    const fs::path to = *win::map_path(p.installed);
    // A program that was not built is reported and skipped, and the status stays 0: the other
    // program and the catalogue are still installed. A link from an earlier run is left as it is.
    if (!fs::is_regular_file(built)) {
      out << fmt::format("not built: {}\n", built.string());
      continue;
    }
    fs::create_directories(to.parent_path());
    // create_symlink fails when the name is taken. remove takes away the link itself and not the
    // program it points to, and it accepts a path where nothing exists.
    fs::remove(to);
    fs::create_symlink(built, to);
    out << fmt::format("linked {} -> {}\n", to.string(), built.string());
  }
  const fs::path catalogue = *win::map_path(kEventCatalogueFile);
  fs::create_directories(catalogue.parent_path());
  // The size is passed explicitly, so the data needs no terminating NUL, and binary mode keeps its
  // bytes unchanged. The temporary stream is closed at the end of this statement, before the
  // message is printed.
  std::ofstream(catalogue, std::ios::binary)
      .write(kBuiltinEventCatalogue, static_cast<std::streamsize>(kBuiltinEventCatalogueSize));
  out << fmt::format("wrote the built-in event catalogue to {}\n", catalogue.string());
  return 0;
}

// Gives one line per entry, used by both fault add and fault list. A match, a delay or a block
// range appears only where it applies: a call CreateFileW with mode fail, error 5 and count 1
// reads "CreateFileW fail error 5 count 1".
std::string describe_fault(const Fault& f) {
  std::string text = f.call;
  if (!f.match.empty()) text += fmt::format(" match \"{}\"", f.match);
  text += fmt::format(" {} error {} count {}", f.mode, f.error, f.count);
  if (f.mode == "delay") text += fmt::format(" delay {} ms", f.delay_ms);
  if (f.lbas != 0) text += fmt::format(" lba {} lbas {}", f.lba, f.lbas);
  return text;
}

// Combines two sources: the machine, which says what exists, and the state, which says what is
// true now. Where the state has no entry for a device, the machine's own values are shown and the
// device counts as present.
std::string describe_machine() {
  Machine m = load_machine();
  nlohmann::json state = read_state();
  std::ostringstream out;
  const Identity& id = m.identity;
  out << fmt::format("machine: {}\n", machine_dir().string());
  out << fmt::format("identity: {} {} (version {}, BIOS {}), CPU {} x{}\n", id.sys_vendor, id.product_name,
                     id.product_version, id.bios_version, id.cpu_brand, id.cpu_count);
  out << fmt::format("gpu backend: {}\n", m.gpu_backend == GpuBackend::cuda ? "cuda" : "emulated");
  for (const Gpu& g : m.gpus)
    out << fmt::format("gpu {}: {} cc {} {} SMs, driver {} {}\n", g.pci_address, g.name,
                       g.compute_capability, g.sm_count, g.driver_version, g.driver_model);
  out << fmt::format("nvme controllers: {}\n", m.nvme.size());
  out << fmt::format("  {:<14} {:<7} {:<8} {:<4} {:<16} {:<28} {}\n", "BDF", "DRIVER", "PRESENT", "NUMA",
                     "SERIAL", "MODEL", "NAMESPACES");
  for (const NvmeController& c : m.nvme) {
    // The empty object stands in for a controller without state, because value() throws on JSON
    // that is not an object. The two branches differ in kind, so s is a copy whose life the
    // reference extends. operator[] may add a missing key, but only to the local state, which is
    // not written back.
    const auto& s = state["controllers"].contains(c.bdf) ? state["controllers"][c.bdf] : nlohmann::json::object();
    std::string driver = s.value("driver", c.driver);
    bool present = s.value("present", true);
    std::string spaces;
    // Each namespace reads as number, size and block size, with a space before all but the first.
    // Namespace 1 with 4096-byte blocks therefore ends in "/4096".
    for (const Namespace& ns : c.namespaces)
      spaces += fmt::format("{}{}:{}/{}", spaces.empty() ? "" : " ", ns.nsid, format_size(ns.size), ns.lba_size);
    out << fmt::format("  {:<14} {:<7} {:<8} {:<4} {:<16} {:<28} {}\n", c.bdf, driver, present ? "yes" : "no",
                       c.numa_node, c.serial, c.model, spaces);
  }
  for (const NvmeController& c : m.nvme) {
    if (!c.opal.present) continue;
    // Whether locking is enabled comes from the controller itself; the failed tries and the
    // present lock also depend on the state, so kdriver is given both. The " of N" part is dropped
    // when the limit is 0.
    const kdriver::OpalRuntime now = kdriver::opal_runtime(state, c);
    out << fmt::format("  opal {}: locking {}, {}, failed tries {}{}\n", c.bdf,
                       c.opal.locking_enabled ? "enabled" : "disabled",
                       kdriver::opal_media_locked(state, c) ? "locked" : "unlocked", now.tries,
                       c.opal.try_limit ? fmt::format(" of {}", c.opal.try_limit) : std::string());
  }
  out << fmt::format("scsi disks: {}\n", m.scsi.size());
  // The tests run from the outside in, so value() is called only on an entry that exists. A disk
  // is marked removed only when its entry says present is false.
  for (const ScsiDisk& d : m.scsi)
    out << fmt::format("  {:<6} {} {} {}{}{}\n", d.id, d.vendor, d.product, format_size(d.size),
                       d.system ? " (system)" : "",
                       state.contains("scsi") && state["scsi"].contains(d.id) && !state["scsi"][d.id].value("present", true)
                           ? " (removed)" : "");
  for (const Volume& v : m.volumes)
    out << fmt::format("volume {} on {}{}{}\n", v.name, v.type == "optical" ? "an optical drive" : v.disk,
                       v.system ? " (system)" : "", v.medium ? "" : " (no medium)");
  return out.str();
}

// CLI11 keeps references to the members bound here, and the closures hold this, so the object must
// stay at its address until parsing and run are done. Adding a verb takes a callback that sets
// chosen_, or run has nothing to call.
void Commands::attach(CLI::App& app) {
  CLI::App* init_cmd = app.add_subcommand("init", "create a simulated machine");
  init_cmd->add_option("--nvme", nvme_count_, "number of NVMe controllers")->check(CLI::Range(0, 32));
  init_cmd->add_option("--size", size_, "size of each controller's namespace (e.g. 4GiB)");
  init_cmd->add_flag("--force", force_, "replace an existing machine");
  init_cmd->callback([this] {
    // The size is still plain text at this point. init parses it when the command runs, so a bad
    // value is reported from run and not from parsing.
    chosen_ = [this](std::ostream& out) { return init(out, nvme_count_, size_, force_); };
  });

  CLI::App* event_cmd = app.add_subcommand("driver-event", "queue the kernel driver's device event for a drive");
  event_cmd->add_option("CODE", event_code_, "event code (a 32-bit number)")->required();
  // A CLI11 validator returns an empty string to accept a value and the error text to refuse it:
  // an NQN of 223 bytes passes, one of 224 is refused while parsing.
  event_cmd->add_option("NQN", event_nqn_, "the drive's NQN")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& nqn) { return nqn.size() > 223 ? std::string("longer than 223 bytes") : std::string(); },
          "NQN"));
  add_wait_option(event_cmd);
  event_cmd->callback([this] {
    chosen_ = [this](std::ostream& out) { return driver_event(out, event_code_, event_nqn_); };
  });

  CLI::App* show_cmd = app.add_subcommand("show", "show the simulated machine");
  show_cmd->callback([this] {
    chosen_ = [](std::ostream& out) {
      out << describe_machine();
      return 0;
    };
  });
  CLI::App* commands_cmd =
      app.add_subcommand("commands", "show the commands and driver installations the machine ran");
  // A free function that takes the stream and returns the status fits chosen_ directly. The verbs
  // with options need a lambda to hand their members over.
  commands_cmd->callback([this] { chosen_ = show_commands; });
  attach_led(app);
  attach_gpu(app);
  attach_storage(app);
  attach_programs(app);
  attach_faults(app);
  attach_service(app);
  attach_disk_io(app);
}

void Commands::attach_gpu(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand("gpu-report", "script what the emulated GPU's kernels report");
  // A reference to the member, not a copy: CLI11 fills it during parsing, after this method has
  // returned, and the closure reads the same object.
  GpuReport& r = gpu_report_;
  cmd->add_flag("--clear", r.clear, "drop everything scripted so far first");
  // The range is checked while parsing, for each value given. The --dma-errors and --hung-warp
  // texts have parts of their own and are checked in gpu_report.
  cmd->add_option("--fail-pd", r.failed_pds, "a PD instance the kernels report failed")->check(CLI::Range(0, 31));
  cmd->add_option("--missing-pd", r.missing_pds, "a PD instance the kernels report missing")->check(CLI::Range(0, 31));
  cmd->add_option("--dma-errors", r.dma_errors, "INSTANCE:COUNT, DMA errors the kernels count");
  cmd->add_option("--hung-warp", r.hung_warp, "GRID:BLOCK:WARP that stops answering, or none");
  cmd->add_option("--assert", r.assertion, "an assertion the kernels hit, with its message");
  cmd->callback([this] {
    chosen_ = [this](std::ostream& out) { return gpu_report(out, gpu_report_); };
  });
}

// Verbs share members: bdf_ serves the NVMe, Opal and SMART verbs, disk_size_ both kinds of disk
// and scsi_id_ the three SCSI ones. That works because main requires exactly one subcommand, so a
// single verb fills them in a run.
void Commands::attach_storage(CLI::App& app) {
  auto size_of = [](const std::string& text) {
    auto size = parse_size(text);
    if (!size) throw CLI::ValidationError("--size", "'" + text + "' is not a size");
    return *size;
  };
  CLI::App* add_nvme = app.add_subcommand("add-nvme", "add an NVMe controller with one namespace (hot plug)");
  add_nvme->add_option("--size", disk_size_, "namespace size (e.g. 1GiB)");
  add_nvme->add_option("--lba-size", lba_size_, "logical block size: 512 or 4096");
  add_nvme->add_option("--numa", numa_node_, "NUMA node")->check(CLI::Range(0, 7));
  add_nvme->add_option("--driver", driver_, "driver at arrival: inbox or kalvo");
  add_wait_option(add_nvme);
  // size_of is a local of this method and is captured by copy, as the callback runs after the
  // method has returned. It throws when the command runs, before the controller is added, and main
  // turns that into a usage error.
  add_nvme->callback([this, size_of] {
    chosen_ = [this, size_of](std::ostream& out) {
      platform::NewController o;
      o.size = size_of(disk_size_);
      o.lba_size = lba_size_;
      o.numa_node = numa_node_;
      o.driver = driver_;
      NvmeController c = platform::add_nvme_controller(o);
      // Address, serial and driver are read from the returned controller, since the options name
      // no address or serial; the size is the one that was asked for.
      out << fmt::format("added NVMe controller {} ({}, {}) on the {} driver\n", c.bdf, c.serial,
                         format_size(o.size), c.driver);
      return 0;
    };
  });

  CLI::App* remove = app.add_subcommand("remove-nvme", "surprise-remove an NVMe controller");
  remove->add_option("BDF", bdf_, "the controller's PCI address")->required();
  add_wait_option(remove);
  remove->callback([this] {
    chosen_ = [this](std::ostream& out) {
      platform::remove_nvme_controller(bdf_);
      out << fmt::format("removed NVMe controller {}\n", bdf_);
      return 0;
    };
  });

  CLI::App* insert = app.add_subcommand("insert-nvme", "insert a removed NVMe controller again");
  insert->add_option("BDF", bdf_, "the controller's PCI address")->required();
  add_wait_option(insert);
  insert->callback([this] {
    chosen_ = [this](std::ostream& out) {
      platform::insert_nvme_controller(bdf_);
      out << fmt::format("inserted NVMe controller {}\n", bdf_);
      return 0;
    };
  });

  CLI::App* add_scsi = app.add_subcommand("add-scsi", "add a SCSI disk (hot plug)");
  add_scsi->add_option("--id", scsi_id_, "short disk name (e.g. sdb)")->required();
  add_scsi->add_option("--size", disk_size_, "disk size (e.g. 1GiB)");
  add_scsi->add_option("--vendor", scsi_vendor_, "vendor identification");
  add_scsi->add_option("--product", scsi_product_, "product identification");
  add_scsi->add_option("--naa", scsi_naa_, "NAA designator in hexadecimal");
  add_wait_option(add_scsi);
  // The size is converted while the request is being filled in, so unreadable text stops the
  // command before add_scsi_disk is reached.
  add_scsi->callback([this, size_of] {
    chosen_ = [this, size_of](std::ostream& out) {
      platform::NewScsiDisk o;
      o.id = scsi_id_;
      o.size = size_of(disk_size_);
      o.vendor = scsi_vendor_;
      o.product = scsi_product_;
      o.naa = scsi_naa_;
      ScsiDisk d = platform::add_scsi_disk(o);
      out << fmt::format("added SCSI disk {} ({} {}, {})\n", d.id, d.vendor, d.product, format_size(d.size));
      return 0;
    };
  });

  CLI::App* remove_scsi = app.add_subcommand("remove-scsi", "surprise-remove a SCSI disk");
  remove_scsi->add_option("ID", scsi_id_, "the disk's short name")->required();
  add_wait_option(remove_scsi);
  remove_scsi->callback([this] {
    chosen_ = [this](std::ostream& out) {
      platform::remove_scsi_disk(scsi_id_);
      out << fmt::format("removed SCSI disk {}\n", scsi_id_);
      return 0;
    };
  });

  CLI::App* insert_scsi = app.add_subcommand("insert-scsi", "insert a removed SCSI disk again");
  insert_scsi->add_option("ID", scsi_id_, "the disk's short name")->required();
  add_wait_option(insert_scsi);
  insert_scsi->callback([this] {
    chosen_ = [this](std::ostream& out) {
      platform::insert_scsi_disk(scsi_id_);
      out << fmt::format("inserted SCSI disk {}\n", scsi_id_);
      return 0;
    };
  });

  CLI::App* opal = app.add_subcommand("set-opal", "make a controller's drive self-encrypting with a key");
  opal->add_option("BDF", bdf_, "the controller's PCI address")->required();
  opal->add_option("--key", opal_key_, "the key that unlocks it (only its derived credential is kept)")->required();
  opal->add_flag("--locked", opal_locked_, "locked now");
  // Bound to an optional, so set_opal can tell an option that was left out from an explicit 0.
  opal->add_option("--try-limit", opal_try_limit_, "failed tries before the authority locks out; 0: none")
      ->check(CLI::Range(0, 1000));
  opal->callback([this] {
    chosen_ = [this](std::ostream& out) { return set_opal(out, bdf_, opal_key_, opal_locked_, opal_try_limit_); };
  });

  CLI::App* smart = app.add_subcommand("set-smart", "set SMART / health values of a controller");
  smart->add_option("BDF", bdf_, "the controller's PCI address")->required();
  // The key=value texts are passed on unparsed; which keys and values are valid is decided in
  // set_smart.
  smart->add_option("VALUES", smart_values_, "key=value (critical_warning, temperature, available_spare, "
                                             "spare_threshold, percentage_used)")
      ->required();
  smart->callback([this] {
    chosen_ = [this](std::ostream& out) {
      platform::set_smart(bdf_, smart_values_);
      out << fmt::format("set SMART values of {}\n", bdf_);
      return 0;
    };
  });
}

void Commands::attach_led(CLI::App& app) {
  CLI::App* slots_cmd = app.add_subcommand("slots", "show the indicator state of each slot");
  slots_cmd->callback([this] { chosen_ = show_slots; });

  CLI::App* bmc_cmd = app.add_subcommand("bmc-log", "show the IPMI requests the BMC received");
  bmc_cmd->callback([this] { chosen_ = show_bmc_log; });

  CLI::App* install_cmd = app.add_subcommand("install-led-conf", "install the LED configuration files");
  install_cmd->add_option("--from", led_conf_, "the LED configuration tree to install");
  install_cmd->callback([this] {
    chosen_ = [this](std::ostream& out) { return install_led_conf(out, led_conf_); };
  });
}

void Commands::attach_programs(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand(
      "install-programs", "link the built kalvo_server and kalvoctl into the machine's bin folder");
  cmd->add_option("--from", build_dir_, "the build folder");
  cmd->callback([this] {
    chosen_ = [this](std::ostream& out) { return install_programs(out, build_dir_); };
  });
}

namespace {

// 1 MiB is a multiple of both 512 and 4096, so cutting a transfer into pieces of this size keeps
// each piece on sector boundaries when the whole transfer is.
constexpr std::size_t kDiskChunk = 1 << 20;

// Disk 1 becomes \\.\PhysicalDrive1, opened for reading and writing with both shared. On failure
// the error is printed here and the invalid handle returned, so callers only have to compare it;
// otherwise they own the handle and must close it.
win::HANDLE open_disk(int disk, std::ostream& err) {
  const std::string path = fmt::format("\\\\.\\PhysicalDrive{}", disk);
  win::HANDLE h = win::create_file_w(win::to_utf16(path), win::GENERIC_READ | win::GENERIC_WRITE,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  if (h == win::INVALID_HANDLE_VALUE) err << fmt::format("kalvo-sim: cannot open {}: error {}\n", path, win::get_last_error());
  return h;
}

}  // namespace

// Returns 0 only when the whole input was written. Empty input at an aligned offset skips the loop
// and reports 0 bytes. Messages about failures go to err and the success line to out.
int disk_write(int disk, std::uint64_t offset, std::istream& in, std::ostream& out, std::ostream& err) {
  win::HANDLE h = open_disk(disk, err);
  if (h == win::INVALID_HANDLE_VALUE) return 1;
  // The whole input is taken first: a disk moves whole sectors only, and an
  // input it would refuse must leave the disk as it was, not written up to
  // its last call.
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  win::STORAGE_READ_CAPACITY capacity;
  win::DWORD returned = 0;
  // With sectors of 4096 bytes, an input of 6000 leaves 1904 over and is refused. BlockLength is
  // tested for 0 before it divides. If the capacity cannot be read the check is skipped, and
  // write_file decides what is accepted.
  if (win::device_io_control(h, win::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity, sizeof capacity, &returned,
                             nullptr) &&
      capacity.BlockLength != 0 && (offset % capacity.BlockLength != 0 || input.size() % capacity.BlockLength != 0)) {
    err << fmt::format("kalvo-sim: disk {} moves whole sectors of {} bytes: {} bytes at offset {} are not; nothing written\n",
                       disk, capacity.BlockLength, input.size(), offset);
    win::close_handle(h);
    return 1;
  }
  std::uint64_t done = 0;
  int status = 0;
  while (done < input.size()) {
    // The last piece is whatever remains: 2621440 bytes go out as 1048576, 1048576 and 524288. The
    // cap also keeps the count well within a DWORD.
    const auto n = static_cast<win::DWORD>(std::min<std::uint64_t>(kDiskChunk, input.size() - done));
    win::DWORD moved = 0;
    // The position is set afresh for each piece, from offset plus the bytes already moved. The
    // error code is read before close_handle, a later call that could replace it.
    if (!win::set_file_pointer_ex(h, static_cast<std::int64_t>(offset + done), nullptr, win::FILE_BEGIN) ||
        !win::write_file(h, input.data() + done, n, &moved)) {
      err << fmt::format("kalvo-sim: write at {} failed: error {}\n", offset + done, win::get_last_error());
      status = 1;
      break;
    }
    done += moved;
    // A short write ends the loop even if nothing moved, so a full disk cannot keep it running
    // forever. The bytes that did fit are already in done and stay on the disk.
    if (moved != n) {
      // The write succeeded up to the disk's end; what lies past it was not written.
      err << fmt::format("kalvo-sim: disk {} ends at byte {}: wrote {} bytes at offset {}, the rest did not fit\n", disk,
                         offset + done, done, offset);
      status = 1;
      break;
    }
  }
  win::close_handle(h);
  if (status == 0) out << fmt::format("wrote {} bytes at offset {} of disk {}\n", done, offset, disk);
  return status;
}

// Copies the range piece by piece through one buffer, so a long range needs no more than 1 MiB of
// memory. Pieces already sent to out stay there when a later read fails. A length of 0 opens the
// disk and copies nothing.
int disk_read(int disk, std::uint64_t offset, std::uint64_t length, std::ostream& out, std::ostream& err) {
  win::HANDLE h = open_disk(disk, err);
  if (h == win::INVALID_HANDLE_VALUE) return 1;
  std::vector<char> buffer(kDiskChunk);
  int status = 0;
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<win::DWORD>(std::min<std::uint64_t>(buffer.size(), length - done));
    win::DWORD moved = 0;
    if (!win::set_file_pointer_ex(h, static_cast<std::int64_t>(offset + done), nullptr, win::FILE_BEGIN) ||
        !win::read_file(h, buffer.data(), n, &moved)) {
      err << fmt::format("kalvo-sim: read at {} failed: error {}\n", offset + done, win::get_last_error());
      status = 1;
      break;
    }
    // Written before the test for a short read, so the part that lies before the disk's end is not
    // lost.
    out.write(buffer.data(), moved);
    // Unlike in disk_write, reaching the end is no error: the status stays 0 and the output is
    // simply shorter than LENGTH.
    if (moved < n) break;  // the end of the disk
    done += n;
  }
  win::close_handle(h);
  return status;
}

void Commands::attach_disk_io(CLI::App& app) {
  CLI::App* write_cmd = app.add_subcommand("disk-write", "write standard input to a disk at a byte offset");
  write_cmd->add_option("DISK", disk_number_, "the Windows disk number")->required()->check(CLI::NonNegativeNumber);
  write_cmd->add_option("OFFSET", disk_offset_, "byte offset")->required();
  write_cmd->callback([this] {
    // The success line goes to the command's stream and failures to standard error.
    chosen_ = [this](std::ostream& out) { return disk_write(disk_number_, disk_offset_, std::cin, out, std::cerr); };
  });
  CLI::App* read_cmd = app.add_subcommand("disk-read", "copy LENGTH bytes of a disk at a byte offset to standard output");
  read_cmd->add_option("DISK", disk_number_, "the Windows disk number")->required()->check(CLI::NonNegativeNumber);
  read_cmd->add_option("OFFSET", disk_offset_, "byte offset")->required();
  read_cmd->add_option("LENGTH", disk_length_, "bytes to read")->required();
  read_cmd->callback([this] {
    chosen_ = [this](std::ostream& out) {
      // Here out carries the disk's bytes themselves, so messages go to standard error; one mixed
      // into out would corrupt a redirected image.
      return disk_read(disk_number_, disk_offset_, disk_length_, out, std::cerr);
    };
  });
}

void Commands::attach_faults(CLI::App& app) {
  CLI::App* fault = app.add_subcommand("fault", "add, list or clear entries of the machine's fault table");
  // The parent has no callback, so without this rule a bare "fault" would parse and leave chosen_
  // empty. It also permits only one nested verb, which lets add and remove share fault_.
  fault->require_subcommand(1);
  CLI::App* add = fault->add_subcommand("add", "add an entry: the next calls of CALL fail");
  add->add_option("CALL", fault_.call, "the call, e.g. CreateFileW or DeviceIoControl:0x2D1400")->required();
  add->add_option("--match", fault_.match, "only calls whose detail contains this text");
  add->add_option("--mode", fault_.mode, "fail, hang, not_ready or delay")
      ->check(CLI::IsMember({"fail", "hang", "not_ready", "delay"}));
  add->add_option("--error", fault_.error, "the Windows or library error to return");
  add->add_option("--count", fault_.count, "calls it applies to; -1 for every call")->check(CLI::Range(-1, 1 << 30));
  add->add_option("--delay-ms", fault_.delay_ms, "for delay")->check(CLI::Range(0, 3600000));
  // Kept in a variable so that --lbas can require it: a block count without a first block is
  // refused while parsing.
  CLI::Option* lba = add->add_option("--lba", fault_.lba, "nvme_media_error: the first logical block it covers");
  add->add_option("--lbas", fault_.lbas, "nvme_media_error: how many logical blocks (0: every block)")->needs(lba);
  add->callback([this] {
    chosen_ = [this](std::ostream& out) {
      // The return value is not used; loading only makes a missing or broken machine fail before
      // the fault table is touched. The other fault verbs do the same.
      load_machine();
      add_fault(fault_);
      out << "added fault: " << describe_fault(fault_) << "\n";
      return 0;
    };
  });
  fault->add_subcommand("list", "list the fault table")->callback([this] {
    chosen_ = [](std::ostream& out) {
      load_machine();
      const std::vector<Fault> faults = list_faults();
      for (const Fault& f : faults) out << describe_fault(f) << "\n";
      if (faults.empty()) out << "no faults\n";
      return 0;
    };
  });
  CLI::App* remove = fault->add_subcommand("remove", "remove the entries of CALL with that match; the rest stay");
  remove->add_option("CALL", fault_.call, "the call the entries name")->required();
  remove->add_option("--match", fault_.match, "the match the entries have (none: entries without one)");
  remove->callback([this] {
    chosen_ = [this](std::ostream& out) {
      load_machine();
      // The number removed is printed, so a CALL and match that fit no entry show up as 0 and not
      // as an error.
      out << fmt::format("removed {} faults\n", remove_faults(fault_.call, fault_.match));
      return 0;
    };
  });
  fault->add_subcommand("clear", "remove every entry")->callback([this] {
    chosen_ = [](std::ostream& out) {
      load_machine();
      // Counted before clearing, since afterwards there is nothing left to count.
      const std::size_t n = list_faults().size();
      clear_faults();
      out << fmt::format("cleared {} faults\n", n);
      return 0;
    };
  });
}

// Shared by the verbs that can queue notifications. wait_s_ stays empty unless the option is
// given, and run tests for that; an explicit 0 still checks once whether the service is done.
void Commands::add_wait_option(CLI::App* verb) {
  verb->add_option("--wait", wait_s_, "seconds to wait for the running service to handle the notifications")
      ->check(CLI::Range(0.0, 3600.0));
}

// Waits until the handled number reaches the last one queued, so one comparison covers all that
// the command queued. With 7 before and 9 after, it returns once 9 is handled. On a timeout it
// returns 1, but the command's change to the machine stands.
int Commands::wait_for_service(std::ostream& out, std::uint64_t queued_before) {
  const std::uint64_t queued = machine::last_queued_notification(machine::read_state());
  if (queued <= queued_before) return 0;  // nothing was queued
  machine::wake_notification_pump();
  // The steady clock is not moved by changes of the system time. Seconds become whole
  // milliseconds: 2.5 gives 2500, and 0.0004 is cut to 0.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(*wait_s_ * 1000));
  // The state is read again in each round, as the service handles notifications in another
  // process. It is tested before the deadline, so work that is already done counts even with a
  // wait of 0.
  while (machine::last_handled_notification(machine::read_state()) < queued) {
    if (std::chrono::steady_clock::now() >= deadline) {
      out << fmt::format("the service did not handle notification {} within {} s\n", queued, *wait_s_);
      return 1;
    }
    // The pause keeps the loop from reading the state without rest; it can also carry the wait
    // about 10 ms past the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  out << fmt::format("handled by the service (notification {})\n", queued);
  return 0;
}

// Runs what parsing chose and returns its status, or 2 when no verb set chosen_. Exceptions pass
// through to the caller, which then skips the wait.
int Commands::run(std::ostream& out) {
  if (!chosen_) return 2;
  if (!wait_s_) return chosen_(out);
  // Must be read before the command runs; read afterwards, it would already include the command's
  // own notifications and the wait would find nothing new.
  const std::uint64_t before = machine::last_queued_notification(machine::read_state());
  const int status = chosen_(out);
  // A failed command keeps its own status and is not waited for, while a successful one can still
  // end with 1 if the service is too slow.
  return status == 0 ? wait_for_service(out, before) : status;
}

}  // namespace kalvo::sim
