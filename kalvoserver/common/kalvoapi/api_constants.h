// Facts of the management API that the service and the tool must agree on
// beyond the messages themselves.
#pragma once

#include <cstdint>

namespace kvapi {

// The port the service listens on (127.0.0.1) unless told another.
constexpr int kDefaultPort = 50056;

// The Ping handshake: the service answers a seed combined with this value by
// bitwise exclusive-or, so the tool knows it reached a Kalvo service and not
// another program on the port.
constexpr std::uint32_t kPingHandshake = 0x4B564C54u;

// The answer (RESOURCE_EXHAUSTED) to every call on an administrator's
// connection for which the service has no place: all it takes are open and
// carry calls.
constexpr char kTooManyConnectionsText[] = "Too many connections: every place for administrators is in use";

}  // namespace kvapi
