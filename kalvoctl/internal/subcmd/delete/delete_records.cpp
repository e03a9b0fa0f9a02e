/*
 * Turns the results of the delete commands into JSON and into text for people. The to_json
 * overloads are found by the JSON library through argument-dependent lookup, so they have to stay
 * in the namespace of the records. The drive printers hand their two id lists to a shared printer
 * and differ only in the label; the event printer builds its own sentence.
 */
#include "internal/subcmd/delete/delete_records.h"

namespace kalvoctl::del {

namespace {

Json List(const std::vector<std::uint32_t>& ids) { return ids.empty() ? Json::array() : Json(ids); }
Json List(const std::vector<FailedIdStatus>& failed) {
  // Starts as an array because a default Json is null and would stay null without failures.
  Json list = Json::array();
  for (const auto& f : failed) list.push_back(f);
  return list;
}

}  // namespace

void to_json(Json& json, const DeleteDriveGroupResult& r) {
  json = Json{{"SuccessfulDgIds", List(r.SuccessfulDgIds)}, {"FailedDgIds", List(r.FailedDgIds)}};
}

void to_json(Json& json, const PhysicalDriveDeleteResult& r) {
  json = Json{{"SuccessfulPdIds", List(r.SuccessfulPdIds)}, {"FailedPdIds", List(r.FailedPdIds)}};
}

void to_json(Json& json, const DeleteVirtualDriveResult& r) {
  json = Json{{"DgId", r.DgId}, {"SuccessfulVdIds", List(r.SuccessfulVdIds)}, {"FailedVdIds", List(r.FailedVdIds)}};
}

void to_json(Json& json, const DeleteEventResult& r) {
  json = Json{{"DeletedEvents", r.DeletedEvents}, {"DeletedBefore", r.DeletedBefore}, {"KeptNewest", r.KeptNewest}};
}

void PrintDeleteEventResult(Output& output, const CommandInfo&, const DeleteEventResult& r) {
  std::string which;
  // Tested first: when nothing is kept, a date no longer narrows what was deleted.
  if (r.KeptNewest == 0) which = "all of them";
  else if (r.DeletedBefore.empty()) which = "all but the newest " + std::to_string(r.KeptNewest);
  else which = "those before " + r.DeletedBefore + ", then all but the newest " + std::to_string(r.KeptNewest);
  output.out << "Deleted " << r.DeletedEvents << (r.DeletedEvents == 1 ? " event: " : " events: ") << which << ".\n";
}

void PrintDeleteDriveGroupResult(Output& output, const CommandInfo& command, const DeleteDriveGroupResult& r) {
  kvoutput::PrintIdResults(output, command, r.SuccessfulDgIds, r.FailedDgIds, "DG");
}

void PrintPhysicalDriveDeleteResult(Output& output, const CommandInfo& command, const PhysicalDriveDeleteResult& r) {
  kvoutput::PrintIdResults(output, command, r.SuccessfulPdIds, r.FailedPdIds, "PD");
}

void PrintDeleteVirtualDriveResult(Output& output, const CommandInfo& command, const DeleteVirtualDriveResult& r) {
  // The label carries the group, so id 3 of group 0 reads "DG0/VD3".
  kvoutput::PrintIdResults(output, command, r.SuccessfulVdIds, r.FailedVdIds, "DG" + std::to_string(r.DgId) + "/VD");
}

}  // namespace kalvoctl::del
