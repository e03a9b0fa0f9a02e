/*
 * Plays the `ipmiutil cmd` program and the controller behind it in one process.
 * run_simulated_ipmiutil() turns the arguments into bytes, loads the machine, lets answer() pick
 * the handler by network function and command, applies a pending fault, logs the exchange and
 * prints the result. The handlers only read the machine's BMC data and return an Answer; what a
 * request would change appears in the log alone.
 */
#include "machine/bmc.h"

#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo::machine {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Printed first unless -q is given; the usage message carries it in either case.
constexpr const char* kBanner =
    "ipmiutil cmd ver 3.18\n"
    "This is a test tool to compose IPMI commands.\n"
    "Do not use without knowledge of the IPMI specification.\n";
constexpr const char* kUsage =
    "Usage: ipmiutil cmd [-kqmsxEFNPRTUV] bus rsSa netFn/lun cmd [data bytes]\n";

constexpr std::uint8_t kInvalidCommand = 0xC1;
constexpr std::uint8_t kInvalidDataField = 0xCC;
constexpr std::uint8_t kParameterNotSupported = 0x80;

// A `ccode` other than 0 means failure: `data` is then not printed, and the code becomes the exit
// status.
struct Answer {
  std::uint8_t ccode = 0;
  Bytes data;
  std::string note;  // what the request changed, for the log
};

// Codes without a text of their own still need one, because a fault entry can inject other values.
std::string completion_text(std::uint8_t ccode) {
  switch (ccode) {
    case 0x80: return "Parameter not supported";
    case 0xC0: return "Node Busy";
    case 0xC1: return "Invalid Command";
    case 0xC3: return "Timeout";
    case 0xC7: return "Request Data Length Invalid";
    case 0xCC: return "Invalid data field in Request";
    case 0xD4: return "Insufficient privilege level";
    default: return fmt::format("Completion code 0x{:02x}", ccode);
  }
}

// "01 0a ": each byte in two hexadecimal digits and a blank, as the program
// prints response data.
std::string hex_bytes(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x} ", b);
  return out;
}

// The log puts the bytes in brackets and fault entries match against them, so the blank after the
// last byte goes. No bytes give an empty string.
std::string hex_list(const Bytes& bytes) {
  std::string out = hex_bytes(bytes);
  if (!out.empty()) out.pop_back();
  return out;
}

// The sub-command bytes X (drive map) and Y (set drive state) of a server type.
std::optional<std::pair<std::uint8_t, std::uint8_t>> bay_codes(int server_type) {
  switch (server_type) {
    case 0x10: case 0x11: return std::pair<std::uint8_t, std::uint8_t>{0x07, 0x04};
    case 0x20: case 0x21: return std::pair<std::uint8_t, std::uint8_t>{0x17, 0x14};
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      return std::pair<std::uint8_t, std::uint8_t>{0x37, 0x34};
    default: return std::nullopt;
  }
}

// The request is exactly four bytes, with the parameter in the second and the set in the third.
// Server type 0x30 gives "11 02", eight zero bytes, "30 00".
Answer system_info(const Bmc& bmc, const Bytes& data) {
  if (data.size() != 4) return {0xC7, {}, {}};
  if (data[1] != 0xDD || data[2] != 0x02) return {kParameterNotSupported, {}, {}};
  Bytes r(12, 0);
  r[0] = 0x11;  // parameter revision
  r[1] = data[2];
  r[10] = static_cast<std::uint8_t>(bmc.server_type);
  return {0, r, {}};
}

// The first two data bytes choose between drive map and drive state, and the length must fit as
// well: 8 bytes for the map, 20 for the state. An unknown server type has no codes at all and gets
// "Invalid Command".
Answer drive_bay(const Bmc& bmc, const Bytes& data) {
  auto codes = bay_codes(bmc.server_type);
  if (!codes || data.size() < 2) return {kInvalidCommand, {}, {}};
  if (data[0] == 0x01 && data[1] == codes->first && data.size() == 8) {
    Bytes r(9, 0);
    // Both bytes start as 0xFF and keep it when no bay entry matches the device.
    r[7] = r[8] = 0xFF;
    for (const BayEntry& e : bmc.bays) {
      auto a = parse_bdf(e.bdf);
      // The last request byte packs device and function: the upper five bits are the device, the
      // lower three the function. 0x0b is device 1, function 3.
      if (a && a->bus == data[6] && a->device == (data[7] >> 3) && a->function == (data[7] & 7)) {
        r[7] = static_cast<std::uint8_t>(e.bay);
        r[8] = static_cast<std::uint8_t>(e.slot);
        break;
      }
    }
    return {0, r, fmt::format("drive map {:02x}:{:02x}.{:x} -> bay {} slot {}", data[6], data[7] >> 3,
                              data[7] & 7, r[7], r[8])};
  }
  // The state is a 16-bit number with its low byte first: 22 00 is logged as 0x0022. It is not
  // stored in the machine.
  if (data[0] == 0x00 && data[1] == codes->second && data.size() == 20)
    return {0, {}, fmt::format("bay {} slot {} state 0x{:04x}", data[8], data[9], data[10] | data[11] << 8)};
  return {kInvalidDataField, {}, {}};
}

Answer answer(const Bmc& bmc, std::uint8_t rs_addr, std::uint8_t netfn, std::uint8_t cmd, const Bytes& data) {
  if (rs_addr != 0x20) return {kInvalidCommand, {}, {}};
  if (netfn == 0x06 && cmd == 0x59) return system_info(bmc, data);
  if (netfn == 0x30 && cmd == 0xD5) return drive_bay(bmc, data);
  if (netfn == 0x30 && (cmd == 0xCE || cmd == 0xCF))
    return {0, {}, fmt::format("LED control command 0x{:02x}", cmd)};
  return {kInvalidCommand, {}, {}};
}

// The line is built before the lock is taken, so only the append itself runs under the machine
// lock.
void log_request(std::uint8_t netfn, std::uint8_t cmd, const Bytes& data, const Answer& a) {
  const std::string line =
      fmt::format("netfn=0x{:02x} cmd=0x{:02x} data=[{}] ccode=0x{:02x} resp=[{}]{}", netfn, cmd,
                  hex_list(data), a.ccode, hex_list(a.data), a.note.empty() ? "" : "  " + a.note);
  with_machine_lock([&] {
    std::ofstream out(bmc_log_path(), std::ios::app);
    out << line << "\n";
  });
}

// `out` is written only on success. The length limit rejects forms such as "0x30", and the check
// of `end` rejects text with a character left over, such as "3g".
bool parse_hex_byte(const std::string& text, std::uint8_t* out) {
  if (text.empty() || text.size() > 2) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (*end != '\0') return false;
  *out = static_cast<std::uint8_t>(v);
  return true;
}

}  // namespace

fs::path bmc_log_path(const fs::path& dir) { return dir / "bmc.log"; }

int run_simulated_ipmiutil(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() < 2 || argv[1] != "cmd") {
    out = "ipmiutil ver 3.18\nthe simulated machine answers only 'ipmiutil cmd'\n";
    return 1;
  }
  bool quiet = false;
  Bytes bytes;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::uint8_t b = 0;
    // Options are tested before numbers; -s and -x are accepted and have no effect here.
    if (a == "-q") quiet = true;
    else if (a == "-s" || a == "-x") continue;
    else if (parse_hex_byte(a, &b)) bytes.push_back(b);
    else {
      out = std::string(kBanner) + kUsage + "ipmiutil cmd, usage or help requested\n";
      return 1;
    }
  }
  out = quiet ? "" : kBanner;
  // Bus, responder address, network function and command are the least a request needs. A shorter
  // one prints the usage text but exits with 0, and nothing is logged.
  if (bytes.size() < 4) {
    out += fmt::format("command length ({}) is too short\n{}ipmiutil cmd, completed successfully\n",
                       bytes.size(), kUsage);
    return 0;
  }
  Bmc bmc;
  // A machine that cannot be loaded is treated like one without a BMC.
  try {
    bmc = load_machine().bmc;
  } catch (const MachineError&) {
    bmc.present = false;
  }
  if (!bmc.present) {
    out += "ipmi_cmd: ret = -16 cannot open IPMI driver\nsend_icmd ret = -16\n"
           "ipmiutil cmd, cannot open IPMI driver\n";
    // The status is -16 as an unsigned byte: 256 - 16 = 240.
    return 240;
  }
  // The third byte carries the network function in its upper six bits and the LUN in the lower
  // two, which are dropped: 0x18 gives 0x06 and 0xc0 gives 0x30.
  const std::uint8_t rs_addr = bytes[1], netfn = bytes[2] >> 2, cmd = bytes[3];
  const Bytes data(bytes.begin() + 4, bytes.end());
  Answer a = answer(bmc, rs_addr, netfn, cmd, data);
  const std::string detail = fmt::format("netfn=0x{:02x} cmd=0x{:02x} data={}", netfn, cmd, hex_list(data));
  // The fault is applied after the answer is worked out and before it is logged, so the log shows
  // what the caller received. A "short" answer keeps its completion code, so a 12-byte response is
  // cut to 4 and still exits with 0.
  if (auto fault = take_fault_entry("ipmi", detail)) {
    if (fault->mode == "short" && a.data.size() > 4) a.data.resize(4);
    if (fault->mode == "fail") a = Answer{static_cast<std::uint8_t>(fault->error), {}, "injected failure"};
  }
  log_request(netfn, cmd, data, a);
  if (a.ccode != 0) {
    out += fmt::format("ipmi_cmd: ret = 0, ccode {:02x} {}\nsend_icmd ret = {}\nipmiutil cmd, {}\n", a.ccode,
                       completion_text(a.ccode), a.ccode, completion_text(a.ccode));
    return a.ccode;
  }
  out += fmt::format("respData[len={}]: {}\nipmiutil cmd, completed successfully\n", a.data.size(),
                     hex_bytes(a.data));
  return 0;
}

}  // namespace kalvo::machine
