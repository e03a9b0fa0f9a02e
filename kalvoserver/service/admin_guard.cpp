#include "service/admin_guard.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpc/support/time.h>
#include <grpcpp/impl/call.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/completion_queue.h>
#include <spdlog/spdlog.h>

#include "kalvoapi/api_service.h"
#include "service/kalvo_service.h"
#include "win/handles.h"
#include "win/process.h"
#include "win/security.h"
#include "win/tcp_table.h"

namespace kalvo {
namespace {

// What anyone may ask: the service's identity and state.
const std::set<std::string> kOpenMethods = {"Version", "Ping", "ServiceStatus"};

// What an open call's request may take to arrive: a real one is a few bytes,
// sent with the call.
constexpr std::chrono::milliseconds kGuestReadLimit{1000};
constexpr char kNoRequestText[] = "No request";
constexpr char kMalformedRequestText[] = "Malformed request: it does not decode (text fields must be UTF-8)";
constexpr char kLateRequestText[] = "The request did not arrive in time";

constexpr win::DWORD kLoopback = 0x0100007F;  // 127.0.0.1 as the table holds it

win::DWORD network_port(unsigned port) { return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF); }

bool process_is_elevated(win::DWORD pid) {
  win::HANDLE process = win::open_process(win::PROCESS_QUERY_LIMITED_INFORMATION, 0, pid);
  if (!process) return false;
  win::HANDLE token = nullptr;
  bool elevated = false;
  if (win::open_process_token(process, win::TOKEN_QUERY, &token)) {
    win::TOKEN_ELEVATION elevation{};
    win::DWORD length = 0;
    elevated = win::get_token_information(token, win::TokenElevation, &elevation, sizeof elevation, &length) &&
               elevation.TokenIsElevated != 0;
    win::close_handle(token);
  }
  win::close_handle(process);
  return elevated;
}

// The established TCP connections and their owning processes; empty when
// the table cannot be read.
std::vector<win::MIB_TCPROW_OWNER_PID> read_connections() {
  win::DWORD size = 0;
  std::vector<unsigned char> buffer;
  win::DWORD result = win::ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read: each read
  // offers half as much room again as the last answer named.
  constexpr win::DWORD kSpareRows = 64;
  for (int attempt = 0; attempt < 8 && result == win::ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size == 0 ? 0 : size + size / 2 + kSpareRows * sizeof(win::MIB_TCPROW_OWNER_PID));
    size = static_cast<win::DWORD>(buffer.size());
    result = win::get_extended_tcp_table(buffer.empty() ? nullptr : buffer.data(), &size, 0, win::WIN_AF_INET,
                                         win::TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != win::ERROR_SUCCESS) return {};
  const auto* table = reinterpret_cast<const win::MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  return {table->table, table->table + table->dwNumEntries};
}

// The state and owning process of one end of a loopback connection: the
// socket whose local port is `local` and remote port `remote` (host order).
// False when there is no such connection or the lookup fails. One lookup
// costs about one connection, however many the host holds.
bool loopback_end(unsigned local, unsigned remote, win::DWORD& state, win::DWORD& pid) {
  win::MIB_TCPROW_OWNER_PID row{0, kLoopback, network_port(local), kLoopback, network_port(remote), 0};
  if (win::get_tcp_connection_owner(&row) != win::ERROR_SUCCESS) return false;
  state = row.dwState;
  pid = row.dwOwningPid;
  return true;
}

// Reads the call's one request message; null when none came (the caller
// went, the message was larger than the server takes, or it did not arrive
// within `limit`: then `late` is set and the call cancelled). The caller
// owns the buffer.
grpc_byte_buffer* read_request(grpc::internal::Call* call, std::chrono::milliseconds limit, bool& late) {
  late = false;
  grpc_byte_buffer* message = nullptr;
  grpc_op op{};
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &message;
  int tag = 0;
  if (grpc_call_start_batch(call->call(), &op, 1, &tag, nullptr) != GRPC_CALL_OK) return nullptr;
  const gpr_timespec deadline =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(limit.count(), GPR_TIMESPAN));
  grpc_event done = grpc_completion_queue_pluck(call->cq()->cq(), &tag, deadline, nullptr);
  if (done.type == GRPC_QUEUE_TIMEOUT) {
    // The read ends with the call: its batch completes at once.
    late = true;
    grpc_call_cancel(call->call(), nullptr);
    done = grpc_completion_queue_pluck(call->cq()->cq(), &tag, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr);
  }
  if (late || done.type != GRPC_OP_COMPLETE || !done.success) {
    if (message) grpc_byte_buffer_destroy(message);
    return nullptr;
  }
  return message;
}

// The request of `method`, deserialized by the service's handler `inner`.
// A request that is no valid message of its type (a text field that is not
// UTF-8, bytes that are no protocol buffer) is the caller's fault: it is
// answered INVALID_ARGUMENT with a short text and logged, where gRPC would
// answer INTERNAL with no text.
void* deserialize_request(grpc::internal::MethodHandler& inner, const std::string& method, grpc_call* call,
                          grpc_byte_buffer* request, grpc::Status* status, void** handler_data) {
  void* parsed = inner.Deserialize(call, request, status, handler_data);
  if (status->ok()) return parsed;
  char* peer = grpc_call_get_peer(call);
  spdlog::warn("{} from {} refused: {}", method, peer ? peer : "?", request ? kMalformedRequestText : kNoRequestText);
  gpr_free(peer);
  *status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, request ? kMalformedRequestText : kNoRequestText);
  return parsed;
}

// Reads of open calls at once: each holds a handler thread and the call's
// read-ahead until its request is in.
class GuestReads {
 public:
  static constexpr int kMax = 4;
  bool take() {
    int now = taken_.load();
    while (now < kMax)
      if (taken_.compare_exchange_weak(now, now + 1)) return true;
    return false;
  }
  void give_back() { --taken_; }

 private:
  std::atomic<int> taken_{0};
};

GuestReads& guest_reads() {
  static GuestReads reads;
  return reads;
}

// One API method. gRPC serves it as a call whose request the handler reads
// itself, so a method only administrators may use is refused before a byte
// of the request is taken beyond the read-ahead of the connection, and the
// service's handler answers the refusal without running. An open method
// reads, but only while few such reads are under way.
class GuardedHandler final : public grpc::internal::MethodHandler {
 public:
  GuardedHandler(grpc::internal::MethodHandler* inner, std::string method, bool open)
      : inner_(inner), method_(std::move(method)), open_(open) {}

  void RunHandler(const HandlerParameter& param) override {
    if (!open_) {
      spdlog::warn("{} from {} refused: {}", method_, param.server_context->peer(), kAdminRequiredText);
      return refuse(param, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdminRequiredText));
    }
    if (!guest_reads().take()) return refuse(param, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kBusyText));
    bool late = false;
    grpc_byte_buffer* request = read_request(param.call, kGuestReadLimit, late);
    guest_reads().give_back();
    if (late) {
      spdlog::debug("{} from {} refused: {}", method_, param.server_context->peer(), kLateRequestText);
      return refuse(param, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kLateRequestText));
    }
    if (request == nullptr) return refuse(param, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoRequestText));
    grpc::Status status;
    void* handler_data = nullptr;
    void* parsed = deserialize_request(*inner_, method_, param.call->call(), request, &status, &handler_data);
    inner_->RunHandler(HandlerParameter(param.call, param.server_context, parsed, status, handler_data,
                                        param.call_requester));
  }

 private:
  // The service's handler sends the answer `status` without running.
  void refuse(const HandlerParameter& param, const grpc::Status& status) {
    inner_->RunHandler(
        HandlerParameter(param.call, param.server_context, nullptr, status, nullptr, param.call_requester));
  }

  static constexpr char kBusyText[] = "Busy: try again";

  grpc::internal::MethodHandler* inner_;  // owned by the service
  std::string method_;
  bool open_;
};

// One API method as administrators are served it: the service's own
// handler, with a request that does not decode answered as the caller's
// fault.
class CheckedHandler final : public grpc::internal::MethodHandler {
 public:
  CheckedHandler(grpc::internal::MethodHandler* inner, std::string method)
      : inner_(inner), method_(std::move(method)) {}

  void RunHandler(const HandlerParameter& param) override { inner_->RunHandler(param); }
  void* Deserialize(grpc_call* call, grpc_byte_buffer* request, grpc::Status* status, void** handler_data) override {
    return deserialize_request(*inner_, method_, call, request, status, handler_data);
  }

 private:
  grpc::internal::MethodHandler* inner_;  // owned by the service
  std::string method_;
};

// The loopback port of `peer`, 0 when it names none.
unsigned loopback_port_of(const std::string& peer) {
  static const std::string kPrefix = "ipv4:127.0.0.1:";
  if (peer.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  const char* digits = peer.c_str() + kPrefix.size();
  char* end = nullptr;
  const unsigned long port = std::strtoul(digits, &end, 10);
  if (end == digits || *end != '\0' || port > 65535) return 0;
  return static_cast<unsigned>(port);
}

}  // namespace

ApiCaller api_caller(const std::string& peer, unsigned server_port) {
  const unsigned port = loopback_port_of(peer);
  if (port == 0 || server_port == 0 || server_port > 65535) return {};
  const win::DWORD self = win::get_current_process_id();
  // The caller's end first, then this process's end: held here and
  // established, so the connection is one this process has taken in. A
  // caller that has let go of its connection (a flood of connections
  // opened and closed at once) leaves a socket no process holds, which
  // costs no search for an owner.
  win::DWORD state = 0, pid = 0;
  if (loopback_end(port, server_port, state, pid) && state == win::MIB_TCP_STATE_ESTAB && pid != 0) {
    if (!process_is_elevated(pid)) return {false, pid};
    win::DWORD our_state = 0, our_pid = 0;
    if (loopback_end(server_port, port, our_state, our_pid) && our_state == win::MIB_TCP_STATE_ESTAB &&
        our_pid == self)
      return {true, pid};
  } else {
    // This process's end tells whether the caller has ended the connection.
    win::DWORD our_state = 0, our_pid = 0;
    if (!loopback_end(server_port, port, our_state, our_pid) || our_state == win::MIB_TCP_STATE_CLOSE_WAIT)
      return {};
  }
  // A lookup by the two ports may find an earlier connection of those ports
  // that is ending (the host gives a port again at once when connections
  // come and go fast): the whole table, where only established rows count,
  // decides.
  win::DWORD caller = 0;
  bool ours = false;
  for (const win::MIB_TCPROW_OWNER_PID& row : read_connections()) {
    if (row.dwState != win::MIB_TCP_STATE_ESTAB || row.dwLocalAddr != kLoopback || row.dwRemoteAddr != kLoopback)
      continue;
    if (row.dwLocalPort == network_port(port) && row.dwRemotePort == network_port(server_port))
      caller = row.dwOwningPid;
    if (row.dwLocalPort == network_port(server_port) && row.dwRemotePort == network_port(port))
      ours = ours || row.dwOwningPid == self;
  }
  return {ours && caller != 0 && process_is_elevated(caller), ours ? caller : 0};
}

bool caller_is_administrator(const std::string& peer, unsigned server_port) {
  return api_caller(peer, server_port).administrator;
}

namespace {

// Adds one method of the API to `service` for each method of the service
// definition, its handler made by `make` from the name and the service's
// own handler of that method.
template <class Make>
void add_api_methods(std::deque<std::string>& paths, Make make) {
  const google::protobuf::ServiceDescriptor* api =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kvapi::KalvoAPI::service_full_name());
  for (int i = 0; i < api->method_count(); ++i) {
    const std::string& name = api->method(i)->name();
    paths.push_back("/" + api->full_name() + "/" + name);
    make(paths.back().c_str(), name, i);
  }
}

}  // namespace

AdminGuard::AdminGuard(KalvoService& service) : inner_(std::make_unique<kvapi::ApiService<KalvoService>>(service)) {
  add_api_methods(paths_, [this](const char* path, const std::string& name, int i) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::BIDI_STREAMING,
        new GuardedHandler(inner_->method_handler(i), name, kOpenMethods.count(name) != 0)));
  });
}

AdminGuard::~AdminGuard() = default;

AdministratorApi::AdministratorApi(KalvoService& service)
    : inner_(std::make_unique<kvapi::ApiService<KalvoService>>(service)) {
  add_api_methods(paths_, [this](const char* path, const std::string& name, int i) {
    AddMethod(new grpc::internal::RpcServiceMethod(path, grpc::internal::RpcMethod::NORMAL_RPC,
                                                   new CheckedHandler(inner_->method_handler(i), name)));
  });
}

AdministratorApi::~AdministratorApi() = default;

}  // namespace kalvo
