// The Winsock calls of a program that accepts TCP connections itself on
// IPv4, answered by the host's own sockets. A SOCKET is the host's descriptor
// of the socket (which is also what gRPC takes a connection as). Every call
// that fails leaves its Winsock error for WSAGetLastError.
//
// The constants carry a WS_ prefix where the host's socket headers define a
// macro of the same name; their values are Winsock's.
#pragma once

#include <cstdint>

#include "win/types.h"

namespace kalvo::win {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

constexpr int WS_AF_INET = 2;
constexpr int WS_SOCK_STREAM = 1;
constexpr int WS_SOCK_DGRAM = 2;
constexpr int WS_IPPROTO_TCP = 6;
constexpr int WS_IPPROTO_UDP = 17;
constexpr int WS_SOL_SOCKET = 0xffff;
constexpr int WS_SO_REUSEADDR = 0x0004;
constexpr int WS_TCP_NODELAY = 0x0001;
constexpr int WS_SOMAXCONN = 0x7fffffff;
constexpr std::uint32_t WS_INADDR_LOOPBACK = 0x7f000001;
constexpr long WS_FIONBIO = 0x8004667e;
constexpr long WS_FIONREAD = 0x4004667f;

// WSAPoll's event bits.
constexpr short WS_POLLERR = 0x0001;
constexpr short WS_POLLHUP = 0x0002;
constexpr short WS_POLLNVAL = 0x0004;
constexpr short WS_POLLWRNORM = 0x0010;
constexpr short WS_POLLRDNORM = 0x0100;
constexpr short WS_POLLRDBAND = 0x0200;
constexpr short WS_POLLIN = WS_POLLRDNORM | WS_POLLRDBAND;

// Winsock's errors.
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAECONNREFUSED = 10061;

// Addresses and ports in network byte order.
struct IN_ADDR {
  std::uint32_t s_addr;
};

struct SOCKADDR {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct SOCKADDR_IN {
  std::uint16_t sin_family;
  std::uint16_t sin_port;
  IN_ADDR sin_addr;
  char sin_zero[8];
};

struct WSAPOLLFD {
  SOCKET fd;
  short events;
  short revents;
};

// What WSADuplicateSocketW hands the process that is to take the socket:
// the fields of Winsock's structure that WSASocketW reads back.
struct WSAPROTOCOL_INFOW {
  int iAddressFamily;
  int iSocketType;
  int iProtocol;
  std::uintptr_t dwProviderReserved;  // the duplicate, until WSASocketW takes it
};

// Winsock's byte order conversions (the host's are macros of these names).
constexpr std::uint16_t ws_htons(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
constexpr std::uint16_t ws_ntohs(std::uint16_t v) { return ws_htons(v); }
constexpr std::uint32_t ws_htonl(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
constexpr std::uint32_t ws_ntohl(std::uint32_t v) { return ws_htonl(v); }

// socket: WS_AF_INET with WS_SOCK_STREAM or WS_SOCK_DGRAM only
// (WSAEAFNOSUPPORT, WSAEINVAL otherwise). No socket is ever inherited by a
// process this one creates, as with WSA_FLAG_NO_HANDLE_INHERIT.
SOCKET socket(int af, int type, int protocol);
// WSASocketW: with `info` from WSADuplicateSocketW, the duplicate it holds
// (once: WSAEINVAL after); without, as socket.
SOCKET wsa_socket(int af, int type, int protocol, WSAPROTOCOL_INFOW* info, unsigned group, DWORD flags);
// WSADuplicateSocketW: a duplicate of `s` for the process `process_id`, which
// here can only be this one (WSAEINVAL for another).
int wsa_duplicate_socket(SOCKET s, DWORD process_id, WSAPROTOCOL_INFOW* info);
int closesocket(SOCKET s);

// setsockopt for the options WS_SOL_SOCKET/WS_SO_REUSEADDR and
// WS_IPPROTO_TCP/WS_TCP_NODELAY, each a BOOL (WSAENOPROTOOPT for others,
// WSAEFAULT for a shorter value). WS_SO_REUSEADDR takes a port that a closed
// socket left in TIME_WAIT, never one that another socket is bound to.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
// ioctlsocket for WS_FIONBIO, where `*argp` non-zero makes the socket
// non-blocking, and WS_FIONREAD, which gives in `*argp` the bytes that can be
// read at once (WSAEINVAL for other commands).
int ioctlsocket(SOCKET s, long cmd, std::uint32_t* argp);

// For IPv4 addresses (SOCKADDR_IN) only: WSAEFAULT when a length is short,
// WSAEAFNOSUPPORT for another family.
int bind(SOCKET s, const SOCKADDR* name, int namelen);
int listen(SOCKET s, int backlog);
int getsockname(SOCKET s, SOCKADDR* name, int* namelen);
// accept: WSAEWOULDBLOCK on a non-blocking socket with no connection
// waiting. The new socket has the listening one's blocking mode, as in
// Winsock (unlike a host accept).
SOCKET accept(SOCKET s, SOCKADDR* addr, int* addrlen);

// connect: on a non-blocking socket WSAEWOULDBLOCK while the connection is
// made, as in Winsock (the host says EINPROGRESS); it is made once WSAPoll
// reports the socket writable.
int connect(SOCKET s, const SOCKADDR* name, int namelen);

int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen);
// send: never raises a signal when the peer has gone (Winsock has none to
// raise); WSAECONNRESET or WSAECONNABORTED instead.
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);

// WSAPoll: WS_POLLERR, WS_POLLHUP and WS_POLLNVAL are reported whatever
// `events` asks; a timeout below 0 waits without end. Never fails with
// WSAEINTR: a signal the host delivers meanwhile only resumes the wait.
int wsa_poll(WSAPOLLFD* fds, std::uint32_t nfds, int timeout_ms);

// WSAGetLastError.
int wsa_get_last_error();

}  // namespace kalvo::win
