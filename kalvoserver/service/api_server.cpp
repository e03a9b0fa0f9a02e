#include "service/api_server.h"

#include <mutex>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "service/kalvo_service.h"
#include "service/server_limits.h"

namespace kalvo {
namespace {

// A server without a port of its own: the listener hands it its connections.
std::unique_ptr<grpc::Server> build_server(grpc::Service& service, ApiCallers callers) {
  static std::once_flag reflection_once;
  std::call_once(reflection_once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  apply_server_limits(builder, callers);
  return builder.BuildAndStart();
}

}  // namespace

ApiServer::ApiServer(KalvoService& service)
    : api_(service),
      guard_(service),
      listener_([](const std::string& peer, int port) { return caller_is_administrator(peer, static_cast<unsigned>(port)); },
                ServerLimits::kOthersConnections, ServerLimits::kStreamsPerConnection, ServerLimits::kOthersIdle,
                ServerLimits::kAdministratorsConnections) {}

std::unique_ptr<ApiServer> ApiServer::start(KalvoService& service, int port) {
  std::unique_ptr<ApiServer> server(new ApiServer(service));
  if (!server->listener_.listen(port)) return nullptr;
  server->administrators_ = build_server(server->api_, ApiCallers::kAdministrators);
  server->others_ = build_server(server->guard_, ApiCallers::kOthers);
  if (!server->administrators_ || !server->others_) return nullptr;
  server->listener_.start(*server->administrators_, *server->others_);
  return server;
}

ApiServer::~ApiServer() { shutdown(); }

void ApiServer::shutdown() {
  listener_.stop();
  for (grpc::Server* server : {administrators_.get(), others_.get()})
    if (server) server->Shutdown();
}

void ApiServer::wait() {
  for (grpc::Server* server : {administrators_.get(), others_.get()})
    if (server) server->Wait();
}

}  // namespace kalvo
