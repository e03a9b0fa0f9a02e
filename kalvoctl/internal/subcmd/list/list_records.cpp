#include "internal/subcmd/list/list_records.h"

#include <algorithm>

#include "internal/kvoutput/states.h"
#include "internal/kvoutput/table.h"

namespace kalvoctl::list {

using kvoutput::Cell;
using kvoutput::Row;
using kvoutput::SizeText;

void to_json(Json& json, const NVMeDrive& d) {
  json = Json{{"DevPath", d.DevPath}, {"Model", d.Model}, {"NQN", d.NQN},         {"Nsid", d.Nsid},
              {"Capacity", d.Capacity}, {"Numa", d.Numa}, {"Address", d.Address}};
}

void to_json(Json& json, const PhysicalDrive& d) {
  json = Json{{"PdId", d.PdId},         {"DgId", d.DgId},     {"Devpath", d.Devpath},   {"Guid", d.Guid},
              {"Model", d.Model},       {"Capacity", d.Capacity}, {"SlotId", d.SlotId}, {"State", d.State},
              {"Progress", d.Progress}, {"Status", d.Status}, {"Numa", d.Numa}};
}

void to_json(Json& json, const DriveGroup& g) {
  json = Json{{"DgId", g.DgId}, {"Mode", g.Mode},   {"VdNum", g.VdNum},       {"Capacity", g.Capacity},
              {"Free", g.Free}, {"Used", g.Used},   {"State", g.State},       {"Progress", g.Progress},
              {"Status", g.Status}};
}

void to_json(Json& json, const VirtualDrive& d) {
  json = Json{{"VdId", d.VdId},       {"DgId", d.DgId},   {"Size", d.Size},
              {"DevPath", d.DevPath}, {"State", d.State}, {"Exported", d.Exported}};
}

void to_json(Json& json, const EventInfo& e) {
  json = Json{{"Id", e.Id},
              {"Epoch", e.Epoch},
              {"Severity", e.Severity},
              {"MessageVersion", e.MessageVersion},
              {"EventType", e.EventType},
              {"Message", e.Message}};
}

namespace {

template <class T, class Field>
std::size_t LongestOf(const std::vector<T>& items, Field field) {
  std::size_t longest = 0;
  for (const T& item : items) longest = std::max(longest, kvoutput::DisplayWidth(item.*field));
  return longest;
}

}  // namespace

void PrintListNVMeDriveResult(Output& output, const CommandInfo&, const std::vector<NVMeDrive>& drives) {
  if (drives.empty()) {
    output.err << "No NVMe drives can be listed\n";
    return;
  }
  std::vector<Row> rows;
  for (const NVMeDrive& d : drives)
    rows.push_back({d.DevPath, d.Model, d.NQN, Cell(d.Nsid), SizeText(d.Capacity), d.Numa, d.Address});
  kvoutput::PrintTable(output.out, {"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node", "Address"},
                       rows, LongestOf(drives, &NVMeDrive::NQN));
}

void PrintListPhysicalDriveResult(Output& output, const CommandInfo&, const std::vector<PhysicalDrive>& drives) {
  if (drives.empty()) {
    output.err << "No PDs can be listed\n";
    return;
  }
  std::vector<Row> rows;
  for (const PhysicalDrive& d : drives)
    rows.push_back({Cell(static_cast<std::int64_t>(d.PdId)), d.DgId, d.Devpath, d.Guid, d.Model, SizeText(d.Capacity),
                    d.SlotId, d.Numa, kvoutput::StateWithProgress(d.State, d.Progress, d.Status)});
  kvoutput::PrintTable(output.out,
                       {"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity", "Slot ID", "Numa Node",
                        "State"},
                       rows, LongestOf(drives, &PhysicalDrive::Guid));
}

void PrintListDriveGroupResult(Output& output, const CommandInfo&, const std::vector<DriveGroup>& groups) {
  if (groups.empty()) {
    output.err << "No DGs can be listed\n";
    return;
  }
  std::vector<Row> rows;
  for (const DriveGroup& g : groups) {
    // A drive group shows its status also without a progress.
    const std::string state = g.Progress.empty() && !g.Status.empty()
                                  ? g.State + " (" + g.Status + ")"
                                  : kvoutput::StateWithProgress(g.State, g.Progress, g.Status);
    rows.push_back({Cell(g.DgId), g.Mode, Cell(g.VdNum), SizeText(g.Capacity), SizeText(g.Free), SizeText(g.Used),
                    state});
  }
  kvoutput::PrintTable(output.out, {"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"}, rows);
}

void PrintListVirtualDriveResult(Output& output, const CommandInfo&, const std::vector<VirtualDrive>& drives) {
  if (drives.empty()) {
    output.err << "No VDs can be listed\n";
    return;
  }
  std::vector<Row> rows;
  for (const VirtualDrive& d : drives)
    rows.push_back({Cell(d.VdId), Cell(d.DgId), SizeText(d.Size), d.DevPath, d.State, Cell(d.Exported)});
  kvoutput::PrintTable(output.out, {"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"}, rows);
}

void PrintListEventResult(Output& output, const CommandInfo&, const std::vector<EventInfo>& events) {
  if (events.empty()) {
    output.err << "No events can be listed\n";
    return;
  }
  for (const EventInfo& e : events) output.out << e.Message << '\n';
}

}  // namespace kalvoctl::list
