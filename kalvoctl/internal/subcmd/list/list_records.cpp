/*
 * Turns the records of the list commands into their two output forms: the to_json overloads build
 * JSON objects, and the Print functions write tables or, for events, plain lines. The table
 * printers hand headers, a row-making lambda and a line for the empty case to PrintRows, which
 * builds the rows and calls PrintTable. Headers and cells are tied by position alone, so a new
 * column needs both in the same place. JSON keys are spelled out by hand and do not follow a
 * renamed member.
 */
#include "internal/subcmd/list/list_records.h"

#include <algorithm>

#include "internal/kvoutput/states.h"
#include "internal/kvoutput/table.h"

namespace kalvoctl::list {

using kvoutput::Cell;
using kvoutput::Row;
using kvoutput::SizeText;

// Has to stay in the namespace of the record, where the JSON library finds it by
// argument-dependent lookup.
void to_json(Json& json, const NVMeDrive& d) {
  json = Json{{"DevPath", d.DevPath}, {"Model", d.Model}, {"NQN", d.NQN},         {"Nsid", d.Nsid},
              {"Capacity", d.Capacity}, {"Numa", d.Numa}, {"Address", d.Address}};
}

void to_json(Json& json, const PhysicalDrive& d) {
  json = Json{{"PdId", d.PdId},   {"DgId", d.DgId},         {"Devpath", d.Devpath}, {"Guid", d.Guid},
              {"Model", d.Model}, {"Capacity", d.Capacity}, {"SlotId", d.SlotId}};
  // Goes after the assignment to json, which replaces the whole object and would drop the state's
  // keys if it came later.
  subcmd::AppendJson(json, d.State);
  json["Numa"] = d.Numa;
}

void to_json(Json& json, const DriveGroup& g) {
  json = Json{{"DgId", g.DgId}, {"Mode", g.Mode}, {"VdNum", g.VdNum}};
  subcmd::AppendJson(json, g.Space);
  subcmd::AppendJson(json, g.State);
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

// Widest value of one string member, chosen by a member pointer and measured by DisplayWidth.
// Widths 9 and 40 give 40. An empty list gives 0, which has no effect because PrintRows returns
// before the table.
template <class T, class Field>
std::size_t LongestOf(const std::vector<T>& items, Field field) {
  std::size_t longest = 0;
  for (const T& item : items) longest = std::max(longest, kvoutput::DisplayWidth(item.*field));
  return longest;
}

// The table of a list, one row per item made by `row_of`; a list without
// items writes its `none` line on standard error instead.
template <class T, class RowOf>
void PrintRows(Output& output, const std::vector<T>& items, const char* none, const std::vector<std::string>& headers,
               RowOf row_of, std::size_t width_limit = 0) {
  if (items.empty()) {
    output.err << none << '\n';
    return;
  }
  std::vector<Row> rows;
  rows.reserve(items.size());
  for (const T& item : items) rows.push_back(row_of(item));
  kvoutput::PrintTable(output.out, headers, rows, width_limit);
}

}  // namespace

void PrintListNVMeDriveResult(Output& output, const CommandInfo&, const std::vector<NVMeDrive>& drives) {
  PrintRows(
      output, drives, "No NVMe drives can be listed",
      {"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node", "Address"},
      [](const NVMeDrive& d) -> Row {
        return {d.DevPath, d.Model, d.NQN, Cell(d.Nsid), SizeText(d.Capacity), d.Numa, d.Address};
      },
      LongestOf(drives, &NVMeDrive::NQN));
}

void PrintListPhysicalDriveResult(Output& output, const CommandInfo&, const std::vector<PhysicalDrive>& drives) {
  PrintRows(
      output, drives, "No PDs can be listed",
      {"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity", "Slot ID", "Numa Node", "State"},
      [](const PhysicalDrive& d) -> Row {
        // Widening to a signed 64-bit number keeps the whole unsigned range, so 4294967295 does
        // not turn negative. The group id is text already and goes in unchanged.
        return {Cell(static_cast<std::int64_t>(d.PdId)), d.DgId, d.Devpath, d.Guid, d.Model, SizeText(d.Capacity),
                d.SlotId, d.Numa, kvoutput::StateWithProgress(d.State)};
      },
      LongestOf(drives, &PhysicalDrive::Guid));
}

void PrintListDriveGroupResult(Output& output, const CommandInfo&, const std::vector<DriveGroup>& groups) {
  PrintRows(output, groups, "No DGs can be listed", {"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"},
            [](const DriveGroup& g) -> Row {
              // A drive group shows its status also without a progress.
              const kvoutput::StateTexts& s = g.State;
              // With state A, status B and no progress the cell reads A (B). With a progress, or
              // without a status, StateWithProgress decides the text.
              const std::string state = s.progress.empty() && !s.status.empty() ? s.state + " (" + s.status + ")"
                                                                                : kvoutput::StateWithProgress(s);
              return {Cell(g.DgId),         g.Mode, Cell(g.VdNum), SizeText(g.Space.Capacity), SizeText(g.Space.Free),
                      SizeText(g.Space.Used), state};
            });
}

void PrintListVirtualDriveResult(Output& output, const CommandInfo&, const std::vector<VirtualDrive>& drives) {
  PrintRows(output, drives, "No VDs can be listed", {"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"},
            [](const VirtualDrive& d) -> Row {
              return {Cell(d.VdId), Cell(d.DgId), SizeText(d.Size), d.DevPath, d.State, Cell(d.Exported)};
            });
}

void PrintListEventResult(Output& output, const CommandInfo&, const std::vector<EventInfo>& events) {
  if (events.empty()) {
    output.err << "No events can be listed\n";
    return;
  }
  // Only the message is written, so a time or severity has to be part of it already; the other
  // fields appear in the JSON form only.
  for (const EventInfo& e : events) output.out << e.Message << '\n';
}

}  // namespace kalvoctl::list
