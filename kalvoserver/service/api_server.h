// The management API as the service serves it on 127.0.0.1:<port>: one
// listening socket whose connections are checked as they are accepted, a
// gRPC server for administrators' connections serving KalvoService, and one
// for everyone else's serving AdminGuard, each with its own limits, and one
// that tells an administrator's connection for which there is no place so.
#pragma once

#include <memory>

#include <grpcpp/generic/async_generic_service.h>

#include "service/admin_guard.h"
#include "service/api_listener.h"

namespace grpc {
class Server;
}

namespace kalvo {

class KalvoService;

class ApiServer {
 public:
  // Serves `service`, which must outlive the server, on 127.0.0.1:`port`
  // (0: a free port); null when the port is taken or is not a port.
  static std::unique_ptr<ApiServer> start(KalvoService& service, int port);
  ~ApiServer();  // shuts down
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  int port() const { return listener_.port(); }
  // Stops accepting and ends every call; wait then returns. Any thread.
  void shutdown();
  // Returns once shutdown has ended every call.
  void wait();

 private:
  explicit ApiServer(KalvoService& service);

  AdministratorApi api_;
  AdminGuard guard_;
  // Answers every call RESOURCE_EXHAUSTED, kTooManyConnectionsText.
  class Refusal final : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;
  };
  Refusal refusal_;
  std::unique_ptr<grpc::Server> administrators_, others_, refusals_;
  ApiListener listener_;
};

}  // namespace kalvo
