// The management API's listening socket, and what becomes of each connection
// on it. gRPC takes every call a connection opens, however many, before the
// client acknowledges the server's limits, and takes any number of
// connections: so the connections are accepted here, each is checked once
// (whose process holds it), and only then handed to the gRPC server for its
// caller. Administrators' connections all go to theirs; of the connections of
// everyone else only a few at a time go to the other server, and any beyond
// them are closed at once, so a caller who is not an administrator cannot
// make the service hold more than those few connections' worth.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // administrators are open at once.
  ApiListener(CallerCheck check, int max_guest_connections);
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
  // Stops accepting and closes the listening socket; connections already
  // handed over stay with their server. Any thread, any number of times.
  void stop();

 private:
  void run();
  void drain_wake();
  void accept_pending();
  void hand_over(win::SOCKET connection, bool administrator);

  const CallerCheck check_;
  const int max_guests_;
  win::SOCKET listening_ = win::INVALID_SOCKET;
  // A datagram socket on 127.0.0.1 that stop sends to, so that the wait
  // ends; anyone may send to it, so only `stopping_` says whether to stop.
  win::SOCKET wake_ = win::INVALID_SOCKET;
  win::SOCKADDR_IN wake_address_{};
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  grpc::Server* administrators_ = nullptr;
  grpc::Server* others_ = nullptr;
  // A duplicate of the socket of each guest connection open now: gRPC shuts
  // the socket down when it ends the connection, which the duplicate shows,
  // and that frees the connection's place.
  std::vector<win::SOCKET> guests_;
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace kalvo
