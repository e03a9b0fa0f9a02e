// The API's own accepting of connections: each goes to the server for its
// caller, callers who are not administrators get only a few connections at a
// time, whatever they open, and each of those connections ends once it holds
// more calls than their server takes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include "service/api_listener.h"
#include "service/testing/http2_frames.h"

namespace kalvo {
namespace {

// Which server answered a connection, or that none did.
enum class Answered { kAdministrators, kOthers, kRefused, kClosed };

const char* name_of(Answered answered) {
  switch (answered) {
    case Answered::kAdministrators:
      return "administrators";
    case Answered::kOthers:
      return "others";
    case Answered::kRefused:
      return "refused: too many";
    case Answered::kClosed:
      return "closed";
  }
  return "?";
}

constexpr char kRefusedText[] = "too many";

// A channel of its own connection: gRPC shares one connection between
// channels of equal settings unless told otherwise.
std::shared_ptr<grpc::Channel> own_connection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// Asks the health service of whichever server has the connection of
// `channel` about "others", which only the others' server knows.
Answered ask(grpc::Channel& channel) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  const std::string request = std::string("\x0a\x06", 2) + "others";  // HealthCheckRequest{service: "others"}
  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1), response;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request_buffer, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, nullptr);
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  if (status.ok()) return Answered::kOthers;
  if (status.error_code() == grpc::StatusCode::NOT_FOUND) return Answered::kAdministrators;
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && status.error_message() == kRefusedText)
    return Answered::kRefused;
  return Answered::kClosed;
}

constexpr int kCallsPerConnection = 8;

// How a bare HTTP/2 connection's bytes were met.
enum class RawEnd { kPingAnswered, kClosed, kNoAnswer };

const char* name_of(RawEnd end) {
  switch (end) {
    case RawEnd::kPingAnswered:
      return "PING answered";
    case RawEnd::kClosed:
      return "closed";
    case RawEnd::kNoAnswer:
      return "no answer";
  }
  return "?";
}

// A connection that writes HTTP/2 frames itself, never acknowledging the
// server's settings, and reads only to find the answer to its PING.
class RawHttp2Connection {
 public:
  explicit RawHttp2Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawHttp2Connection() { ::close(fd_); }
  RawHttp2Connection(const RawHttp2Connection&) = delete;
  RawHttp2Connection& operator=(const RawHttp2Connection&) = delete;

  // Writes `bytes` and a PING, then reads until the PING's answer comes or
  // the connection ends.
  RawEnd send_then_ping(const std::string& bytes) {
    const std::string out = bytes + kalvo::testing::http2_frame(6, 0, 0, std::string(8, 'p'));
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return RawEnd::kClosed;
      at += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return RawEnd::kClosed;
      in_.append(buffer, static_cast<std::size_t>(n));
      if (ping_answered()) return RawEnd::kPingAnswered;
    }
    return RawEnd::kNoAnswer;
  }

  // Sends `bytes`, then waits up to `limit` for the server to end the
  // connection, reading and dropping what it sends.
  RawEnd send_then_wait_end(const std::string& bytes, std::chrono::milliseconds limit) {
    if (!bytes.empty() && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return RawEnd::kClosed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buffer[16384];
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return RawEnd::kClosed;
    }
    return RawEnd::kNoAnswer;
  }

 private:
  // Takes the whole frames read so far; true when one was a PING's answer.
  bool ping_answered() {
    bool answered = false;
    while (in_.size() >= 9) {
      const std::size_t length = static_cast<unsigned char>(in_[0]) << 16 | static_cast<unsigned char>(in_[1]) << 8 |
                                 static_cast<unsigned char>(in_[2]);
      if (in_.size() < 9 + length) break;
      answered = answered || (in_[3] == 6 && (in_[4] & 1));
      in_.erase(0, 9 + length);
    }
    return answered;
  }

  int fd_;
  std::string in_;
};

// The client preface, its SETTINGS, and `calls` calls of the health check,
// each waiting for a request that never comes, or with `reset_each` reset by
// the client at once.
std::string opening_calls(int calls, bool reset_each = false) {
  using kalvo::testing::http2_frame;
  std::string out = kalvo::testing::kHttp2ClientPreface + http2_frame(4, 0, 0);
  const std::string block = kalvo::testing::grpc_call_header_block("/grpc.health.v1.Health/Check");
  for (int i = 0; i < calls; ++i) {
    const std::uint32_t stream = 1 + 2 * static_cast<std::uint32_t>(i);
    out += http2_frame(1, 0x4, stream, block);
    if (reset_each) out += http2_frame(3, 0, stream, std::string(4, '\0'));
  }
  return out;
}

// Answers every call RESOURCE_EXHAUSTED, kRefusedText.
class RefusingService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Refused final : public grpc::ServerGenericBidiReactor {
     public:
      Refused() { Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kRefusedText)); }
      void OnDone() override { delete this; }
    };
    return new Refused;
  }
};

// The listener's places beyond those of callers who are not administrators.
struct Places {
  int admin_connections = 64;
  std::chrono::milliseconds admin_yield_after{0};
  int guests_per_caller = 0;
  int refused_connections = 4;
};

class ApiListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::EnableDefaultHealthCheckService(true);
    administrators_server_ = grpc::ServerBuilder().BuildAndStart();
    others_server_ = grpc::ServerBuilder().BuildAndStart();
    grpc::EnableDefaultHealthCheckService(false);
    refusals_server_ = grpc::ServerBuilder().RegisterCallbackGenericService(&refusing_).BuildAndStart();
    grpc::EnableDefaultHealthCheckService(true);
    ASSERT_TRUE(administrators_server_ && others_server_ && refusals_server_);
    others_server_->GetHealthCheckService()->SetServingStatus("others", true);
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    for (auto* server : {administrators_server_.get(), others_server_.get(), refusals_server_.get()})
      if (server) server->Shutdown();
  }

  // Listens on a free port; every connection is an administrator's while
  // `administrators_` is set, and each is held by the process `caller_`.
  void listen(int max_guest_connections, std::chrono::milliseconds guest_idle = std::chrono::seconds(60),
              Places places = {}) {
    ApiListener::Limits limits;
    limits.administrators.connections = places.admin_connections;
    limits.administrators.streams = kCallsPerConnection;
    limits.administrators.yield_after = places.admin_yield_after;
    limits.others.connections = max_guest_connections;
    limits.others.connections_per_caller = places.guests_per_caller;
    limits.others.streams = kCallsPerConnection;
    limits.others.idle = guest_idle;
    limits.refused.connections = places.refused_connections;
    limits.refused.streams = kCallsPerConnection;
    limits.refused.idle = std::chrono::seconds(1);
    listener_ = std::make_unique<ApiListener>(
        [this](const std::string& peer, int port) {
          EXPECT_EQ(peer.rfind("ipv4:127.0.0.1:", 0), 0u) << peer;
          EXPECT_EQ(port, listener_->port());
          std::unique_lock<std::mutex> lock(checks_mu_);
          ++checks_;
          checks_cv_.notify_all();
          checks_cv_.wait(lock, [this] { return !checks_held_; });
          return ApiCaller{administrators_.load(), caller_.load()};
        },
        limits);
    ASSERT_TRUE(listener_->listen(0));
    ASSERT_GT(listener_->port(), 0);
    listener_->start(*administrators_server_, *others_server_, *refusals_server_);
  }

  // A connection of its own, and which server answered it.
  Answered connect(std::vector<std::shared_ptr<grpc::Channel>>& held) {
    held.push_back(own_connection(listener_->port()));
    return ask(*held.back());
  }

  // While held, every check waits; `checks_` counts those begun.
  void hold_checks(bool held) {
    std::lock_guard<std::mutex> lock(checks_mu_);
    checks_held_ = held;
    checks_cv_.notify_all();
  }
  int checks_begun() {
    std::lock_guard<std::mutex> lock(checks_mu_);
    return checks_;
  }
  void wait_for_checks(int n) {
    std::unique_lock<std::mutex> lock(checks_mu_);
    ASSERT_TRUE(checks_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return checks_ >= n; })) << checks_;
  }

  std::mutex checks_mu_;
  std::condition_variable checks_cv_;
  bool checks_held_ = false;
  int checks_ = 0;
  std::atomic<bool> administrators_{false};
  std::atomic<std::uint32_t> caller_{1};
  RefusingService refusing_;
  std::unique_ptr<grpc::Server> administrators_server_, others_server_, refusals_server_;
  std::unique_ptr<ApiListener> listener_;
};

TEST_F(ApiListenerTest, OthersGetAFewConnectionsAtOnceAndAdministratorsAnyNumber) {
  listen(2);
  std::vector<std::shared_ptr<grpc::Channel>> held;
  struct Step {
    bool administrator;
    Answered expected;
  };
  const Step steps[] = {
      {false, Answered::kOthers},         {false, Answered::kOthers},         {false, Answered::kClosed},
      {false, Answered::kClosed},         {true, Answered::kAdministrators}, {true, Answered::kAdministrators},
      {true, Answered::kAdministrators}, {true, Answered::kAdministrators}, {false, Answered::kClosed},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    administrators_ = steps[i].administrator;
    EXPECT_STREQ(name_of(connect(held)), name_of(steps[i].expected)) << "connection " << i + 1;
  }
}

// The place of a connection that ends is free again for the next one.
TEST_F(ApiListenerTest, AConnectionThatEndsFreesItsPlace) {
  listen(1);
  std::vector<std::shared_ptr<grpc::Channel>> held;
  ASSERT_STREQ(name_of(connect(held)), name_of(Answered::kOthers));
  ASSERT_STREQ(name_of(connect(held)), name_of(Answered::kClosed));
  held.clear();  // the client ends its connection
  // The relay sees the end only once the client's close has arrived: until
  // then a new connection may still find the place taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Answered answered = Answered::kClosed;
  while (answered != Answered::kOthers && std::chrono::steady_clock::now() < deadline) {
    held.clear();
    answered = connect(held);
  }
  ASSERT_STREQ(name_of(answered), name_of(Answered::kOthers));
  // And it is again the only one.
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kClosed));
}

// A connection of someone not an administrator that holds more calls than
// the server takes, or breaks HTTP/2's framing, is closed before the server
// sees those bytes, and frees its place; one within the limit goes on being
// served meanwhile.
TEST_F(ApiListenerTest, OthersConnectionsEndOnceTheyHoldMoreCallsThanTheServerTakes) {
  listen(2);
  RawHttp2Connection within(listener_->port());
  ASSERT_STREQ(name_of(within.send_then_ping(opening_calls(kCallsPerConnection))), name_of(RawEnd::kPingAnswered));
  using kalvo::testing::http2_frame_header;
  const struct {
    const char* name;
    std::string bytes;
  } closed[] = {
      {"a call more than the server takes", opening_calls(kCallsPerConnection + 1)},
      {"ten thousand calls", opening_calls(10000)},
      {"calls beyond it that the client resets at once", opening_calls(kCallsPerConnection + 1, true)},
      {"no HTTP/2 preface", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a frame larger than the server takes", opening_calls(1) + http2_frame_header(0, 16385, 1)},
      {"a frame on the wrong stream", opening_calls(1) + http2_frame_header(4, 0, 1)},
  };
  for (const auto& c : closed) {
    RawHttp2Connection connection(listener_->port());
    EXPECT_STREQ(name_of(connection.send_then_ping(c.bytes)), name_of(RawEnd::kClosed)) << c.name;
  }
  EXPECT_STREQ(name_of(within.send_then_ping("")), name_of(RawEnd::kPingAnswered));
  std::vector<std::shared_ptr<grpc::Channel>> held;
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kOthers));
}

// An administrator's client is held to the same limit of calls per
// connection, and administrators get many connections at once but not any
// number: so not even their clients can make the service hold calls without
// bound. Their connections have no idle limit.
TEST_F(ApiListenerTest, AdministratorsConnectionsAreBoundedToo) {
  administrators_ = true;
  listen(1, std::chrono::milliseconds(200), Places{2});
  RawHttp2Connection too_many(listener_->port());
  EXPECT_STREQ(name_of(too_many.send_then_ping(opening_calls(kCallsPerConnection + 1))), name_of(RawEnd::kClosed));
  std::vector<std::shared_ptr<grpc::Channel>> held;
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kAdministrators));
  RawHttp2Connection within(listener_->port());
  EXPECT_STREQ(name_of(within.send_then_ping(opening_calls(kCallsPerConnection))), name_of(RawEnd::kPingAnswered));
  // Two are open: a third is told there are too many, and the two stay
  // served.
  std::vector<std::shared_ptr<grpc::Channel>> third;
  EXPECT_STREQ(name_of(connect(third)), name_of(Answered::kRefused));
  EXPECT_STREQ(name_of(within.send_then_wait_end("", std::chrono::milliseconds(600))), name_of(RawEnd::kNoAnswer))
      << "no idle limit for administrators";
  EXPECT_STREQ(name_of(ask(*held.back())), name_of(Answered::kAdministrators));
}

// One caller (process) gets only part of the places of those who are not
// administrators; the others stay for everyone else.
TEST_F(ApiListenerTest, OneCallerGetsOnlyItsShareOfThePlaces) {
  listen(4, std::chrono::seconds(60), Places{64, std::chrono::milliseconds(0), 2});
  std::vector<std::shared_ptr<grpc::Channel>> held;
  caller_ = 7;
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kOthers));
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kOthers));
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kClosed)) << "a third of the same caller";
  caller_ = 8;
  EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kOthers)) << "another caller";
}

// When every place of administrators is taken, the connection that has had
// no call open longest gives its place to a new one, once it has been quiet
// that long (till then the new one is told that there are too many); one
// carrying a call never does.
TEST_F(ApiListenerTest, AQuietAdministratorsConnectionGivesItsPlaceToANewOne) {
  administrators_ = true;
  const auto yield_after = std::chrono::milliseconds(300);
  listen(1, std::chrono::seconds(60), Places{2, yield_after});
  RawHttp2Connection busy(listener_->port());
  ASSERT_STREQ(name_of(busy.send_then_ping(opening_calls(1))), name_of(RawEnd::kPingAnswered));
  // The quiet one opens no call: its quiet time runs from its connection,
  // made after `start`.
  const auto start = std::chrono::steady_clock::now();
  RawHttp2Connection quiet(listener_->port());
  ASSERT_STREQ(name_of(quiet.send_then_ping(opening_calls(0))), name_of(RawEnd::kPingAnswered));
  // Refused until the quiet one has been quiet long enough, then served.
  std::vector<std::shared_ptr<grpc::Channel>> held;
  Answered answered = Answered::kRefused;
  while (answered == Answered::kRefused && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    held.clear();
    answered = connect(held);
  }
  EXPECT_STREQ(name_of(answered), name_of(Answered::kAdministrators));
  EXPECT_GE(std::chrono::steady_clock::now() - start, yield_after);
  EXPECT_STREQ(name_of(quiet.send_then_wait_end("", std::chrono::seconds(30))), name_of(RawEnd::kClosed));
  EXPECT_STREQ(name_of(busy.send_then_ping("")), name_of(RawEnd::kPingAnswered)) << "the busy one kept its place";
}

// A connection of someone not an administrator that opens no call, or no
// further call, is closed once it has been idle that long, and its place is
// free for the next caller; the calls of one in use keep it open.
TEST_F(ApiListenerTest, OthersConnectionsThatOpenNoCallEndAndFreeTheirPlace) {
  const auto idle = std::chrono::milliseconds(1500);
  listen(1, idle);
  {
    // Its preface and settings are answered, but it opens no call.
    RawHttp2Connection silent(listener_->port());
    ASSERT_STREQ(name_of(silent.send_then_ping(kalvo::testing::kHttp2ClientPreface +
                                               kalvo::testing::http2_frame(4, 0, 0))),
                 name_of(RawEnd::kPingAnswered));
    std::vector<std::shared_ptr<grpc::Channel>> held;
    EXPECT_STREQ(name_of(connect(held)), name_of(Answered::kClosed)) << "the silent one holds the place";
    EXPECT_STREQ(name_of(silent.send_then_wait_end("", std::chrono::seconds(30))), name_of(RawEnd::kClosed));
  }
  {
    // One call, then nothing: closed as well.
    RawHttp2Connection once(listener_->port());
    EXPECT_STREQ(name_of(once.send_then_wait_end(opening_calls(1, true), std::chrono::seconds(30))),
                 name_of(RawEnd::kClosed));
  }
  // A client that keeps calling is served on one connection throughout
  // (gRPC would make a new one unseen, so the bytes are written here).
  RawHttp2Connection busy(listener_->port());
  using kalvo::testing::http2_frame;
  const std::string block = kalvo::testing::grpc_call_header_block("/grpc.health.v1.Health/Check");
  ASSERT_STREQ(name_of(busy.send_then_ping(kalvo::testing::kHttp2ClientPreface + http2_frame(4, 0, 0))),
               name_of(RawEnd::kPingAnswered));
  for (std::uint32_t stream = 1; stream < 8; stream += 2) {
    EXPECT_STREQ(name_of(busy.send_then_wait_end(http2_frame(1, 0x4 | 0x1, stream, block), idle / 2)),
                 name_of(RawEnd::kNoAnswer))
        << "stream " << stream;
  }
}

// The connections the kernel holds for the listener on `port` that it has
// not accepted yet (a listening socket's receive queue in /proc/net/tcp).
int not_accepted(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A")
      return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

// A loopback connection to `port` that is reset when it goes.
struct ResetConnection {
  explicit ResetConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~ResetConnection() {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  ResetConnection(const ResetConnection&) = delete;
  ResetConnection& operator=(const ResetConnection&) = delete;
  int fd;
};

// A flood faster than the checks: connections accepted and ended by their
// clients before their turn cost no check and make room themselves, so a
// live connection made before them is not pushed out unchecked; it is
// checked and served once the checkers are free.
TEST_F(ApiListenerTest, ConnectionsEndedBeforeTheirCheckCostNoneAndPushOutNoLiveOne) {
  listen(2);
  administrators_ = true;
  hold_checks(true);
  // Both checkers busy.
  RawHttp2Connection first(listener_->port()), second(listener_->port());
  wait_for_checks(2);
  RawHttp2Connection waiting(listener_->port());
  // More than the listener keeps unchecked, in batches, each ended only once
  // the listener has accepted it.
  for (int batch = 0; batch < 7; ++batch) {
    std::vector<std::unique_ptr<ResetConnection>> flood;
    for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<ResetConnection>(listener_->port()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (not_accepted(listener_->port()) != 0 && std::chrono::steady_clock::now() < deadline) ::usleep(1000);
    ASSERT_EQ(not_accepted(listener_->port()), 0) << "batch " << batch;
  }
  hold_checks(false);
  const std::string opening = kalvo::testing::kHttp2ClientPreface + kalvo::testing::http2_frame(4, 0, 0);
  EXPECT_STREQ(name_of(waiting.send_then_ping(opening)), name_of(RawEnd::kPingAnswered));
  EXPECT_EQ(checks_begun(), 3) << "the ended connections were checked";
}

}  // namespace
}  // namespace kalvo
