/*
 * Stops the running consistency check: check_args accepts just the word current_task, and run
 * sends a request without content. Nothing is carried from the check to the run step, so the two
 * lambdas share no state.
 */
#include "internal/subcmd/stop/stop.h"

#include "internal/subcmd/common/request.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::stop {

using cmd::Context;
using kvoutput::Status;
using subcmd::Report;

void SetupStopConsistencyCheck(cmd::LeafCommand& leaf) {
  leaf.short_help = "Stop current consistency check task";
  leaf.example =
      "  # Stop the running consistency check\n"
      "    kalvoctl stop consistency_check current_task";
  leaf.check_args = [](Context& context) {
    if (std::string e = common::ExactArgs(context.args, 1); !e.empty())
      return Report(context, kvoutput::SyntaxError("%s", e));
    // args[0] exists here because ExactArgs has already refused an empty list.
    if (context.args[0] != "current_task") return Report(context, kvoutput::SyntaxError("only current_task supported"));
    return Status();
  };
  leaf.run = [](Context& context) {
    ::kvapi::Void reply;
    return Report(context, subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
                    return stub->CCStopCurrentTask(ctx, ::kvapi::Void(), &reply);
                  }));
  };
}

}  // namespace kalvoctl::stop
