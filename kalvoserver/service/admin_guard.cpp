#include "service/admin_guard.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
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

// The established TCP connections and their owning processes; empty when
// the table cannot be read.
std::vector<win::MIB_TCPROW_OWNER_PID> read_connections() {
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
                                         win::TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != win::ERROR_SUCCESS) return {};
  const auto* table = reinterpret_cast<const win::MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  return {table->table, table->table + table->dwNumEntries};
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

// One read of the connection table and what it tells of the callers.
class CallerView {
 public:
  explicit CallerView(std::vector<win::MIB_TCPROW_OWNER_PID> rows) : rows_(std::move(rows)) {}

  // The process owning the local end 127.0.0.1:`port` of an established
  // connection to this process; 0 when none. Linux and Windows may give one
  // local port to several connections to different places, so the connection
  // is the one whose other end this process holds.
  win::DWORD owner_of_loopback_port(unsigned port) const {
    const win::DWORD self = win::get_current_process_id();
    auto loopback_estab = [](const win::MIB_TCPROW_OWNER_PID& r) {
      return r.dwState == win::MIB_TCP_STATE_ESTAB && r.dwLocalAddr == kLoopback && r.dwRemoteAddr == kLoopback;
    };
    for (const win::MIB_TCPROW_OWNER_PID& caller : rows_) {
      if (!loopback_estab(caller) || caller.dwLocalPort != network_port(port)) continue;
      for (const win::MIB_TCPROW_OWNER_PID& ours : rows_) {
        if (loopback_estab(ours) && ours.dwOwningPid == self && ours.dwLocalPort == caller.dwRemotePort &&
            ours.dwRemotePort == caller.dwLocalPort) {
          return caller.dwOwningPid;
        }
      }
    }
    return 0;
  }

  bool elevated(win::DWORD pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = elevated_.find(pid);
    if (it == elevated_.end()) it = elevated_.emplace(pid, process_is_elevated(pid)).first;
    return it->second;
  }

 private:
  const std::vector<win::MIB_TCPROW_OWNER_PID> rows_;
  mutable std::mutex mutex_;
  mutable std::map<win::DWORD, bool> elevated_;
};

// The connection table is read for a connection only after it was accepted,
// so it shows that connection and no connection that had the port before.
// Connections checked at once share one such read: a flood of connections
// costs a few reads of the table, not one each.
class CallerViews {
 public:
  std::shared_ptr<const CallerView> after_now() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t wanted = begun_ + 1;  // the first read to begin from now on
    while (done_ < wanted) {
      if (!reading_) {
        reading_ = true;
        const std::uint64_t read = ++begun_;
        lock.unlock();
        auto view = std::make_shared<const CallerView>(read_connections());
        lock.lock();
        latest_ = std::move(view);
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
  std::shared_ptr<const CallerView> latest_;
};

CallerViews& caller_views() {
  static CallerViews views;
  return views;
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
    grpc_byte_buffer* request = read_request(param.call);
    guest_reads().give_back();
    if (request == nullptr) return refuse(param, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoRequestText));
    grpc::Status status;
    void* handler_data = nullptr;
    void* parsed = inner_->Deserialize(param.call->call(), request, &status, &handler_data);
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

bool caller_is_administrator(const std::string& peer) { return administrators_among({peer}).front(); }

std::vector<bool> administrators_among(const std::vector<std::string>& peers) {
  std::vector<bool> administrators(peers.size(), false);
  std::shared_ptr<const CallerView> view;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const unsigned port = loopback_port_of(peers[i]);
    if (port == 0) continue;
    if (!view) view = caller_views().after_now();
    const win::DWORD pid = view->owner_of_loopback_port(port);
    administrators[i] = pid != 0 && view->elevated(pid);
  }
  return administrators;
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
