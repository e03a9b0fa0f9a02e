// A transport whose answers a test scripts: every kernel receive takes the
// next scripted answer (zeros once they run out), every kernel send is
// recorded. The pass-through requests are not scripted (ERROR_NOT_SUPPORTED).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "device/opal_invoker.h"

namespace kalvo::testing {

struct ScriptedExchange {
  struct Answer {
    win::DWORD error = 0;
    std::vector<std::uint8_t> bytes;  // copied to the receive buffer's start
  };
  struct Sent {
    std::vector<std::uint8_t> bytes;
    std::uint8_t protocol = 0;
    std::uint16_t comid = 0;
  };
  std::deque<Answer> receives;
  win::DWORD send_error = 0;
  std::vector<Sent> sent;
  int receive_count = 0;
};

class ScriptedInvoker final : public COpalInvoker {
 public:
  explicit ScriptedInvoker(std::shared_ptr<ScriptedExchange> script) : script_(std::move(script)) { open_ = true; }

  win::DWORD open() override { return 0; }
  void close() override {}
  win::DWORD ata_trusted_send(const std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) override;
  win::DWORD scsi_security_out(const std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) override;
  win::DWORD kernel_security_send(std::uint32_t instance, const std::uint8_t* data, std::size_t length,
                                  std::uint8_t protocol, std::uint16_t comid) override;
  win::DWORD ata_trusted_receive(std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) override;
  win::DWORD scsi_security_in(std::uint8_t*, std::size_t, std::uint8_t, std::uint16_t) override;
  win::DWORD kernel_security_receive(std::uint32_t instance, std::uint8_t* data, std::size_t length,
                                     std::uint8_t protocol, std::uint16_t comid) override;

 private:
  std::shared_ptr<ScriptedExchange> script_;
};

}  // namespace kalvo::testing
