// What the management API's gRPC server lets its callers make the service
// hold. Every caller, administrator or not, shares these bounds: what the
// server buffers for all connections together, the threads it runs handlers
// on, the calls one connection may have open, and the size of one request.
#pragma once

#include <cstddef>

namespace grpc {
class ServerBuilder;
}

namespace kalvo {

struct ServerLimits {
  // Buffers of every connection and call together.
  static constexpr std::size_t kMemoryBytes = std::size_t{64} << 20;
  // Handler threads: the handlers take the one service mutex in turn, so more
  // threads only make more callers wait; a call beyond them is answered
  // RESOURCE_EXHAUSTED at once.
  static constexpr int kThreads = 64;
  // Calls open at once on one connection (the tool uses one at a time).
  static constexpr int kStreamsPerConnection = 8;
  // The read-ahead of one call, with no growth by bandwidth probing: what a
  // call holds before its handler reads, so what a refused call, or one that
  // never ends its request, makes the service hold (a client that sends
  // before it acknowledges these settings may still send HTTP/2's default
  // 64 KiB). While a handler reads, gRPC opens the call's window further (up
  // to 1 MiB) and checks the request size only once all of it has arrived;
  // the API's handlers read only once the caller is accepted. A real request
  // larger than this takes a window update or two more on loopback.
  static constexpr int kStreamWindowBytes = 8 << 10;
  // The largest request. The largest real one, the SED keys of 32 drives with
  // all their locking ranges, is some 40 KiB; 32 device paths or an LED
  // configuration are far less.
  static constexpr int kRequestBytes = 256 << 10;
};

// Sets the limits above on `builder`.
void apply_server_limits(grpc::ServerBuilder& builder);

}  // namespace kalvo
