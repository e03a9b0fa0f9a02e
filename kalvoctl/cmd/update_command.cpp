/*
 * Sets up a command leaf that takes no arguments, reads fstab while the arguments are checked and
 * updates the drop-ins when it runs. Both stages share one result object: the check fills it from
 * the scan, and the run hands it to the update and then to the printer. The check therefore has to
 * come first, and a failed scan is reported there. The printer turns the result's lists and its
 * failure map into result lines.
 */
#include "cmd/update_command.h"

#include <algorithm>
#include <memory>

namespace kalvoctl::cmd {

void PrintUpdateMountDependency(kvoutput::Output& output, const kvoutput::CommandInfo& command,
                                const update::UpdateMountDependencyResult& result) {
  for (const std::string& point : result.DependedMountPoints) {
    const auto failed = result.FailedMountPoints.find(point);
    const Status status = failed == result.FailedMountPoints.end() ? Status() : Status::Unknown(failed->second);
    kvoutput::PrintCommandResult(output, command, status, kvoutput::Sprintf("Added mount point: %s", point));
  }
  for (const std::string& point : result.RemovedDependencies)
    kvoutput::PrintCommandResult(output, command, Status(), kvoutput::Sprintf("Removed mount point: %s", point));
  // The stale drop-ins that stayed: their mounts still bind to the service.
  for (const auto& [point, error] : result.FailedMountPoints) {
    const auto& wanted = result.DependedMountPoints;
    // A wanted point that failed was already reported as an add by the first loop. With /a and /b
    // wanted and failures for /b and /c, only /c gets a line here.
    if (std::find(wanted.begin(), wanted.end(), point) != wanted.end()) continue;
    kvoutput::PrintCommandResult(output, command, Status::Unknown(error),
                                 kvoutput::Sprintf("Removed mount point: %s", point));
  }
}

void SetupUpdateMountDependencyCommand(LeafCommand& leaf) {
  leaf.short_help = "Update mount dependency systemd config files";
  // Made with the command, filled by the fstab scan and by the run.
  auto result = std::make_shared<update::UpdateMountDependencyResult>();
  leaf.check_args = [result](Context& context) {
    if (!context.args.empty()) {
      const Status status = kvoutput::SyntaxError("Requires no argument");
      kvoutput::OutputCommandResult(context.output, context.info, status);
      return status;
    }
    const std::string error = update::ScanFstab(*result);
    if (error.empty()) return Status();
    const Status status = Status::Unknown(error);
    kvoutput::OutputCommandResult(context.output, context.info, status);
    return status;
  };
  leaf.run = [result](Context& context) {
    const std::string error = update::UpdateDropIns(*result);
    const Status status = error.empty() ? Status() : Status::Unknown(error);
    // The result is passed whether or not the update failed, since it also carries the failures of
    // single mount points.
    kvoutput::OutputCommandResult<update::UpdateMountDependencyResult>(context.output, context.info, status, *result,
                                                                       PrintUpdateMountDependency);
    return status;
  };
  leaf.complete = [](Context&, const std::vector<std::string>&, const std::string&) {
    Completion none;
    none.no_file_completion = true;
    return none;
  };
}

}  // namespace kalvoctl::cmd
