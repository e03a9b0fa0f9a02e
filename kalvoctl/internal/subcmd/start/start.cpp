/*
 * Starts a consistency check by hand on the given drive groups, optionally with a policy.
 * check_args turns the words and the -p flag into a request held by shared pointer, and run sends
 * that same object, so run needs a check that passed before it. The policy words and their help
 * text are shared with the set command.
 */
#include "internal/subcmd/start/start.h"

#include <memory>

#include "internal/subcmd/common/request.h"
#include "internal/subcmd/set/cc_words.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::start {

using cmd::Context;
using kvoutput::Status;
using subcmd::Report;

void SetupStartConsistencyCheck(cmd::LeafCommand& leaf) {
  leaf.short_help = "Start consistency check manually";
  leaf.example = std::string(
                     "  # Check DG2 and DG3 now and repair what differs\n"
                     "    kalvoctl start consistency_check manual_task -p auto_fix 2 3\n"
                     "\n") +
                 set::kPolicyList;
  leaf.flags = {{"policy", 'p', cmd::FlagType::kText, "", "Specify CC policy"}};
  auto request = std::make_shared<::kvapi::CCStartManualTaskRequest>();
  leaf.check_args = [request](Context& context) {
    const auto& args = context.args;
    if (std::string e = common::MinArgs(args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
    if (args[0] != "manual_task") return Report(context, kvoutput::SyntaxError("only manual_task supported"));
    auto ids = common::ExpandRangeIdListArgs({args.begin() + 1, args.end()}, 0, 3);
    if (!ids.ok()) return Report(context, kvoutput::SyntaxError("Invalid DG IDs: %s", ids.error));
    // The request lives as long as the lambdas, and a check refused at the policy word leaves its
    // ids behind. Without emptying it first, ids of an earlier check would be sent along.
    request->Clear();
    for (std::uint32_t id : *ids.value) request->add_dg_ids(id);
    const std::string& word = context.flags.Text("policy");
    // Without -p the text is the flag's empty default, and the policy field stays unset in the
    // request.
    if (!word.empty()) {
      auto policy = set::parsePolicy(word);
      if (!policy) return Report(context, kvoutput::SyntaxError("Unknown consistency check policy: %s", word));
      request->set_policy(*policy);
    }
    return Status();
  };
  leaf.run = [request](Context& context) {
    ::kvapi::Void reply;
    return Report(context, subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
                    return stub->CCStartManualTask(ctx, *request, &reply);
                  }));
  };
  leaf.complete = [](Context&, const std::vector<std::string>& args, const std::string& typed) {
    if (!args.empty()) return subcmd::MatchingWords({}, typed);
    return subcmd::MatchingWords({"manual_task"}, typed);
  };
}

}  // namespace kalvoctl::start
