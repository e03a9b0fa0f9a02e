// LED requests to the baseboard management controller over IPMI: the enable
// command of a configuration (ipmitool raw syntax) and the drive-bay requests
// of machines whose drive LEDs the BMC drives. Every request is one run of
// `ipmiutil cmd`, started by argument vector (no shell), whose printed answer is
// parsed; requests never overlap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

using IpmiBytes = std::vector<std::uint8_t>;

// One raw request of an enable command.
struct IpmiRequest {
  std::uint8_t netfn = 0;
  std::uint8_t cmd = 0;
  IpmiBytes data;
};

// The printed answer of one `ipmiutil cmd` run.
struct IpmiAnswer {
  std::int32_t status = 0;   // the library's status: negative when the request did not complete
  std::uint8_t ccode = 0;    // completion code (0: success)
  IpmiBytes data;            // response bytes, without the completion code
};

// The argument vector of one request: "ipmiutil", "cmd", "-s" (no Get Device
// ID first), then bus 0, the responder address, netFn << 2 | LUN, the command
// and the data bytes, each as two hexadecimal digits.
std::vector<std::string> ipmiutil_arguments(std::uint8_t rs_addr, std::uint8_t lun, std::uint8_t netfn,
                                            std::uint8_t cmd, const IpmiBytes& data);

// Reads the answer from the program's output ("respData[len=N]: xx ...",
// "ipmi_cmd: ret = R, ccode CC ...", "ipmi_cmd: ret = R <text>") and exit status.
// Output without any of these (usage text, a broken line) is a failure with
// status -5.
IpmiAnswer parse_ipmiutil_output(std::string_view output, std::uint32_t exit_code);

// Sends one request and puts at most `response_size` response bytes into
// `response`. The status: 0; the library's negative status; -5 when the BMC
// answered with a non-zero completion code; -40 when the program could not be
// started. Failures are logged at debug level with the status and completion
// code.
std::int32_t send_ipmi_raw(std::uint8_t rs_addr, std::uint8_t lun, std::uint8_t netfn, std::uint8_t cmd,
                           const IpmiBytes& data, IpmiBytes& response, std::size_t response_size);

// Splits an enable command into its requests: pieces at "&", tokens at blanks;
// tokens starting with "ipmitool" or "raw" dropped; "0x" numbers hexadecimal,
// others decimal, the leading number of each token taken. 0, or -22 when a
// token holds no number (or one beyond 32 bits) or a piece lacks network
// function or command; nothing is returned then.
std::int32_t parse_led_enable_command(const std::string& text, std::vector<IpmiRequest>& requests);

// Sends every request of the command to the BMC (responder 0x20, LUN 0), also
// after a failed one. 0, or negative when the text does not parse or any
// request failed.
std::int32_t run_led_enable_command(const std::string& text);

// Shows a drive state code on the bay of the PCI function bus:device.function:
// asks the BMC for its server type once per process, then for the bay and slot,
// then sets the state. Failures are logged; nothing is returned.
void set_bay_drive_state(int bus, int device, int function, std::uint16_t code);

// Forgets the server type learnt from the BMC (a new machine in a test).
void forget_bay_server_type();

}  // namespace kalvo
