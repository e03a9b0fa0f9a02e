// The self-encrypting drive behind an NVMe controller whose machine.yaml
// `opal.present` is set: what the kernel driver's security send and receive
// reach. It speaks the TCG storage protocol with its own token code:
// - Level 0 Discovery on protocol 1, ComID 1: TPer, Locking, Geometry and
//   Opal SSC 2 (base ComID kOpalBaseComId);
// - on the base ComID one session at a time: StartSession on the Locking SP as
//   Admin1, checked against `opal.credential` (status 0 and a SyncSession
//   [HSN, TSN]; a wrong or missing challenge answers NOT_AUTHORIZED and counts
//   a failed try; from `try_limit` failed tries on every StartSession answers
//   AUTHORITY_LOCKED_OUT); a StartSession without a signing authority opens
//   an Anybody session; Get on C_PIN_Admin1 answers its TryLimit and Tries
//   columns in any session; Set of ReadLocked and WriteLocked on
//   Locking_GlobalRange (both 0 unlocks; Admin1 sessions only); EndSession. A new StartSession drops
//   a session that was left open, as a session time-out would.
// - A reply waits for the next receive on the base ComID; with none waiting the
//   receive gives an empty ComPacket. Malformed ComPackets are dropped.
//
// The run-time lock state and the failed tries are kept in state.json under
// "opal": <bdf> -> {"locked": bool, "tries": n}; without an entry the drive
// is as machine.yaml describes it. Sessions and waiting replies belong to the
// process that talks to the drive.
//
// Faults: "opal_set" (match: the BDF) answers the next Set with the entry's
// error as its TCG method status and changes nothing. The security requests
// themselves fail through "DeviceIoControl:0x42474" / "DeviceIoControl:0x42478"
// (match "instance N"); mode "not_ready" on the receive answers zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/machine.h"
#include "win/types.h"

namespace kalvo::kdriver {

inline constexpr std::uint16_t kOpalBaseComId = 0x1000;

struct OpalRuntime {
  bool locked = false;
  int tries = 0;
};

// The drive's lock state and failed tries now.
OpalRuntime opal_runtime(const nlohmann::json& state, const machine::NvmeController& c);
void set_opal_runtime(nlohmann::json& state, const std::string& bdf, const OpalRuntime& runtime);

// True when the drive refuses reads and writes of its media: Opal present,
// locking enabled and locked now.
bool opal_media_locked(const nlohmann::json& state, const machine::NvmeController& c);
// The status every read and write of the media completes with before it is
// looked at further: Access Denied while the drive is locked (its one locking
// range covers the whole namespace), else success.
std::uint16_t opal_media_status(const nlohmann::json& state, const machine::NvmeController& c);

// Security protocol out / in of the drive of `c`. ERROR_NOT_SUPPORTED when the
// drive has no Opal; ERROR_IO_DEVICE for a protocol or ComID it does not serve.
win::DWORD opal_security_send(const machine::NvmeController& c, std::uint8_t protocol, std::uint16_t comid,
                              const std::uint8_t* data, std::size_t length);
win::DWORD opal_security_receive(const machine::NvmeController& c, std::uint8_t protocol, std::uint16_t comid,
                                 std::uint8_t* data, std::size_t length);

// What the drive of `bdf` received in this process, oldest first: "Discovery",
// "StartSession", "Get", "Set", "EndSession", "dropped" (for tests).
std::vector<std::string> opal_drive_log(const std::string& bdf);

}  // namespace kalvo::kdriver
