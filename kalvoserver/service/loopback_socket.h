// The loopback sockets the management API makes for itself, through the
// Winsock stand-in: a socket bound to 127.0.0.1, a connected pair of them,
// and a socket that ends another thread's WSAPoll.
#pragma once

#include <chrono>

#include "win/winsock.h"

namespace kalvo {

inline win::SOCKADDR* as_address(win::SOCKADDR_IN* address) { return reinterpret_cast<win::SOCKADDR*>(address); }

// A non-blocking socket of `type` bound to 127.0.0.1:`port` (0: a free one),
// its address in `*address`; INVALID_SOCKET when the port is taken or another
// call fails. With `reuse_address` it may take a port a closed socket left
// in TIME_WAIT.
win::SOCKET bound_loopback_socket(int type, int port, win::SOCKADDR_IN* address, bool reuse_address);

// Closes `s` unless it is INVALID_SOCKET, and makes it INVALID_SOCKET.
void close_socket(win::SOCKET& s);

// Two non-blocking stream sockets connected to each other on loopback, the
// way a program without socketpair makes them: a listening socket on a free
// port that lives only until its one connection is made, whose accepted
// connection is taken only when its peer is the socket that connected (any
// other process's is closed). False when no pair was made within `limit`.
bool loopback_pair(win::SOCKET* first, win::SOCKET* second, std::chrono::milliseconds limit);

// A datagram socket on 127.0.0.1 that a thread waiting in WSAPoll watches,
// so that another thread can end the wait. Anyone may send to it, so a wake
// only says to look again at what the waiting thread checks. Not copyable.
class PollWaker {
 public:
  PollWaker() = default;
  ~PollWaker() { close(); }
  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;

  bool open();
  void close();
  // The socket to watch for WS_POLLRDNORM.
  win::SOCKET socket() const { return socket_; }
  // Ends the wait. Any thread.
  void wake();
  // Takes what wake sent, so the next wait waits again.
  void drain();

 private:
  win::SOCKET socket_ = win::INVALID_SOCKET;
  win::SOCKADDR_IN address_{};
};

}  // namespace kalvo
