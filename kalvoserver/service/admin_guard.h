// Only local administrators may use the management API beyond asking what it
// is. The API listens on loopback without transport security, so any local
// user could otherwise change or delete the storage: every connection is
// checked against the process that owns its loopback port when it is
// accepted (ApiListener), and the connections of everyone else are served by
// a server of their own that serves AdminGuard.
//
// AdminGuard is the service that server serves in place of KalvoService: one
// method per API method, in the service definition's order. The methods that
// tell what the service is hand the call to KalvoService's own handler; every
// other one is refused before its request is read, so a refused call changes
// nothing and its request bytes are never taken in beyond the call's
// read-ahead, and an open one whose request does not arrive within a second
// is refused too. Calls added to KalvoService are covered without doing
// anything.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "service/api_listener.h"

namespace kvapi {
template <class Handler>
class ApiService;
}

namespace kalvo {

class KalvoService;

inline constexpr char kAdminRequiredText[] = "Administrator rights required";

// True when `peer` (gRPC's "ipv4:127.0.0.1:PORT") is a loopback connection
// to this process's `server_port`, taken in here and still established,
// whose owning process runs as a local administrator. Costs a lookup of the
// connection's two ends, not a read of the host's connection table.
bool caller_is_administrator(const std::string& peer, unsigned server_port);
// The same check, and the process that holds the caller's end where it is
// known: callers are told apart by it.
ApiCaller api_caller(const std::string& peer, unsigned server_port);

class AdminGuard final : public grpc::Service {
 public:
  // `service` must outlive the guard and every server serving it.
  explicit AdminGuard(KalvoService& service);
  ~AdminGuard() override;
  AdminGuard(const AdminGuard&) = delete;
  AdminGuard& operator=(const AdminGuard&) = delete;

 private:
  std::unique_ptr<kvapi::ApiService<KalvoService>> inner_;  // its handlers answer the accepted calls
  std::deque<std::string> paths_;  // the methods keep pointers to these
};

// What the administrators' server serves: KalvoService's handlers, each
// method as the generated service has it, except that a request that does
// not decode as its message (a text field that is not UTF-8) is answered
// INVALID_ARGUMENT with a short text, and logged, instead of INTERNAL with
// none.
class AdministratorApi final : public grpc::Service {
 public:
  // `service` must outlive this and every server serving it.
  explicit AdministratorApi(KalvoService& service);
  ~AdministratorApi() override;
  AdministratorApi(const AdministratorApi&) = delete;
  AdministratorApi& operator=(const AdministratorApi&) = delete;

 private:
  std::unique_ptr<kvapi::ApiService<KalvoService>> inner_;
  std::deque<std::string> paths_;
};

}  // namespace kalvo
