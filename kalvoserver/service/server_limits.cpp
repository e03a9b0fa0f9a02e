#include "service/server_limits.h"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

namespace kalvo {

void apply_server_limits(grpc::ServerBuilder& builder) {
  grpc::ResourceQuota quota("kalvo_api");
  quota.Resize(ServerLimits::kMemoryBytes);
  quota.SetMaxThreads(ServerLimits::kThreads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, ServerLimits::kStreamsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, ServerLimits::kStreamWindowBytes);
  builder.SetMaxReceiveMessageSize(ServerLimits::kRequestBytes);
}

}  // namespace kalvo
