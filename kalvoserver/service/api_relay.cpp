#include "service/api_relay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <spdlog/spdlog.h>

#include "service/http2_stream_watch.h"

namespace kalvo {
namespace {

// What one direction of a connection holds between a read and the writes
// that pass it on: a few HTTP/2 frames of the default size.
constexpr std::size_t kRelayBufferBytes = 32 << 10;
// A loopback pair is made at once; only another process racing for its
// listening port delays it.
constexpr auto kPairLimit = std::chrono::seconds(1);
constexpr short kSocketEnded = win::WS_POLLHUP | win::WS_POLLERR | win::WS_POLLNVAL;

}  // namespace

// Bytes read from one side and not yet written to the other (a type of
// this file, named apart from every other in the library).
class RelayBuffer {
 public:
  bool empty() const { return begin_ == end_; }
  bool has_room() const { return end_ < bytes_.size(); }
  char* room() { return bytes_.data() + end_; }
  int room_bytes() const { return static_cast<int>(bytes_.size() - end_); }
  void filled(int n) { end_ += static_cast<std::size_t>(n); }
  const char* data() const { return bytes_.data() + begin_; }
  int size() const { return static_cast<int>(end_ - begin_); }
  void taken(int n) {
    begin_ += static_cast<std::size_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  std::array<char, kRelayBufferBytes> bytes_;
  std::size_t begin_ = 0, end_ = 0;
};

namespace {

// The events to wait for on a side that reads into `in` and writes from `out`.
short relay_events(const RelayBuffer& in, const RelayBuffer& out) {
  return static_cast<short>((in.has_room() ? win::WS_POLLRDNORM : 0) | (out.empty() ? 0 : win::WS_POLLWRNORM));
}

// Writes what `from` holds to `to` as far as it takes it; false once `to`
// has failed.
bool relay_write(RelayBuffer& from, win::SOCKET to) {
  while (!from.empty()) {
    const int n = win::send(to, from.data(), from.size(), 0);
    if (n > 0) {
      from.taken(n);
      continue;
    }
    return n < 0 && win::wsa_get_last_error() == win::WSAEWOULDBLOCK;
  }
  return true;
}

void set_no_delay(win::SOCKET s) {
  const win::BOOL on = 1;
  win::setsockopt(s, win::WS_IPPROTO_TCP, win::WS_TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

struct ApiRelay::Link {
  Link(win::SOCKET client_socket, win::SOCKET server_socket, std::uint32_t of, int max_streams)
      : client(client_socket), server(server_socket), caller(of), watch(max_streams),
        last_call(std::chrono::steady_clock::now()) {}

  win::SOCKET client;  // the accepted connection
  win::SOCKET server;  // the pair's end whose other end the server holds
  std::uint32_t caller;
  RelayBuffer up;      // from the client, to the server
  RelayBuffer down;    // from the server, to the client
  Http2StreamWatch watch;
  // When the client last opened a call or the last open one ended (or when
  // it came), whether a call is open then, and the watch's last stream then:
  // written by the relay thread under mu_.
  std::chrono::steady_clock::time_point last_call;
  bool calls_open = false;
  std::uint32_t last_stream = 0;
  // Set under mu_ when its place has gone to a new connection: the relay
  // thread ends it.
  std::atomic<bool> yielding{false};
};

ApiRelay::ApiRelay(Limits limits) : limits_(limits) {}

ApiRelay::~ApiRelay() { stop(); }

bool ApiRelay::start(grpc::Server& server) {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  if (thread_.joinable()) return false;
  server_ = &server;
  std::lock_guard<std::mutex> lock(mu_);
  if (!waker_.open()) return false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

ApiRelay::Taken ApiRelay::add(win::SOCKET client, std::uint32_t caller) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return Taken::kStopped;
  if (limits_.connections_per_caller > 0) {
    const auto held = callers_.find(caller);
    if (held != callers_.end() && held->second >= limits_.connections_per_caller) return Taken::kCallerFull;
  }
  if (connections_ >= limits_.connections) {
    Link* quiet = quiet_link(std::chrono::steady_clock::now());
    if (!quiet) return Taken::kFull;
    quiet->yielding = true;
  }
  pending_.push_back({client, caller});
  ++connections_;
  ++callers_[caller];
  waker_.wake();
  return Taken::kYes;
}

ApiRelay::Link* ApiRelay::quiet_link(std::chrono::steady_clock::time_point now) {
  if (limits_.yield_after == std::chrono::milliseconds::zero()) return nullptr;
  Link* quietest = nullptr;
  for (const auto& link : links_) {
    if (link->yielding || link->calls_open || now - link->last_call < limits_.yield_after) continue;
    if (!quietest || link->last_call < quietest->last_call) quietest = link.get();
  }
  return quietest;
}

void ApiRelay::gone(std::uint32_t caller) {
  --connections_;
  const auto held = callers_.find(caller);
  if (held != callers_.end() && --held->second <= 0) callers_.erase(held);
}

void ApiRelay::stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    waker_.wake();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (Pending& waiting : pending_) {
    close_socket(waiting.client);
    gone(waiting.caller);
  }
  pending_.clear();
  waker_.close();
}

int ApiRelay::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void ApiRelay::run() {
  std::vector<win::WSAPOLLFD> watched;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_) break;
    }
    open_links();
    watched.assign({{waker_.socket(), win::WS_POLLRDNORM, 0}});
    for (const auto& link : links_) {
      watched.push_back({link->client, relay_events(link->up, link->down), 0});
      watched.push_back({link->server, relay_events(link->down, link->up), 0});
    }
    if (win::wsa_poll(watched.data(), static_cast<std::uint32_t>(watched.size()),
                      poll_timeout_ms(std::chrono::steady_clock::now())) == win::SOCKET_ERROR) {
      spdlog::error("The API relay stopped: WSAPoll failed with {}", win::wsa_get_last_error());
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
      break;
    }
    if (watched[0].revents != 0) waker_.drain();
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = links_.size(); i-- > 0;) {
      Link& link = *links_[i];
      if (link.yielding) {
        spdlog::debug("API connection {} closed: its place went to a new connection, as it had no call open", link.client);
      } else if (relay(link, watched[1 + 2 * i].revents, watched[2 + 2 * i].revents)) {
        const bool open = link.watch.open_streams() > 0;
        if (link.watch.last_client_stream() != link.last_stream || open != link.calls_open) {
          std::lock_guard<std::mutex> lock(mu_);
          link.last_stream = link.watch.last_client_stream();
          link.calls_open = open;
          link.last_call = now;
          continue;
        }
        if (limits_.idle == std::chrono::milliseconds::zero() || now - link.last_call < limits_.idle) continue;
        spdlog::debug("API connection {} closed: no call for {} ms", link.client, limits_.idle.count());
      }
      end(link);
      std::lock_guard<std::mutex> lock(mu_);
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const auto& link : links_) end(*link);
  std::lock_guard<std::mutex> lock(mu_);
  links_.clear();
}

int ApiRelay::poll_timeout_ms(std::chrono::steady_clock::time_point now) const {
  if (links_.empty() || limits_.idle == std::chrono::milliseconds::zero()) return -1;
  auto first = links_.front()->last_call;
  for (const auto& link : links_) first = std::min(first, link->last_call);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first + limits_.idle - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void ApiRelay::open_links() {
  std::vector<Pending> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken.swap(pending_);
  }
  for (const Pending& next : taken) {
    win::SOCKET ours = win::INVALID_SOCKET, theirs = win::INVALID_SOCKET;
    if (!loopback_pair(&ours, &theirs, kPairLimit)) {
      spdlog::error("API connection {} closed: no loopback pair to relay it ({})", next.client,
                    win::wsa_get_last_error());
      win::closesocket(next.client);
      std::lock_guard<std::mutex> lock(mu_);
      gone(next.caller);
      continue;
    }
    set_no_delay(ours);
    set_no_delay(theirs);
    {
      std::lock_guard<std::mutex> lock(mu_);
      links_.push_back(std::make_unique<Link>(next.client, ours, next.caller, limits_.streams));
    }
    // gRPC takes a connection as the descriptor its socket is.
    spdlog::debug("API connection {} relayed to its server as fd:{}", next.client, theirs);
    grpc::AddInsecureChannelFromFd(server_, static_cast<int>(theirs));
  }
}

// Reads what each side has, through the watch, and passes it on; false once
// the link is to end.
bool ApiRelay::relay(Link& link, short client_events, short server_events) {
  struct Side {
    win::SOCKET from;
    RelayBuffer& into;
    short events;
    bool client;
  };
  for (const Side& side : {Side{link.client, link.up, client_events, true},
                           Side{link.server, link.down, server_events, false}}) {
    if (!(side.events & (win::WS_POLLRDNORM | kSocketEnded))) continue;
    // A side that has ended while the other still holds what it read before
    // is not waited for.
    if (!side.into.has_room()) {
      if (side.events & kSocketEnded) return false;
      continue;
    }
    const int n = win::recv(side.from, side.into.room(), side.into.room_bytes(), 0);
    if (n == 0) return false;
    if (n < 0) {
      if (win::wsa_get_last_error() == win::WSAEWOULDBLOCK) continue;
      return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(side.into.room());
    const auto verdict = side.client ? link.watch.from_client(bytes, static_cast<std::size_t>(n))
                                     : link.watch.from_server(bytes, static_cast<std::size_t>(n));
    if (verdict != Http2StreamWatch::Verdict::kGoOn) {
      spdlog::warn("API connection {} closed: {}", link.client, verdict_text(verdict));
      return false;
    }
    side.into.filled(n);
  }
  return relay_write(link.up, link.server) && relay_write(link.down, link.client);
}

// Passes on what each side can still take of what was read, and closes both.
// The place is free before the client can see its connection end.
void ApiRelay::end(Link& link) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone(link.caller);
  }
  relay_write(link.up, link.server);
  relay_write(link.down, link.client);
  close_socket(link.client);
  close_socket(link.server);
}

}  // namespace kalvo
