#include "service/admin_guard.h"

#include <cstdlib>
#include <memory>
#include <set>

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpcpp/impl/rpc_service_method.h>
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

// The process owning the local end 127.0.0.1:`port` of an established
// connection to this process; 0 when none. Linux and Windows may give one
// local port to several connections to different places, so the connection
// is the one whose other end this process holds.
win::DWORD owner_of_loopback_port(unsigned port) {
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
  if (result != win::ERROR_SUCCESS) return 0;
  const auto* table = reinterpret_cast<const win::MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const win::MIB_TCPROW_OWNER_PID* rows = table->table;
  const win::DWORD count = table->dwNumEntries;
  const win::DWORD self = win::get_current_process_id();
  auto loopback_estab = [](const win::MIB_TCPROW_OWNER_PID& r) {
    return r.dwState == win::MIB_TCP_STATE_ESTAB && r.dwLocalAddr == kLoopback && r.dwRemoteAddr == kLoopback;
  };
  for (win::DWORD i = 0; i < count; ++i) {
    const win::MIB_TCPROW_OWNER_PID& caller = rows[i];
    if (!loopback_estab(caller) || caller.dwLocalPort != network_port(port)) continue;
    for (win::DWORD j = 0; j < count; ++j) {
      const win::MIB_TCPROW_OWNER_PID& ours = rows[j];
      if (loopback_estab(ours) && ours.dwOwningPid == self && ours.dwLocalPort == caller.dwRemotePort &&
          ours.dwRemotePort == caller.dwLocalPort) {
        return caller.dwOwningPid;
      }
    }
  }
  return 0;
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

// One API method: the caller is checked when the request arrives; a refused
// request is never read and the service's handler answers the refusal
// without running.
class GuardedHandler final : public grpc::internal::MethodHandler {
 public:
  GuardedHandler(grpc::internal::MethodHandler* inner, std::string method, bool open)
      : inner_(inner), method_(std::move(method)), open_(open) {}

  void* Deserialize(grpc_call* call, grpc_byte_buffer* request, grpc::Status* status, void** handler_data) override {
    if (!open_) {
      const std::string peer = peer_of(call);
      if (!caller_is_administrator(peer)) {
        spdlog::warn("{} from {} refused: {}", method_, peer, kAdminRequiredText);
        if (request) grpc_byte_buffer_destroy(request);
        *status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdminRequiredText);
        return nullptr;
      }
    }
    return inner_->Deserialize(call, request, status, handler_data);
  }

  void RunHandler(const HandlerParameter& param) override { inner_->RunHandler(param); }

 private:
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
  const win::DWORD pid = owner_of_loopback_port(static_cast<unsigned>(port));
  return pid != 0 && process_is_elevated(pid);
}

AdminGuard::AdminGuard(KalvoService& service) : inner_(std::make_unique<kvapi::ApiService<KalvoService>>(service)) {
  const google::protobuf::ServiceDescriptor* api =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kvapi::KalvoAPI::service_full_name());
  for (int i = 0; i < api->method_count(); ++i) {
    const std::string& name = api->method(i)->name();
    paths_.push_back("/" + api->full_name() + "/" + name);
    AddMethod(new grpc::internal::RpcServiceMethod(
        paths_.back().c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
        new GuardedHandler(inner_->method_handler(i), name, kOpenMethods.count(name) != 0)));
  }
}

AdminGuard::~AdminGuard() = default;

}  // namespace kalvo
