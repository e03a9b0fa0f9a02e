// What the Winsock stand-in adds to the host's sockets: Winsock's errors, an
// accepted socket that keeps the listening one's blocking mode, a duplicate
// taken once, WSAPoll's events, and connect and send as Winsock has them.
#include "win/winsock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/process.h"

namespace kalvo::win {
namespace {

// A stream socket listening on 127.0.0.1 at a free port, through the stand-in.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listening_ = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    ASSERT_NE(listening_, INVALID_SOCKET);
    address_.sin_family = WS_AF_INET;
    address_.sin_addr.s_addr = ws_htonl(WS_INADDR_LOOPBACK);
    int length = sizeof address_;
    ASSERT_EQ(bind(listening_, as_address(&address_), length), 0);
    ASSERT_EQ(listen(listening_, WS_SOMAXCONN), 0);
    ASSERT_EQ(getsockname(listening_, as_address(&address_), &length), 0);
    ASSERT_NE(address_.sin_port, 0);
  }
  void TearDown() override {
    for (int fd : clients_) ::close(fd);
    if (listening_ != INVALID_SOCKET) closesocket(listening_);
  }

  static SOCKADDR* as_address(SOCKADDR_IN* address) { return reinterpret_cast<SOCKADDR*>(address); }

  // A host client connected to the listening socket; its descriptor.
  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = address_.sin_port;
    to.sin_addr.s_addr = address_.sin_addr.s_addr;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clients_.push_back(fd);
    return fd;
  }

  // Accepts the client just connected (the listening socket may be
  // non-blocking: waits for it first).
  SOCKET accept_one() {
    WSAPOLLFD pending{listening_, WS_POLLRDNORM, 0};
    EXPECT_EQ(wsa_poll(&pending, 1, 30000), 1);
    SOCKADDR_IN peer{};
    int length = sizeof peer;
    const SOCKET accepted = accept(listening_, as_address(&peer), &length);
    EXPECT_NE(accepted, INVALID_SOCKET) << wsa_get_last_error();
    EXPECT_EQ(peer.sin_family, WS_AF_INET);
    EXPECT_EQ(ws_ntohl(peer.sin_addr.s_addr), WS_INADDR_LOOPBACK);
    return accepted;
  }

  SOCKET listening_ = INVALID_SOCKET;
  SOCKADDR_IN address_{};
  std::vector<int> clients_;
};

TEST_F(WinsockTest, AnAcceptedSocketHasTheListeningSocketsBlockingMode) {
  for (std::uint32_t non_blocking : {1u, 0u}) {
    ASSERT_EQ(ioctlsocket(listening_, WS_FIONBIO, &non_blocking), 0);
    connect_client();
    const SOCKET accepted = accept_one();
    const bool accepted_non_blocking = (::fcntl(static_cast<int>(accepted), F_GETFL) & O_NONBLOCK) != 0;
    EXPECT_EQ(accepted_non_blocking, non_blocking != 0) << "listening non-blocking: " << non_blocking;
    if (non_blocking && accepted_non_blocking) {  // a blocking one would wait here for ever
      char byte;
      EXPECT_EQ(recv(accepted, &byte, 1, 0), SOCKET_ERROR);
      EXPECT_EQ(wsa_get_last_error(), WSAEWOULDBLOCK);
      // And nothing more is waiting on the listening socket.
      EXPECT_EQ(accept(listening_, nullptr, nullptr), INVALID_SOCKET);
      EXPECT_EQ(wsa_get_last_error(), WSAEWOULDBLOCK);
    }
    EXPECT_EQ(closesocket(accepted), 0);
  }
}

TEST_F(WinsockTest, ADuplicateIsTakenOnceAndOnlyByThisProcess) {
  connect_client();
  const SOCKET accepted = accept_one();
  WSAPROTOCOL_INFOW info{};
  EXPECT_EQ(wsa_duplicate_socket(accepted, get_current_process_id() + 1, &info), SOCKET_ERROR);
  EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);
  ASSERT_EQ(wsa_duplicate_socket(accepted, get_current_process_id(), &info), 0);
  EXPECT_EQ(info.iAddressFamily, WS_AF_INET);
  EXPECT_EQ(info.iSocketType, WS_SOCK_STREAM);
  EXPECT_EQ(info.iProtocol, WS_IPPROTO_TCP);
  const SOCKET duplicate = wsa_socket(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, 0, 0);
  ASSERT_NE(duplicate, INVALID_SOCKET);
  EXPECT_NE(duplicate, accepted);
  EXPECT_EQ(wsa_socket(info.iAddressFamily, info.iSocketType, info.iProtocol, &info, 0, 0), INVALID_SOCKET);
  EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);
  WSAPROTOCOL_INFOW never_filled{};
  EXPECT_EQ(wsa_socket(WS_AF_INET, WS_SOCK_STREAM, 0, &never_filled, 0, 0), INVALID_SOCKET);
  EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);
  EXPECT_EQ(closesocket(duplicate), 0);
  EXPECT_EQ(closesocket(accepted), 0);
}

// A socket watched for nothing still reports its end (WS_POLLHUP), and never
// the data it holds; one watched for data reports it as WS_POLLRDNORM only.
TEST_F(WinsockTest, WsaPollReportsWhatWasAskedAndAlwaysTheEnd) {
  const int client = connect_client();
  const SOCKET accepted = accept_one();
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  WSAPOLLFD readable{accepted, WS_POLLIN, 0};
  ASSERT_EQ(wsa_poll(&readable, 1, 30000), 1);
  EXPECT_EQ(readable.revents, WS_POLLRDNORM);
  WSAPOLLFD nothing_asked{accepted, 0, 0};
  EXPECT_EQ(wsa_poll(&nothing_asked, 1, 0), 0);
  EXPECT_EQ(nothing_asked.revents, 0);
  ASSERT_EQ(::shutdown(static_cast<int>(accepted), SHUT_RDWR), 0);
  ASSERT_EQ(wsa_poll(&nothing_asked, 1, 30000), 1);
  EXPECT_EQ(nothing_asked.revents, WS_POLLHUP);
  EXPECT_EQ(closesocket(accepted), 0);
}

// A non-blocking connect is under way, as Winsock says it, until the socket
// is writable; bytes then go both ways, and a send to a peer that has gone
// fails with Winsock's error instead of a signal.
TEST_F(WinsockTest, ANonBlockingConnectIsMadeOnceWritableAndSendsNeverSignal) {
  const SOCKET client = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  ASSERT_NE(client, INVALID_SOCKET);
  std::uint32_t non_blocking = 1;
  ASSERT_EQ(ioctlsocket(client, WS_FIONBIO, &non_blocking), 0);
  const int connected = connect(client, as_address(&address_), sizeof address_);
  if (connected != 0) {
    EXPECT_EQ(connected, SOCKET_ERROR);
    EXPECT_EQ(wsa_get_last_error(), WSAEWOULDBLOCK);
  }
  WSAPOLLFD writable{client, WS_POLLWRNORM, 0};
  ASSERT_EQ(wsa_poll(&writable, 1, 30000), 1);
  EXPECT_EQ(writable.revents, WS_POLLWRNORM);
  const SOCKET accepted = accept_one();
  ASSERT_EQ(send(client, "ping", 4, 0), 4);
  char got[4];
  WSAPOLLFD readable{accepted, WS_POLLRDNORM, 0};
  ASSERT_EQ(wsa_poll(&readable, 1, 30000), 1);
  ASSERT_EQ(recv(accepted, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  ASSERT_EQ(closesocket(accepted), 0);
  // The first send after the peer closed may still be taken; the peer's
  // reset then ends the connection.
  int sent = 0;
  for (int i = 0; i < 1000 && sent != SOCKET_ERROR; ++i) {
    WSAPOLLFD ready{client, WS_POLLWRNORM, 0};
    wsa_poll(&ready, 1, 1000);
    sent = send(client, "x", 1, 0);
  }
  EXPECT_EQ(sent, SOCKET_ERROR);
  EXPECT_TRUE(wsa_get_last_error() == WSAECONNRESET || wsa_get_last_error() == WSAECONNABORTED)
      << wsa_get_last_error();
  EXPECT_EQ(closesocket(client), 0);
}

// FIONREAD gives the bytes waiting; a peer that has ended the connection
// leaves the socket readable with none.
TEST_F(WinsockTest, FionreadCountsTheBytesWaitingAndAnEndedPeerLeavesNone) {
  const SOCKET client = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  ASSERT_NE(client, INVALID_SOCKET);
  ASSERT_EQ(connect(client, as_address(&address_), sizeof address_), 0);
  const SOCKET accepted = accept_one();
  std::uint32_t waiting = 99;
  ASSERT_EQ(ioctlsocket(accepted, WS_FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  WSAPOLLFD readable{accepted, WS_POLLRDNORM, 0};
  ASSERT_EQ(wsa_poll(&readable, 1, 30000), 1);
  ASSERT_EQ(ioctlsocket(accepted, WS_FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 5u);
  char got[5];
  ASSERT_EQ(recv(accepted, got, sizeof got, 0), 5);
  ASSERT_EQ(closesocket(client), 0);
  readable.revents = 0;
  ASSERT_EQ(wsa_poll(&readable, 1, 30000), 1);
  EXPECT_TRUE(readable.revents & WS_POLLRDNORM);
  ASSERT_EQ(ioctlsocket(accepted, WS_FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(ioctlsocket(accepted, WS_FIONREAD, nullptr), SOCKET_ERROR);
  EXPECT_EQ(wsa_get_last_error(), WSAEFAULT);
  EXPECT_EQ(ioctlsocket(accepted, 0x1234, &waiting), SOCKET_ERROR);
  EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);
  EXPECT_EQ(closesocket(accepted), 0);
}

TEST_F(WinsockTest, FailuresGiveWinsocksErrors) {
  const BOOL on = 1;
  const char* value = reinterpret_cast<const char*>(&on);
  const SOCKET second = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  ASSERT_NE(second, INVALID_SOCKET);
  ASSERT_EQ(setsockopt(second, WS_SOL_SOCKET, WS_SO_REUSEADDR, value, sizeof on), 0);
  // A port bound but never listened on.
  const SOCKET bound = socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  SOCKADDR_IN unheard{};
  unheard.sin_family = WS_AF_INET;
  unheard.sin_addr.s_addr = ws_htonl(WS_INADDR_LOOPBACK);
  int unheard_length = sizeof unheard;
  ASSERT_EQ(bind(bound, as_address(&unheard), unheard_length), 0);
  ASSERT_EQ(getsockname(bound, as_address(&unheard), &unheard_length), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"a port another socket listens on",
       [&] { return bind(second, as_address(&address_), sizeof address_); }, WSAEADDRINUSE},
      {"an address too short", [&] { return bind(second, as_address(&address_), sizeof address_ - 1); }, WSAEFAULT},
      {"an option not answered", [&] { return setsockopt(second, WS_SOL_SOCKET, 0x0008, value, sizeof on); },
       WSAENOPROTOOPT},
      {"an option value too short", [&] { return setsockopt(second, WS_IPPROTO_TCP, WS_TCP_NODELAY, value, 1); },
       WSAEFAULT},
      {"no socket", [] { return listen(INVALID_SOCKET, 1); }, WSAENOTSOCK},
      {"a connect to a port nobody listens on", [&] { return connect(second, as_address(&unheard), sizeof unheard); },
       WSAECONNREFUSED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
    EXPECT_EQ(wsa_get_last_error(), c.error) << c.what;
  }
  EXPECT_EQ(closesocket(second), 0);
  EXPECT_EQ(closesocket(bound), 0);
}

}  // namespace
}  // namespace kalvo::win
