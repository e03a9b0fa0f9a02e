#include "service/api_listener.h"

#include <cstdint>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <spdlog/spdlog.h>

#include "win/process.h"

namespace kalvo {
namespace {

// Connections taken off the backlog before they are checked together.
constexpr int kAcceptBatch = 64;

std::string peer_text(const win::SOCKADDR_IN& peer) {
  const std::uint32_t a = win::ws_ntohl(peer.sin_addr.s_addr);
  return fmt::format("ipv4:{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                     win::ws_ntohs(peer.sin_port));
}

win::SOCKADDR* as_address(win::SOCKADDR_IN* address) { return reinterpret_cast<win::SOCKADDR*>(address); }

// A non-blocking socket bound to 127.0.0.1:`port`, its address in
// `*address`; INVALID_SOCKET when the port is taken or another call fails.
// The caller sets the socket's options through `configure` before it binds.
template <typename Configure>
win::SOCKET bound_loopback_socket(int type, int port, win::SOCKADDR_IN* address, Configure configure) {
  const win::SOCKET s = win::socket(win::WS_AF_INET, type, 0);
  if (s == win::INVALID_SOCKET) return s;
  std::uint32_t non_blocking = 1;
  configure(s);
  *address = win::SOCKADDR_IN{};
  address->sin_family = win::WS_AF_INET;
  address->sin_addr.s_addr = win::ws_htonl(win::WS_INADDR_LOOPBACK);
  address->sin_port = win::ws_htons(static_cast<std::uint16_t>(port));
  int length = sizeof *address;
  if (win::ioctlsocket(s, win::WS_FIONBIO, &non_blocking) != 0 || win::bind(s, as_address(address), length) != 0 ||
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

}  // namespace

ApiListener::ApiListener(CallerCheck check, int max_guest_connections)
    : check_(std::move(check)), max_guests_(max_guest_connections) {}

ApiListener::~ApiListener() { stop(); }

bool ApiListener::listen(int port) {
  if (port < 0 || port > 65535 || listening_ != win::INVALID_SOCKET) return false;
  // A port left in TIME_WAIT by the last run may be taken again; one another
  // socket listens on may not, whatever options that socket has.
  win::SOCKADDR_IN address{};
  const win::SOCKET s = bound_loopback_socket(win::WS_SOCK_STREAM, port, &address, [](win::SOCKET fresh) {
    const win::BOOL on = 1;
    win::setsockopt(fresh, win::WS_SOL_SOCKET, win::WS_SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  });
  if (s == win::INVALID_SOCKET) return false;
  if (win::listen(s, win::WS_SOMAXCONN) != 0) {
    win::closesocket(s);
    return false;
  }
  wake_ = bound_loopback_socket(win::WS_SOCK_DGRAM, 0, &wake_address_, [](win::SOCKET) {});
  if (wake_ == win::INVALID_SOCKET) {
    win::closesocket(s);
    return false;
  }
  listening_ = s;
  port_ = win::ws_ntohs(address.sin_port);
  stopping_ = false;
  return true;
}

void ApiListener::start(grpc::Server& administrators, grpc::Server& others) {
  administrators_ = &administrators;
  others_ = &others;
  thread_ = std::thread([this] { run(); });
}

void ApiListener::stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_ = true;
  if (wake_ != win::INVALID_SOCKET) {
    const char wake = 0;
    win::sendto(wake_, &wake, 1, 0, as_address(&wake_address_), sizeof wake_address_);
  }
  if (thread_.joinable()) thread_.join();
  close_socket(listening_);
  close_socket(wake_);
  for (win::SOCKET& guest : guests_) close_socket(guest);
  guests_.clear();
}

void ApiListener::run() {
  std::vector<win::WSAPOLLFD> watched;
  while (!stopping_) {
    watched.assign({{listening_, win::WS_POLLRDNORM, 0}, {wake_, win::WS_POLLRDNORM, 0}});
    for (win::SOCKET guest : guests_) watched.push_back({guest, 0, 0});  // WS_POLLHUP is always reported
    if (win::wsa_poll(watched.data(), static_cast<std::uint32_t>(watched.size()), -1) == win::SOCKET_ERROR) {
      spdlog::error("The API listener stopped: WSAPoll failed with {}", win::wsa_get_last_error());
      return;
    }
    if (watched[1].revents != 0) drain_wake();
    for (std::size_t i = watched.size(); i-- > 2;) {
      if (watched[i].revents & (win::WS_POLLHUP | win::WS_POLLERR | win::WS_POLLNVAL)) {
        close_socket(guests_[i - 2]);
        guests_.erase(guests_.begin() + static_cast<std::ptrdiff_t>(i - 2));
      }
    }
    if (watched[0].revents != 0 && !stopping_) accept_pending();
  }
}

void ApiListener::drain_wake() {
  char datagram[64];
  while (win::recv(wake_, datagram, sizeof datagram, 0) >= 0) {
  }
}

void ApiListener::accept_pending() {
  std::vector<win::SOCKET> accepted;
  std::vector<std::string> peers;
  for (int i = 0; i < kAcceptBatch; ++i) {
    win::SOCKADDR_IN peer{};
    int length = sizeof peer;
    const win::SOCKET connection = win::accept(listening_, as_address(&peer), &length);
    if (connection == win::INVALID_SOCKET) break;
    accepted.push_back(connection);
    peers.push_back(peer_text(peer));
  }
  if (accepted.empty()) return;
  const std::vector<bool> administrators = check_(peers);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const bool administrator = i < administrators.size() && administrators[i];
    if (!administrator) spdlog::debug("API connection {} from {}: not an administrator's", accepted[i], peers[i]);
    hand_over(accepted[i], administrator);
  }
}

void ApiListener::hand_over(win::SOCKET connection, bool administrator) {
  // As gRPC's own listener does: its calls are small and each waits for its
  // answer.
  const win::BOOL on = 1;
  win::setsockopt(connection, win::WS_IPPROTO_TCP, win::WS_TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // gRPC takes a connection as the descriptor its socket is.
  const int descriptor = static_cast<int>(connection);
  if (administrator) {
    grpc::AddInsecureChannelFromFd(administrators_, descriptor);
    return;
  }
  win::SOCKET watch = win::INVALID_SOCKET;
  if (static_cast<int>(guests_.size()) < max_guests_) {
    win::WSAPROTOCOL_INFOW info{};
    if (win::wsa_duplicate_socket(connection, win::get_current_process_id(), &info) == 0)
      watch = win::wsa_socket(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, 0, 0);
  }
  if (watch == win::INVALID_SOCKET) {
    spdlog::debug("API connection {} closed: {} connections of others than administrators are open", connection,
                  guests_.size());
    win::closesocket(connection);
    return;
  }
  guests_.push_back(watch);
  grpc::AddInsecureChannelFromFd(others_, descriptor);
}

}  // namespace kalvo
