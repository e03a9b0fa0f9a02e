// The connections of callers who are not administrators, carried between
// their socket and the gRPC server that serves them. gRPC takes every call a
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
  // Relays at most `max_connections` connections at once, each closed once
  // its client holds more than `max_streams` calls open, or once it has
  // opened no call for `idle` (since it came or since its last call; zero:
  // never): a connection kept open and unused would hold a place that other
  // callers need.
  ApiRelay(int max_connections, int max_streams, std::chrono::milliseconds idle);
  ~ApiRelay();  // stops
  ApiRelay(const ApiRelay&) = delete;
  ApiRelay& operator=(const ApiRelay&) = delete;

  // Starts relaying on a thread of its own, handing each connection's end of
  // its pair to `server`, which must be started and stay alive until stop
  // returns. False when the relay cannot wait for its sockets.
  bool start(grpc::Server& server);
  // Takes `client`, a connection just accepted, to relay it; false when
  // max_connections are relayed already or the relay is not running, and
  // the caller keeps the connection. Any thread.
  bool add(win::SOCKET client);
  // Ends every connection it relays and stops. Any thread, any number of
  // times.
  void stop();
  // The connections taken and not yet ended.
  int connections() const;

 private:
  struct Link;

  void run();
  void open_links();
  bool relay(Link& link, short client_events, short server_events);
  // The wait for the sockets until the next link falls idle (-1: none can).
  int poll_timeout_ms(std::chrono::steady_clock::time_point now) const;
  void end(Link& link);

  const int max_connections_;
  const int max_streams_;
  const std::chrono::milliseconds idle_;
  grpc::Server* server_ = nullptr;
  PollWaker waker_;
  mutable std::mutex mu_;
  bool running_ = false;                 // under mu_
  int connections_ = 0;                  // under mu_: pending and linked
  std::vector<win::SOCKET> pending_;     // under mu_: taken, not yet linked
  std::vector<std::unique_ptr<Link>> links_;  // the relay thread's own
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace kalvo
