/*
 * Sends raw IPMI commands by running ipmiutil and reading the text it prints. send_ipmi_raw builds
 * the arguments, runs the program under a process-wide lock and passes the output to
 * parse_ipmiutil_output. Two paths use it: run_led_enable_command turns configured text into
 * requests and sends them in order, and set_bay_drive_state asks for the server type, then the
 * drive's bay, then sets its state, each step using the answer before it. The server type is
 * cached until forget_bay_server_type clears it.
 */
#include "led/ipmi.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/os_util.h"
#include "led/led_schema.h"

namespace kalvo {

namespace {

constexpr std::uint8_t kBmcAddress = 0x20;
// The response limits cut what is kept of an answer after the command has run; a longer answer is
// not an error.
constexpr std::size_t kBayResponseSize = 20;
constexpr std::size_t kEnableResponseSize = 256;
constexpr std::uint8_t kMaxNetFn = 0x3F;  // six bits: netFn << 2 | LUN is one byte

// ipmiutil keeps one connection state per process: one request at a time.
std::mutex& ipmi_mutex() {
  // Never deleted, so the mutex stays usable while other static objects are destroyed at exit.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::atomic<std::uint8_t> g_server_type{0};  // 0: not known yet

struct BayCodes {
  std::uint8_t map;    // X: drive-map sub-command
  std::uint8_t state;  // Y: set-drive-state sub-command
};

// Chooses the sub-commands by server type, for example 0x31 gives 0x37 and 0x34; nothing for a
// type not listed.
std::optional<BayCodes> bay_codes(std::uint8_t server_type) {
  switch (server_type) {
    case 0x10: case 0x11: return BayCodes{0x07, 0x04};
    case 0x20: case 0x21: return BayCodes{0x17, 0x14};
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51: return BayCodes{0x37, 0x34};
    default: return std::nullopt;
  }
}

// substr clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <typename T>
bool parse_number(std::string_view text, T* out, int base, std::string_view* rest = nullptr) {
  // from_chars takes no leading space, plus sign or 0x, and reports a value too large for T as an
  // error. What follows the number is the caller's concern, through `rest`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  if (ec != std::errc() || end == text.data()) return false;
  if (rest) *rest = text.substr(static_cast<std::size_t>(end - text.data()));
  return true;
}

// "respData[len=3]: 01 02 03 " -> the bytes; false when the line is broken.
bool parse_response_line(std::string_view line, IpmiBytes* data) {
  line.remove_prefix(std::string_view("respData[len=").size());
  std::size_t length = 0;
  if (!parse_number(line, &length, 10, &line) || !starts_with(line, "]:")) return false;
  line.remove_prefix(2);
  data->clear();
  for (const std::string& token : split_string(line, " \t\r")) {
    if (token.find_first_not_of(" \t\r") == std::string::npos) continue;  // no bytes at all
    std::uint8_t byte = 0;
    std::string_view rest;
    // A token is one or two hex digits and nothing else, so "1g" breaks the line.
    if (token.size() > 2 || !parse_number(std::string_view(token), &byte, 16, &rest) || !rest.empty()) return false;
    data->push_back(byte);
  }
  // The count must match the announced length: len=3 followed by two bytes is refused.
  return data->size() == length;
}

// The leading number of an enable-command token.
bool parse_command_number(const std::string& token, std::uint32_t* out) {
  const bool hex = starts_with(token, "0x");
  // Only 0x selects hex: "0x30" is 48, while "010" is decimal 10. A bare "0x" leaves no digits and
  // fails.
  std::string_view digits = std::string_view(token).substr(hex ? 2 : 0);
  std::uint64_t value = 0;
  if (!parse_number(digits, &value, hex ? 16 : 10) || value > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

std::string device_text(int bus, int device, int function) {
  return fmt::format("{:02x}:{:02x}.{:x}", bus, device, function);
}

}  // namespace

std::vector<std::string> ipmiutil_arguments(std::uint8_t rs_addr, std::uint8_t lun, std::uint8_t netfn,
                                            std::uint8_t cmd, const IpmiBytes& data) {
  // The network function and LUN share one byte: netfn 0x06 with LUN 0 becomes 18, and 0x30
  // becomes c0.
  std::vector<std::string> argv{"ipmiutil", "cmd", "-s", "00", fmt::format("{:02x}", rs_addr),
                                fmt::format("{:02x}", static_cast<std::uint8_t>((netfn << 2) | (lun & 3))),
                                fmt::format("{:02x}", cmd)};
  for (std::uint8_t b : data) argv.push_back(fmt::format("{:02x}", b));
  return argv;
}

IpmiAnswer parse_ipmiutil_output(std::string_view output, std::uint32_t exit_code) {
  IpmiAnswer answer;
  bool have_data = false, have_ccode = false;
  std::int32_t ret = 0;
  for (const std::string& line : split_string(output, "\n")) {
    std::string_view l = line;
    if (starts_with(l, "respData[len=")) {
      if (!parse_response_line(l, &answer.data)) return IpmiAnswer{-5, 0, {}};
      have_data = true;
    } else if (starts_with(l, "ipmi_cmd: ret = ")) {
      l.remove_prefix(std::string_view("ipmi_cmd: ret = ").size());
      if (!parse_number(l, &ret, 10, &l)) return IpmiAnswer{-5, 0, {}};
      if (starts_with(l, ", ccode ")) {
        l.remove_prefix(std::string_view(", ccode ").size());
        if (!parse_number(l, &answer.ccode, 16)) return IpmiAnswer{-5, 0, {}};
        have_ccode = true;
      }
    }
  }
  // The checks go from the most specific failure to the least. A positive ret becomes -5, so a
  // status is never above zero.
  if (ret != 0) return IpmiAnswer{ret < 0 ? ret : -5, answer.ccode, {}};
  // A completion code is kept with status 0, even if the exit code is nonzero: "ret = 0, ccode c1"
  // yields ccode 0xC1.
  if (have_ccode && answer.ccode != 0) return IpmiAnswer{0, answer.ccode, {}};
  // Success needs a data line as well; output without one is a failure even when ret is 0.
  if (!have_data || exit_code != 0) return IpmiAnswer{-5, 0, {}};
  return answer;
}

std::int32_t send_ipmi_raw(std::uint8_t rs_addr, std::uint8_t lun, std::uint8_t netfn, std::uint8_t cmd,
                           const IpmiBytes& data, IpmiBytes& response, std::size_t response_size) {
  std::vector<std::string> argv = ipmiutil_arguments(rs_addr, lun, netfn, cmd, data);
  std::string command_line;
  for (const std::string& a : argv) command_line += (command_line.empty() ? "" : " ") + a;  // hex tokens only

  // Held across the run of the program, so that requests from several threads go one after
  // another.
  std::lock_guard lock(ipmi_mutex());
  std::string output;
  std::uint32_t exit_code = 0;
  // -40 means the program could not be run, as opposed to a command that ran and failed.
  if (os_exec(command_line, output, &exit_code) != 0) {
    spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", -40, 0);
    response.clear();
    return -40;
  }
  IpmiAnswer answer = parse_ipmiutil_output(output, exit_code);
  if (answer.status < 0 || answer.ccode != 0)
    spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", answer.status, answer.ccode);
  // The parser returns no data with a failure, so this also empties the response then.
  response.assign(answer.data.begin(), answer.data.begin() + std::min(response_size, answer.data.size()));
  if (answer.status < 0) return answer.status;
  // A completion code other than zero becomes -5 here, so 0 means the command was accepted.
  return answer.ccode != 0 ? -5 : 0;
}

std::int32_t parse_led_enable_command(const std::string& text, std::vector<IpmiRequest>& requests) {
  // Collected aside, so `requests` is untouched when a later piece is malformed.
  std::vector<IpmiRequest> parsed;
  for (const std::string& piece : split_string(text, "&")) {
    std::vector<std::uint32_t> numbers;
    for (const std::string& token : split_string(piece, " \t")) {
      if (starts_with(token, "ipmitool") || starts_with(token, "raw")) continue;
      std::uint32_t n = 0;
      if (!parse_command_number(token, &n)) return -22;
      numbers.push_back(n);
    }
    // The first two numbers are required: "ipmitool raw 0x30 0x05 1" gives netfn 0x30, command 5
    // and one data byte. An empty command fails here.
    if (numbers.size() < 2 || numbers[0] > kMaxNetFn) return -22;
    IpmiRequest r;
    r.netfn = static_cast<std::uint8_t>(numbers[0]);
    r.cmd = static_cast<std::uint8_t>(numbers[1]);
    for (std::size_t i = 2; i < numbers.size(); ++i) r.data.push_back(static_cast<std::uint8_t>(numbers[i]));
    parsed.push_back(std::move(r));
  }
  requests = std::move(parsed);
  return 0;
}

std::int32_t run_led_enable_command(const std::string& text) {
  std::vector<IpmiRequest> requests;
  if (parse_led_enable_command(text, requests) != 0) return -22;
  std::int32_t result = 0;
  for (const IpmiRequest& r : requests) {
    IpmiBytes response;
    // A failed request does not stop the ones after it; the result only remembers that one failed.
    if (send_ipmi_raw(kBmcAddress, 0, r.netfn, r.cmd, r.data, response, kEnableResponseSize) < 0) result = -5;
  }
  return result;
}

void set_bay_drive_state(int bus, int device, int function, std::uint16_t code) {
  if (g_server_type.load() == 0) {
    IpmiBytes info;
    // Eleven bytes are needed because the server type is read from byte 10.
    if (send_ipmi_raw(kBmcAddress, 0, 0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, info, kBayResponseSize) != 0 ||
        info.size() < 11) {
      spdlog::debug("Unable to issue IPMI command GetSystemInfo");
      return;
    }
    // Only a type with known codes is cached, so after an unknown one the next call asks again.
    if (!bay_codes(info[10])) {
      spdlog::debug("Unable to determine Dell Server type");
      return;
    }
    g_server_type.store(info[10]);
  }
  const BayCodes codes = *bay_codes(g_server_type.load());
  const auto b = static_cast<std::uint8_t>(bus);
  // Device and function packed in one byte: device 3, function 1 gives 0x19.
  const auto df = static_cast<std::uint8_t>((device << 3) | (function & 7));
  IpmiBytes map;
  if (send_ipmi_raw(kBmcAddress, 0, 0x30, 0xD5, {0x01, codes.map, 0x06, 0x00, 0x00, 0x00, b, df}, map,
                    kBayResponseSize) != 0 ||
      map.size() < 9 || map[7] == 0xFF || map[8] == 0xFF) {
    spdlog::error("Unable to determine bay/slot for device {}", device_text(bus, device, function));
    return;
  }
  // The state code goes low byte first, so 0x0140 is sent as 40 01. The twelve bytes are then
  // padded with zeros to twenty.
  IpmiBytes request{0x00, codes.state, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, map[7], map[8],
                    static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8)};
  request.resize(20, 0x00);
  IpmiBytes ignored;
  if (send_ipmi_raw(kBmcAddress, 0, 0x30, 0xD5, request, ignored, kBayResponseSize) != 0)
    spdlog::error("Unable to issue SetDriveState for {}", device_text(bus, device, function));
}

// The next set_bay_drive_state asks the machine for its type again.
void forget_bay_server_type() { g_server_type.store(0); }

}  // namespace kalvo
