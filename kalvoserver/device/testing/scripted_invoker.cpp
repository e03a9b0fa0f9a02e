/*
 * Plays a script the test shares with the transport: kernel sends are appended to it and kernel
 * receives consume its answers in order. As the script is shared, the test can add answers or
 * inspect what was sent while the transport is in use.
 */
#include "testing/scripted_invoker.h"

#include <algorithm>
#include <cstring>

namespace kalvo::testing {

using win::DWORD;

DWORD ScriptedInvoker::ata_trusted_send(const std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) {
  return win::ERROR_NOT_SUPPORTED;
}
DWORD ScriptedInvoker::scsi_security_out(const std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) {
  return win::ERROR_NOT_SUPPORTED;
}
DWORD ScriptedInvoker::ata_trusted_receive(std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) {
  return win::ERROR_NOT_SUPPORTED;
}
DWORD ScriptedInvoker::scsi_security_in(std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) {
  return win::ERROR_NOT_SUPPORTED;
}

DWORD ScriptedInvoker::kernel_security_send(std::uint32_t, const std::uint8_t* data, std::size_t length,
                                            std::uint8_t protocol, std::uint16_t comid) {
  // The error is not used up: sends keep failing until the test clears it, and a failed send is
  // not recorded.
  if (script_->send_error) return script_->send_error;
  script_->sent.push_back({std::vector<std::uint8_t>(data, data + length), protocol, comid});
  return 0;
}

DWORD ScriptedInvoker::kernel_security_receive(std::uint32_t, std::uint8_t* data, std::size_t length, std::uint8_t,
                                               std::uint16_t) {
  ++script_->receive_count;
  // Clearing the whole buffer first means that a short answer is followed by zeros and that an
  // error leaves no old bytes behind. A longer answer is cut to `length`.
  std::memset(data, 0, length);
  if (script_->receives.empty()) return 0;
  ScriptedExchange::Answer a = std::move(script_->receives.front());
  script_->receives.pop_front();
  if (a.error) return a.error;
  std::memcpy(data, a.bytes.data(), std::min(length, a.bytes.size()));
  return 0;
}

}  // namespace kalvo::testing
