// The simulated baseboard management controller, reached the way the service
// reaches a real one: through the program `ipmiutil cmd bus rsSa netFn/lun cmd
// [data]` (hexadecimal bytes). The answer is printed in the program's own
// format; every request the BMC receives is appended to <machine>/bmc.log.
//
// What it answers (responder 0x20, bus 0):
//   netFn 0x06 cmd 0x59  Get System Info Parameters, parameter 0xDD set 2:
//                        12 bytes, byte 10 the machine's server type
//   netFn 0x30 cmd 0xD5  drive map (0x01, X, ...): bay in byte 7, slot in
//                        byte 8 (0xFF when the device has no bay); set drive
//                        state (0x00, Y, ...): no data. X and Y must be those
//                        of the server type, else completion code 0xCC.
//   netFn 0x30 cmd 0xCE, 0xCF  enclosure LED control hand-over: no data
// Anything else gets completion code 0xC1. A machine without a BMC answers as
// the program does when it finds no IPMI driver.
//
// Faults (call "ipmi", matched against "netfn=0x30 cmd=0xd5 data=01 37 ..."): mode "fail"
// answers with the fault's error as completion code, mode "short" cuts the
// response to 4 bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace kalvo::machine {

// The answer of `ipmiutil` with this argument vector (argv[0] is the program):
// writes its standard output into `out` and returns its exit status.
int run_simulated_ipmiutil(const std::vector<std::string>& argv, std::string& out);

std::filesystem::path bmc_log_path(const std::filesystem::path& dir = machine_dir());

}  // namespace kalvo::machine
