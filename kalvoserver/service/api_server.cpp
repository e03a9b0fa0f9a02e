/*
 * Builds three gRPC servers with no port of their own and one listener that passes connections to
 * them. start claims the port first, then builds the servers, and lets the listener hand over
 * connections only once all three exist. shutdown runs the other way, listener before servers, and
 * wait blocks until the servers have ended.
 */
#include "service/api_server.h"

#include <mutex>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "kalvoapi/api_constants.h"
#include "service/kalvo_service.h"
#include "service/server_limits.h"

namespace kalvo {
namespace {

// A server without a port of its own: the listener hands it its connections.
std::unique_ptr<grpc::Server> build_server(grpc::Service& service, ApiCallers callers) {
  // The plugin goes into a process-wide list that later builders read, so a second registration
  // would add reflection twice.
  static std::once_flag reflection_once;
  std::call_once(reflection_once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  apply_server_limits(builder, callers);
  return builder.BuildAndStart();
}

// The listener's limits: administrators' connections and everyone else's,
// and those refused for want of a place that are told so.
ApiListener::Limits listener_limits() {
  // Fields left out keep their defaults: in ApiRelay::Limits a zero idle never closes a
  // connection, and a zero yield_after lets none give way.
  ApiListener::Limits limits;
  limits.administrators.connections = ServerLimits::kAdministratorsConnections;
  limits.administrators.streams = ServerLimits::kStreamsPerConnection;
  limits.administrators.yield_after = ServerLimits::kAdministratorsYieldAfter;
  limits.others.connections = ServerLimits::kOthersConnections;
  limits.others.connections_per_caller = ServerLimits::kOthersConnectionsPerCaller;
  limits.others.streams = ServerLimits::kStreamsPerConnection;
  limits.others.idle = ServerLimits::kOthersIdle;
  limits.refused.connections = ServerLimits::kRefusedConnections;
  limits.refused.streams = ServerLimits::kStreamsPerConnection;
  limits.refused.idle = ServerLimits::kRefusedIdle;
  return limits;
}

}  // namespace

grpc::ServerGenericBidiReactor* ApiServer::Refusal::CreateReactor(grpc::GenericCallbackServerContext*) {
  class Refused final : public grpc::ServerGenericBidiReactor {
   public:
    // Finishing in the constructor answers the call without reading any message from it.
    Refused() { Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kvapi::kTooManyConnectionsText)); }
    // gRPC calls OnDone last and does not own the reactor, so it frees itself here.
    void OnDone() override { delete this; }
  };
  return new Refused;
}

ApiServer::ApiServer(KalvoService& service)
    : api_(service),
      guard_(service),
      listener_([](const std::string& peer, int port) { return api_caller(peer, static_cast<unsigned>(port)); },
                listener_limits()) {}

std::unique_ptr<ApiServer> ApiServer::start(KalvoService& service, int port) {
  std::unique_ptr<ApiServer> server(new ApiServer(service));
  if (!server->listener_.listen(port)) return nullptr;
  server->administrators_ = build_server(server->api_, ApiCallers::kAdministrators);
  server->others_ = build_server(server->guard_, ApiCallers::kOthers);
  {
    // Only the refusal, not even a health check.
    grpc::EnableDefaultHealthCheckService(false);
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&server->refusal_);
    apply_server_limits(builder, ApiCallers::kRefused);
    server->refusals_ = builder.BuildAndStart();
    // The flag is process-wide and read while a server is built, so it is restored for servers
    // built later.
    grpc::EnableDefaultHealthCheckService(true);
  }
  // Returning null destroys the half-built object, whose destructor runs shutdown; hence the null
  // checks there.
  if (!server->administrators_ || !server->others_ || !server->refusals_) return nullptr;
  server->listener_.start(*server->administrators_, *server->others_, *server->refusals_);
  return server;
}

ApiServer::~ApiServer() { shutdown(); }

void ApiServer::shutdown() {
  // The listener goes first, since the servers it was given must outlive its use of them.
  listener_.stop();
  for (grpc::Server* server : {administrators_.get(), others_.get(), refusals_.get()})
    if (server) server->Shutdown();
}

void ApiServer::wait() {
  for (grpc::Server* server : {administrators_.get(), others_.get(), refusals_.get()})
    if (server) server->Wait();
}

}  // namespace kalvo
