/*
 * Gives a gRPC server builder one of three budgets of memory and threads, chosen by whose
 * connections it serves, and the same stream, window and request limits in each case.
 */
#include "service/server_limits.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

namespace kalvo {

void apply_server_limits(grpc::ServerBuilder& builder, ApiCallers callers) {
  // The administrators' case keeps these starting values.
  std::size_t memory = ServerLimits::kMemoryBytes;
  int threads = ServerLimits::kThreads;
  const char* name = "kalvo_api";
  switch (callers) {
    case ApiCallers::kAdministrators:
      break;
    case ApiCallers::kOthers:
      memory = ServerLimits::kOthersMemoryBytes;
      threads = ServerLimits::kOthersThreads;
      name = "kalvo_api_others";
      break;
    case ApiCallers::kRefused:
      memory = ServerLimits::kRefusedMemoryBytes;
      threads = ServerLimits::kRefusedThreads;
      name = "kalvo_api_refused";
      break;
  }
  // Made anew on each call, so servers set up by separate calls do not draw on one budget.
  grpc::ResourceQuota quota(name);
  quota.Resize(memory);
  quota.SetMaxThreads(threads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, ServerLimits::kStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, ServerLimits::kStreamWindowBytes);
  builder.SetMaxReceiveMessageSize(ServerLimits::kRequestBytes);
}

}  // namespace kalvo
