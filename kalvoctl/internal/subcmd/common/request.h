// What every verb's commands share: one request on the run's service channel
// with the ordinary deadline, and the result output of an outcome without a
// record.
#pragma once

#include <grpcpp/grpcpp.h>

#include "cmd/leaf.h"
#include "internal/kvapi/client.h"
#include "internal/kvoutput/result.h"

namespace kalvoctl::subcmd {

using cmd::Context;
using kvoutput::Status;

// Sends one request: `call(stub, context)` returns the grpc::Status of the
// stub's method. The client is null only when the service went away after the
// pre-run's liveness check.
template <class Call>
Status SendRequest(kvapi::ServiceClient& client, Call call) {
  auto* stub = client.GetAPIClient();
  if (!stub) return kvoutput::GeneralError("KALVO service is not running");
  grpc::ClientContext context;
  client.PrepareRequest(context);
  return Status::FromGrpc(call(stub, &context));
}

// The result output of an outcome without a record; returns the outcome.
inline Status Report(Context& context, const Status& status) {
  kvoutput::OutputCommandResult(context.output, context.info, status);
  return status;
}

}  // namespace kalvoctl::subcmd
