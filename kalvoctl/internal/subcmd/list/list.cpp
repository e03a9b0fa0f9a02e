/*
 * Lists drives, groups, virtual drives and events as sorted records. Physical drives, groups and
 * virtual drives are merged from two sources: the service, asked by request, and the md
 * configuration, read under an MDLock; group ids above 3 belong to the md side. NVMe drives and
 * events come from the service alone. An argument check runs before the listing, a run function
 * then gathers and filters records, and ReportRecord prints them. The event command differs in
 * that its check fills an EventOptions which its run step uses, possibly with a file as output.
 */
#include "internal/subcmd/list/list.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>

#include "internal/kvoutput/states.h"
#include "internal/kvoutput/time_text.h"
#include "internal/kvutils/files.h"
#include "internal/kvutils/windowslib.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_info.h"
#include "internal/subcmd/common/request.h"
#include "internal/subcmd/list/list_records.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::list {

using cmd::Context;
using cmd::FlagSpec;
using kvoutput::Status;
using cmd::FlagType;
using subcmd::Report;
using subcmd::ReportRecord;
using subcmd::TrimRight;
using subcmd::SendRequest;

namespace {

// Only -1 means no id; 0 is a real id and is printed as "0".
std::string IdOrNA(std::int64_t id) { return id == -1 ? "N/A" : std::to_string(id); }

// Reports the error itself, so a caller that gets a failed status back just returns it.
Status RequiresNoArgument(Context& context) {
  if (context.args.empty()) return Status();
  return Report(context, kvoutput::SyntaxError("Requires no argument"));
}

// The md ids (above 3) and the service ids of a --dg-id filter.
struct DgFilter {
  // True when no filter was given. Both lists are empty then, so code has to test this before it
  // looks an id up in them.
  bool all = true;
  std::vector<std::int32_t> service;
  std::vector<std::int32_t> md;
};

// Returns the error text, or nothing on success. The filter is left as it was when the text cannot
// be parsed.
std::optional<std::string> ParseDgFilter(const std::vector<std::string>& values, DgFilter& filter) {
  if (values.empty()) return std::nullopt;
  auto parsed = common::ParseRangedStr2Int32(values);
  if (!parsed.ok()) return parsed.error;
  filter.all = false;
  // For "0-2,5" the service list becomes 0, 1, 2 and the md list becomes 5.
  for (std::int32_t id : *parsed.value) (id > 3 ? filter.md : filter.service).push_back(id);
  return std::nullopt;
}

bool Contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// ---- nvme_drive

Status RunNVMeDrive(Context& context) {
  ::kvapi::NVMeDriveListReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->NVMeDriveList(ctx, ::kvapi::NVMeDriveListRequest(), &reply);
  });
  if (!status.ok()) return Report(context, status);
  const std::int64_t numa = context.flags.Int("numa-node");
  std::vector<NVMeDrive> drives;
  for (const auto& d : reply.nvme_drives()) {
    // Bound drives are left out because this list shows what can still become a physical drive.
    // Any negative node number switches the node filter off.
    if (d.binded() || (numa >= 0 && d.numa_node() != numa)) continue;
    drives.push_back({d.dev_path(), TrimRight(d.model()), TrimRight(d.nqn()), d.nsid(), d.capacity(),
                      kvapi::NumaNodeStr(d.numa_node()), d.address()});
  }
  // The stable sort keeps the service's order for drives with equal paths.
  std::stable_sort(drives.begin(), drives.end(), [](const auto& a, const auto& b) { return a.DevPath < b.DevPath; });
  return ReportRecord(context, status, drives, PrintListNVMeDriveResult);
}

// ---- physical_drive

Status CheckPhysicalDrive(Context& context) {
  if (Status s = RequiresNoArgument(context); !s.ok()) return s;
  // -1 is the flag's default and stands for no group. A free drive belongs to none, so the two
  // filters contradict each other.
  if (context.flags.Bool("free") && context.flags.Int("dg-id") != -1)
    return Report(context, kvoutput::SyntaxError("Cannot specify DG when listing free PDs"));
  return Status();
}

Status RunPhysicalDrive(Context& context) {
  const std::int32_t dg_id = static_cast<std::int32_t>(context.flags.Int("dg-id"));
  const std::int64_t numa = context.flags.Int("numa-node");
  const bool free = context.flags.Bool("free");
  const bool locating = context.flags.Bool("locating");
  std::vector<PhysicalDrive> drives;
  // Takes in -1, meaning no group filter, as well as the service's own ids. For an md group the
  // service is not asked at all.
  if (dg_id <= 3) {
    ::kvapi::PhysicalDriveListRequest request;
    request.set_dg_id(dg_id);
    // Set only when neither a group nor --free narrows the request.
    request.set_all(dg_id == -1 && !free);
    request.set_free(free);
    ::kvapi::PhysicalDriveListReply reply;
    Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
      return stub->PhysicalDriveList(ctx, request, &reply);
    });
    if (!status.ok()) return Report(context, status);
    for (const auto& pd : reply.physical_drives()) {
      // These two filters are applied to the reply, since the request carries just the group and
      // the free flag.
      if ((locating && !pd.is_locating()) || (numa >= 0 && pd.numa_node() != numa)) continue;
      drives.push_back({pd.pd_id(), IdOrNA(pd.dg_id()), pd.devpath(), TrimRight(pd.guid()), TrimRight(pd.model()),
                        pd.sector_num() * 512, IdOrNA(pd.slot_id()), kvoutput::GetPDAState(pd),
                        kvapi::NumaNodeStr(pd.numa_node())});
    }
  }
  mdutil::MDLock lock;  // held until the output is written
  // Starts as success and stays so when the md part is skipped.
  Status md_status;
  ::kvapi::MDConfig config;
  if (!free && !locating) {
    // A failed md part still shows what the service answered.
    if (std::string error = mdutil::LockAndLoadMDConfig(lock, config); !error.empty()) {
      // The text is passed as an argument and not as the format, so a percent sign in it does no
      // harm.
      md_status = kvoutput::GeneralError("%s", error);
      // For an md group nothing was fetched from the service, so there is no partial list worth
      // showing.
      if (dg_id > 3) return Report(context, md_status);
    }
  }
  if (!free && !locating && md_status.ok()) {
    // The test for ids above 3 comes first, so -1 never reaches the cast to unsigned, where it
    // would turn into a huge key. An unknown md group is an error, not an empty list.
    if (dg_id > 3 && !config.dg_map().contains(static_cast<std::uint32_t>(dg_id)))
      return Report(context, kvoutput::NonExistError("DG%d not found", dg_id));
    for (const auto& [key, pd] : config.pd_map()) {
      // With -1 every md drive is taken. A service group id normally drops them all here, as md
      // groups are numbered above 3.
      if (dg_id != -1 && pd.dg_id() != dg_id) continue;
      const std::string guid = mdutil::Trim(pd.guid());
      std::string path;
      mdutil::GetNvmeDevicePath(guid, path);
      drives.push_back({static_cast<std::uint32_t>(pd.id()), IdOrNA(pd.dg_id()), path, guid, TrimRight(pd.model()),
                        pd.capacity(), pd.slot_id(), {mdutil::GetMDPhysicalDriveState(config, pd), "", ""}, ""});
    }
  }
  // Mixes the two sources by id; on equal ids the service's drive comes first because it was added
  // first.
  std::stable_sort(drives.begin(), drives.end(), [](const auto& a, const auto& b) { return a.PdId < b.PdId; });
  // Passes on md_status and not plain success, so a list that lacks its md part still carries that
  // error.
  return ReportRecord(context, md_status, drives, PrintListPhysicalDriveResult);
}

// ---- drive_group

Status RunDriveGroup(Context& context) {
  DgFilter filter;
  if (auto error = ParseDgFilter(context.flags.List("dg-id"), filter))
    return Report(context, kvoutput::SyntaxError("Specified DG ID in incorrect format: %s", *error));
  std::vector<DriveGroup> groups;
  // With --dg-id=5 alone there is no service id and the request is skipped; otherwise it would go
  // out with no ids and without the all flag.
  if (filter.all || !filter.service.empty()) {
    ::kvapi::DriveGroupListRequest request;
    for (std::int32_t id : filter.service) request.add_dg_ids(id);
    request.set_all(filter.all);
    ::kvapi::DriveGroupListReply reply;
    Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
      return stub->DriveGroupList(ctx, request, &reply);
    });
    if (!status.ok()) return Report(context, status);
    for (const auto& dg : reply.drive_groups()) {
      groups.push_back({dg.dg_id(), kvoutput::TransformState(::kvapi::DriveGroupMode_Name(dg.mode())), dg.vd_num(),
                        subcmd::SpaceOfBlocks(dg), kvoutput::GetDGAState(dg)});
    }
  }
  mdutil::MDLock lock;
  ::kvapi::MDConfig config;
  // The order matters: the configuration is read only once the lock is held. Both calls return an
  // empty text on success. If either fails, the md groups are left out and the command still
  // reports success, unlike the physical drive list.
  if (lock.Lock().empty() && mdutil::LoadMDConfig(config).empty()) {
    for (const auto& [key, dg] : config.dg_map()) {
      if (!filter.all && !Contains(filter.md, dg.id())) continue;
      groups.push_back({dg.id(), dg.mode(), static_cast<std::int32_t>(dg.vds_size()), {dg.capacity(), 0, dg.capacity()},
                        {mdutil::GetDGState(dg), "", ""}});
    }
  }
  // Service groups and md groups are brought into one order by id.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  return ReportRecord(context, Status(), groups, PrintListDriveGroupResult);
}

// ---- virtual_drive

Status RunVirtualDrive(Context& context) {
  DgFilter filter;
  if (auto error = ParseDgFilter(context.flags.List("dg-id"), filter))
    return Report(context, kvoutput::SyntaxError("Specified DG ID in incorrect format: %s", *error));
  const std::vector<std::string> vd_values = context.flags.List("vd-id");
  std::vector<std::int32_t> vd_ids;
  if (!vd_values.empty()) {
    auto parsed = common::ParseRangedStr2Int32(vd_values);
    // Both filters are parsed before anything is fetched, so a mistyped id costs no request.
    if (!parsed.ok())
      return Report(context, kvoutput::SyntaxError("Specified VD ID in incorrect format: %s", parsed.error));
    vd_ids = *parsed.value;
  }
  const bool all_vds = vd_values.empty();
  std::vector<VirtualDrive> drives;
  if (filter.all || !filter.service.empty()) {
    ::kvapi::VirtualDriveListRequest request;
    for (std::int32_t id : filter.service) request.add_dg_ids(id);
    for (std::int32_t id : vd_ids) request.add_vd_ids(id);
    // All is asked for only with neither filter. The arguments --dg-id=0 --vd-id=0-2,5 send group
    // 0, drives 0, 1, 2 and 5, and all as false.
    request.set_all(filter.all && all_vds);
    ::kvapi::VirtualDriveListReply reply;
    Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
      return stub->VirtualDriveList(ctx, request, &reply);
    });
    if (!status.ok()) return Report(context, status);
    for (const auto& vd : reply.virtual_drives())
      drives.push_back({vd.vd_id(), vd.dg_id(), vd.block_num() * 4096, vd.dev_path(),
                        kvoutput::DriveGroupStateText(vd.state()), vd.exported()});
  }
  mdutil::MDLock lock;
  ::kvapi::MDConfig config;
  // The filter is tested before Lock, so a listing limited to service groups does not take the md
  // lock.
  if ((filter.all || !filter.md.empty()) && lock.Lock().empty() && mdutil::LoadMDConfig(config).empty()) {
    for (const auto& [key, dg] : config.dg_map()) {
      if (!filter.all && !Contains(filter.md, dg.id())) continue;
      for (const auto& [vd_key, vd] : dg.vds()) {
        // The configuration is read as a whole, so the drive filter that the service applies for
        // its own part has to be repeated here.
        if (!all_vds && !Contains(vd_ids, vd.id())) continue;
        drives.push_back({vd.id(), vd.dg_id(), vd.capacity(), mdutil::MDVirtualDrivePath(vd.md_uuid()),
                          mdutil::MDVirtualDriveState(vd.md_uuid()), false});
      }
    }
  }
  // Sorted by group alone; within a group the drives keep the order in which they were added.
  std::stable_sort(drives.begin(), drives.end(), [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  return ReportRecord(context, Status(), drives, PrintListVirtualDriveResult);
}

// ---- event

const char kDateLayout[] = "yyyy-MM-dd hh:mm:ss";

// Turns the numeric severity of an event into a word. A value not in the table gives "UNKNOWN" and
// not an error, so the event is still listed.
std::string SeverityName(int severity) {
  switch (severity) {
    case 10: return "INFO";
    case 20: return "WARNING";
    case 30: return "ERROR";
    case 40: return "CRITICAL";
    case 50: return "FATAL";
    default: return "UNKNOWN";
  }
}

// Builds the printed line of an event. A nonzero type is looked up in the catalogue by type and
// then by message version, and the event's keys are filled into the text found; type 0 brings its
// own text under the key "detail". If a lookup finds nothing the text stays empty, but time and
// severity are still shown: severity 30 of type 0 with detail "x" ends in "[ERROR] x".
std::string ProcessMessage(const ::kvapi::EventInfo& event, const std::map<std::string, kvapi::KalvoEvent>& catalogue) {
  std::string message;
  const std::map<std::string, std::string> keys(event.event_keys().begin(), event.event_keys().end());
  if (event.event_type() != 0) {
    // The catalogue is keyed by text, so the numbers are converted for both lookups.
    auto entry = catalogue.find(std::to_string(event.event_type()));
    if (entry != catalogue.end()) {
      auto text = entry->second.messages.find(std::to_string(event.message_version()));
      if (text != entry->second.messages.end()) message = kvapi::ParseAndReplace(text->second, keys);
    }
  } else if (auto detail = keys.find("detail"); detail != keys.end()) {
    message = detail->second;
  }
  return kvoutput::Sprintf("[%s][%s] %s", kvoutput::LocalTimeText(static_cast<std::int64_t>(event.epoch())),
                           SeverityName(event.severity()), message);
}

// What the argument check of list event found, for its run step.
struct EventOptions {
  // Both bounds are seconds since the epoch. CheckEvent replaces the zeros, by the last year up to
  // now when the flags are absent.
  std::int64_t start = 0;
  std::int64_t end = 0;
  ::kvapi::EventSeverity severity = ::kvapi::EVS_ALL;
  std::shared_ptr<std::ostream> file;  // the -o file, when given
};

// Every argument is checked before the output file is opened: opening
// truncates it, so a typo must not empty a file that was kept.
Status CheckEvent(Context& context, EventOptions& options) {
  std::string severity = context.flags.Text("severity");
  // The comparison uses a lowered copy, so "WARN" and "warn" are the same, while the error message
  // repeats what was typed.
  std::string lower = severity;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty()) options.severity = ::kvapi::EVS_ALL;
  else if (lower == "info") options.severity = ::kvapi::EVS_INFO;
  else if (lower == "warn" || lower == "warning") options.severity = ::kvapi::EVS_WARN;
  else if (lower == "critical") options.severity = ::kvapi::EVS_CRITICAL;
  else if (lower == "fatal") options.severity = ::kvapi::EVS_FATAL;
  else return Report(context, kvoutput::SyntaxError("Unknown severity: %s", severity));

  const std::time_t now = std::time(nullptr);
  std::tm year_ago{};
  localtime_r(&now, &year_ago);
  // The date may not exist a year earlier: 29 February 2024 becomes 29 February 2023, which mktime
  // turns into 1 March.
  year_ago.tm_year -= 1;
  // Lets mktime find out whether daylight saving time applied on that date, instead of carrying
  // over today's setting.
  year_ago.tm_isdst = -1;
  options.start = std::mktime(&year_ago);
  options.end = now;
  // Each flag is paired with a pointer to its field, so the assignment at the end of the loop
  // writes straight into options.
  for (const auto& [flag, value] : {std::pair{"start-time", &options.start}, std::pair{"end-time", &options.end}}) {
    // A flag that was not given keeps the default computed above.
    if (!context.flags.Changed(flag)) continue;
    const std::string& text = context.flags.Text(flag);
    auto parsed = ParseUtcDateTime(text);
    if (!parsed)
      return Report(context, kvoutput::SyntaxError("Parsing datetime \"%s\" as \"%s\" failed\n", text, kDateLayout));
    *value = *parsed;
  }
  // The last step that can fail, for the reason given above the function.
  if (context.flags.Changed("output")) {
    const std::string& path = context.flags.Text("output");
    kalvo::win::DWORD error = 0;
    options.file = kvutils::FileOutput::CreateOwnerOnly(path, &error);
    if (!options.file) return Report(context, Status::Unknown("open " + path + ": " + kvutils::ErrorText(error)));
  }
  return Status();
}

Status RunEvent(Context& context, const EventOptions& options) {
  // With -o the result goes to the file, while error text stays on the command's error stream.
  // options owns the file and has to outlive output.
  kvoutput::Output output{options.file ? *options.file : context.output.out, context.output.err,
                          context.output.format};
  std::map<std::string, kvapi::KalvoEvent> catalogue;
  // Loaded before the events are requested, because their texts are built from it. On failure a
  // result is still written, in the chosen format and to the chosen place.
  if (Status status = kvapi::GetEventL10nMap(catalogue); !status.ok()) {
    context.output.err << "Get Event List failed: " << status.message() << '\n';
    kvoutput::OutputCommandResult(output, context.info, status);
    return status;
  }
  ::kvapi::EventListRequest request;
  request.set_starttime(static_cast<std::uint64_t>(options.start));
  request.set_endtime(static_cast<std::uint64_t>(options.end));
  request.set_severity(options.severity);
  ::kvapi::EventListReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) { return stub->EventList(ctx, request, &reply); });
  std::vector<EventInfo> events;
  if (status.ok()) {
    for (const auto& e : reply.event_list())
      events.push_back({e.id(), e.epoch(), SeverityName(e.severity()), e.message_version(), e.event_type(),
                        ProcessMessage(e, catalogue)});
    // Events of the same second are ordered by id, so the output does not depend on the order of
    // the reply.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
      return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
    });
    kvoutput::OutputCommandResult<std::vector<EventInfo>>(output, context.info, status, events, PrintListEventResult);
  } else {
    kvoutput::OutputCommandResult(output, context.info, status);
  }
  // Pushes buffered text out before the status is returned, which matters most when writing to a
  // file.
  output.out.flush();
  return status;
}

}  // namespace

// Reads a UTC date and time into seconds since the epoch, or returns nothing if the text has
// another form or names a date that does not exist. "2023-11-01 00:00:00" gives 1698796800.
std::optional<std::int64_t> ParseUtcDateTime(const std::string& text) {
  // The hour may have one digit; the other parts have a fixed width. The limited digit counts also
  // keep stoi from overflowing.
  static const std::regex layout(R"((\d{4})-(\d{2})-(\d{2}) (\d{1,2}):(\d{2}):(\d{2}))");
  std::smatch m;
  // regex_match has to cover the whole text, so leading or trailing characters are refused.
  if (!std::regex_match(text, m, layout)) return std::nullopt;
  const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  const int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Makes 2000 and 2024 leap years, but not 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // These checks are needed because timegm would quietly turn 30 February into a day in March. The
  // month is tested first, since it is the index into kDays further on.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
    return std::nullopt;
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, while days start at 1.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

void SetupListNVMeDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "List NVMe drives";
  leaf.example =
      "  # List all NVMe drives that can be created as PD.\n"
      "    kalvoctl list nvme_drive";
  leaf.flags = {{"numa-node", 'n', FlagType::kInt32, "-1", "Filter by numa node"}};
  leaf.check_args = RequiresNoArgument;
  leaf.run = RunNVMeDrive;
  subcmd::CompleteNothing(leaf);
}

void SetupListPhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "List physical drives";
  leaf.example =
      "  # List all PDs on kalvo\n"
      "     kalvoctl list physical_drive\n"
      "\n"
      "   # List PDs not belong to any DG\n"
      "     kalvoctl list physical_drive --free\n"
      "\n"
      "   # List PDs in DG0\n"
      "     kalvoctl list physical_drive --dg-id=0\n"
      "\n"
      "   # List locating PDs\n"
      "     kalvoctl list physical_drive --locating";
  // The "-1" defaults mean no filter, and RunPhysicalDrive depends on that value.
  leaf.flags = {{"dg-id", 'd', FlagType::kInt32, "-1", "Filter result by drive group ID"},
                {"numa-node", 'n', FlagType::kInt32, "-1", "Filter by numa node"},
                {"free", 'f', FlagType::kBool, "false", "List unused PDs"},
                {"locating", 'l', FlagType::kBool, "false", "List locating PDs"}};
  // This check also refuses positional arguments, like the plain one used by the other lists.
  leaf.check_args = CheckPhysicalDrive;
  leaf.run = RunPhysicalDrive;
  subcmd::CompleteNothing(leaf);
}

void SetupListDriveGroup(cmd::LeafCommand& leaf) {
  leaf.short_help = "List drive groups";
  leaf.example =
      "  # List all DGs on kalvo\n"
      "     kalvoctl list drive_group\n"
      "\n"
      "  # List DG0\n"
      "     kalvoctl list drive_group --dg-id=0";
  // A text list and not a number, so that ranges are accepted. The ids are parsed by the run step,
  // so a malformed one is reported from there and not by the argument check.
  leaf.flags = {{"dg-id", 'd', FlagType::kTextList, "", "Filter result by drive group ID"}};
  leaf.check_args = RequiresNoArgument;
  leaf.run = RunDriveGroup;
  subcmd::CompleteNothing(leaf);
}

void SetupListVirtualDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "List virtual drives";
  leaf.example =
      "  # List all VDs\n"
      "   kalvoctl list virtual_drive\n"
      "\n"
      "  # List all VDs of DG0\n"
      "    kalvoctl list virtual_drive --dg-id=0\n"
      "\n"
      "  # List VD0, 1, 2 and 5 of DG0\n"
      "    kalvoctl list virtual_drive --dg-id=0 --vd-id=0-2,5";
  // Both flags take ranges such as "0-2,5", and together they narrow the list to drives that match
  // both.
  leaf.flags = {{"dg-id", 'd', FlagType::kTextList, "", "List VDs of certain DG IDs"},
                {"vd-id", 'v', FlagType::kTextList, "", "List certain VD IDs"}};
  leaf.check_args = RequiresNoArgument;
  leaf.run = RunVirtualDrive;
  subcmd::CompleteNothing(leaf);
}

void SetupListEvent(cmd::LeafCommand& leaf) {
  leaf.short_help = "List events";
  leaf.example =
      "  # List all events on kalvo\n"
      "    kalvoctl list event\n"
      "\n"
      "  # List events with UTC datetime\n"
      "    kalvoctl list event --start-time=\"2023-11-01 00:00:00\" --end-time=\"2023-11-30 00:00:00\"\n"
      "\n"
      "  # List events of severity equal or greater than WARN\n"
      "    kalvoctl list event -s WARN";
  // Built from the same constant as the parse error, so help and error message show one layout.
  const std::string time_help = std::string("Filter events by UTC datetime \"") + kDateLayout + "\"";
  leaf.flags = {{"severity", 's', FlagType::kText, "",
                 "Filter events by severity, severity levels: Fatal, Critical, Warning, Info"},
                {"start-time", 0, FlagType::kText, "", time_help},
                {"end-time", 0, FlagType::kText, "", time_help},
                {"output", 'o', FlagType::kText, "", "Output to a file"}};
  // Takes the place of setting check_args and run separately: the EventOptions filled by
  // CheckEvent are what RunEvent receives.
  subcmd::Bind<EventOptions>(leaf, CheckEvent, RunEvent);
  subcmd::CompleteNothing(leaf);
}

}  // namespace kalvoctl::list
