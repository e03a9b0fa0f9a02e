/*
 * Sets up the command that puts a new device in the place of an existing drive. It works in two
 * stages over one shared request: check_args tests the arguments and fills the request, then run
 * sends it to the service. check_args has to go first, because run reads no arguments itself.
 */
#include "internal/subcmd/replace/replace.h"

#include <memory>

#include "internal/subcmd/common/request.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::replace {

using cmd::Context;
using kvoutput::Status;
using subcmd::Report;

void SetupReplacePhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Replace a physical drive";
  leaf.example =
      "  # Replace PD0 with /dev/nvme1\n"
      "    kalvoctl replace physical_drive 0 /dev/nvme1";
  // Shared by both lambdas, which outlive this function; a plain local object would be gone when
  // they are called.
  auto request = std::make_shared<::kvapi::PhysicalDriveReplaceRequest>();
  leaf.check_args = [request](Context& context) {
    const auto& args = context.args;
    if (std::string e = common::ExactArgs(args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
    auto old_pd = common::ParseInt32(args[0]);
    if (!old_pd.ok()) return Report(context, kvoutput::SyntaxError("Specified incorrect PD ID format: %s", old_pd.error));
    static const std::vector<std::string> kPrefixes = {"/dev/nvme", "/dev/sd", "kalvo.blk:", "t10.",
                                                       "naa.",      "nqn.",    "uuid.",      "eui."};
    if (std::string e = common::CheckValidPrefix(kPrefixes, {args[1]}); !e.empty())
      return Report(context, kvoutput::SyntaxError("%s", e));
    // Reached only when the checks above have passed, so a refused call leaves the request
    // untouched.
    request->set_old_pd(*old_pd.value);
    request->set_new_dev_id(args[1]);
    return Status();
  };
  leaf.run = [request](Context& context) {
    ::kvapi::PhysicalDriveReplaceReply reply;
    return Report(context, subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
                    return stub->PhysicalDriveReplace(ctx, *request, &reply);
                  }));
  };
  subcmd::CompleteNothing(leaf);
}

}  // namespace kalvoctl::replace
