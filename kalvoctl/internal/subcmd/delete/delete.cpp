/*
 * Implements the delete commands as pairs of a check and a run function, which the Setup functions
 * bind to a command leaf. A check validates the words and flags and fills an argument struct; the
 * matching run function turns that struct into a request, sends it and reports the outcome. The
 * drive commands share one scheme: the reply names the ids that failed, the rest of the requested
 * ids count as deleted, and one or more failures turn the status into a partial error while the
 * full record is still reported. Deleting a config reports a status without a record.
 */
#include "internal/subcmd/delete/delete.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "internal/kvoutput/time_text.h"
#include "internal/kvutils/prompt.h"
#include "internal/mdutil/md_config.h"
#include "internal/subcmd/common/request.h"
#include "internal/subcmd/delete/delete_records.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::del {

using cmd::Completion;
using cmd::Context;
using cmd::FlagType;
using kvoutput::Status;
using subcmd::Bind;
using subcmd::Report;
using subcmd::ReportRecord;
using subcmd::SendRequest;

namespace {

// Copies the reply's entries into the record's own type, in reply order, so that the records and
// printers need no protobuf types.
std::vector<FailedIdStatus> Failed(const google::protobuf::RepeatedPtrField<::kvapi::FailedIDStatus>& entries) {
  std::vector<FailedIdStatus> out;
  for (const auto& e : entries) out.push_back({e.id(), e.code(), e.error_message()});
  return out;
}

// The replies list failures only, so success is worked out as the requested ids minus the failed
// ones, in request order: ids {0, 1, 2} with 2 failed give {0, 1}. An id the service ignored
// without naming it would therefore count as deleted.
std::vector<std::uint32_t> Successful(const std::vector<std::uint32_t>& ids, const std::vector<FailedIdStatus>& failed) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids)
    if (std::none_of(failed.begin(), failed.end(), [id](const FailedIdStatus& f) { return f.Id == id; }))
      out.push_back(id);
  return out;
}

// No failures give an OK status. The text is passed as an argument to "%s", so a percent sign in
// it would not be read as a format.
Status PartialStatus(const std::vector<FailedIdStatus>& failed, const char* text) {
  return failed.empty() ? Status() : kvoutput::CommandPartialError("%s", text);
}

// Leaves ids already on the command line out of the completions, then matches what remains against
// the word being typed.
Completion RemainingIds(std::vector<std::string> ids, const std::vector<std::string>& given, const std::string& typed) {
  return subcmd::MatchingWords(common::RemoveExistArgs(std::move(ids), given), typed);
}

// ---- drive_group

struct IdArgs {
  std::vector<std::uint32_t> ids;
};

// Accepts ids and ranges from 0 to 4, so "0-2 4" passes and 5 is refused. MinArgs and its
// relatives answer with an error text, where an empty string means that the count is right.
// `parsed` is written only once all the words have been accepted.
Status CheckDriveGroup(Context& context, IdArgs& parsed) {
  if (std::string e = common::MinArgs(context.args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  auto ids = common::ExpandRangeIdListArgs(context.args, 0, 4);
  if (!ids.ok()) return Report(context, kvoutput::SyntaxError("Specified DG ID incorrect: %s", ids.error));
  parsed.ids = *ids.value;
  return Status();
}

// Ids 0 to 3 go to the service in a single request, and id 4 is deleted through mdutil. Both
// sources add to the same failure list, so the user sees one result: "0-2 4" splits into service
// {0, 1, 2} and md {4}.
Status RunDriveGroup(Context& context, const IdArgs& parsed) {
  std::vector<std::uint32_t> service, md;
  for (std::uint32_t id : parsed.ids) (id <= 3 ? service : md).push_back(id);
  DeleteDriveGroupResult result;
  // Without a service id no request is sent, so deleting DG4 alone does not need the service to
  // answer.
  if (!service.empty()) {
    ::kvapi::DriveGroupDeleteRequest request;
    for (std::uint32_t id : service) request.add_dg_ids(id);
    ::kvapi::DriveGroupDeleteReply reply;
    Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
      return stub->DriveGroupDelete(ctx, request, &reply);
    });
    // A request that fails as a whole ends the command before the md loop: with "0 4", DG4 is then
    // left alone and no per-id result is printed.
    if (!status.ok()) return Report(context, status);
    result.FailedDgIds = Failed(reply.failed_dgs());
  }
  // A failure here is recorded and the loop goes on, unlike a failed request above.
  for (std::uint32_t id : md) {
    const mdutil::MDResult outcome = mdutil::DeleteDG(id);
    if (!outcome.ok()) result.FailedDgIds.push_back({id, outcome.code, outcome.message});
  }
  // Has to follow the md loop, since an id counts as deleted unless it is in the failure list by
  // now.
  result.SuccessfulDgIds = Successful(parsed.ids, result.FailedDgIds);
  const Status status = PartialStatus(result.FailedDgIds, "Failed to delete some DGs.");
  return ReportRecord(context, status, result, PrintDeleteDriveGroupResult);
}

// ---- physical_drive

Status CheckPhysicalDrive(Context& context, IdArgs& parsed) {
  if (std::string e = common::MinArgs(context.args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  // The range reaches 33 although 32 and 33 cannot be deleted here: they have to parse so that the
  // check below can refuse them with advice instead of a format error.
  auto ids = common::ExpandRangeIdListArgs(context.args, 0, 33);
  if (!ids.ok()) return Report(context, kvoutput::SyntaxError("Specified PD ID in incorrect format: %s", ids.error));
  // Collects each refused id for one message: "1 32-33" gives "32,33". A single such id refuses
  // the whole command, PD1 included.
  std::string imported;
  for (std::uint32_t id : *ids.value)
    if (id >= 32) imported += (imported.empty() ? "" : ",") + std::to_string(id);
  if (!imported.empty())
    return Report(context, kvoutput::GeneralError(
                               "Cannot delete imported bootable PD: %s, please delete the DG directly.", imported));
  parsed.ids = *ids.value;
  return Status();
}

// Same scheme as for drive groups, but every id goes to the service, and `status` is reused for
// the partial result once the request itself has succeeded.
Status RunPhysicalDrive(Context& context, const IdArgs& parsed) {
  ::kvapi::PhysicalDriveDeleteRequest request;
  for (std::uint32_t id : parsed.ids) request.add_pd_ids(id);
  request.set_replace(false);
  ::kvapi::PhysicalDriveDeleteReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->PhysicalDriveDelete(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  PhysicalDriveDeleteResult result;
  result.FailedPdIds = Failed(reply.failed_pds());
  result.SuccessfulPdIds = Successful(parsed.ids, result.FailedPdIds);
  status = PartialStatus(result.FailedPdIds, "Failed to delete some PDs.");
  return ReportRecord(context, status, result, PrintPhysicalDriveDeleteResult);
}

// ---- virtual_drive

struct VirtualDriveArgs {
  std::int32_t dg_id = 0;
  std::vector<std::uint32_t> vd_ids;  // descending
};

// The first word is the drive group and the words after it are virtual drive ids or ranges.
// MinArgs has to come first, because it guarantees the two words that `args[0]` and `begin() + 1`
// rely on.
Status CheckVirtualDrive(Context& context, VirtualDriveArgs& parsed) {
  if (std::string e = common::MinArgs(context.args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  auto dg = common::ParseInt32(context.args[0], -8, 7);
  if (!dg.ok()) return Report(context, kvoutput::SyntaxError("Specified DG ID incorrect format: %s", dg.error));
  auto vds = common::ParseRangedStr2Uint32({context.args.begin() + 1, context.args.end()});
  if (!vds.ok()) return Report(context, kvoutput::SyntaxError("Specified VD ID in incorrect format: %s", vds.error));
  // Groups 4 to 7 pass the parse above on purpose, to be told why they are refused; 8 already
  // fails there as a format error.
  if (*dg.value > 3)
    return Report(context, kvoutput::GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
  parsed.dg_id = *dg.value;
  parsed.vd_ids = *vds.value;
  // Sorting puts equal ids next to each other, which std::unique needs to drop them: "1-3 3"
  // becomes 3, 2, 1. The request and the printed result keep this descending order.
  std::sort(parsed.vd_ids.begin(), parsed.vd_ids.end(), std::greater<>());
  parsed.vd_ids.erase(std::unique(parsed.vd_ids.begin(), parsed.vd_ids.end()), parsed.vd_ids.end());
  return Status();
}

Status RunVirtualDrive(Context& context, const VirtualDriveArgs& parsed) {
  ::kvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(static_cast<std::uint32_t>(parsed.dg_id));
  for (std::uint32_t id : parsed.vd_ids) request.add_vd_ids(id);
  request.set_force(context.flags.Bool("force"));
  ::kvapi::VirtualDriveDeleteReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->VirtualDriveDelete(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  DeleteVirtualDriveResult result;
  result.DgId = static_cast<std::uint32_t>(parsed.dg_id);
  result.FailedVdIds = Failed(reply.failed_vds());
  result.SuccessfulVdIds = Successful(parsed.vd_ids, result.FailedVdIds);
  status = PartialStatus(result.FailedVdIds, "Failed to delete some VDs.");
  return ReportRecord(context, status, result, PrintDeleteVirtualDriveResult);
}

// ---- config

struct ConfigArgs {
  ::kvapi::ConfigDeleteRequest request;
};

// Removes CR and LF from both ends and nothing else, so a CRLF answer matches the confirmation
// word while one with a blank around it does not.
std::string StripLineEnds(std::string text) {
  auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && is_end(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && is_end(text[start])) ++start;
  return text.substr(start);
}

// Builds the whole request here, leaving the run function only the sending. "led" takes no further
// word; "sed" takes either a GUID or "all", and "all" also asks for the confirmation word. Since
// that question is part of the check, a refused answer returns an error before a request is made.
Status CheckConfig(Context& context, ConfigArgs& parsed) {
  const auto& args = context.args;
  if (std::string e = common::MinArgs(args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  parsed.request.Clear();
  if (args[0] == "led") {
    if (std::string e = common::ExactArgs(args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
    parsed.request.set_type(::kvapi::CT_LED);
    return Status();
  }
  if (args[0] != "sed") return Report(context, kvoutput::SyntaxError("Config not found: %s", args[0]));
  if (std::string e = common::ExactArgs(args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  parsed.request.set_type(::kvapi::CT_SED);
  if (args[1] != "all") {
    if (!common::IsValidGUID(args[1])) return Report(context, kvoutput::SyntaxError("Invalid GUID: %s", args[1]));
    // mutable_sed_req() creates the sub-message, so only "sed" requests carry one. Flags 0 go with
    // a single GUID, flags 1 with all keys.
    parsed.request.mutable_sed_req()->set_guid(args[1]);
    parsed.request.mutable_sed_req()->set_flags(0);
    return Status();
  }
  context.output.out << "Do you really want to delete all SED key?\n"
                     << "Repeat " << kConfirmationWord << " to continue: ";
  // The prompt ends without a line break, so a buffered stream could hold it back while the
  // command already waits for the answer.
  context.output.out.flush();
  std::string answer;
  // Input that ends or runs too long gets its own error, apart from a wrong word, and never
  // reaches the comparison below.
  switch (kvutils::ReadAnswerLine(context.in, answer)) {
    case kvutils::LineAnswer::kTooLong: return Report(context, Status::Unknown(kvutils::kAnswerTooLong));
    case kvutils::LineAnswer::kEnd: return Report(context, Status::Unknown(kvutils::kNoAnswer));
    case kvutils::LineAnswer::kLine: break;
  }
  if (StripLineEnds(answer) != kConfirmationWord)
    return Report(context, kvoutput::SyntaxError("Input text does not match %s", kConfirmationWord));
  parsed.request.mutable_sed_req()->set_flags(1);
  return Status();
}

Status RunConfig(Context& context, const ConfigArgs& parsed) {
  ::kvapi::ConfigDeleteReply reply;
  return Report(context, SendRequest(context.client, [&](auto* stub, auto* ctx) {
                  return stub->ConfigDelete(ctx, parsed.request, &reply);
                }));
}

// ---- event

struct EventArgs {
  ::kvapi::EventDeleteRequest request;
};

// Needs a date, a number of entries or both. An entries value of -1 is the flag's default and
// means "not given", so typing "-e -1" without a date is refused just like giving no flag, and
// values below -1 are refused in any case. Epoch 0 in the request stands for "no date".
Status CheckEvent(Context& context, EventArgs& parsed) {
  const std::int64_t entries = context.flags.Int("entries");
  if (entries < -1) return Report(context, kvoutput::SyntaxError("Argument 'max_entries' cannot be negative"));
  const std::string& date = context.flags.Text("date");
  std::int64_t epoch = 0;
  if (!date.empty()) {
    auto midnight = LocalMidnight(date);
    if (!midnight) return Report(context, kvoutput::SyntaxError("Failed to parse date: %s", date));
    epoch = *midnight;
  } else if (entries == -1) {
    return Report(context, kvoutput::SyntaxError("Requires at least 1 argument(s)"));
  }
  // With a date alone, entries goes out as -1, which RunEvent later reports as the usual number
  // kept.
  parsed.request.set_epoch(epoch);
  parsed.request.set_entries(static_cast<std::int32_t>(entries));
  return Status();
}

// The service keeps at most this many events when told to keep "the usual".
constexpr std::int64_t kEventsKeptByDefault = 1000;

// Only the number of deleted events is taken from the reply; the date and the number kept are
// derived from the request. Entries -1 is shown as 1000, while 0 stays 0 and means that none are
// kept.
Status RunEvent(Context& context, const EventArgs& parsed) {
  ::kvapi::EventDeleteReply reply;
  const Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->EventDelete(ctx, parsed.request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  // The date as the roll-over made it, so "2026/13/01" shows the day it meant.
  DeleteEventResult result;
  result.DeletedEvents = reply.deleted();
  if (parsed.request.epoch() > 0) result.DeletedBefore = kvoutput::LocalTimeText(parsed.request.epoch());
  result.KeptNewest = parsed.request.entries() < 0 ? kEventsKeptByDefault : parsed.request.entries();
  return ReportRecord(context, status, result, PrintDeleteEventResult);
}

}  // namespace

// Splits at each slash and parses every piece before counting them, so "2022/05/x" fails at the
// parse and "2022/05/20/1" at the count. The result depends on the time zone of the process, as
// mktime works in local time.
std::optional<std::int64_t> LocalMidnight(const std::string& date) {
  std::vector<std::int32_t> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = date.find('/', start);
    auto field = common::ParseInt32(date.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (!field.ok()) return std::nullopt;
    fields.push_back(*field.value);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (fields.size() != 3) return std::nullopt;
  std::tm tm{};
  // tm counts years from 1900 and months from 0: "2026/13/01" becomes year 126, month 12, day 1,
  // which mktime normalises to 1 January 2027.
  tm.tm_year = fields[0] - 1900;
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  // A negative value lets mktime find out whether summer time applies on that date; a fixed 0 or 1
  // could move the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

void SetupDeleteDriveGroup(cmd::LeafCommand& leaf) {
  leaf.short_help = "Delete a drive group";
  leaf.example =
      "  # Delete DG0\n"
      "    kalvoctl delete drive_group 0\n"
      "\n"
      "  # Delete DG0, 1, 2 and 5\n"
      "    kalvoctl delete drive_group 0-2 5";
  Bind<IdArgs>(leaf, CheckDriveGroup, RunDriveGroup);
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    return RemainingIds(context.client.GetExistDGIDs(), args, typed);
  };
}

void SetupDeleteVirtualDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Delete a virtual drive";
  leaf.example =
      "  # Delete VD0 of DG0\n"
      "    kalvoctl delete virtual_drive 0 0\n"
      "\n"
      "  # Delete VD0, 1, 2 and 5 of DG0\n"
      "    kalvoctl delete virtual_drive 0 0-2 5";
  leaf.flags = {{"force", 'f', FlagType::kBool, "false", "Delete VD forcibly"}};
  Bind<VirtualDriveArgs>(leaf, CheckVirtualDrive, RunVirtualDrive);
  // Completes the drive group first, then the virtual drives of that group. The group word must
  // equal a listed id as text, so "00" offers nothing although it parses as a number. The group
  // itself is cut from the words passed on, or VD0 would be missing from the offers after "0".
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    const std::vector<std::string> groups = context.client.GetExistDGIDs();
    if (args.empty()) return RemainingIds(groups, {}, typed);
    auto dg = common::ParseInt32(args[0]);
    if (!dg.ok() || std::find(groups.begin(), groups.end(), args[0]) == groups.end()) return Completion{{}, true};
    return RemainingIds(context.client.GetExistVDIDs(static_cast<std::uint32_t>(*dg.value)),
                        {args.begin() + 1, args.end()}, typed);
  };
}

void SetupDeletePhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Delete a physical drive";
  leaf.example =
      "  # Delete PD0\n"
      "    kalvoctl delete physical_drive 0\n"
      "\n"
      "  # Delete PD0, 1, 2 and 5\n"
      "    kalvoctl delete physical_drive 0-2 5";
  Bind<IdArgs>(leaf, CheckPhysicalDrive, RunPhysicalDrive);
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    return RemainingIds(context.client.GetExistPDIDs(), args, typed);
  };
}

void SetupDeleteConfig(cmd::LeafCommand& leaf) {
  leaf.short_help = "Delete a global config";
  leaf.example =
      "  # Delete the SED key of one drive\n"
      "    kalvoctl delete config sed <GUID>\n"
      "\n"
      "  # Delete all SED keys\n"
      "    kalvoctl delete config sed all";
  Bind<ConfigArgs>(leaf, CheckConfig, RunConfig);
}

void SetupDeleteEvent(cmd::LeafCommand& leaf) {
  leaf.short_help = "Delete event entries";
  leaf.example =
      "  # Keep the latest 1000 entries\n"
      "    kalvoctl delete event -e 1000\n"
      "\n"
      "  # Delete entries older than 2022/05/20\n"
      "    kalvoctl delete event -d 2022/05/20\n"
      "\n"
      "  # Delete all events\n"
      "    kalvoctl delete event -e 0";
  // CheckEvent reads the empty date and the -1 here as "not given", so these defaults and its
  // tests have to change together.
  leaf.flags = {{"date", 'd', FlagType::kText, "", "Delete event entries before the date."},
                {"entries", 'e', FlagType::kInt32, "-1", "Keep the latest number of entries."}};
  Bind<EventArgs>(leaf, CheckEvent, RunEvent);
}

}  // namespace kalvoctl::del
