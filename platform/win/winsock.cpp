/*
 * Answers Winsock calls with the host's socket calls, translating constants, addresses and errors
 * on the way in and out. A SOCKET is the descriptor number itself, so there is no table of sockets
 * to keep in step. Failures are turned into Winsock codes and stored as the thread's last error,
 * which wsa_get_last_error reads back; a successful call does not clear it. A duplicated socket
 * travels inside the protocol structure from wsa_duplicate_socket to wsa_socket, which hands over
 * its ownership.
 */
#include "win/winsock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "win/handles.h"
#include "win/process.h"

namespace kalvo::win {
namespace {

int wsa_error_from_errno(int err) {
  switch (err) {
    case EINTR: return WSAEINTR;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // On Linux EWOULDBLOCK is the same number, so a label of its own would be a duplicate case.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case ENOTCONN: return WSAENOTCONN;
    case ECONNREFUSED: return WSAECONNREFUSED;
    // A host error without a case above ends up here, so a caller that must tell it apart needs a
    // new case.
    default: return WSAENETDOWN;
  }
}

// Returns SOCKET_ERROR so that int calls can return it directly; calls that return a SOCKET or
// bool discard it with a comma expression.
int wsa_fail(int wsa_error) {
  set_last_error(static_cast<DWORD>(wsa_error));
  return SOCKET_ERROR;
}

// Must run straight after the failing call, before anything else can change errno.
int fail_from_errno() { return wsa_fail(wsa_error_from_errno(errno)); }

// The host's answer for calls that return 0 or -1.
int result(int host_result) { return host_result == 0 ? 0 : fail_from_errno(); }

SOCKET socket_from(int fd) {
  if (fd >= 0) return static_cast<SOCKET>(fd);
  fail_from_errno();
  return INVALID_SOCKET;
}

// Every socket is a descriptor of the host; INVALID_SOCKET and values
// beyond any descriptor map to -1, which the host rejects as not a socket.
int fd_of(SOCKET s) { return s <= static_cast<SOCKET>(INT32_MAX) ? static_cast<int>(s) : -1; }

// On failure the Winsock error is already set, so callers only return SOCKET_ERROR.
bool to_host(const SOCKADDR* name, int namelen, sockaddr_in* host) {
  if (name == nullptr || namelen < static_cast<int>(sizeof(SOCKADDR_IN))) return wsa_fail(WSAEFAULT), false;
  const auto* in = reinterpret_cast<const SOCKADDR_IN*>(name);
  if (in->sin_family != WS_AF_INET) return wsa_fail(WSAEAFNOSUPPORT), false;
  *host = sockaddr_in{};
  host->sin_family = AF_INET;
  // Port and address are in network byte order on both sides, so they are copied without swapping.
  host->sin_port = in->sin_port;
  host->sin_addr.s_addr = in->sin_addr.s_addr;
  return true;
}

// Writes the host's IPv4 address back in Winsock's form; false when the
// caller's room is short.
bool from_host(const sockaddr_in& host, SOCKADDR* name, int* namelen) {
  if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(SOCKADDR_IN)))
    return wsa_fail(WSAEFAULT), false;
  auto* out = reinterpret_cast<SOCKADDR_IN*>(name);
  *out = SOCKADDR_IN{};
  out->sin_family = WS_AF_INET;
  out->sin_port = host.sin_port;
  out->sin_addr.s_addr = host.sin_addr.s_addr;
  *namelen = sizeof(SOCKADDR_IN);
  return true;
}

// setsockopt reads each value as a BOOL and passes the host an int of 0 or 1, so only on/off
// options fit this table.
struct OptionMapping {
  int level, optname, host_level, host_optname;
};
constexpr OptionMapping kOptions[] = {
    {WS_SOL_SOCKET, WS_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {WS_IPPROTO_TCP, WS_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
};

struct EventMapping {
  short winsock, host;
};
// Read in both directions, so each bit needs a single partner. For example, WS_POLLRDNORM |
// WS_POLLWRNORM (0x0110) becomes POLLIN | POLLOUT, and WS_POLLIN (0x0300) becomes POLLIN |
// POLLPRI.
constexpr EventMapping kEvents[] = {
    {WS_POLLRDNORM, POLLIN}, {WS_POLLRDBAND, POLLPRI}, {WS_POLLWRNORM, POLLOUT},
    {WS_POLLERR, POLLERR},   {WS_POLLHUP, POLLHUP},    {WS_POLLNVAL, POLLNVAL},
};

// Bits without an entry in the table are dropped silently.
short host_events(short winsock) {
  short host = 0;
  for (const EventMapping& e : kEvents)
    if (winsock & e.winsock) host |= e.host;
  return host;
}

// The host, like Winsock, reports only what was asked and the conditions
// always reported.
short winsock_events(short host) {
  short winsock = 0;
  for (const EventMapping& e : kEvents)
    if (host & e.host) winsock |= e.winsock;
  return winsock;
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
  if (af != WS_AF_INET) return wsa_fail(WSAEAFNOSUPPORT), INVALID_SOCKET;
  const int host_type = type == WS_SOCK_STREAM ? SOCK_STREAM : type == WS_SOCK_DGRAM ? SOCK_DGRAM : -1;
  if (host_type < 0) return wsa_fail(WSAEINVAL), INVALID_SOCKET;
  // Setting close-on-exec at creation leaves no moment in which another thread could start a
  // process that inherits the socket.
  return socket_from(::socket(AF_INET, host_type | SOCK_CLOEXEC, protocol));
}

SOCKET wsa_socket(int af, int type, int protocol, WSAPROTOCOL_INFOW* info, unsigned /*group*/, DWORD /*flags*/) {
  if (info == nullptr) return socket(af, type, protocol);
  const std::uintptr_t duplicate = info->dwProviderReserved;
  if (duplicate == 0) return wsa_fail(WSAEINVAL), INVALID_SOCKET;
  // Clearing the field passes ownership to the caller; a second call with the same structure gets
  // WSAEINVAL instead of a second owner of one descriptor.
  info->dwProviderReserved = 0;
  // Stored one above the descriptor, so that an unused structure (all zero) holds none.
  return static_cast<SOCKET>(duplicate - 1);
}

int wsa_duplicate_socket(SOCKET s, DWORD process_id, WSAPROTOCOL_INFOW* info) {
  if (info == nullptr) return wsa_fail(WSAEFAULT);
  // A descriptor number means something only inside its own process.
  if (process_id != get_current_process_id()) return wsa_fail(WSAEINVAL);
  int type = 0;
  socklen_t length = sizeof type;
  // Besides giving the type, this rejects descriptors that are not sockets, which fcntl would
  // duplicate just as readily.
  if (::getsockopt(fd_of(s), SOL_SOCKET, SO_TYPE, &type, &length) != 0) return fail_from_errno();
  // The duplicate shares the open socket, including its blocking mode, but has its own
  // close-on-exec flag, so that is requested here.
  const int duplicate = ::fcntl(fd_of(s), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return fail_from_errno();
  info->iAddressFamily = WS_AF_INET;
  info->iSocketType = type == SOCK_DGRAM ? WS_SOCK_DGRAM : WS_SOCK_STREAM;
  info->iProtocol = type == SOCK_DGRAM ? WS_IPPROTO_UDP : WS_IPPROTO_TCP;
  // Descriptor 7 is stored as 8 and wsa_socket returns 7; descriptor 0 is stored as 1 and stays
  // distinct from an empty field. Until it is taken, the structure holds the only record of this
  // descriptor.
  info->dwProviderReserved = static_cast<std::uintptr_t>(duplicate) + 1;
  return 0;
}

// Closes this descriptor only; a duplicate keeps the connection open until it is closed too.
int closesocket(SOCKET s) { return result(::close(fd_of(s))); }

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  for (const OptionMapping& o : kOptions) {
    if (o.level != level || o.optname != optname) continue;
    if (optval == nullptr || optlen < static_cast<int>(sizeof(BOOL))) return wsa_fail(WSAEFAULT);
    const int on = *reinterpret_cast<const BOOL*>(optval) != 0 ? 1 : 0;
    return result(::setsockopt(fd_of(s), o.host_level, o.host_optname, &on, sizeof on));
  }
  return wsa_fail(WSAENOPROTOOPT);
}

int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp) {
  if (cmd != WS_FIONBIO && cmd != WS_FIONREAD) return wsa_fail(WSAEINVAL);
  if (argp == nullptr) return wsa_fail(WSAEFAULT);
  if (cmd == WS_FIONREAD) {
    int available = 0;
    if (::ioctl(fd_of(s), FIONREAD, &available) != 0) return fail_from_errno();
    *argp = static_cast<std::uint32_t>(available);
    return 0;
  }
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK changes.
  const int flags = ::fcntl(fd_of(s), F_GETFL);
  if (flags < 0) return fail_from_errno();
  return result(::fcntl(fd_of(s), F_SETFL, *argp != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

int bind(SOCKET s, const SOCKADDR* name, int namelen) {
  sockaddr_in host;
  if (!to_host(name, namelen, &host)) return SOCKET_ERROR;
  return result(::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&host), sizeof host));
}

int listen(SOCKET s, int backlog) {
  // WS_SOMAXCONN is a request for the largest backlog, not a count, so it is swapped for the
  // host's own constant.
  return result(::listen(fd_of(s), backlog == WS_SOMAXCONN ? SOMAXCONN : backlog));
}

int getsockname(SOCKET s, SOCKADDR* name, int* namelen) {
  sockaddr_in host{};
  socklen_t length = sizeof host;
  if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&host), &length) != 0) return fail_from_errno();
  if (host.sin_family != AF_INET) return wsa_fail(WSAEAFNOSUPPORT);
  return from_host(host, name, namelen) ? 0 : SOCKET_ERROR;
}

SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen) {
  // Checked before accepting: a failure afterwards would leave a connection whose descriptor the
  // caller never receives. It also means from_host below has enough room, so its result can be
  // ignored.
  if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(SOCKADDR_IN))))
    return wsa_fail(WSAEFAULT), INVALID_SOCKET;
  const int listening_flags = ::fcntl(fd_of(s), F_GETFL);
  if (listening_flags < 0) return fail_from_errno(), INVALID_SOCKET;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // accept4 on Linux does not take over O_NONBLOCK from the listening socket, so it is passed on
  // explicitly.
  const int flags = SOCK_CLOEXEC | ((listening_flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  const SOCKET accepted = socket_from(::accept4(fd_of(s), reinterpret_cast<sockaddr*>(&peer), &length, flags));
  if (accepted != INVALID_SOCKET && addr != nullptr) from_host(peer, addr, addrlen);
  return accepted;
}

int connect(SOCKET s, const SOCKADDR* name, int namelen) {
  sockaddr_in host;
  if (!to_host(name, namelen, &host)) return SOCKET_ERROR;
  if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&host), sizeof host) == 0) return 0;
  // Handled here because the shared table turns EINPROGRESS into WSAEINPROGRESS, which callers of
  // a non-blocking connect do not expect.
  return errno == EINPROGRESS ? wsa_fail(WSAEWOULDBLOCK) : fail_from_errno();
}

int send(SOCKET s, const char* buf, int len, int flags) {
  // A negative length would turn into a huge size in the cast below.
  if (len < 0) return wsa_fail(WSAEINVAL);
  const ssize_t sent = ::send(fd_of(s), buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  // With MSG_NOSIGNAL a vanished peer shows up as EPIPE, which the shared table does not list and
  // would report as WSAENETDOWN.
  return errno == EPIPE ? wsa_fail(WSAECONNRESET) : fail_from_errno();
}

int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen) {
  if (len < 0) return wsa_fail(WSAEINVAL);
  sockaddr_in host;
  if (!to_host(to, tolen, &host)) return SOCKET_ERROR;
  const ssize_t sent = ::sendto(fd_of(s), buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&host), sizeof host);
  return sent < 0 ? fail_from_errno() : static_cast<int>(sent);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  if (len < 0) return wsa_fail(WSAEINVAL);
  const ssize_t received = ::recv(fd_of(s), buf, static_cast<std::size_t>(len), flags);
  // On a stream socket, 0 for a nonzero `len` means that the peer has finished sending; it is not
  // an error.
  return received < 0 ? fail_from_errno() : static_cast<int>(received);
}

int wsa_poll(WSAPOLLFD* fds, std::uint32_t nfds, int timeout_ms) {
  if (fds == nullptr && nfds > 0) return wsa_fail(WSAEFAULT);
  std::vector<pollfd> host(nfds);
  // INVALID_SOCKET becomes -1, an entry that the host's poll skips, leaving its revents at 0.
  for (std::uint32_t i = 0; i < nfds; ++i) host[i] = {fd_of(fds[i].fd), host_events(fds[i].events), 0};
  // Fixed once before the loop, so repeated signals cannot stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int ready;
  for (int wait_ms = timeout_ms; (ready = ::poll(host.data(), host.size(), wait_ms)) < 0 && errno == EINTR;) {
    if (timeout_ms < 0) continue;
    // Rounded up so that the wait does not end early: with a timeout of 100 ms and a signal after
    // 30.2 ms, 69.8 ms remain and the next poll waits 70. Once the deadline has passed, a wait of
    // 0 still checks the sockets one last time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  if (ready < 0) return fail_from_errno();
  // Reached only on success or timeout, so a failed call leaves the caller's revents as they were.
  for (std::uint32_t i = 0; i < nfds; ++i) fds[i].revents = winsock_events(host[i].revents);
  return ready;
}

int wsa_get_last_error() { return static_cast<int>(get_last_error()); }

}  // namespace kalvo::win
