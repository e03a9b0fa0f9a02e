#include "cmd/restore_command.h"

#include "internal/subcmd/restore/restore_config.h"

namespace kalvoctl::cmd {

namespace {

Status CheckNoArgument(Context& context) {
  if (!context.args.empty()) return kvoutput::PrintSyntaxError(context.output, context.info, "Requires no argument");
  return Status();
}

Status RunRestoreConfig(Context& context) {
  // The service must be gone, not only silent: a service that still runs
  // would bind the controllers again while the disks are read.
  auto service_present = [&] { return context.client.ServiceProcessRunning() || context.client.CheckKalvoServer(); };
  const restore::Outcome outcome =
      restore::RestoreConfig(context.flags.Bool("auto"), context.flags.Text("uuid"), service_present, context.in,
                             context.output.out, context.output.err);
  if (!outcome.result_line) return Status();
  const Status status(outcome.code, outcome.message);
  return kvoutput::PrintCommandResult(context.output, context.info, status, status.ok() ? "kalvo.conf" : "");
}

}  // namespace

void SetupRestoreConfigCommand(LeafCommand& leaf) {
  leaf.short_help = "Restore config file";
  leaf.flags = {{"auto", 'a', FlagType::kBool, "false", "Automatically selects the latest config"},
                {"uuid", 'u', FlagType::kText, "", "Only the copies of the config with this UUID"}};
  leaf.check_args = CheckNoArgument;
  leaf.run = RunRestoreConfig;
}

}  // namespace kalvoctl::cmd
