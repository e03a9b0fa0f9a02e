// The administrator check of the management API: a caller's process found
// from its loopback port, root and the users the machine names served, every
// other user refused everything but the service's identity and state.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "kalvoapi/kalvoapi.grpc.pb.h"
#include "log_capture.h"
#include "machine/state.h"
#include "service/admin_guard.h"
#include "service/api_server.h"
#include "service/testing/service_harness.h"
#include "win/tcp_table.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

constexpr uid_t kNobody = 65534;

class AdminGuardTest : public kalvo::testing::ServiceHarness {
 protected:
  void TearDown() override {
    guarded_server_.reset();
    ServiceHarness::TearDown();
  }

  // Starts the service with one stored RAID 1 group of two fake drives and
  // serves it behind the check, as the service host does.
  void start_guarded() {
    start(false);
    auto& record = config_->record();
    for (int i = 0; i < 2; ++i) {
      kvapi::PhysicalDriveConfig& pd = (*record.mutable_pd_map_v3())[i];
      pd.set_pd_id(i);
      pd.set_dg_id(0);
      pd.set_guid("kalvo.fake:" + std::to_string(i));
      pd.set_flags(kvapi::PDF_USED);
      pd.set_pd_type(kvapi::PDT_FAKE);
      (*(*record.mutable_dg_map())[0].mutable_physical_drives_map())[i] = pd.guid();
    }
    kvapi::DriveGroupConfig& dg = (*record.mutable_dg_map())[0];
    dg.set_dg_id(0);
    dg.set_mode(kvapi::DGM_RAID1);
    dg.set_sync_pos(~0ull);
    dg.set_block_num(1 << 20);
    ASSERT_EQ(service_->init(), 0) << log_.dump();

    guarded_server_ = ApiServer::start(*service_, 0);
    ASSERT_TRUE(guarded_server_);
    guarded_port_ = guarded_server_->port();
    guarded_stub_ = kvapi::KalvoAPI::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", guarded_port_), grpc::InsecureChannelCredentials()));
  }

  // Runs the probe as `uid` and gives each method's status code and message.
  std::map<std::string, std::pair<int, std::string>> probe_as(uid_t uid, const std::vector<std::string>& methods) {
    std::vector<std::string> args = {KALVO_API_PROBE, std::to_string(guarded_port_)};
    args.insert(args.end(), methods.begin(), methods.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(out[1], 1);
      close(out[0]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string method, message;
      int code = -1;
      fields >> method >> code;
      std::getline(fields >> std::ws, message);
      answers[method] = {code, message};
    }
    return answers;
  }

  LogCapture log_;
  std::unique_ptr<ApiServer> guarded_server_;
  std::unique_ptr<kvapi::KalvoAPI::Stub> guarded_stub_;
  int guarded_port_ = 0;
};

TEST_F(AdminGuardTest, OthersOnlyLearnWhatTheServiceIsAndChangeNothing) {
  start_guarded();
  const auto answers = probe_as(kNobody, {"Ping", "Version", "ServiceStatus", "NVMeDriveList", "DriveGroupDelete",
                                          "PhysicalDriveDelete", "ConfigDelete", "NVMeoFTargetList"});
  ASSERT_EQ(answers.size(), 8u);
  for (const char* open : {"Ping", "Version", "ServiceStatus"}) EXPECT_EQ(answers.at(open).first, 0) << open;
  for (const char* closed : {"NVMeDriveList", "DriveGroupDelete", "PhysicalDriveDelete", "ConfigDelete",
                             "NVMeoFTargetList"}) {
    EXPECT_EQ(answers.at(closed), std::make_pair(static_cast<int>(grpc::StatusCode::PERMISSION_DENIED),
                                                 std::string(kAdminRequiredText)))
        << closed;
  }
  // The log names the refused connection, and where it came from.
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "DriveGroupDelete from fd:")) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "from ipv4:127.0.0.1:")) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(dgs().size(), 1u) << "the group is still there";
    EXPECT_EQ(pds().size(), 2u);
  }
  nlohmann::json groups = machine::read_state()["kdriver"]["drive_groups"];
  EXPECT_TRUE(groups.contains("0"));

  // Root, this process, is served.
  grpc::ClientContext context;
  kvapi::NVMeDriveListReply reply;
  const grpc::Status root = guarded_stub_->NVMeDriveList(&context, kvapi::NVMeDriveListRequest(), &reply);
  EXPECT_TRUE(root.ok()) << root.error_message() << log_.dump();
}

// A request whose bytes are no valid message of its type, such as a text
// field that is not UTF-8, is the caller's fault: INVALID_ARGUMENT with a
// short text, logged, and nothing done.
TEST_F(AdminGuardTest, ARequestThatDoesNotDecodeIsRefusedAsInvalid) {
  start_guarded();
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", guarded_port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a device name that is not UTF-8", std::string("\x0a\x02\xff\xfe", 4)},
      {"no protocol buffer", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice slice(c.bytes);
    grpc::ByteBuffer request(&slice, 1), reply;
    grpc::CompletionQueue cq;
    auto call = stub.PrepareUnaryCall(&context, "/kvapi.KalvoAPI/PhysicalDriveCreate", request, &cq);
    call->StartCall();
    grpc::Status status;
    call->Finish(&reply, &status, nullptr);
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "Malformed request: it does not decode (text fields must be UTF-8)");
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "PhysicalDriveCreate from fd:")) << log_.dump();
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "refused: Malformed request")) << log_.dump();
  }
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(pds().size(), 2u);
}

TEST_F(AdminGuardTest, UsersTheMachineNamesAreAdministrators) {
  machine_.identity.administrators = {"nobody"};
  start_guarded();
  const auto answers = probe_as(kNobody, {"NVMeDriveList", "Ping"});
  EXPECT_EQ(answers.at("NVMeDriveList").first, 0) << answers.at("NVMeDriveList").second;
  EXPECT_EQ(answers.at("Ping").first, 0);
}

// Only a loopback connection that a live process holds is anyone's.
TEST(AdminCallerTest, PeersThatAreNoLoopbackConnectionAreNobodys) {
  for (const char* peer : {"", "ipv6:[::1]:5000", "ipv4:10.0.0.1:5000", "ipv4:127.0.0.1:", "ipv4:127.0.0.1:0",
                           "ipv4:127.0.0.1:70000", "ipv4:127.0.0.1:12x", "unix:/tmp/s"}) {
    EXPECT_FALSE(caller_is_administrator(peer, 5000)) << peer;
  }
}

// A listener on a free loopback port; `address` gets its address.
int loopback_listener(sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd, 64), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return fd;
}

// A client connected to `to`, its own port in `local_port`; -1 when the
// connection or the port cannot be had.
int loopback_client(const sockaddr_in& to, unsigned* local_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *local_port = ntohs(local.sin_port);
  return fd;
}

// A loopback connection of this process, taken in by its listener.
struct AcceptedConnection {
  AcceptedConnection() {
    sockaddr_in address{};
    listener = loopback_listener(address);
    server_port = ntohs(address.sin_port);
    client = loopback_client(address, &client_port);
    if (client >= 0) accepted = accept(listener, nullptr, nullptr);
  }
  ~AcceptedConnection() {
    close_client();
    for (int fd : {accepted, listener})
      if (fd >= 0) close(fd);
  }
  AcceptedConnection(const AcceptedConnection&) = delete;
  AcceptedConnection& operator=(const AcceptedConnection&) = delete;

  bool made() const { return client >= 0 && accepted >= 0; }
  void close_client() {
    if (client >= 0) close(client);
    client = -1;
  }

  int listener = -1, client = -1, accepted = -1;
  unsigned client_port = 0, server_port = 0;
};

// The table's sizes as the IP helper gives them.
TEST(TcpTableTest, SizeQueryThenRowsOfThisProcess) {
  using namespace win;
  DWORD size = 0;
  ASSERT_EQ(get_extended_tcp_table(nullptr, &size, 1, WIN_AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(size, sizeof(DWORD));
  EXPECT_EQ(get_extended_tcp_table(nullptr, nullptr, 1, WIN_AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(get_extended_tcp_table(nullptr, &size, 1, 23, TCP_TABLE_OWNER_PID_ALL, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(get_extended_tcp_table(nullptr, &size, 1, WIN_AF_INET, TCP_TABLE_BASIC_ALL, 0), ERROR_INVALID_PARAMETER);

  // A listener of this process shows with its port and this pid.
  sockaddr_in address{};
  const int listener = loopback_listener(address);
  const unsigned port = ntohs(address.sin_port);
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int i = 0; i < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++i) {
    buffer.resize(size);
    result = get_extended_tcp_table(buffer.data(), &size, 1, WIN_AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  ASSERT_EQ(result, ERROR_SUCCESS);
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  bool found = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    EXPECT_EQ(row.dwState, MIB_TCP_STATE_LISTEN);
    if (row.dwLocalPort == static_cast<DWORD>(((port & 0xFF) << 8) | (port >> 8)) && row.dwLocalAddr == 0x0100007F) {
      found = true;
      EXPECT_EQ(row.dwOwningPid, static_cast<DWORD>(getpid()));
    }
  }
  EXPECT_TRUE(found);

  // A connection from this process (root) to it is an administrator's.
  unsigned client_port = 0;
  const int client = loopback_client(address, &client_port);
  ASSERT_GE(client, 0);
  // Only a connection this process has taken in is a caller of it.
  const std::string peer = fmt::format("ipv4:127.0.0.1:{}", client_port);
  EXPECT_FALSE(caller_is_administrator(peer, port)) << "not accepted yet";
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(caller_is_administrator(peer, port));
  EXPECT_FALSE(caller_is_administrator(peer, port == 65535 ? 1 : port + 1)) << "a connection to another port";
  // A caller that has ended its connection is no caller any more.
  close(client);
  for (int i = 0; i < 1000 && caller_is_administrator(peer, port); ++i) usleep(1000);
  EXPECT_FALSE(caller_is_administrator(peer, port));
  close(accepted);
  close(listener);
}

win::DWORD network_port(unsigned port) { return static_cast<win::DWORD>(((port & 0xFF) << 8) | (port >> 8)); }

// One class of the table as the IP helper gives it; empty when it cannot be read.
std::vector<win::MIB_TCPROW_OWNER_PID> table_rows(win::TCP_TABLE_CLASS table_class) {
  using namespace win;
  DWORD size = 0;
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int i = 0; i < 8 && result == ERROR_INSUFFICIENT_BUFFER; ++i) {
    buffer.resize(size + 64 * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(buffer.size());
    result = get_extended_tcp_table(buffer.data(), &size, 0, WIN_AF_INET, table_class, 0);
  }
  EXPECT_EQ(result, ERROR_SUCCESS);
  if (result != ERROR_SUCCESS) return {};
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  return {table->table, table->table + table->dwNumEntries};
}

// The owner the table gives the connection from local port `from` to `to`
// (host order); 0 when no process holds it, ~0 when the table has no such row.
win::DWORD table_owner(unsigned from, unsigned to) {
  for (const win::MIB_TCPROW_OWNER_PID& row : table_rows(win::TCP_TABLE_OWNER_PID_CONNECTIONS)) {
    if (row.dwLocalPort == network_port(from) && row.dwRemotePort == network_port(to) &&
        row.dwState == win::MIB_TCP_STATE_ESTAB)
      return row.dwOwningPid;
  }
  return ~0u;
}

// The owner the listener table gives 127.0.0.1:`port` (host order); ~0 when
// the table has no such row.
win::DWORD listener_owner(unsigned port) {
  for (const win::MIB_TCPROW_OWNER_PID& row : table_rows(win::TCP_TABLE_OWNER_PID_LISTENER)) {
    if (row.dwLocalAddr == 0x0100007F && row.dwLocalPort == network_port(port)) {
      EXPECT_EQ(row.dwRemoteAddr, 0u);
      return row.dwOwningPid;
    }
  }
  return ~0u;
}

// A dual-stack socket listening on the IPv4-mapped loopback address (as gRPC
// listens on 127.0.0.1) listens for IPv4: the IPv4 table shows it as an IPv4
// listener does.
TEST(TcpTableTest, DualStackListenersOnAnIpv4AddressAreIpv4Listeners) {
  const int dual = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(dual, 0);
  const int v6only = 0;
  ASSERT_EQ(setsockopt(dual, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  socklen_t length = sizeof mapped;
  ASSERT_EQ(bind(dual, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  ASSERT_EQ(listen(dual, 4), 0);
  ASSERT_EQ(getsockname(dual, reinterpret_cast<sockaddr*>(&mapped), &length), 0);
  sockaddr_in address{};
  const int plain = loopback_listener(address);
  const win::DWORD self = static_cast<win::DWORD>(getpid());
  EXPECT_EQ(listener_owner(ntohs(mapped.sin6_port)), self) << "dual-stack";
  EXPECT_EQ(listener_owner(ntohs(address.sin_port)), self) << "IPv4";
  close(plain);
  close(dual);
}

// The owner the one-connection lookup gives the connection from local port
// `from` to `to` (host order): ~0 when there is no such established one.
win::DWORD lookup_owner(unsigned from, unsigned to) {
  using namespace win;
  MIB_TCPROW_OWNER_PID row{0, 0x0100007F, network_port(from), 0x0100007F, network_port(to), ~0u};
  const DWORD result = get_tcp_connection_owner(&row);
  if (result == ERROR_NOT_FOUND) return ~0u;
  EXPECT_EQ(result, ERROR_SUCCESS);
  return row.dwState == MIB_TCP_STATE_ESTAB ? row.dwOwningPid : ~0u;
}

// The owner is remembered between calls, yet a socket handed to another
// process shows that process at once, and a closed one leaves the table; the
// lookup of the one connection tells the same as the table at every step.
TEST(TcpTableTest, TheOwnerFollowsTheSocketToAnotherProcess) {
  AcceptedConnection connection;
  ASSERT_TRUE(connection.made());
  const unsigned from = connection.client_port, to = connection.server_port;
  const win::DWORD self = static_cast<win::DWORD>(getpid());
  EXPECT_EQ(table_owner(from, to), self);
  EXPECT_EQ(table_owner(to, from), self);
  EXPECT_EQ(lookup_owner(from, to), self);
  EXPECT_EQ(lookup_owner(to, from), self);

  // A child takes the client's end along; this process lets go of it.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls: the child waits until told to end.
    close(hold[1]);
    char byte;
    while (read(hold[0], &byte, 1) < 0) {
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(hold[0]);
  connection.close_client();
  EXPECT_EQ(table_owner(from, to), static_cast<win::DWORD>(child));
  EXPECT_EQ(table_owner(to, from), self) << "the other end stays with this process";
  EXPECT_EQ(lookup_owner(from, to), static_cast<win::DWORD>(child));
  EXPECT_EQ(lookup_owner(to, from), self);

  close(hold[1]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(table_owner(from, to), ~0u) << "the closed end is no established connection";
  EXPECT_EQ(lookup_owner(from, to), ~0u);
}

// The lookup of one connection answers for exactly the addresses and ports
// asked: the ends swapped or another port is another connection.
TEST(TcpTableTest, OneConnectionIsLookedUpByBothItsEnds) {
  using namespace win;
  AcceptedConnection connection;
  ASSERT_TRUE(connection.made());
  const unsigned client_port = connection.client_port, server_port = connection.server_port;
  const DWORD self = static_cast<DWORD>(getpid());
  struct Case {
    unsigned from, to;
    DWORD owner;
  };
  for (const Case& c : {Case{client_port, server_port, self}, Case{server_port, client_port, self},
                        Case{client_port, server_port == 65535 ? 1 : server_port + 1, ~0u},
                        Case{client_port, client_port, ~0u}}) {
    EXPECT_EQ(lookup_owner(c.from, c.to), c.owner) << c.from << " to " << c.to;
  }
  EXPECT_EQ(get_tcp_connection_owner(nullptr), ERROR_INVALID_PARAMETER);
}

// On a busy host the connection table changes between the size query and
// the read, and other connections may share the caller's local port: the
// caller is still found every time.
TEST(TcpTableTest, TheCallerIsFoundWhileConnectionsComeAndGo) {
  sockaddr_in address{};
  const int listener = loopback_listener(address);
  unsigned client_port = 0;
  const int client = loopback_client(address, &client_port);
  ASSERT_GE(client, 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::string peer = fmt::format("ipv4:127.0.0.1:{}", client_port);

  // Another thread keeps opening batches of connections and closing them
  // (accepted, and reset on close so no closed ones pile up in the table).
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    sockaddr_in other{};
    const int server = loopback_listener(other);
    const linger reset{1, 0};
    std::vector<int> open;
    while (!stop.load()) {
      for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other) != 0) {
          close(fd);
          continue;
        }
        open.push_back(fd);
        const int accepted = accept(server, nullptr, nullptr);
        if (accepted >= 0) {
          setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          open.push_back(accepted);
        }
      }
      for (int fd : open) close(fd);
      open.clear();
    }
    close(server);
  });
  int refused = 0;
  for (int i = 0; i < 100; ++i) refused += caller_is_administrator(peer, ntohs(address.sin_port)) ? 0 : 1;
  stop = true;
  churn.join();
  EXPECT_EQ(refused, 0) << "of 100 checks";
  close(accepted);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace kalvo
