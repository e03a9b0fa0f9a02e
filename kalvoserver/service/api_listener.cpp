#include "service/api_listener.h"

#include <cstdint>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <spdlog/spdlog.h>

#include "service/loopback_socket.h"

namespace kalvo {
namespace {

// Connections taken off the backlog before they are checked together.
constexpr int kAcceptBatch = 64;

std::string peer_text(const win::SOCKADDR_IN& peer) {
  const std::uint32_t a = win::ws_ntohl(peer.sin_addr.s_addr);
  return fmt::format("ipv4:{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                     win::ws_ntohs(peer.sin_port));
}

}  // namespace

ApiListener::ApiListener(CallerCheck check, int max_guest_connections, int max_guest_streams)
    : check_(std::move(check)), guests_(max_guest_connections, max_guest_streams) {}

ApiListener::~ApiListener() { stop(); }

bool ApiListener::listen(int port) {
  if (port < 0 || port > 65535 || listening_ != win::INVALID_SOCKET) return false;
  // A port left in TIME_WAIT by the last run may be taken again; one another
  // socket listens on may not, whatever options that socket has.
  win::SOCKADDR_IN address{};
  const win::SOCKET s = bound_loopback_socket(win::WS_SOCK_STREAM, port, &address, true);
  if (s == win::INVALID_SOCKET) return false;
  if (win::listen(s, win::WS_SOMAXCONN) != 0 || !wake_.open()) {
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
  if (!guests_.start(others)) spdlog::error("The API relay did not start: others than administrators are refused");
  thread_ = std::thread([this] { run(); });
}

void ApiListener::stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_ = true;
  wake_.wake();
  if (thread_.joinable()) thread_.join();
  close_socket(listening_);
  wake_.close();
  guests_.stop();
}

void ApiListener::run() {
  while (!stopping_) {
    win::WSAPOLLFD watched[] = {{listening_, win::WS_POLLRDNORM, 0}, {wake_.socket(), win::WS_POLLRDNORM, 0}};
    if (win::wsa_poll(watched, 2, -1) == win::SOCKET_ERROR) {
      spdlog::error("The API listener stopped: WSAPoll failed with {}", win::wsa_get_last_error());
      return;
    }
    if (watched[1].revents != 0) wake_.drain();
    if (watched[0].revents != 0 && !stopping_) accept_pending();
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
  if (administrator) {
    // gRPC takes a connection as the descriptor its socket is.
    grpc::AddInsecureChannelFromFd(administrators_, static_cast<int>(connection));
    return;
  }
  if (!guests_.add(connection)) {
    spdlog::debug("API connection {} closed: {} connections of others than administrators are open", connection,
                  guests_.connections());
    win::closesocket(connection);
  }
}

}  // namespace kalvo
