// The real service under careless and hostile callers: requests far larger
// than anything real, and many connections that start big requests and never
// finish them. Each is answered at once, the service's memory and threads
// stay bounded, and other callers are answered throughout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"

namespace kalvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Stub = kvapi::KalvoAPI::Stub;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A channel of its own connection: gRPC shares one connection between
// channels of equal settings unless told otherwise.
std::unique_ptr<Stub> own_connection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return kvapi::KalvoAPI::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

// A field of /proc/<pid>/status ("VmRSS" in kB, "Threads"), -1 when unreadable.
long proc_status(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Calls PhysicalDriveList on a connection of its own, one after another,
// until stopped, and keeps the slowest answer and any failure.
class BystanderCalls {
 public:
  explicit BystanderCalls(int port) : stub_(own_connection(port)) {
    thread_ = std::thread([this] { run(); });
  }
  ~BystanderCalls() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double slowest() const { return slowest_; }
  int calls() const { return calls_; }
  const std::string& failure() const { return failure_; }

 private:
  void run() {
    while (!stop_) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      kvapi::PhysicalDriveListRequest request;
      request.set_all(true);
      kvapi::PhysicalDriveListReply reply;
      const auto start = Clock::now();
      const grpc::Status status = stub_->PhysicalDriveList(&context, request, &reply);
      slowest_ = std::max(slowest_.load(), seconds_since(start));
      ++calls_;
      if (!status.ok() && failure_.empty()) failure_ = std::to_string(status.error_code()) + " " + status.error_message();
    }
  }
  std::unique_ptr<Stub> stub_;
  std::atomic<bool> stop_{false};
  std::atomic<double> slowest_{0};
  std::atomic<int> calls_{0};
  std::string failure_;
  std::thread thread_;
};

class HostileCallerTest : public E2eTest {
 protected:
  HostileCallerTest() : E2eTest(2) {}
};

template <typename Field>
void fill_ids(Field& field, std::size_t count, std::uint32_t id) {
  field.Reserve(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) field.Add(id);
}

// Each oversized request gets its answer in well under a second while a
// caller on another connection keeps being answered.
TEST_F(HostileCallerTest, OversizedRequestsAreAnsweredAtOnceAndOthersStillAre) {
  start_service();
  const std::string huge(1000000, 'x');
  struct Case {
    const char* name;
    std::function<grpc::Status(Stub&, grpc::ClientContext&)> send;
  };
  const std::vector<Case> cases = {
      {"VirtualDriveDelete of 400,000 ids",
       [](Stub& s, grpc::ClientContext& c) {
         kvapi::VirtualDriveDeleteRequest r;
         fill_ids(*r.mutable_vd_ids(), 400000, 1);
         kvapi::VirtualDriveDeleteReply reply;
         return s.VirtualDriveDelete(&c, r, &reply);
       }},
      {"PhysicalDriveDelete of id 99 200,000 times",
       [](Stub& s, grpc::ClientContext& c) {
         kvapi::PhysicalDriveDeleteRequest r;
         fill_ids(*r.mutable_pd_ids(), 200000, 99);
         kvapi::PhysicalDriveDeleteReply reply;
         return s.PhysicalDriveDelete(&c, r, &reply);
       }},
      {"PhysicalDriveCreate of 150,000 NQNs",
       [](Stub& s, grpc::ClientContext& c) {
         kvapi::PhysicalDriveCreateRequest r;
         for (int i = 0; i < 150000; ++i) r.add_nvme_devs("nqn." + std::to_string(i % 10));
         kvapi::PhysicalDriveCreateReply reply;
         return s.PhysicalDriveCreate(&c, r, &reply);
       }},
      {"1 MB hot-spare list",
       [&](Stub& s, grpc::ClientContext& c) {
         kvapi::PhysicalDriveEditRequest r;
         r.set_attr("hotspare");
         std::string list;
         while (list.size() < 1000000) list += "0, ";
         r.set_val(list);
         kvapi::PhysicalDriveEditReply reply;
         return s.PhysicalDriveEdit(&c, r, &reply);
       }},
      {"1 MB attribute name",
       [&](Stub& s, grpc::ClientContext& c) {
         kvapi::DriveGroupEditRequest r;
         r.set_attr(huge);
         kvapi::DriveGroupEditReply reply;
         return s.DriveGroupEdit(&c, r, &reply);
       }},
      {"30,000 ids (under the size limit)",
       [](Stub& s, grpc::ClientContext& c) {
         kvapi::DriveGroupDeleteRequest r;
         fill_ids(*r.mutable_dg_ids(), 30000, 7);
         kvapi::DriveGroupDeleteReply reply;
         return s.DriveGroupDelete(&c, r, &reply);
       }},
  };

  BystanderCalls bystander(port());
  auto stub = own_connection(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    const auto start = Clock::now();
    const grpc::Status status = c.send(*stub, context);
    const double took = seconds_since(start);
    std::cout << "[timing] " << c.name << ": " << took << " s, code " << status.error_code() << " \""
              << status.error_message().substr(0, 120) << "\"\n";
    EXPECT_TRUE(status.error_code() == grpc::StatusCode::INVALID_ARGUMENT ||
                status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED)
        << status.error_code() << " " << status.error_message().substr(0, 200);
    EXPECT_LE(status.error_message().size(), 512u);
    EXPECT_LT(took, 10.0) << "generous bound; the answer comes before any work";
  }
  bystander.stop();
  std::cout << "[timing] PhysicalDriveList on another connection: " << bystander.calls()
            << " calls, slowest " << bystander.slowest() << " s\n";
  EXPECT_TRUE(bystander.failure().empty()) << bystander.failure();
  EXPECT_GT(bystander.calls(), 0);
  EXPECT_LT(bystander.slowest(), 10.0);
}

// The service's log so far.
std::string service_log(const kalvo::testing::TempSysroot& root) {
  return kalvo::testing::TempSysroot::read(root.c("Program Files/Morvane/logs/kalvo_server.log"));
}

std::string status_text(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

// A change the service carries out for long.
enum class LongChange {
  kVdCreateWithItsSaveHeld,
  // The drive does not answer: its wipe runs into its bound, and the
  // deletion says so for that drive.
  kPdDeleteWaitingOnItsWipeBound,
};

// A management application puts a deadline of 1 s on its short calls and
// shares one channel between them and a change: while the change waits for
// what it holds, each short call waits for the change and its client gives
// it up (resets its stream), and the application goes on with new ones,
// seven at a time beside the change, as many as the server takes at once.
// The change is answered with its real outcome on the same connection,
// which the service keeps.
class LongChangeTest : public HostileCallerTest, public ::testing::WithParamInterface<LongChange> {
 protected:
  // Makes what the change needs and holds it where it will wait.
  void prepare() {
    switch (GetParam()) {
      case LongChange::kVdCreateWithItsSaveHeld:
        create_pds(2);
        ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
        wait_until_groups_settle();
        hold_call("MoveFileExA", "kalvo.conf");
        break;
      case LongChange::kPdDeleteWaitingOnItsWipeBound:
        create_pds(1);
        // Its drive's internal writes: only the wipe writes to it.
        hold_call("internal_io", " write");
        break;
    }
  }
  // The change; true when its answer is the one it really has.
  bool send(Stub& stub, grpc::ClientContext& context, std::string& got) {
    switch (GetParam()) {
      case LongChange::kVdCreateWithItsSaveHeld: {
        kvapi::VirtualDriveCreateRequest request;
        request.set_dg_id(0);
        request.set_size(4 << 20);
        kvapi::VirtualDriveCreateReply reply;
        const grpc::Status status = stub.VirtualDriveCreate(&context, request, &reply);
        got = status_text(status);
        return status.ok();
      }
      case LongChange::kPdDeleteWaitingOnItsWipeBound: {
        kvapi::PhysicalDriveDeleteRequest request;
        request.add_pd_ids(0);
        kvapi::PhysicalDriveDeleteReply reply;
        const grpc::Status status = stub.PhysicalDriveDelete(&context, request, &reply);
        got = status_text(status) + " " + reply.ShortDebugString();
        return status.ok() && reply.failed_pds_size() == 1 && reply.failed_pds(0).id() == 0 &&
               reply.failed_pds(0).code() == grpc::StatusCode::FAILED_PRECONDITION &&
               reply.failed_pds(0).error_message().find("did not answer the metadata wipe") != std::string::npos;
      }
    }
    return false;
  }
  // Once the change was sent: waits until it is held, where that shows.
  void wait_until_under_way() {
    if (GetParam() == LongChange::kVdCreateWithItsSaveHeld) wait_until_held("MoveFileExA", "kalvo.conf");
    else wait_until_held("internal_io", " write");
  }
  // Lets the change go on once the calls beside it are done (the deletion
  // ends by its own bound).
  void release() {
    if (GetParam() == LongChange::kVdCreateWithItsSaveHeld) sim({"fault", "clear"});
  }
  // What the change left: one VD made, or PD0 gone.
  void expect_outcome() {
    switch (GetParam()) {
      case LongChange::kVdCreateWithItsSaveHeld:
        EXPECT_EQ(ctl_json({"list", "virtual_drive"})["Result"].size(), 1u);
        break;
      case LongChange::kPdDeleteWaitingOnItsWipeBound:
        EXPECT_TRUE(pd(0).is_null()) << pd(0);
        break;
    }
  }
};

TEST_P(LongChangeTest, CallsTheClientGaveUpDoNotCutTheConnection) {
  start_service();
  prepare();
  auto stub = own_connection(port());
  std::string got;
  auto answered = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    return send(*stub, context, got);
  });
  wait_until_under_way();
  // Rounds of calls that all ran out of their deadline: each such round
  // waited for the change, so the change was under way all the while.
  constexpr int kBeside = 7;
  int given_up_rounds = 0, rounds = 0;
  std::string failure;
  while (given_up_rounds < 3 && rounds < 20 && failure.empty()) {
    ++rounds;
    std::vector<std::future<grpc::Status>> calls;
    for (int i = 0; i < kBeside; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
        kvapi::PhysicalDriveListRequest request;
        request.set_all(true);
        kvapi::PhysicalDriveListReply reply;
        return stub->PhysicalDriveList(&context, request, &reply);
      }));
    int given_up = 0;
    for (auto& call : calls) {
      const grpc::Status status = call.get();
      if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) ++given_up;
      else if (!status.ok() && failure.empty()) failure = status_text(status);
    }
    if (given_up == kBeside) ++given_up_rounds;
  }
  EXPECT_TRUE(failure.empty()) << "a short call beside the change: " << failure;
  EXPECT_EQ(given_up_rounds, 3) << "the change was not under way for three rounds of " << rounds;
  release();
  EXPECT_TRUE(answered.get()) << got;
  // The same connection is served still.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  kvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  kvapi::PhysicalDriveListReply reply;
  const grpc::Status status = stub->PhysicalDriveList(&context, request, &reply);
  EXPECT_TRUE(status.ok()) << status_text(status);
  EXPECT_EQ(service_log(sysroot_).find("more calls open than the server takes"), std::string::npos);
  sim({"fault", "clear"});
  expect_outcome();
}

INSTANTIATE_TEST_SUITE_P(HeldChanges, LongChangeTest,
                         ::testing::Values(LongChange::kVdCreateWithItsSaveHeld,
                                           LongChange::kPdDeleteWaitingOnItsWipeBound),
                         [](const ::testing::TestParamInfo<LongChange>& info) {
                           return std::string(info.param == LongChange::kVdCreateWithItsSaveHeld
                                                  ? "VdCreateWithItsSaveHeld"
                                                  : "PdDeleteWaitingOnItsWipeBound");
                         });

// An HTTP/2 frame of `type` with `flags` on `stream`, appended to `out`.
void append_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(stream >> 24 & 0x7F);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out += payload;
}

// The header block of a gRPC call of `path`, every field a literal that is
// not indexed, so each block stands alone.
std::string grpc_call_headers(const std::string& path) {
  std::string block;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {":method", "POST"},
           {":scheme", "http"},
           {":path", path},
           {":authority", "127.0.0.1"},
           {"content-type", "application/grpc"},
           {"te", "trailers"}}) {
    block += '\0';  // literal, not indexed, new name
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

constexpr char kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A bare HTTP/2 client: it opens calls and sends the start of a request
// body, as far as the server's flow-control windows let it, and never ends
// it.
class HalfSender {
 public:
  static constexpr std::uint32_t kDeclaredBytes = 4u << 20;

  explicit HalfSender(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    out_ = kClientPreface;
    frame(4, 0, 0, "");  // our SETTINGS: the defaults
  }
  ~HalfSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Opens `streams` calls of a 4 MiB request each.
  void open_calls(int streams) {
    for (int i = 0; i < streams; ++i) {
      const std::uint32_t id = next_stream_;
      next_stream_ += 2;
      append_frame(out_, 1, 0x4, id, grpc_call_headers("/kvapi.KalvoAPI/PhysicalDriveList"));  // END_HEADERS
      Call call;
      call.window = peer_initial_window_;
      // The message prefix: not compressed, 4 MiB long.
      call.pending = std::string(1, '\0') + std::string{static_cast<char>(kDeclaredBytes >> 24), static_cast<char>(kDeclaredBytes >> 16),
                                                         static_cast<char>(kDeclaredBytes >> 8), static_cast<char>(kDeclaredBytes)};
      calls_[id] = call;
    }
  }

  // Reads what the server sent, answers its settings and pings, and sends as
  // much of the bodies (at most half of each) as the windows allow. False
  // once the connection is gone.
  bool pump() {
    if (fd_ < 0) return false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        in_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close_now();
      break;
    }
    parse_frames();
    fill_bodies();
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close_now();
    }
    return true;
  }

  std::uint64_t body_bytes_sent() const { return body_sent_; }
  // Calls the server has ended (answered or reset).
  int calls_ended() const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [](const auto& c) { return c.second.reset; }));
  }

 private:
  struct Call {
    std::int64_t window = 65535;
    std::string pending;  // the prefix, then zeros are made on the way
    std::uint32_t sent = 0;
    bool reset = false;
  };

  bool close_now() {
    ::close(fd_);
    fd_ = -1;
    return false;
  }

  void frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    append_frame(out_, type, flags, stream, payload);
  }

  static std::uint32_t be32(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[3]));
  }

  void parse_frames() {
    while (in_.size() >= 9) {
      const std::uint32_t length = be32(in_.data()) >> 8;
      if (in_.size() < 9 + length) return;
      const std::uint8_t type = static_cast<std::uint8_t>(in_[3]);
      const std::uint8_t flags = static_cast<std::uint8_t>(in_[4]);
      const std::uint32_t stream = be32(in_.data() + 5) & 0x7FFFFFFF;
      const std::string payload = in_.substr(9, length);
      in_.erase(0, 9 + length);
      if (type == 4 && !(flags & 1)) {  // SETTINGS
        for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
          const unsigned id = static_cast<unsigned char>(payload[at]) << 8 | static_cast<unsigned char>(payload[at + 1]);
          const std::uint32_t value = be32(payload.data() + at + 2);
          if (id == 4) {
            for (auto& [sid, call] : calls_) call.window += static_cast<std::int64_t>(value) - peer_initial_window_;
            peer_initial_window_ = value;
          }
        }
        frame(4, 1, 0, "");  // ACK
      } else if (type == 6 && !(flags & 1)) {  // PING
        frame(6, 1, 0, payload);
      } else if (type == 8 && payload.size() == 4) {  // WINDOW_UPDATE
        const std::uint32_t increment = be32(payload.data()) & 0x7FFFFFFF;
        if (stream == 0) connection_window_ += increment;
        else if (auto it = calls_.find(stream); it != calls_.end()) it->second.window += increment;
      } else if (type == 3) {  // RST_STREAM
        if (auto it = calls_.find(stream); it != calls_.end()) it->second.reset = true;
      } else if (type == 1 || type == 0) {  // an answer: the call is over
        if (auto it = calls_.find(stream); it != calls_.end() && (flags & 1)) it->second.reset = true;
      }
    }
  }

  void fill_bodies() {
    constexpr std::uint32_t kHalf = kDeclaredBytes / 2;
    constexpr std::size_t kMaxFrame = 16384;
    for (auto& [id, call] : calls_) {
      while (!call.reset && call.sent < kHalf && call.window > 0 && connection_window_ > 0 && out_.size() < (1u << 20)) {
        std::size_t chunk = std::min<std::int64_t>({static_cast<std::int64_t>(kMaxFrame), call.window,
                                                    connection_window_, static_cast<std::int64_t>(kHalf - call.sent)});
        std::string payload = call.pending.substr(0, chunk);
        call.pending.erase(0, payload.size());
        payload.resize(chunk, '\0');
        frame(0, 0, id, payload);
        call.sent += static_cast<std::uint32_t>(chunk);
        call.window -= static_cast<std::int64_t>(chunk);
        connection_window_ -= static_cast<std::int64_t>(chunk);
        body_sent_ += chunk;
      }
    }
  }

  int fd_ = -1;
  std::string out_, in_;
  std::uint32_t next_stream_ = 1;
  std::int64_t peer_initial_window_ = 65535;
  std::int64_t connection_window_ = 65535;
  std::map<std::uint32_t, Call> calls_;
  std::uint64_t body_sent_ = 0;
};

// What a flood of half-sent requests achieved.
struct FloodReport {
  std::uint64_t body_bytes = 0;  // that the service took
  int calls_ended = 0;           // by the service, each before its request was whole
};

// A flood of half-sent requests as the unprivileged user "nobody", in a child
// process of its own (the service checks the process that owns a
// connection): `connections` connections with `calls` half-sent 4 MiB
// requests each, pushed until the service takes no more body bytes and ends
// no more calls (for at most 20 s). Writes its FloodReport to `report`, then
// ends, and every connection with it.
[[noreturn]] void flood_as_nobody(int port, int connections, int calls, int report) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  std::vector<std::unique_ptr<HalfSender>> senders;
  for (int i = 0; i < connections; ++i) {
    senders.push_back(std::make_unique<HalfSender>(port));
    if (!senders.back()->connected()) ::_exit(3);
    senders.back()->open_calls(calls);
  }
  FloodReport now, last{~std::uint64_t{0}, -1};
  const auto start = Clock::now();
  int quiet_rounds = 0;
  while (seconds_since(start) < 20 && quiet_rounds < 50) {
    now = {};
    for (auto& s : senders) {
      s->pump();
      now.body_bytes += s->body_bytes_sent();
      now.calls_ended += s->calls_ended();
    }
    const bool quiet = now.body_bytes == last.body_bytes && now.calls_ended == last.calls_ended;
    quiet_rounds = quiet ? quiet_rounds + 1 : 0;
    last = now;
    ::poll(nullptr, 0, 10);
  }
  const ssize_t written = ::write(report, &now, sizeof now);
  ::_exit(written == sizeof now ? 0 : 4);
}

// Starts flood_as_nobody in a child process; its pid, and the pipe end its
// report comes on.
std::pair<pid_t, int> start_flood_as_nobody(int port, int connections, int calls) {
  int report[2];
  if (::pipe(report) != 0) return {-1, -1};
  const pid_t flood = ::fork();
  if (flood == 0) {
    ::close(report[0]);
    flood_as_nobody(port, connections, calls, report[1]);
  }
  ::close(report[1]);
  return {flood, report[0]};
}

// The report of a finished flood; false when it did not run to its end.
bool flood_report(pid_t flood, int report, int wait_status, FloodReport& out) {
  const bool read = ::read(report, &out, sizeof out) == sizeof out;
  ::close(report);
  return flood > 0 && read && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// A caller who is not an administrator is refused before its request is
// read: each call to a method only administrators may use ends while its
// request is half sent, instead of the service waiting for (and holding) the
// rest of it.
TEST_F(HostileCallerTest, CallsOfOthersThanAdministratorsEndBeforeTheirRequestIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "calls as the user nobody, which takes root";
  start_service();
  const auto [flood, report] = start_flood_as_nobody(port(), 1, 8);
  ASSERT_GT(flood, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(flood, &status, 0), flood);
  FloodReport got;
  ASSERT_TRUE(flood_report(flood, report, status, got)) << "the calls did not run: status " << status;
  EXPECT_EQ(got.calls_ended, 8) << "calls left waiting for the rest of their request";
  // At most each call's read-ahead: HTTP/2's default window.
  EXPECT_LE(got.body_bytes, std::uint64_t{8} * 65535);
  // The service still answers an administrator.
  EXPECT_TRUE(service_ready());
}

// 100 connections of a user who is not an administrator with 100 half-sent
// 4 MiB requests each: the service's resident memory stays within 100 MB of
// where it started and its threads bounded, during the flood and after the
// connections close, and it answers an administrator on another connection
// all the while. It prints the figures it measures. (The service takes a
// few connections of such a caller at a time and closes the rest at once.)
TEST_F(HostileCallerTest, HalfSentRequestsLeaveMemoryAndThreadsBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "floods as the user nobody, which takes root";
  start_service();
  const int pid = service_pid();
  ASSERT_GT(pid, 0);
  const long rss_start = proc_status(pid, "VmRSS");
  const long threads_start = proc_status(pid, "Threads");
  ASSERT_GT(rss_start, 0);
  long rss_peak = rss_start, threads_peak = threads_start;
  const auto begin = Clock::now();
  double last_print = -1;
  auto sample = [&] {
    const long rss = proc_status(pid, "VmRSS"), threads = proc_status(pid, "Threads");
    rss_peak = std::max(rss_peak, rss);
    threads_peak = std::max(threads_peak, threads);
    if (std::getenv("KALVO_TRACE_FLOOD") && seconds_since(begin) - last_print > 0.5) {
      last_print = seconds_since(begin);
      std::cout << "[sample] " << last_print << " s rss " << rss << " threads " << threads << "\n";
    }
  };

  const auto [flood, report] = start_flood_as_nobody(port(), 100, 100);
  ASSERT_GT(flood, 0);
  BystanderCalls bystander(port());
  int flood_status = 0;
  while (::waitpid(flood, &flood_status, WNOHANG) == 0) {
    sample();
    ::poll(nullptr, 0, 10);
  }
  FloodReport got;
  const bool ran = flood_report(flood, report, flood_status, got);
  const double flood_seconds = seconds_since(begin);
  // Whatever the closing connections set off settles within a few seconds.
  for (int i = 0; i < 100; ++i) {
    sample();
    ::poll(nullptr, 0, 30);
  }
  bystander.stop();
  const long rss_end = proc_status(pid, "VmRSS");
  std::cout << "[memory] flood " << flood_seconds << " s; body bytes the server took: " << got.body_bytes
            << ", calls it ended " << got.calls_ended << "; RSS start "
            << rss_start << " kB, peak " << rss_peak << " kB, end " << rss_end << " kB; threads start "
            << threads_start << ", peak " << threads_peak << "; bystander " << bystander.calls()
            << " calls, slowest " << bystander.slowest() << " s\n";
  ASSERT_TRUE(ran) << "the flood did not run: status " << flood_status;
  EXPECT_GT(got.body_bytes, 0u) << "the flood sent nothing";
  EXPECT_LT(rss_peak - rss_start, 100 * 1000) << "kB";
  EXPECT_LT(rss_end - rss_start, 100 * 1000) << "kB";
  EXPECT_LT(threads_peak - threads_start, 150);
  EXPECT_TRUE(bystander.failure().empty()) << bystander.failure();
  EXPECT_GT(bystander.calls(), 0);
  EXPECT_LT(bystander.slowest(), 10.0);
  // Whatever the flood left behind, the service answers again.
  wait_for("the service to answer after the flood", [this] { return service_ready(); }, std::chrono::seconds(60));
}

// What a flood of opened calls achieved.
struct StreamFloodReport {
  int connections = 0;            // that the service took
  int closed = 0;                 // of them, that the service closed
  std::uint64_t headers_sent = 0;  // calls written (a HEADERS frame each, and a reset)
};

// As the user "nobody", in a child process of its own: `connections`
// connections that each send the client preface and a SETTINGS frame, never
// read (so never acknowledge) the server's settings, and open `streams`
// calls each, one HEADERS frame apiece, none with a request; with
// `reset_each`, each call is reset by the client at once (RST_STREAM). Once
// every connection has sent all or been closed, waits (at most 10 s) until
// the service has closed each, writes its StreamFloodReport to `report`, and
// holds what is left open until `release` is readable.
[[noreturn]] void open_streams_as_nobody(int port, int connections, int streams, bool reset_each, int report,
                                         int release) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  std::string flood = kClientPreface;
  append_frame(flood, 4, 0, 0, "");  // SETTINGS: the defaults
  const std::string block = grpc_call_headers("/kvapi.KalvoAPI/PhysicalDriveList");
  const std::string cancel(4, '\0');  // RST_STREAM's error code: none
  for (int i = 0; i < streams; ++i) {
    append_frame(flood, 1, 0x4, 1 + 2 * static_cast<std::uint32_t>(i), block);
    if (reset_each) append_frame(flood, 3, 0, 1 + 2 * static_cast<std::uint32_t>(i), cancel);
  }
  const std::size_t frame_bytes = 9 + block.size() + (reset_each ? 9 + cancel.size() : 0);
  struct Connection {
    int fd = -1;
    std::size_t sent = 0;
    bool closed = false;
  };
  std::vector<Connection> open(static_cast<std::size_t>(connections));
  for (Connection& c : open) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }
  auto settled = [&](const Connection& c) { return c.closed || c.sent == flood.size(); };
  const auto start = Clock::now();
  while (seconds_since(start) < 20 && !std::all_of(open.begin(), open.end(), settled)) {
    for (Connection& c : open) {
      if (settled(c)) continue;
      const ssize_t n = ::send(c.fd, flood.data() + c.sent, flood.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.closed = true;
    }
    ::poll(nullptr, 0, 1);
  }
  // A connection the service closed shows its end without a byte read.
  const auto waiting = Clock::now();
  while (seconds_since(waiting) < 10 && !std::all_of(open.begin(), open.end(), [](auto& c) { return c.closed; })) {
    for (Connection& c : open) {
      pollfd p{c.fd, POLLRDHUP, 0};
      if (!c.closed && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) c.closed = true;
    }
    ::poll(nullptr, 0, 10);
  }
  StreamFloodReport got;
  for (const Connection& c : open) {
    ++got.connections;
    got.closed += c.closed ? 1 : 0;
    const std::size_t preface = std::strlen(kClientPreface) + 9;
    got.headers_sent += c.sent > preface ? (c.sent - preface) / frame_bytes : 0;
  }
  const bool written = ::write(report, &got, sizeof got) == sizeof got;
  char byte;
  while (::read(release, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(written ? 0 : 4);
}

// 4 connections of a user who is not an administrator, each opening 10,000
// calls before it acknowledges the server's limit of calls per connection
// (which it never does), whether it leaves them open or resets each at once:
// the service closes each such connection once it holds more calls than that
// limit (a call the client reset before acknowledging the limit still
// counts, as the server takes any number until then), or at once, beyond the
// places of one process; its resident memory stays bounded, and an
// administrator on another connection is answered all the while. Afterwards
// a gRPC client of the same user is served as before. It prints the figures
// it measures.
TEST_F(HostileCallerTest, CallsOpenedBeforeTheLimitIsAcknowledgedCloseTheConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "floods as the user nobody, which takes root";
  start_service();
  const int pid = service_pid();
  ASSERT_GT(pid, 0);
  for (const bool reset_each : {false, true}) {
    SCOPED_TRACE(reset_each ? "each call reset at once" : "calls left open");
    const long rss_start = proc_status(pid, "VmRSS");
    ASSERT_GT(rss_start, 0);
    long rss_peak = rss_start;
    auto sample = [&] { rss_peak = std::max(rss_peak, proc_status(pid, "VmRSS")); };

    int report[2], release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t flood = ::fork();
    if (flood == 0) {
      ::close(report[0]);
      ::close(release[1]);
      open_streams_as_nobody(port(), 4, 10000, reset_each, report[1], release[0]);
    }
    ::close(report[1]);
    ::close(release[0]);
    ASSERT_GT(flood, 0);
    BystanderCalls bystander(port());
    const auto begin = Clock::now();
    StreamFloodReport got;
    bool reported = false;
    for (;;) {
      sample();
      pollfd p{report[0], POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        reported = ::read(report[0], &got, sizeof got) == sizeof got;
        break;
      }
    }
    const double flood_seconds = seconds_since(begin);
    // What the service took in before it closed them settles within moments.
    for (int i = 0; i < 100; ++i) {
      sample();
      ::poll(nullptr, 0, 10);
    }
    ::close(release[1]);
    ::close(report[0]);
    int flood_status = 0;
    ASSERT_EQ(::waitpid(flood, &flood_status, 0), flood);
    bystander.stop();
    std::cout << "[memory] " << (reset_each ? "reset at once: " : "left open: ") << got.connections
              << " connections, " << got.headers_sent << " calls written, " << got.closed
              << " closed by the service after " << flood_seconds << " s; RSS start " << rss_start << " kB, peak "
              << rss_peak << " kB; bystander " << bystander.calls() << " calls, slowest " << bystander.slowest()
              << " s\n";
    ASSERT_TRUE(reported && WIFEXITED(flood_status) && WEXITSTATUS(flood_status) == 0)
        << "the flood did not run: status " << flood_status;
    EXPECT_EQ(got.connections, 4);
    EXPECT_EQ(got.closed, 4) << "connections left holding their calls";
    EXPECT_LT(rss_peak - rss_start, 50 * 1000) << "kB";
    EXPECT_TRUE(bystander.failure().empty()) << bystander.failure();
    EXPECT_GT(bystander.calls(), 0);
    EXPECT_LT(bystander.slowest(), 10.0);
  }
  EXPECT_TRUE(service_ready());
  // A gRPC client of that same user is served as before: what the service
  // is, and nothing more.
  const kalvo::testing::ProgramResult probe = kalvo::testing::run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KALVO_API_PROBE,
       std::to_string(port()), "Version", "Ping", "ServiceStatus", "NVMeDriveList"});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out,
            "Version 0 \nPing 0 \nServiceStatus 0 \nNVMeDriveList 7 Administrator rights required\n");
}


// A loopback socket bound to a port of its own that is not the debug-mode
// service's 50056: a flood of connections takes thousands of ports, one of
// them left in TIME_WAIT on 50056 would keep the debug-mode cases that run
// after it from listening there for a minute (no listener binds over a
// client's TIME_WAIT). -1 when none was made.
int bound_client_socket() {
  int taken = -1;  // held while the next is bound, so that it gets another port
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      ::close(fd);
      break;
    }
    if (ntohs(local.sin_port) != 50056) {
      if (taken >= 0) ::close(taken);
      return fd;
    }
    if (taken >= 0) ::close(taken);
    taken = fd;
  }
  if (taken >= 0) ::close(taken);
  return -1;
}

// A loopback connection to `port`, -1 when none was made. Only system calls:
// the flooding children call it after fork.
int connect_loopback(int port) {
  const int fd = bound_client_socket();
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Children running as the user "nobody", each running `body` until the
// test lets them go (or, at the latest, for 30 s), then exiting 0.
class NobodysProcesses {
 public:
  // `body` gets the port, the end of the release pipe and that of the ready
  // pipe: it writes a byte there once it has set up what it holds, and must
  // return once the release end is readable; only system calls are safe in
  // it. Returns once every child is ready (at most 10 s).
  NobodysProcesses(int count, int port, void (*body)(int port, int release, int ready)) {
    int release[2], ready[2];
    if (::pipe(release) != 0 || ::pipe(ready) != 0) return;
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(release[1]);
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        body(port, release[0], ready[1]);
        ::_exit(0);
      }
      if (child > 0) children_.push_back(child);
    }
    ::close(release[0]);
    ::close(ready[1]);
    release_ = release[1];
    for (std::size_t got = 0; got < children_.size();) {
      pollfd p{ready[0], POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 10000) != 1 || ::read(ready[0], &byte, 1) != 1) break;
      ready_bytes_.push_back(byte);
      ++got;
    }
    ::close(ready[0]);
  }
  ~NobodysProcesses() { release(); }
  // Lets them go and reaps them; true when each ran and exited 0.
  bool release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    bool all = !children_.empty();
    for (const pid_t child : children_) {
      int status = 0;
      all = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
    }
    children_.clear();
    return all;
  }
  std::size_t count() const { return children_.size(); }
  // The byte each child wrote once ready, in the order they came.
  const std::string& ready_bytes() const { return ready_bytes_; }

 private:
  std::vector<pid_t> children_;
  std::string ready_bytes_;
  int release_ = -1;
};

void say_ready(int ready, char byte = 1) {
  if (::write(ready, &byte, 1) != 1) ::_exit(5);
}

bool released(int release) {
  pollfd p{release, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Closes `fd` with a reset: a flood's connections closed in order would each
// leave its port in TIME_WAIT for a minute, and a few seconds of them take
// every ephemeral port of the machine, failing the connections and listeners
// of whatever else runs beside the test.
void close_with_reset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Opens and closes connections as fast as it can, for at most 30 s.
void open_and_close(int port, int release, int ready) {
  say_ready(ready);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0;; ++i) {
    if (i % 64 == 0) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (released(release) || now.tv_sec - start.tv_sec > 30) return;
    }
    const int fd = connect_loopback(port);
    if (fd >= 0) close_with_reset(fd);
  }
}

// Eight processes of another user open and close connections as fast as
// they can: an administrator is still answered every time. The service's own
// part is timed on fresh connections of this process, from the dial to the
// answer. kalvoctl never calls the service not running; on two cores the
// eight busy processes can starve the tool itself (seconds before its first
// connect, then its own 1 s liveness limit), so one of its runs may say,
// truly, that the service did not answer in time, but most are answered.
TEST_F(HostileCallerTest, AConnectionFloodOfAnotherUserLeavesAdministratorsAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "floods as the user nobody, which takes root";
  start_service();
  NobodysProcesses flood(8, port(), open_and_close);
  ASSERT_EQ(flood.count(), 8u);
  double slowest_tool = 0, slowest_answer = 0;
  int tool_answered = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    const ProgramResult listed = ctl({"list", "pd"});
    slowest_tool = std::max(slowest_tool, seconds_since(start));
    if (listed.status == 0) ++tool_answered;
    else EXPECT_NE(listed.err.find("did not answer in time"), std::string::npos) << listed.err;
    EXPECT_EQ(listed.err.find("not running"), std::string::npos) << listed.err;

    start = Clock::now();
    const std::unique_ptr<Stub> stub = own_connection(port());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(4));
    kvapi::PhysicalDriveListRequest request;
    request.set_all(true);
    kvapi::PhysicalDriveListReply reply;
    const grpc::Status status = stub->PhysicalDriveList(&context, request, &reply);
    slowest_answer = std::max(slowest_answer, seconds_since(start));
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  EXPECT_TRUE(flood.release()) << "the flood did not run";
  std::cout << "[flood] list pd answered " << tool_answered << " of 5, slowest " << slowest_tool
            << " s; slowest answer from the dial " << slowest_answer << " s\n";
  EXPECT_GE(tool_answered, 3);
  // The tool's own limits together: a dial of 3 s and a check of 1 s.
  EXPECT_LT(slowest_answer, 4.0);
}

// Holds four connections that open no call, until released.
void hold_idle_connections(int port, int release, int ready) {
  int fds[4];
  for (int& fd : fds) fd = connect_loopback(port);
  say_ready(ready);
  pollfd p{release, POLLIN, 0};
  while (::poll(&p, 1, 30000) < 0 && errno == EINTR) {
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// The frames of one connection holding four Ping calls whose requests never
// come, then, each on its own stream, refused calls that keep the
// connection busy (one a second); made before the fork.
std::string g_half_sent_pings;
std::vector<std::string> g_busy_calls;

void hold_half_sent_pings(int port, int release, int ready) {
  const int fd = connect_loopback(port);
  if (fd < 0) ::_exit(3);
  if (::send(fd, g_half_sent_pings.data(), g_half_sent_pings.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
  say_ready(ready);
  for (const std::string& call : g_busy_calls) {
    pollfd p{release, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 0) break;
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) < 0) break;
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

// What the service is, asked as the user nobody: true when Ping and Version
// answer.
bool nobody_answered(int port) {
  const kalvo::testing::ProgramResult probe = kalvo::testing::run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KALVO_API_PROBE,
       std::to_string(port), "Ping", "Version"});
  return probe.status == 0 && probe.out == "Ping 0 \nVersion 0 \n";
}

// Asks until nobody_answered gives `answered`, at most `limit`; the time
// it took, or -1.
double until_nobody_answered(int port, bool answered, std::chrono::seconds limit) {
  const auto start = Clock::now();
  while (seconds_since(start) < static_cast<double>(limit.count())) {
    if (nobody_answered(port) == answered) return seconds_since(start);
    ::poll(nullptr, 0, 50);
  }
  return -1;
}

// Processes of a user who are not an administrator cannot keep what the
// service is from every other such user: the connections they keep idle
// are closed, and four Ping calls one never sends the request of give their
// reads back after about a second while its connection stays busy.
TEST_F(HostileCallerTest, OneUnprivilegedProcessCannotShutOutTheOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "calls as the user nobody, which takes root";
  start_service();
  {
    // Each process gets only part of the places: two of them fill all.
    NobodysProcesses idle(2, port(), hold_idle_connections);
    // Its connections hold every place: another user's probe is refused...
    ASSERT_GE(until_nobody_answered(port(), false, std::chrono::seconds(4)), 0) << "the idle connections took no place";
    // ...until they are closed for having opened no call.
    const double took = until_nobody_answered(port(), true, std::chrono::seconds(20));
    std::cout << "[idle] answered after " << took << " s\n";
    EXPECT_GE(took, 0) << "shut out by idle connections";
    EXPECT_TRUE(idle.release());
  }
  g_half_sent_pings = kClientPreface;
  append_frame(g_half_sent_pings, 4, 0, 0, "");
  const std::string ping = grpc_call_headers("/kvapi.KalvoAPI/Ping");
  for (std::uint32_t i = 0; i < 4; ++i) append_frame(g_half_sent_pings, 1, 0x4, 1 + 2 * i, ping);
  const std::string refused = grpc_call_headers("/kvapi.KalvoAPI/NVMeDriveList");
  g_busy_calls.clear();
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::string call;
    append_frame(call, 1, 0x4 | 0x1, 9 + 2 * i, refused);
    g_busy_calls.push_back(call);
  }
  NobodysProcesses half_sent(1, port(), hold_half_sent_pings);
  // Its connection stays busy, so only the reads' own limit frees them.
  const double took = until_nobody_answered(port(), true, std::chrono::seconds(15));
  std::cout << "[half-sent] answered after " << took << " s\n";
  EXPECT_GE(took, 0) << "shut out by half-sent calls";
  EXPECT_TRUE(half_sent.release());
  EXPECT_TRUE(service_ready());
}

// What one connection of a bare HTTP/2 client has read: the frame headers
// only, and whether a call was answered (trailers, which end the stream).
// Only plain data: the children that use it run after fork.
struct AnswerScan {
  unsigned char header[9];
  int header_bytes = 0;
  std::uint32_t payload_left = 0;
  int answered = 0;

  void take(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (payload_left > 0) {
        const std::size_t skip = std::min<std::size_t>(size, payload_left);
        payload_left -= static_cast<std::uint32_t>(skip);
        data += skip;
        size -= skip;
        continue;
      }
      header[header_bytes++] = *data++;
      --size;
      if (header_bytes < 9) continue;
      header_bytes = 0;
      payload_left = std::uint32_t{header[0]} << 16 | std::uint32_t{header[1]} << 8 | header[2];
      if (header[3] == 1 && (header[4] & 0x1)) ++answered;  // HEADERS ending the stream
    }
  }
};

// Reads what `fd` has without waiting; false once it has ended.
bool drain_into(int fd, AnswerScan& scan) {
  unsigned char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      scan.take(buffer, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Each a whole Ping call on its own stream: HEADERS, then its empty request
// ending the stream; made before the fork.
std::string g_ping_opening;
std::vector<std::string> g_ping_calls;

void make_ping_calls() {
  g_ping_opening = kClientPreface;
  append_frame(g_ping_opening, 4, 0, 0, "");
  g_ping_calls.clear();
  const std::string block = grpc_call_headers("/kvapi.KalvoAPI/Ping");
  for (std::uint32_t i = 0; i < 60; ++i) {
    std::string call;
    append_frame(call, 1, 0x4, 1 + 2 * i, block);
    append_frame(call, 0, 0x1, 1 + 2 * i, std::string(5, '\0'));
    g_ping_calls.push_back(call);
  }
}

// Four connections, each making a Ping call every half second until
// released: busy, so none is closed for being idle. Says ready with the
// number of them whose first Ping was answered.
void ping_on_four_connections(int port, int release, int ready) {
  constexpr int kConnections = 4;
  int fds[kConnections];
  AnswerScan scans[kConnections];
  bool open[kConnections];
  for (int i = 0; i < kConnections; ++i) {
    fds[i] = connect_loopback(port);
    open[i] = fds[i] >= 0;
    const std::string first = g_ping_opening + g_ping_calls[0];
    if (open[i] && ::send(fds[i], first.data(), first.size(), MSG_NOSIGNAL) < 0) open[i] = false;
  }
  // Each first Ping is answered, or its connection closed, within moments.
  for (int round = 0; round < 1000; ++round) {
    bool waiting = false;
    for (int i = 0; i < kConnections; ++i) {
      if (open[i]) open[i] = drain_into(fds[i], scans[i]);
      waiting = waiting || (open[i] && scans[i].answered == 0);
    }
    if (!waiting) break;
    ::poll(nullptr, 0, 10);
  }
  int served = 0;
  for (int i = 0; i < kConnections; ++i) served += open[i] && scans[i].answered > 0 ? 1 : 0;
  say_ready(ready, static_cast<char>(served));
  for (std::size_t call = 1; call < g_ping_calls.size(); ++call) {
    pollfd p{release, POLLIN, 0};
    if (::poll(&p, 1, 500) != 0) break;
    for (int i = 0; i < kConnections; ++i) {
      if (open[i]) open[i] = drain_into(fds[i], scans[i]);
      if (open[i] && ::send(fds[i], g_ping_calls[call].data(), g_ping_calls[call].size(), MSG_NOSIGNAL) < 0)
        open[i] = false;
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// One process of a user who is not an administrator that keeps busy every
// connection it opens gets only part of the places for such callers: two of
// its four connections are served, and another process of that user is
// answered while it goes on.
TEST_F(HostileCallerTest, OneBusyUnprivilegedProcessLeavesPlacesForTheOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "calls as the user nobody, which takes root";
  start_service();
  make_ping_calls();
  NobodysProcesses busy(1, port(), ping_on_four_connections);
  ASSERT_EQ(busy.ready_bytes().size(), 1u) << "the busy process did not start";
  EXPECT_EQ(busy.ready_bytes()[0], 2) << "connections of the busy process served";
  // Each probe connects anew; the busy process keeps its two places.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(nobody_answered(port())) << "probe " << i;
  EXPECT_TRUE(busy.release());
  EXPECT_TRUE(service_ready());
}

// A connection of this process (an administrator's) that sends the client
// preface and settings, and `call` when given (a call whose request never
// comes), then a PING; returns once the PING is answered, so the service has
// taken the connection and read all of it. -1 when it was not.
int administrator_connection(int port, const std::string& call) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  std::string out = kClientPreface;
  append_frame(out, 4, 0, 0, "");
  out += call;
  append_frame(out, 6, 0, 0, std::string(8, 'p'));
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return -1;
  }
  std::string in;
  const auto start = Clock::now();
  while (seconds_since(start) < 30) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at + 9 <= in.size();) {
      const std::size_t length = static_cast<unsigned char>(in[at]) << 16 | static_cast<unsigned char>(in[at + 1]) << 8 |
                                 static_cast<unsigned char>(in[at + 2]);
      if (at + 9 + length > in.size()) break;
      if (in[at + 3] == 6 && (in[at + 4] & 0x1)) return fd;  // the PING's answer
      at += 9 + length;
    }
  }
  ::close(fd);
  return -1;
}

// 64 connections of one administrator process, the most the service keeps
// for administrators.
class AdministratorPlacesTest : public HostileCallerTest {
 protected:
  static constexpr int kPlaces = 64;
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    HostileCallerTest::TearDown();
  }
  void hold_places(const std::string& call) {
    for (int i = 0; i < kPlaces; ++i) {
      const int fd = administrator_connection(port(), call);
      ASSERT_GE(fd, 0) << "connection " << i << " was not served";
      held_.push_back(fd);
    }
  }
  std::vector<int> held_;
};

// Kept open and unused, they do not shut the administrators out: the one
// quiet longest gives its place to a new connection, and the tool is
// answered.
TEST_F(AdministratorPlacesTest, IdleConnectionsGiveTheirPlaceToANewOne) {
  start_service();
  hold_places("");
  ProgramResult listed;
  wait_for("an administrator's run answered beside 64 idle connections",
           [&] { return (listed = ctl({"list", "pd"})).status == 0; }, std::chrono::seconds(30));
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Exactly one of them gave its place for each run.
  int closed = 0;
  for (int fd : held_) {
    AnswerScan scan;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && !drain_into(fd, scan)) ++closed;
  }
  EXPECT_GE(closed, 1);
}

// Each carrying a call the service has not finished, none gives way: the
// tool says that the service has too many connections, not that it did not
// answer in time; once they end, it is answered.
TEST_F(AdministratorPlacesTest, WhenEveryPlaceCarriesACallTheToolSaysTooManyConnections) {
  start_service();
  std::string call;
  append_frame(call, 1, 0x4, 1, grpc_call_headers("/kvapi.KalvoAPI/Ping"));  // its request never comes
  hold_places(call);
  const ProgramResult listed = ctl({"list", "pd"});
  EXPECT_NE(listed.status, 0);
  EXPECT_NE(listed.err.find("too many connections"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.find("did not answer in time"), std::string::npos) << listed.err;
  for (int fd : held_) ::close(fd);
  held_.clear();
  ProgramResult again;
  wait_for("an administrator's run answered once the connections ended",
           [&] { return (again = ctl({"list", "pd"})).status == 0; }, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kalvo::e2e
