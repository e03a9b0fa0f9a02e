# Writes, from the unary rpc lines of kalvoapi.proto:
# - kalvoapi/api_calls.h and api_calls.cc: an abstract class with one virtual
#   method per call, in the shape of the generated stub's blocking method, and
#   its implementation over that stub;
# - kalvoapi/api_service.h: the generated service over a handler object whose
#   methods have the service's own shape.
# Callers and handlers then include only the messages; the gRPC service header
# (the costliest header of the build) is compiled where a stub is made or a
# service is served.
# Run as: cmake -DPROTO=... -DOUT_DIR=... -P generate_api_calls.cmake
file(STRINGS "${PROTO}" rpc_lines REGEX "^[ \t]*rpc[ \t]")
set(decls "")
set(defs "")
set(forwards "")
foreach(line IN LISTS rpc_lines)
  if(NOT line MATCHES "rpc[ \t]+([A-Za-z0-9_]+)[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*\\)[ \t]*returns[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*\\)")
    message(FATAL_ERROR "api_calls: cannot read the rpc line '${line}' (streams are not supported)")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(req ${CMAKE_MATCH_2})
  set(rep ${CMAKE_MATCH_3})
  string(APPEND decls "  virtual grpc::Status ${name}(grpc::ClientContext* context, const ::kvapi::${req}& request,\n"
                      "                              ::kvapi::${rep}* reply) = 0;\n")
  string(APPEND defs "  grpc::Status ${name}(grpc::ClientContext* context, const ::kvapi::${req}& request,\n"
                     "                      ::kvapi::${rep}* reply) override {\n"
                     "    return stub_->${name}(context, request, reply);\n  }\n")
  string(APPEND forwards "  grpc::Status ${name}(grpc::ServerContext* context, const ::kvapi::${req}* request,\n"
                         "                      ::kvapi::${rep}* reply) override {\n"
                         "    return handler_.${name}(context, request, reply);\n  }\n")
endforeach()

set(header "// Generated from kalvoapi.proto by generate_api_calls.cmake; do not edit.
#pragma once

#include <memory>

#include <grpcpp/support/status.h>

#include \"kalvoapi/kalvoapi.pb.h\"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace kvapi {

// The blocking calls of the KalvoAPI service.
class ApiCalls {
 public:
  virtual ~ApiCalls() = default;
${decls}};

// The calls over a channel; the channel is shared with the caller.
std::unique_ptr<ApiCalls> NewApiCalls(const std::shared_ptr<grpc::Channel>& channel);

}  // namespace kvapi
")
set(source "// Generated from kalvoapi.proto by generate_api_calls.cmake; do not edit.
#include \"kalvoapi/api_calls.h\"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include \"kalvoapi/kalvoapi.grpc.pb.h\"

namespace kvapi {
namespace {

class StubCalls final : public ApiCalls {
 public:
  explicit StubCalls(const std::shared_ptr<grpc::Channel>& channel) : stub_(KalvoAPI::NewStub(channel)) {}
${defs}
 private:
  std::unique_ptr<KalvoAPI::Stub> stub_;
};

}  // namespace

std::unique_ptr<ApiCalls> NewApiCalls(const std::shared_ptr<grpc::Channel>& channel) {
  return std::make_unique<StubCalls>(channel);
}

}  // namespace kvapi
")
set(service "// Generated from kalvoapi.proto by generate_api_calls.cmake; do not edit.
#pragma once

#include \"kalvoapi/kalvoapi.grpc.pb.h\"

namespace kvapi {

// The KalvoAPI service, each call handed to the same-named method of
// `Handler`, which must outlive the service.
template <class Handler>
class ApiService final : public KalvoAPI::Service {
 public:
  explicit ApiService(Handler& handler) : handler_(handler) {}
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  // The method handler of call `index` (the service definition's order), for
  // a service that serves the calls through it.
  grpc::internal::MethodHandler* method_handler(int index) { return GetHandler(index); }

${forwards}
 private:
  Handler& handler_;
};

}  // namespace kvapi
")
# Written only when changed, so that a re-run rebuilds nothing.
file(CONFIGURE OUTPUT "${OUT_DIR}/kalvoapi/api_calls.h" CONTENT "${header}" @ONLY)
file(CONFIGURE OUTPUT "${OUT_DIR}/kalvoapi/api_calls.cc" CONTENT "${source}" @ONLY)
file(CONFIGURE OUTPUT "${OUT_DIR}/kalvoapi/api_service.h" CONTENT "${service}" @ONLY)
