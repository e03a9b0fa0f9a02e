/*
 * Answers mdadm, dmsetup and systemctl command lines itself, filling a string with the output and
 * returning the exit status. Each run first records its joined command line and asks the fault
 * table for a forced status, which ends the run before the arguments are checked. After that
 * mdadm's answer is built from md attributes under /sys and by-id links, and dmsetup's from the
 * tables of the loaded machine.
 */
#include "linuxfs/linux_programs.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "linuxfs/linuxfs.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"

namespace kalvo::linuxfs {

namespace {

std::string trimmed(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so "md0" comes back whole, just as
// "/dev/md0" gives "md0".
std::string last_element(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Records the call and, when the fault table names the program, gives the
// exit status it asks for.
std::optional<int> start(const std::string& program, const std::vector<std::string>& argv) {
  const std::string line = machine::join_command_line(argv);
  machine::record_command(line);
  // An entry with error 0 still ends the run, with status 0 and no output, since callers test
  // whether there is a value, not what it is.
  if (auto fault = machine::take_fault_entry(program, line)) return static_cast<int>(fault->error);
  return std::nullopt;
}

// The names after `prefix` of the /dev/disk/by-id links that resolve to the
// device `name`.
std::optional<std::string> link_name_for(const std::string& prefix, const std::string& name) {
  std::vector<std::string> links;
  if (list_dir("/dev/disk/by-id", links)) return std::nullopt;
  for (const std::string& link : links) {
    if (!link.starts_with(prefix)) continue;
    std::string target;
    if (resolve("/dev/disk/by-id/" + link, target)) continue;
    // The first match wins: for prefix "md-uuid-" and name "md0", a link "md-uuid-ab:cd" resolving
    // to /dev/md0 gives "ab:cd".
    if (last_element(target) == name) return link.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

bool is_linux_program(const std::string& name) { return name == "mdadm" || name == "dmsetup" || name == "systemctl"; }

int run_simulated_mdadm(const std::vector<std::string>& argv, std::string& out) {
  if (auto status = start("mdadm", argv)) return *status;
  const std::vector<std::string> form = {"--misc", "--query", "--detail", "-Y"};
  // The size is tested first, so neither the comparison of arguments 1 to 4 nor argv[5] reads past
  // the end.
  if (argv.size() != 6 || !std::equal(form.begin(), form.end(), argv.begin() + 1)) {
    out = "Usage: mdadm --misc --query --detail -Y /dev/mdN\n";
    return 2;
  }
  const std::string device = argv[5];
  const std::string name = last_element(device);
  const std::string md = "/sys/devices/virtual/block/" + name + "/md";
  if (kind_of(md) != Kind::directory) {
    out = "mdadm: " + device + " does not appear to be an md device\n";
    return 1;
  }
  // Trimming drops the attribute's trailing newline, which would otherwise split the KEY=value
  // line.
  auto attribute = [&](const char* file) {
    std::string text;
    read_file(md + "/" + file, text);
    return trimmed(text);
  };
  out = "MD_LEVEL=" + attribute("level") + "\n";
  out += "MD_DEVICES=" + attribute("raid_disks") + "\n";
  out += "MD_METADATA=" + attribute("metadata_version") + "\n";
  if (auto uuid = link_name_for("md-uuid-", name)) out += "MD_UUID=" + *uuid + "\n";
  if (auto md_name = link_name_for("md-name-", name)) out += "MD_NAME=" + *md_name + "\n";
  return 0;
}

int run_simulated_dmsetup(const std::vector<std::string>& argv, std::string& out) {
  if (auto status = start("dmsetup", argv)) return *status;
  if (argv.size() != 3 || argv[1] != "table") {
    out = "Usage: dmsetup table /dev/NAME\n";
    return 1;
  }
  if (machine::machine_exists()) {
    const machine::Machine m = machine::load_machine();
    auto table = m.dm_tables.find(last_element(argv[2]));
    if (table != m.dm_tables.end()) {
      out = table->second;
      // An empty table stays empty and still counts as found.
      if (!out.empty() && out.back() != '\n') out += "\n";
      return 0;
    }
  }
  out = "Device " + argv[2] + " not found\nCommand failed.\n";
  return 1;
}

int run_simulated_systemctl(const std::vector<std::string>& argv, std::string& out) {
  if (auto status = start("systemctl", argv)) return *status;
  if (argv.size() == 2 && argv[1] == "daemon-reload") return 0;
  out = "This machine's systemctl answers only daemon-reload.\n";
  return 1;
}

}  // namespace kalvo::linuxfs
