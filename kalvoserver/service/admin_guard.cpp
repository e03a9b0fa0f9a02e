#include "service/admin_guard.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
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

constexpr win::DWORD kLoopback = 0x0100007F;  // 127.0.0.1 as the table holds it

win::DWORD network_port(unsigned port) { return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF); }

bool loopback_established(const win::MIB_TCPROW_OWNER_PID& r) {
  return r.dwState == win::MIB_TCP_STATE_ESTAB && r.dwLocalAddr == kLoopback && r.dwRemoteAddr == kLoopback;
}

// One class of the TCP table with the owning processes; empty when the table
// cannot be read.
std::vector<win::MIB_TCPROW_OWNER_PID> read_table(win::TCP_TABLE_CLASS table_class) {
  win::DWORD size = 0;
  std::vector<unsigned char> buffer;
  win::DWORD result = win::ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the size query and the read, and on a busy
  // host it does so often: each read offers half as much room again as the
  // last answer named, so an administrator is not refused for a connection
  // table that moved.
  constexpr win::DWORD kSpareRows = 64;
  for (int attempt = 0; attempt < 8 && result == win::ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size == 0 ? 0 : size + size / 2 + kSpareRows * sizeof(win::MIB_TCPROW_OWNER_PID));
    size = static_cast<win::DWORD>(buffer.size());
    result = win::get_extended_tcp_table(buffer.empty() ? nullptr : buffer.data(), &size, 0, win::WIN_AF_INET,
                                         table_class, 0);
  }
  if (result != win::ERROR_SUCCESS) return {};
  const auto* table = reinterpret_cast<const win::MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  return {table->table, table->table + table->dwNumEntries};
}

// The process owning the local end 127.0.0.1:`port` (network order) of an
// established connection in `rows` whose other end this process holds; 0
// when none. Linux and Windows may give one local port to several
// connections to different places, so the connection is the one whose other
// end is this process's.
win::DWORD owner_in_table(const std::vector<win::MIB_TCPROW_OWNER_PID>& rows, win::DWORD port) {
  const win::DWORD self = win::get_current_process_id();
  for (const win::MIB_TCPROW_OWNER_PID& caller : rows) {
    if (!loopback_established(caller) || caller.dwLocalPort != port) continue;
    for (const win::MIB_TCPROW_OWNER_PID& ours : rows) {
      if (loopback_established(ours) && ours.dwOwningPid == self && ours.dwLocalPort == caller.dwRemotePort &&
          ours.dwRemotePort == caller.dwLocalPort) {
        return caller.dwOwningPid;
      }
    }
  }
  return 0;
}

// The row of the connection from 127.0.0.1:`from` to 127.0.0.1:`to`
// (network order) when it is established; all zeros otherwise.
win::MIB_TCPROW_OWNER_PID loopback_connection(win::DWORD from, win::DWORD to) {
  win::MIB_TCPROW_OWNER_PID row{0, kLoopback, from, kLoopback, to, 0};
  if (win::get_tcp_connection_owner(&row) != win::ERROR_SUCCESS || !loopback_established(row)) row = {};
  return row;
}

// The whole connection table, read for a call only after the call arrived, so
// it shows the call's connection and no connection that had the port before.
// Calls checked at once share one such read: a flood of calls costs a few
// reads of the table, not one each, and holds no handler thread for long.
class ConnectionTables {
 public:
  std::shared_ptr<const std::vector<win::MIB_TCPROW_OWNER_PID>> after_now() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t wanted = begun_ + 1;  // the first read to begin from now on
    while (done_ < wanted) {
      if (!reading_) {
        reading_ = true;
        const std::uint64_t read = ++begun_;
        lock.unlock();
        auto table = std::make_shared<const std::vector<win::MIB_TCPROW_OWNER_PID>>(
            read_table(win::TCP_TABLE_OWNER_PID_CONNECTIONS));
        lock.lock();
        latest_ = std::move(table);
        done_ = read;
        reading_ = false;
        changed_.notify_all();
      } else {
        changed_.wait(lock);
      }
    }
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t begun_ = 0, done_ = 0;
  bool reading_ = false;
  std::shared_ptr<const std::vector<win::MIB_TCPROW_OWNER_PID>> latest_;
};

ConnectionTables& connection_tables() {
  static ConnectionTables tables;
  return tables;
}

// The process owning the local end 127.0.0.1:`port` (network order) of an
// established connection to this process; 0 when none. A call comes in on a
// connection that one of this process's listeners took in, so its other end
// has the port of one of them: those few connections are looked up alone.
// Only a connection found no such way (one whose listener closed since)
// costs a read of the whole table.
win::DWORD owner_of_loopback_port(win::DWORD port) {
  const win::DWORD self = win::get_current_process_id();
  for (const win::MIB_TCPROW_OWNER_PID& listener : read_table(win::TCP_TABLE_OWNER_PID_LISTENER)) {
    if (listener.dwOwningPid != self) continue;
    const win::DWORD ours = listener.dwLocalPort;
    if (loopback_connection(ours, port).dwOwningPid != self) continue;
    const win::MIB_TCPROW_OWNER_PID caller = loopback_connection(port, ours);
    if (caller.dwState != 0) return caller.dwOwningPid;
  }
  return owner_in_table(*connection_tables().after_now(), port);
}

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

std::string peer_of(grpc_call* call) {
  char* peer = grpc_call_get_peer(call);
  std::string text = peer ? peer : "";
  gpr_free(peer);
  return text;
}

// Reads the call's one request message; null when none came (the caller
// went, or the message was larger than the server takes). The caller owns
// the buffer.
grpc_byte_buffer* read_request(grpc::internal::Call* call) {
  grpc_byte_buffer* message = nullptr;
  grpc_op op{};
  op.op = GRPC_OP_RECV_MESSAGE;
  op.data.recv_message.recv_message = &message;
  int tag = 0;
  if (grpc_call_start_batch(call->call(), &op, 1, &tag, nullptr) != GRPC_CALL_OK) return nullptr;
  const grpc_event done =
      grpc_completion_queue_pluck(call->cq()->cq(), &tag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
  if (done.type != GRPC_OP_COMPLETE || !done.success) {
    if (message) grpc_byte_buffer_destroy(message);
    return nullptr;
  }
  return message;
}

// Reads of open calls from callers who are not administrators, at once: each
// holds a handler thread and the call's read-ahead until its request is in.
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
// itself, so the caller is checked before a byte of the request is taken
// beyond the read-ahead of the connection: a refused request is never read
// and the service's handler answers the refusal without running. An open
// method reads for anyone, but for a caller who is not an administrator
// only while few such reads are under way.
class GuardedHandler final : public grpc::internal::MethodHandler {
 public:
  GuardedHandler(grpc::internal::MethodHandler* inner, std::string method, bool open)
      : inner_(inner), method_(std::move(method)), open_(open) {}

  void RunHandler(const HandlerParameter& param) override {
    grpc_call* call = param.call->call();
    bool guest_read = false;
    if (!open_ || !(guest_read = guest_reads().take())) {
      const std::string peer = peer_of(call);
      if (!caller_is_administrator(peer)) {
        if (open_) return refuse(param, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kBusyText));
        spdlog::warn("{} from {} refused: {}", method_, peer, kAdminRequiredText);
        return refuse(param, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdminRequiredText));
      }
    }
    grpc_byte_buffer* request = read_request(param.call);
    if (guest_read) guest_reads().give_back();
    if (request == nullptr) return refuse(param, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoRequestText));
    grpc::Status status;
    void* handler_data = nullptr;
    void* parsed = inner_->Deserialize(call, request, &status, &handler_data);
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
  static constexpr char kNoRequestText[] = "No request";

  grpc::internal::MethodHandler* inner_;  // owned by the service
  std::string method_;
  bool open_;
};

}  // namespace

bool caller_is_administrator(const std::string& peer) {
  static const std::string kPrefix = "ipv4:127.0.0.1:";
  if (peer.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const char* digits = peer.c_str() + kPrefix.size();
  char* end = nullptr;
  const unsigned long port = std::strtoul(digits, &end, 10);
  if (end == digits || *end != '\0' || port == 0 || port > 65535) return false;
  // The connection is looked up only now that the call arrived, so it is the
  // call's own and no connection that had the port before.
  const win::DWORD pid = owner_of_loopback_port(network_port(static_cast<unsigned>(port)));
  return pid != 0 && process_is_elevated(pid);
}

AdminGuard::AdminGuard(KalvoService& service) : inner_(std::make_unique<kvapi::ApiService<KalvoService>>(service)) {
  const google::protobuf::ServiceDescriptor* api =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kvapi::KalvoAPI::service_full_name());
  for (int i = 0; i < api->method_count(); ++i) {
    const std::string& name = api->method(i)->name();
    paths_.push_back("/" + api->full_name() + "/" + name);
    AddMethod(new grpc::internal::RpcServiceMethod(
        paths_.back().c_str(), grpc::internal::RpcMethod::BIDI_STREAMING,
        new GuardedHandler(inner_->method_handler(i), name, kOpenMethods.count(name) != 0)));
  }
}

AdminGuard::~AdminGuard() = default;

}  // namespace kalvo
