#include "service/loopback_socket.h"

#include <cstdint>

namespace kalvo {
namespace {

bool same_address(const win::SOCKADDR_IN& a, const win::SOCKADDR_IN& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool set_non_blocking(win::SOCKET s) {
  std::uint32_t non_blocking = 1;
  return win::ioctlsocket(s, win::WS_FIONBIO, &non_blocking) == 0;
}

// The connection of `connector` (whose address is `local`) off `listening`,
// closing any other that comes first; INVALID_SOCKET after `limit`.
win::SOCKET accept_own(win::SOCKET listening, const win::SOCKADDR_IN& local, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    win::SOCKADDR_IN peer{};
    int length = sizeof peer;
    win::SOCKET accepted = win::accept(listening, as_address(&peer), &length);
    if (accepted != win::INVALID_SOCKET) {
      if (same_address(peer, local)) return accepted;
      close_socket(accepted);
      continue;
    }
    if (win::wsa_get_last_error() != win::WSAEWOULDBLOCK) return win::INVALID_SOCKET;
    // Rounded up, so 0.4 ms left polls for 1 ms; rounding down would give a zero wait and spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return win::INVALID_SOCKET;
    win::WSAPOLLFD pending{listening, win::WS_POLLRDNORM, 0};
    // A poll that times out returns 0, not an error, so accept gets one more try before the
    // deadline check ends the loop.
    if (win::wsa_poll(&pending, 1, static_cast<int>(left.count())) == win::SOCKET_ERROR) return win::INVALID_SOCKET;
  }
}

}  // namespace

win::SOCKET bound_loopback_socket(int type, int port, win::SOCKADDR_IN* address, bool reuse_address) {
  const win::SOCKET s = win::socket(win::WS_AF_INET, type, 0);
  if (s == win::INVALID_SOCKET) return s;
  if (reuse_address) {
    const win::BOOL on = 1;
    win::setsockopt(s, win::WS_SOL_SOCKET, win::WS_SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  *address = win::SOCKADDR_IN{};
  address->sin_family = win::WS_AF_INET;
  address->sin_addr.s_addr = win::ws_htonl(win::WS_INADDR_LOOPBACK);
  address->sin_port = win::ws_htons(static_cast<std::uint16_t>(port));
  int length = sizeof *address;
  // With port 0 bind picks the port, and getsockname then writes it over the 0 in *address.
  if (!set_non_blocking(s) || win::bind(s, as_address(address), length) != 0 ||
      win::getsockname(s, as_address(address), &length) != 0) {
    win::closesocket(s);
    return win::INVALID_SOCKET;
  }
  return s;
}

void close_socket(win::SOCKET& s) {
  if (s != win::INVALID_SOCKET) win::closesocket(s);
  s = win::INVALID_SOCKET;
}

bool loopback_pair(win::SOCKET* first, win::SOCKET* second, std::chrono::milliseconds limit) {
  win::SOCKADDR_IN address{}, local{};
  win::SOCKET listening = bound_loopback_socket(win::WS_SOCK_STREAM, 0, &address, false);
  win::SOCKET connector = win::socket(win::WS_AF_INET, win::WS_SOCK_STREAM, 0);
  win::SOCKET accepted = win::INVALID_SOCKET;
  int length = sizeof local;
  // A non-blocking connect normally reports WSAEWOULDBLOCK while under way. The connector's own
  // address is read after connect, because connect is what gives this unbound socket its port.
  if (listening != win::INVALID_SOCKET && connector != win::INVALID_SOCKET && win::listen(listening, 1) == 0 &&
      set_non_blocking(connector) &&
      (win::connect(connector, as_address(&address), sizeof address) == 0 ||
       win::wsa_get_last_error() == win::WSAEWOULDBLOCK) &&
      win::getsockname(connector, as_address(&local), &length) == 0) {
    // Accepted means made: the connector's side is connected too.
    accepted = accept_own(listening, local, limit);
  }
  close_socket(listening);
  if (accepted == win::INVALID_SOCKET) {
    close_socket(connector);
    return false;
  }
  *first = accepted;
  *second = connector;
  return true;
}

bool PollWaker::open() {
  // Reopening first releases the earlier socket, which would otherwise leak.
  close();
  socket_ = bound_loopback_socket(win::WS_SOCK_DGRAM, 0, &address_, false);
  return socket_ != win::INVALID_SOCKET;
}

void PollWaker::close() { close_socket(socket_); }

void PollWaker::wake() {
  if (socket_ == win::INVALID_SOCKET) return;
  const char wake = 0;
  win::sendto(socket_, &wake, 1, 0, as_address(&address_), sizeof address_);
}

void PollWaker::drain() {
  char datagram[64];
  // The socket is non-blocking, so recv fails once the queue is empty and ends the loop; an empty
  // datagram returns 0 and is still taken.
  while (win::recv(socket_, datagram, sizeof datagram, 0) >= 0) {
  }
}

}  // namespace kalvo
