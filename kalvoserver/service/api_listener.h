// The management API's listening socket, and what becomes of each connection
// on it. gRPC takes any number of connections, and every call a connection
// opens, however many, before the client acknowledges the server's limits:
// so the connections are accepted here, each is checked once (whose process
// holds it), and only then handed over for its caller. Administrators'
// connections all go to their gRPC server. Of the connections of everyone
// else only a few at a time are taken, each relayed to the other server
// (ApiRelay), which closes a connection whose client opens more calls than
// that server takes; any connections beyond the few are closed at once. So a
// caller who is not an administrator cannot make the service hold more than
// those few connections' worth of calls.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/api_relay.h"
#include "service/loopback_socket.h"
#include "win/winsock.h"

namespace grpc {
class Server;
}

namespace kalvo {

class ApiListener {
 public:
  // True for each peer ("ipv4:A.B.C.D:PORT", as gRPC names one) whose
  // connection an administrator's process holds; `peers` are connections
  // just accepted, checked together.
  using CallerCheck = std::function<std::vector<bool>(const std::vector<std::string>& peers)>;

  // At most `max_guest_connections` connections of callers who are not
  // administrators are open at once, each closed once it holds more than
  // `max_guest_streams` calls open.
  ApiListener(CallerCheck check, int max_guest_connections, int max_guest_streams);
  ~ApiListener();  // stops
  ApiListener(const ApiListener&) = delete;
  ApiListener& operator=(const ApiListener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port), never sharing the port
  // with another socket; false when the port is taken or is not a port.
  bool listen(int port);
  // The port listened on; 0 before listen succeeded.
  int port() const { return port_; }

  // Accepts connections on a thread of its own until stop, handing
  // administrators' to `administrators` and the others' to `others`. Both
  // servers must be started and stay alive until stop returns.
  void start(grpc::Server& administrators, grpc::Server& others);
  // Stops accepting and closes the listening socket; administrators'
  // connections already handed over stay with their server, the relayed
  // ones end. Any thread, any number of times.
  void stop();

 private:
  void run();
  void accept_pending();
  void hand_over(win::SOCKET connection, bool administrator);

  const CallerCheck check_;
  win::SOCKET listening_ = win::INVALID_SOCKET;
  // Ends the wait for connections when stop is called; anyone may send to
  // it, so only `stopping_` says whether to stop.
  PollWaker wake_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  grpc::Server* administrators_ = nullptr;
  ApiRelay guests_;  // the connections of everyone else
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace kalvo
