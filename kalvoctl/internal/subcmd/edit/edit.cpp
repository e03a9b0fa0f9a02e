/*
 * Fills in the three edit leaf commands: help, examples, a check and a run function joined by
 * Bind, and for drive groups and drives a completion. The check turns context.args into the parsed
 * struct and reports bad input before an edit is sent; the run function sends what the struct
 * holds. Drive groups and config go out as a single request, physical drives as one request per
 * id, with the outcomes gathered in a record. The attribute tables serve checks, help text and
 * completion, so a new value is entered in one place.
 */
#include "internal/subcmd/edit/edit.h"

#include <chrono>
#include <memory>

#include <grpcpp/client_context.h>

#include "clock/clock.h"
#include "internal/kvutils/files.h"
#include "internal/kvutils/windowslib.h"
#include "internal/subcmd/common/request.h"
#include "internal/subcmd/edit/edit_records.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::edit {

using cmd::Completion;
using cmd::Context;
using kvoutput::Status;
using subcmd::Bind;
using subcmd::Report;
using subcmd::ReportRecord;
using subcmd::SendRequest;

namespace {

const common::AttributeTable& DriveGroupAttributes() {
  static const common::AttributeTable table = {{"rebuild_speed", {"low", "normal", "high"}},
                                               {"locating", {"start", "stop"}},
                                               {"rescue_mode", {"on"}},
                                               {"marker", {"forced_online"}}};
  return table;
}

// <DG_ID> is a placeholder. The check and the completion replace it in a copy of the table with
// the ids of existing groups, so with groups 0, 1 and 3 hotspare takes none, global, 0, 1 or 3;
// the help text is made from the table as it stands.
const common::AttributeTable& PhysicalDriveAttributes() {
  static const common::AttributeTable table = {{"marker", {"offline", "online", "bad", "good"}},
                                               {"hotspare", {"none", "global", "<DG_ID>"}},
                                               {"locating", {"start", "stop"}}};
  return table;
}

// Ids for the first argument, attribute names and values for the others.
Completion CompleteEdit(std::vector<std::string> ids, const common::AttributeTable& table,
                        const std::vector<std::string>& args, const std::string& typed) {
  // With no finished argument the id is being typed. Later words belong to the attribute, so the
  // id is cut off before the table is asked; begin() + 1 is valid because args is not empty there.
  if (args.empty()) return subcmd::MatchingWords(ids, typed);
  common::CompletionAnswer attr = common::CompleteValidAttr(table, {args.begin() + 1, args.end()}, typed);
  return {attr.candidates, attr.no_file_completion, attr.no_space};
}

// ---- drive_group

struct DriveGroupArgs {
  ::kvapi::DriveGroupEditRequest request;
};

Status CheckDriveGroup(Context& context, DriveGroupArgs& parsed) {
  const auto& args = context.args;
  // The count comes first because args[0] to args[2] are read below.
  if (std::string e = common::ExactArgs(args, 3); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  auto dg = common::ParseInt32(args[0]);
  if (!dg.ok()) return Report(context, kvoutput::SyntaxError("Specified DG ID incorrect format: %s", dg.error));
  if (std::string e = common::CheckValidAttr(DriveGroupAttributes(), {args[1], args[2]}); !e.empty())
    return Report(context, kvoutput::SyntaxError("%s", e));
  parsed.request.set_dg_id(*dg.value);
  parsed.request.set_attr(args[1]);
  parsed.request.set_val(args[2]);
  return Status();
}

Status RunDriveGroup(Context& context, const DriveGroupArgs& parsed) {
  ::kvapi::DriveGroupEditReply reply;
  return Report(context, SendRequest(context.client, [&](auto* stub, auto* ctx) {
                  return stub->DriveGroupEdit(ctx, parsed.request, &reply);
                }));
}

// ---- physical_drive

struct PhysicalDriveArgs {
  std::vector<std::uint32_t> pd_ids;  // duplicates kept
  std::string attr;
  // The third argument as typed, or for hotspare groups the expanded ids joined by commas.
  std::string value;
};

Status CheckPhysicalDrive(Context& context, PhysicalDriveArgs& parsed) {
  const auto& args = context.args;
  // A minimum and not an exact count, since hotspare may be followed by several words of group
  // ids.
  if (std::string e = common::MinArgs(args, 3); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  auto ids = common::ExpandRangeIdList(args[0], 0, 31);
  if (!ids.ok()) return Report(context, kvoutput::SyntaxError("Specified PD ID incorrect format: %s", ids.error));
  // A copy, because ReplaceExistIDs changes the table and the shared one must keep its placeholder
  // for later calls.
  common::AttributeTable table = PhysicalDriveAttributes();
  common::ReplaceExistIDs(table, context.client.GetExistDGIDs(), {});
  parsed.pd_ids = *ids.value;
  parsed.attr = args[1];
  parsed.value = args[2];
  if (args[1] == "hotspare") {
    // All words from the third on are read as one list of ids from 0 to 3: "0-1 3" gives the value
    // "0,1,3". If that fails, as for global, none or 7, the table check at the end decides, so the
    // two words pass and 7 gets the message with the accepted values.
    auto groups = common::ExpandRangeIdListArgs({args.begin() + 2, args.end()}, 0, 3);
    if (groups.ok()) {
      std::string joined;
      for (std::uint32_t id : *groups.value) {
        // Being in range is not enough, the group must exist too: with groups 0, 1 and 3, "0-2"
        // stops at 2.
        if (std::string e = common::CheckValidAttr(table, {"hotspare", std::to_string(id)}); !e.empty())
          return Report(context, kvoutput::SyntaxError("%s", e));
        joined += (joined.empty() ? "" : ",") + std::to_string(id);
      }
      parsed.value = joined;
      return Status();
    }
  }
  if (std::string e = common::CheckValidAttr(table, {args[1], args[2]}); !e.empty())
    return Report(context, kvoutput::SyntaxError("%s", e));
  return Status();
}

Status RunPhysicalDrive(Context& context, const PhysicalDriveArgs& parsed) {
  // One deadline for the whole batch.
  const auto deadline = kalvo::platform::system_now() + std::chrono::seconds(300);
  EditPhysicalDriveResult result;
  // A failure does not end the loop. Ids go out in the order of the list, and a repeated id is
  // sent again.
  for (std::uint32_t id : parsed.pd_ids) {
    ::kvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(static_cast<std::int32_t>(id));
    request.set_attr(parsed.attr);
    request.set_val(parsed.value);
    ::kvapi::PhysicalDriveEditReply reply;
    Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
      // The deadline is a point in time, so drives later in the list get what is left: after 200
      // seconds on the first, the second has at most 100. Once it has passed, the remaining calls
      // fail and are listed as failed.
      ctx->set_deadline(deadline);
      return stub->PhysicalDriveEdit(ctx, request, &reply);
    });
    if (status.ok()) result.SuccessfulPdIds.push_back(id);
    else result.FailedPdIds.push_back({id, status.code(), status.message()});
  }
  // One failed drive is enough for the partial error, and the status is the same if all failed.
  // The record is reported in both cases, so the successful drives are shown as well.
  const Status status =
      result.FailedPdIds.empty() ? Status() : kvoutput::CommandPartialError("Failed to edit some PDs.");
  return ReportRecord(context, status, result, PrintEditPhysicalDriveResult);
}

// ---- config

struct ConfigArgs {
  ::kvapi::ConfigEditRequest request;
};

Status CheckConfig(Context& context, ConfigArgs& parsed) {
  const auto& args = context.args;
  if (std::string e = common::MinArgs(args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  // Tested before the second count, so "edit config led" is told that the config is unknown and
  // not that an argument is lacking.
  if (args[0] != "sed") return Report(context, kvoutput::NonExistError("Unknown config:  %s", args[0]));
  if (std::string e = common::MinArgs(args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  std::map<std::string, std::string> keys;
  if (args[1] == "file") {
    if (std::string e = common::ExactArgs(args, 3); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
    const std::string& file = args[2];
    std::string text;
    std::string error;
    // A failed read and a bad line both leave a text in error. One bad line rejects the whole
    // file, even if keys already holds its earlier lines.
    if (kalvo::win::DWORD code = kvutils::ReadWholeFile(file, text); code != kalvo::win::ERROR_SUCCESS)
      error = "open " + file + ": " + kvutils::ErrorText(code);
    else error = ReadSedKeyFile(text, file, keys);
    if (!error.empty()) return Report(context, kvoutput::SyntaxError("%s: %s", error, file));
  } else {
    if (std::string e = common::ExactArgs(args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
    // The GUID is checked before the prompt, so a malformed one is refused without asking for a
    // key.
    if (!common::IsValidGUID(args[1])) return Report(context, kvoutput::GeneralError("Invalid GUID: %s", args[1]));
    // The key is never echoed, printed or logged.
    kvutils::Answer<std::string> key = context.prompt.Secret("Enter Key: ");
    if (!key.ok()) return Report(context, kvoutput::SyntaxError("Failed to read key"));
    keys[args[1]] = *key.value;
  }
  parsed.request.set_type(::kvapi::CT_SED);
  auto* map = parsed.request.mutable_sed_conf()->mutable_key_map();
  // operator[] creates the drive's entry on first use; the key is stored at index 0 of range_key,
  // the sole index set here.
  for (const auto& [id, key] : keys) (*(*map)[id].mutable_range_key())[0] = key;
  return Status();
}

Status RunConfig(Context& context, const ConfigArgs& parsed) {
  ::kvapi::ConfigEditReply reply;
  return Report(context, SendRequest(context.client, [&](auto* stub, auto* ctx) {
                  return stub->ConfigEdit(ctx, parsed.request, &reply);
                }));
}

}  // namespace

void SetupEditDriveGroup(cmd::LeafCommand& leaf) {
  leaf.short_help = "Edit drive group setting";
  leaf.example = "  # Adjust DG0 rebuild speed to high\n    kalvoctl edit dg 0 rebuild_speed high\n" +
                 common::GenerateValidAttrStr(DriveGroupAttributes());
  Bind<DriveGroupArgs>(leaf, CheckDriveGroup, RunDriveGroup);
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    return CompleteEdit(context.client.GetExistDGIDs(), DriveGroupAttributes(), args, typed);
  };
}

void SetupEditPhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Edit physical drive setting";
  leaf.example =
      "  # Manually mark PD0 state to offline\n"
      "    kalvoctl edit pd 0 marker offline\n"
      "\n"
      "  # Manually mark PD0 a bad drive\n"
      "    kalvoctl edit pd 0 marker bad\n"
      "\n"
      "  # Set PD0 as a global hotspare\n"
      "    kalvoctl edit pd 0 hotspare global\n"
      "\n"
      "  # Set PD0 as a hotspare of DG0, DG1 and DG2\n"
      "    kalvoctl edit pd 0 hotspare 0-1 2\n"
      "\n"
      "  # Start locating PD0\n"
      "    kalvoctl edit pd 0 locating start\n" +
      common::GenerateValidAttrStr(PhysicalDriveAttributes());
  Bind<PhysicalDriveArgs>(leaf, CheckPhysicalDrive, RunPhysicalDrive);
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    // The same replacement as in the check, so completion offers group ids which the check
    // accepts.
    common::AttributeTable table = PhysicalDriveAttributes();
    common::ReplaceExistIDs(table, context.client.GetExistDGIDs(), {});
    return CompleteEdit(context.client.GetExistPDIDs(), table, args, typed);
  };
}

void SetupEditConfig(cmd::LeafCommand& leaf) {
  leaf.short_help = "Edit a global config";
  leaf.example =
      "  # Add the SED key of one drive (the key is asked for)\n"
      "    kalvoctl edit config sed <NQN/WWID>\n"
      "\n"
      "  # Add the SED keys of a key file\n"
      "    kalvoctl edit config sed file <filename>\n"
      "\n"
      "  Key file form, one drive a line:\n"
      "    <NQN1/WWID1>, <KEY1>\n"
      "    <NQN2/WWID2>, <KEY2>";
  Bind<ConfigArgs>(leaf, CheckConfig, RunConfig);
}

}  // namespace kalvoctl::edit
