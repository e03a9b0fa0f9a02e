// What every verb's commands share: one request on the run's service channel
// with the ordinary deadline, the result output of an outcome with or without
// a record, the binding of a leaf's two steps to the arguments they share,
// shell completion answers, and the trimming of texts that drives pad.
#pragma once

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cmd/leaf.h"
#include "internal/kvapi/client.h"
#include "internal/kvoutput/result.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::subcmd {

using cmd::Context;
using kvoutput::Status;

// Sends one request: `call(stub, context)` returns the grpc::Status of the
// stub's method. The client is null only when the service went away after the
// pre-run's liveness check.
template <class Call>
Status SendRequest(kvapi::ServiceClient& client, Call call) {
  return client.Send(call);
}

// The result output of an outcome without a record; returns the outcome.
inline Status Report(Context& context, const Status& status) {
  kvoutput::OutputCommandResult(context.output, context.info, status);
  return status;
}

// The result output of an outcome with its record, printed by `printer` in the
// default format; returns the outcome.
template <class T>
Status ReportRecord(Context& context, const Status& status, const T& record,
                    void (*printer)(kvoutput::Output&, const kvoutput::CommandInfo&, const T&)) {
  kvoutput::OutputCommandResult<T>(context.output, context.info, status, record, printer);
  return status;
}

// Sets the leaf's argument check and run step: `check` fills one `Args` that
// `run` then reads. The leaf owns it, so it lives as long as the command.
template <class Args>
void Bind(cmd::LeafCommand& leaf, Status (*check)(Context&, Args&), Status (*run)(Context&, const Args&)) {
  auto args = std::make_shared<Args>();
  leaf.check_args = [args, check](Context& context) { return check(context, *args); };
  leaf.run = [args, run](Context& context) { return run(context, *args); };
}

// The completion of `words` that begin with `typed`; never file names.
inline cmd::Completion MatchingWords(const std::vector<std::string>& words, const std::string& typed) {
  return {common::GetAllMatchedPrefix(words, typed), true, false};
}

// A leaf whose words the shell does not complete (nor as file names).
inline void CompleteNothing(cmd::LeafCommand& leaf) {
  leaf.complete = [](Context&, const std::vector<std::string>&, const std::string&) {
    return cmd::Completion{{}, true, false};
  };
}

// `text` without its trailing white space (drive models and NQNs come padded).
inline std::string TrimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace kalvoctl::subcmd
