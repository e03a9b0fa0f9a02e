// The management API's listening socket, and what becomes of each connection
// on it. gRPC takes any number of connections, and every call a connection
// opens, however many, before the client acknowledges the server's limits:
// so the connections are accepted here, each is checked once (whose process
// holds it), and only then handed over for its caller. Of the connections of
// callers who are not administrators only a few at a time are taken, and
// only part of them of any one caller, each relayed to their own server
// (ApiRelay), which closes a connection whose client opens more calls than
// that server takes or that stays idle; any connections beyond those are
// closed at once. So a caller who is not an administrator cannot make the
// service hold more than those few connections' worth of calls, nor keep
// the others from asking what the service is. Administrators' connections
// are relayed the same way to their own server, many at once with no idle
// limit, so that no client can make that server hold more calls than it
// takes either; when all their places are taken, the connection that has
// had no call open longest gives its place to the new one, and where every
// one carries a call, the new one is told so by a third server, which
// answers every call with "too many connections".
//
// Accepting and checking are apart: one thread only takes connections off
// the backlog, so that a flood of connections never fills it and an
// administrator's connection is always taken in at once, and a few threads
// check them, the newest first. What a flood may make wait is bounded: the
// oldest unchecked connections beyond a limit are closed unchecked (a
// client whose connection is closed so connects again).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Who holds a connection.
struct ApiCaller {
  bool administrator = false;
  std::uint32_t process = 0;  // 0: not known
};

class ApiListener {
 public:
  // Who holds the connection of `peer` ("ipv4:A.B.C.D:PORT", as gRPC names
  // one), just accepted on the listening port `port`. Called on several
  // threads at once.
  using CallerCheck = std::function<ApiCaller(const std::string& peer, int port)>;

  struct Limits {
    ApiRelay::Limits administrators;  // their connections_per_caller and idle unused
    ApiRelay::Limits others;
    // The administrators' connections told that there are too many, at once.
    ApiRelay::Limits refused;
  };

  ApiListener(CallerCheck check, Limits limits);
  ~ApiListener();  // stops
  ApiListener(const ApiListener&) = delete;
  ApiListener& operator=(const ApiListener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port), never sharing the port
  // with another socket; false when the port is taken or is not a port.
  bool listen(int port);
  // The port listened on; 0 before listen succeeded.
  int port() const { return port_; }

  // Accepts connections on a thread of its own until stop, handing
  // administrators' to `administrators` and the others' to `others`;
  // `refusals` answers the administrators' connections for which there is
  // no place. The servers must be started and stay alive until stop
  // returns.
  void start(grpc::Server& administrators, grpc::Server& others, grpc::Server& refusals);
  // Stops accepting and closes the listening socket; the relayed
  // connections end. Any thread, any number of times.
  void stop();

 private:
  struct Unchecked {
    win::SOCKET connection;
    std::string peer;
  };

  void run();
  void accept_pending();
  void check_connections();
  void hand_over(win::SOCKET connection, const ApiCaller& caller);

  const CallerCheck check_;
  win::SOCKET listening_ = win::INVALID_SOCKET;
  // Ends the wait for connections when stop is called; anyone may send to
  // it, so only `stopping_` says whether to stop.
  PollWaker wake_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  // Administrators' connections are relayed too: gRPC takes every call a
  // connection opens before its client acknowledges the limit of calls, so
  // even an administrator's client could make the service hold any number.
  ApiRelay administrators_;
  ApiRelay guests_;  // the connections of everyone else
  ApiRelay refused_;  // administrators' for which there is no place
  std::mutex unchecked_mu_;
  std::condition_variable unchecked_cv_;
  std::deque<Unchecked> unchecked_;  // under unchecked_mu_, the newest last
  bool checking_ = false;            // under unchecked_mu_: the checkers run
  std::vector<std::thread> checkers_;
  std::mutex stop_mu_;
  std::thread thread_;
};

}  // namespace kalvo
