#include "service/server_limits.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

namespace kalvo {

void apply_server_limits(grpc::ServerBuilder& builder, ApiCallers callers) {
  const bool administrators = callers == ApiCallers::kAdministrators;
  grpc::ResourceQuota quota(administrators ? "kalvo_api" : "kalvo_api_others");
  quota.Resize(administrators ? ServerLimits::kMemoryBytes : ServerLimits::kOthersMemoryBytes);
  quota.SetMaxThreads(administrators ? ServerLimits::kThreads : ServerLimits::kOthersThreads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, ServerLimits::kStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, ServerLimits::kStreamWindowBytes);
  builder.SetMaxReceiveMessageSize(ServerLimits::kRequestBytes);
}

}  // namespace kalvo
