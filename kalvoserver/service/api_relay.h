// The connections of one kind of caller, carried between their socket and the
// gRPC server that serves them. gRPC takes every call a
// connection opens until the client acknowledges the server's limit of calls
// per connection, and a client need never acknowledge it: so the server gets
// one end of a loopback pair instead of the connection, and the relay copies
// the bytes between the connection and the pair's other end, reading the
// HTTP/2 frame headers as they pass (Http2StreamWatch). A connection whose
// client holds more calls open than the server takes, or breaks HTTP/2's
// framing, is closed before those bytes reach the server.
//
// One thread relays every connection, each through bounded buffers: a side
// is read only while the other has taken what was read before.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/loopback_socket.h"
#include "win/winsock.h"

namespace grpc {
class Server;
}

namespace kalvo {

class ApiRelay {
 public:
  struct Limits {
    // Connections relayed at once.
    int connections = 0;
    // Calls one connection's client may hold open: beyond them it is closed.
    int streams = 0;
    // A connection that has opened or ended no call for this long (since it
    // came or since the last one; zero: never) is closed: one kept open and
    // unused would hold a place that other callers need.
    std::chrono::milliseconds idle{0};
    // Connections of one caller at once (zero: any of `connections`), so that
    // one caller cannot take every place.
    int connections_per_caller = 0;
    // When every place is taken, a connection with no call open that has
    // opened or ended none for this long gives its place to a new one, the
    // one quiet longest first (zero: none gives way).
    std::chrono::milliseconds yield_after{0};
  };
  // What became of a connection offered to the relay.
  enum class Taken { kYes, kFull, kCallerFull, kStopped };

  explicit ApiRelay(Limits limits);
  ~ApiRelay();  // stops
  ApiRelay(const ApiRelay&) = delete;
  ApiRelay& operator=(const ApiRelay&) = delete;

  // Starts relaying on a thread of its own, handing each connection's end of
  // its pair to `server`, which must be started and stay alive until stop
  // returns. False when the relay cannot wait for its sockets.
  bool start(grpc::Server& server);
  // Takes `client`, a connection of `caller` (the process holding it, 0 when
  // unknown) just accepted, to relay it: kYes, or the reason it is not
  // taken and the caller keeps the connection. Any thread.
  Taken add(win::SOCKET client, std::uint32_t caller);
  // Ends every connection it relays and stops. Any thread, any number of
  // times.
  void stop();
  // The connections taken and not yet ended.
  int connections() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Link;
  struct Pending {
    win::SOCKET client;
    std::uint32_t caller;
  };

  void run();
  void open_links();
  bool relay(Link& link, short client_events, short server_events);
  // The wait for the sockets until the next link falls idle (-1: none can).
  int poll_timeout_ms(std::chrono::steady_clock::time_point now) const;
  // A link that may give its place to a new connection, or null; under mu_.
  Link* quiet_link(std::chrono::steady_clock::time_point now);
  void end(Link& link);
  void gone(std::uint32_t caller);  // under mu_: a place of `caller` is free

  const Limits limits_;
  grpc::Server* server_ = nullptr;
  PollWaker waker_;
  mutable std::mutex mu_;
  bool running_ = false;                   // under mu_
  int connections_ = 0;                    // under mu_: pending and linked
  std::map<std::uint32_t, int> callers_;   // under mu_: connections_ by caller
  std::vector<Pending> pending_;           // under mu_: taken, not yet linked
  // Changed only by the relay thread, under mu_; read by it without.
  std::vector<std::unique_ptr<Link>> links_;
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace kalvo
