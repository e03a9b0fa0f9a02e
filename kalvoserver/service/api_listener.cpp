#include "service/api_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <spdlog/spdlog.h>

namespace kalvo {
namespace {

// Connections taken off the backlog before they are checked together.
constexpr int kAcceptBatch = 64;

std::string peer_text(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return fmt::format("ipv4:{}:{}", address, ntohs(peer.sin_port));
}

}  // namespace

ApiListener::ApiListener(CallerCheck check, int max_guest_connections)
    : check_(std::move(check)), max_guests_(max_guest_connections) {}

ApiListener::~ApiListener() { stop(); }

bool ApiListener::listen(int port) {
  if (port < 0 || port > 65535 || listen_fd_ >= 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A port left in TIME_WAIT by the last run may be taken again; one another
  // socket listens on may not, with or without SO_REUSEPORT on that socket.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  return true;
}

void ApiListener::start(grpc::Server& administrators, grpc::Server& others) {
  administrators_ = &administrators;
  others_ = &others;
  thread_ = std::thread([this] { run(); });
}

void ApiListener::stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_fd_})
    if (fd >= 0) ::close(fd);
  listen_fd_ = wake_fd_ = -1;
  for (int guest : guests_) ::close(guest);
  guests_.clear();
}

void ApiListener::run() {
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign({{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
    for (int guest : guests_) watched.push_back({guest, 0, 0});  // POLLHUP is always reported
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      spdlog::error("The API listener stopped: poll failed with {}", errno);
      return;
    }
    if (watched[1].revents != 0) return;
    for (std::size_t i = watched.size(); i-- > 2;) {
      if (watched[i].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        ::close(guests_[i - 2]);
        guests_.erase(guests_.begin() + static_cast<std::ptrdiff_t>(i - 2));
      }
    }
    if (watched[0].revents != 0) accept_pending();
  }
}

void ApiListener::accept_pending() {
  std::vector<int> accepted;
  std::vector<std::string> peers;
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    accepted.push_back(fd);
    peers.push_back(peer_text(peer));
  }
  if (accepted.empty()) return;
  const std::vector<bool> administrators = check_(peers);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const bool administrator = i < administrators.size() && administrators[i];
    if (!administrator) spdlog::debug("API connection fd:{} from {}: not an administrator's", accepted[i], peers[i]);
    hand_over(accepted[i], administrator);
  }
}

void ApiListener::hand_over(int fd, bool administrator) {
  // As gRPC's own listener does: its calls are small and each waits for its
  // answer.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (administrator) {
    grpc::AddInsecureChannelFromFd(administrators_, fd);
    return;
  }
  const int watch = static_cast<int>(guests_.size()) < max_guests_ ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watch < 0) {
    spdlog::debug("API connection fd:{} closed: {} connections of others than administrators are open", fd,
                  guests_.size());
    ::close(fd);
    return;
  }
  guests_.push_back(watch);
  grpc::AddInsecureChannelFromFd(others_, fd);
}

}  // namespace kalvo
