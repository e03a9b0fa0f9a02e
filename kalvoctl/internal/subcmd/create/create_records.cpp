/*
 * Gives the create results their two outward forms: JSON objects, and text lines for the default
 * format. The to_json overloads are found by the JSON library through the record's namespace, and
 * the printers are handed to ReportRecord by the run steps. The text lines go through
 * PrintCommandResult, one for each object created or refused.
 */
#include "internal/subcmd/create/create_records.h"

namespace kalvoctl::create {

using kvoutput::Sprintf;
using kvoutput::Status;

// Guid is left out on purpose of the keys here; it appears only in the printed line.
void to_json(Json& json, const PhysicalDriveCreateResult& r) {
  json = Json{{"RequestedDevice", r.RequestedDevice},
              {"ErrorCode", r.ErrorCode},
              {"ErrorMessage", r.ErrorMessage},
              {"PdId", r.PdId}};
}

void to_json(Json& json, const DriveGroupCreateResult& r) { json = Json{{"DgId", r.DgId}}; }

void to_json(Json& json, const VirtualDriveCreateResult& r) { json = Json{{"DgId", r.DgId}, {"VdId", r.VdId}}; }

void PrintPhysicalDriveCreateResult(Output& output, const CommandInfo& command,
                                    const std::vector<PhysicalDriveCreateResult>& results) {
  for (const auto& r : results) {
    if (r.ErrorCode != 0) {
      // A refused drive has no usable ID, so its line names the device as requested and carries
      // the drive's own code and message.
      kvoutput::PrintCommandResult(output, command, Status(static_cast<std::uint32_t>(r.ErrorCode), r.ErrorMessage),
                                   r.RequestedDevice);
    } else {
      // A drive requested by its NQN is not named twice: /dev/nvme0 gives "/dev/nvme0: nqn.a",
      // while nqn.b gives just "nqn.b".
      const std::string shown = r.RequestedDevice == r.Guid ? r.Guid : r.RequestedDevice + ": " + r.Guid;
      kvoutput::PrintCommandResult(output, command, Status(), Sprintf("PD%d (%s)", r.PdId, shown));
      // What the service says beside a success: the drive carried a copy of
      // another configuration.
      if (!r.ErrorMessage.empty()) output.err << r.ErrorMessage << "\n";
    }
  }
}

void PrintDriveGroupCreateResult(Output& output, const CommandInfo& command, const DriveGroupCreateResult& r) {
  kvoutput::PrintCommandResult(output, command, Status(), Sprintf("DG%d", r.DgId));
}

void PrintVirtualDriveCreateResult(Output& output, const CommandInfo& command, const VirtualDriveCreateResult& r) {
  kvoutput::PrintCommandResult(output, command, Status(), Sprintf("DG%d/VD%d", r.DgId, r.VdId));
}

}  // namespace kalvoctl::create
