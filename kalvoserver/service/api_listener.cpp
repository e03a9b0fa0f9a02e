#include "service/api_listener.h"

#include <cstdint>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <spdlog/spdlog.h>

#include "service/loopback_socket.h"

namespace kalvo {
namespace {

// Connections taken off the backlog at one wake of the accepting thread.
constexpr int kAcceptBatch = 256;
// Connections accepted and not yet checked: beyond them the oldest are
// closed unchecked.
constexpr std::size_t kMaxUnchecked = 512;
// Threads that check connections.
constexpr int kCheckers = 2;

std::string peer_text(const win::SOCKADDR_IN& peer) {
  const std::uint32_t a = win::ws_ntohl(peer.sin_addr.s_addr);
  return fmt::format("ipv4:{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                     win::ws_ntohs(peer.sin_port));
}

// True when the client has ended the connection already with nothing sent
// before its end (opened and closed at once, as a flood does): its end of
// the stream has come, or it was reset. `polled` holds what a poll of it
// just found.
bool ended_by_client(const win::WSAPOLLFD& polled) {
  std::uint32_t waiting = 1;
  return (polled.revents & (win::WS_POLLHUP | win::WS_POLLERR | win::WS_POLLNVAL)) != 0 ||
         ((polled.revents & win::WS_POLLRDNORM) != 0 &&
          win::ioctlsocket(polled.fd, win::WS_FIONREAD, &waiting) == 0 && waiting == 0);
}

}  // namespace

ApiListener::ApiListener(CallerCheck check, Limits limits)
    : check_(std::move(check)), administrators_(limits.administrators), guests_(limits.others),
      refused_(limits.refused) {}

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

void ApiListener::start(grpc::Server& administrators, grpc::Server& others, grpc::Server& refusals) {
  if (!administrators_.start(administrators)) spdlog::error("The API relay of administrators did not start");
  if (!guests_.start(others)) spdlog::error("The API relay did not start: others than administrators are refused");
  if (!refused_.start(refusals)) spdlog::error("The API relay of refusals did not start");
  {
    std::lock_guard<std::mutex> lock(unchecked_mu_);
    checking_ = true;
  }
  for (int i = 0; i < kCheckers; ++i) checkers_.emplace_back([this] { check_connections(); });
  thread_ = std::thread([this] { run(); });
}

void ApiListener::stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_ = true;
  wake_.wake();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(unchecked_mu_);
    checking_ = false;
  }
  unchecked_cv_.notify_all();
  for (std::thread& checker : checkers_) checker.join();
  checkers_.clear();
  for (Unchecked& waiting : unchecked_) close_socket(waiting.connection);
  unchecked_.clear();
  close_socket(listening_);
  wake_.close();
  guests_.stop();
  administrators_.stop();
  refused_.stop();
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
  std::vector<Unchecked> accepted;
  for (int i = 0; i < kAcceptBatch; ++i) {
    win::SOCKADDR_IN peer{};
    int length = sizeof peer;
    const win::SOCKET connection = win::accept(listening_, as_address(&peer), &length);
    if (connection == win::INVALID_SOCKET) break;
    accepted.push_back({connection, peer_text(peer)});
  }
  if (accepted.empty()) return;
  // A connection whose client has ended it already (opened and closed at
  // once, as a flood does) is closed here, with no check: its end of the
  // stream has come, with nothing before it.
  std::vector<win::WSAPOLLFD> ends;
  for (const Unchecked& connection : accepted) ends.push_back({connection.connection, win::WS_POLLRDNORM, 0});
  if (win::wsa_poll(ends.data(), static_cast<std::uint32_t>(ends.size()), 0) != win::SOCKET_ERROR) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (ended_by_client(ends[i])) {
        close_socket(accepted[i].connection);
        continue;
      }
      if (kept != i) accepted[kept] = std::move(accepted[i]);
      ++kept;
    }
    accepted.resize(kept);
  }
  std::vector<Unchecked> dropped, ended;
  {
    std::lock_guard<std::mutex> lock(unchecked_mu_);
    for (Unchecked& connection : accepted) unchecked_.push_back(std::move(connection));
    // Full: the waiting connections that their clients ended meanwhile go
    // first (one poll of them all), so that a flood faster than the
    // checkers pushes out its own connections, not the live ones of others.
    if (unchecked_.size() > kMaxUnchecked) {
      std::vector<win::WSAPOLLFD> waiting;
      for (const Unchecked& connection : unchecked_) waiting.push_back({connection.connection, win::WS_POLLRDNORM, 0});
      if (win::wsa_poll(waiting.data(), static_cast<std::uint32_t>(waiting.size()), 0) != win::SOCKET_ERROR) {
        std::deque<Unchecked> live;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
          if (ended_by_client(waiting[i])) {
            ended.push_back(std::move(unchecked_[i]));
          } else {
            live.push_back(std::move(unchecked_[i]));
          }
        }
        unchecked_.swap(live);
      }
    }
    while (unchecked_.size() > kMaxUnchecked) {
      dropped.push_back(std::move(unchecked_.front()));
      unchecked_.pop_front();
    }
  }
  unchecked_cv_.notify_all();
  if (!dropped.empty())
    spdlog::debug("API connections: {} closed unchecked, {} others were newer", dropped.size(), kMaxUnchecked);
  for (Unchecked& connection : dropped) close_socket(connection.connection);
  for (Unchecked& connection : ended) close_socket(connection.connection);
}

// The newest connection first: under a flood the one just made, an
// administrator's among them, is not made to wait behind every older one.
void ApiListener::check_connections() {
  for (;;) {
    Unchecked next;
    {
      std::unique_lock<std::mutex> lock(unchecked_mu_);
      unchecked_cv_.wait(lock, [this] { return !checking_ || !unchecked_.empty(); });
      if (!checking_) return;
      next = std::move(unchecked_.back());
      unchecked_.pop_back();
    }
    // Looked at again: a flood's connections are mostly ended by the time
    // they come up here. Checking and relaying each costs far more than the
    // flood pays to make it, and a flood that outran the checkers would push
    // everyone else's connections, an administrator's among them, out
    // unchecked.
    win::WSAPOLLFD polled{next.connection, win::WS_POLLRDNORM, 0};
    if (win::wsa_poll(&polled, 1, 0) != win::SOCKET_ERROR && ended_by_client(polled)) {
      close_socket(next.connection);
      continue;
    }
    const ApiCaller caller = check_(next.peer, port_);
    if (!caller.administrator)
      spdlog::debug("API connection {} from {}: not an administrator's", next.connection, next.peer);
    hand_over(next.connection, caller);
  }
}

void ApiListener::hand_over(win::SOCKET connection, const ApiCaller& caller) {
  // As gRPC's own listener does: its calls are small and each waits for its
  // answer.
  const win::BOOL on = 1;
  win::setsockopt(connection, win::WS_IPPROTO_TCP, win::WS_TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (caller.administrator) {
    const ApiRelay::Taken taken = administrators_.add(connection, caller.process);
    if (taken == ApiRelay::Taken::kYes) return;
    if (taken == ApiRelay::Taken::kFull) {
      // Told why, so that the tool can say it; closed only when too many
      // are being told at once.
      const bool told = refused_.add(connection, caller.process) == ApiRelay::Taken::kYes;
      spdlog::warn("API connection {} of an administrator refused: all {} places are in use{}", connection,
                   administrators_.limits().connections, told ? "" : "; closed");
      if (told) return;
    }
    win::closesocket(connection);
    return;
  }
  const ApiRelay::Taken taken = guests_.add(connection, caller.process);
  if (taken == ApiRelay::Taken::kYes) return;
  if (taken == ApiRelay::Taken::kCallerFull)
    spdlog::debug("API connection {} closed: process {} holds {} connections already", connection, caller.process,
                  guests_.limits().connections_per_caller);
  else
    spdlog::debug("API connection {} closed: {} connections of others than administrators are open", connection,
                  guests_.connections());
  win::closesocket(connection);
}

}  // namespace kalvo
