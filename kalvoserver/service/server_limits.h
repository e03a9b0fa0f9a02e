// What the management API's gRPC servers let their callers make the service
// hold: what a server buffers for all its connections together, the threads
// it runs handlers on, the calls one connection may have open, and the size
// of one request. Administrators and everyone else are served by servers of
// their own, each with its own buffers and threads, so callers who are not
// administrators can take none of what administrators' calls need.
#pragma once

#include <chrono>
#include <cstddef>

namespace grpc {
class ServerBuilder;
}

namespace kalvo {

// Whose connections a server serves.
enum class ApiCallers {
  kAdministrators,
  kOthers,
  kRefused,  // administrators' connections for which there is no place
};

struct ServerLimits {
  // Buffers of every connection and call together, on the administrators'
  // server.
  static constexpr std::size_t kMemoryBytes = std::size_t{64} << 20;
  // Handler threads: the handlers take the one service mutex in turn, so more
  // threads only make more callers wait; a call beyond them is answered
  // RESOURCE_EXHAUSTED at once.
  static constexpr int kThreads = 64;
  // The same on the server of everyone else, which answers only what the
  // service is.
  static constexpr std::size_t kOthersMemoryBytes = std::size_t{8} << 20;
  static constexpr int kOthersThreads = 8;
  // The same on the server that only tells administrators' connections for
  // which there is no place so: it reads no request.
  static constexpr std::size_t kRefusedMemoryBytes = std::size_t{1} << 20;
  static constexpr int kRefusedThreads = 2;
  // Connections of callers who are not administrators open at once; any
  // beyond them are closed as they come. gRPC limits connections not at all,
  // and takes any number of calls on a connection before the client
  // acknowledges the limit of calls below: so those connections are relayed,
  // and the relay closes one whose client holds more calls than that.
  static constexpr int kOthersConnections = 4;
  // How long such a connection may stay open without opening a call: their
  // calls are answered at once, so a connection kept unused only holds one
  // of the few places (the client connects again for its next call).
  static constexpr std::chrono::milliseconds kOthersIdle{5000};
  // Of those connections, what one caller (one process) may hold at once:
  // half, so that one caller keeping its connections busy leaves room for
  // everyone else to ask what the service is.
  static constexpr int kOthersConnectionsPerCaller = kOthersConnections / 2;
  // Administrators' connections open at once (the tool holds one per run);
  // beyond them a new one takes the place of one that is quiet (below), or
  // is told that there are too many.
  static constexpr int kAdministratorsConnections = 64;
  // When all of those are taken, one that has had no call open for this long
  // gives its place to the new one (the one quiet longest): a client that
  // keeps connections open unused cannot shut the other administrators out,
  // and one between two calls of a run keeps its place.
  static constexpr std::chrono::milliseconds kAdministratorsYieldAfter{2000};
  // Administrators' connections refused for want of a place that are told so
  // at once (any more are closed), and how long one may stay once answered.
  static constexpr int kRefusedConnections = 4;
  static constexpr std::chrono::milliseconds kRefusedIdle{1000};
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

// Sets the limits above on `builder`, the server of `callers`.
void apply_server_limits(grpc::ServerBuilder& builder, ApiCallers callers);

}  // namespace kalvo
