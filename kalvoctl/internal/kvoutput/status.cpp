/*
 * Converts an RPC result to a Status; success drops any message it carried.
 */
#include "internal/kvoutput/status.h"

namespace kalvoctl::kvoutput {

Status Status::FromGrpc(const grpc::Status& status) {
  if (status.ok()) return Status();
  return Status(static_cast<std::uint32_t>(status.error_code()), status.error_message());
}

}  // namespace kalvoctl::kvoutput
