/*
 * Turns the words and flags of the three create commands into gRPC requests and the replies into
 * printed records. Each Setup function fills a leaf with help, flags and completion and binds a
 * check step to a run step; the check parses the words into an argument struct, which the run step
 * reads, so the check has to come first. A failed check reports its own error and sends nothing. A
 * run step sends one request, reports a bare status when that fails, and otherwise builds a record
 * that create_records prints or writes as JSON.
 */
#include "internal/subcmd/create/create.h"

#include <algorithm>
#include <memory>

#include "internal/subcmd/common/raid_modes.h"
#include "internal/subcmd/common/request.h"
#include "internal/subcmd/create/create_records.h"
#include "internal/subcmd/create/progress_dots.h"
#include "linuxfs/linuxfs.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::create {

using cmd::Completion;
using cmd::Context;
using cmd::FlagType;
using kvoutput::Status;
using subcmd::Bind;
using subcmd::Report;
using subcmd::ReportRecord;
using subcmd::SendRequest;

namespace {

// Sends one request with a dot a second on standard output while it runs;
// the dots stop before the result is written. None with --quiet, and none
// when standard output is no terminal: a script reading the output (JSON
// above all) gets the result alone.
template <class Call>
Status SendWithDots(Context& context, Call call) {
  ProgressDots dots(context.output.out, context.flags.Bool("quiet") || !context.output.terminal);
  Status status = SendRequest(context.client, call);
  // The dots come from a thread of their own and share the output stream with the callers' result,
  // so that thread has to be finished before the status goes back to a caller that writes.
  dots.Stop();
  return status;
}

// Both example constants are text for the help of create physical_drive; no argument is compared
// with them.
const char kExampleNqn[] = "nqn.2014-08.org.nvmexpress:uuid:4a3b2c1d-0000-4000-8000-00000000a001";
// Each backslash is doubled for C++, so the user sees two of them before the question mark and one
// after it.
const char kExamplePath[] =
    "\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
// The smallest --size accepted, 100 MiB or 104857600 bytes. 100MiB just passes, while the decimal
// 100MB is 100000000 bytes and is refused.
constexpr std::uint64_t kMinRestrictedSize = 100ull << 20;

// Completion for arguments that may be repeated: words already given are taken out first, then the
// rest is matched against what is typed.
Completion Candidates(std::vector<std::string> options, const std::vector<std::string>& given,
                      const std::string& typed) {
  Completion answer;
  // Removal comes before the count below, so the count is of the options still unused, whether or
  // not they match the typed text.
  options = common::RemoveExistArgs(std::move(options), given);
  if (options.size() < 2) answer.no_space = true;
  else answer.no_file_completion = true;
  answer.candidates = common::GetAllMatchedPrefix(options, typed);
  return answer;
}

// ---- physical_drive

struct PhysicalDriveArgs {
  // Device names after range expansion, in the order given; each becomes one entry of the request.
  std::vector<std::string> devices;
  // Bytes; stays 0 when --size is not given, and 0 is then what the request carries.
  std::uint64_t restricted_size = 0;
};

// Checks in the order count, prefix, size, device, and stops at the first error. Nothing here
// contacts the service, so a bad word later in the list means that no drive at all is created.
Status CheckPhysicalDrive(Context& context, PhysicalDriveArgs& parsed) {
  if (std::string e = common::MinArgs(context.args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  // The prefixes are tested on the words as typed, before ranges are expanded, and the error text
  // lists them in this order.
  static const std::vector<std::string> kPrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.",
                                                     "\\\\?\\scsi#disk&ven_nvme"};
  if (std::string e = common::CheckValidPrefix(kPrefixes, context.args); !e.empty())
    return Report(context, kvoutput::SyntaxError("%s", e));
  // Asks whether the flag was given rather than whether its text is empty, so leaving --size out
  // is accepted while an unusable value is an error.
  if (context.flags.Changed("size")) {
    auto size = common::ParseSize(context.flags.Text("size"));
    if (!size.ok() || *size.value < kMinRestrictedSize) return Report(context, kvoutput::SyntaxError("Size is not valid"));
    parsed.restricted_size = *size.value;
  }
  // The struct lives as long as the leaf, so without this a second check would append to the
  // devices of the first.
  parsed.devices.clear();
  for (const std::string& arg : context.args) {
    // Only /dev/nvme names can hold a range, with numbers from 0 to 127: /dev/nvme0-2 becomes
    // /dev/nvme0, /dev/nvme1 and /dev/nvme2.
    auto expanded = common::ExpandRangeArg({"/dev/nvme"}, arg, 0, 127);
    if (!expanded.ok()) return Report(context, kvoutput::SyntaxError("%s", expanded.error));
    // Existence is tested on each expanded name, so /dev/nvme0-1 fails on /dev/nvme1 when only the
    // first is there. A name has to match exactly one node, which also refuses a pattern that
    // matches several. NQNs, uuid names and scsi paths have no node to look for and pass straight
    // through.
    for (const std::string& name : *expanded.value) {
      // The device node must exist.
      if ((name.starts_with("/dev/nvme") || name.starts_with("/dev/sd")) && kalvo::linuxfs::glob(name).size() != 1)
        return Report(context, kvoutput::GeneralError("Device does not exist: %s", name));
      parsed.devices.push_back(name);
    }
  }
  return Status();
}

// One request covers all the devices, and the service answers for each of them separately. The
// call can therefore succeed as a whole while single drives fail, and both levels have to be
// looked at.
Status RunPhysicalDrive(Context& context, const PhysicalDriveArgs& parsed) {
  ::kvapi::PhysicalDriveCreateRequest request;
  for (const std::string& device : parsed.devices) {
    request.add_nvme_devs(device);
    // The two lists run in parallel: every device gets an entry here, so three devices send -1
    // three times.
    request.add_pd_ids(-1);
  }
  request.set_door_bell_forward(context.flags.Bool("dblfwd"));
  request.set_replace(false);
  request.set_restricted_size(parsed.restricted_size);
  ::kvapi::PhysicalDriveCreateReply reply;
  // The lambda is generic because the stub and context types are chosen by the client. It fills
  // `reply` by reference, and the reply is read only once the status is known to be ok.
  Status status = SendWithDots(context, [&](auto* stub, auto* ctx) {
    return stub->PhysicalDriveCreate(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  std::vector<PhysicalDriveCreateResult> results;
  bool failed = false;
  for (const auto& pd : reply.pds()) {
    results.push_back({pd.reqname(), pd.guid(), pd.code(), pd.error_message(), pd.pd_id()});
    failed = failed || pd.code() != 0;
  }
  // One nonzero code turns the overall outcome into a partial error, but the records are still
  // reported, so the user sees which drives were made.
  if (failed) status = kvoutput::CommandPartialError("Failed to create some PD(s)");
  return ReportRecord(context, status, results, PrintPhysicalDriveCreateResult);
}

// ---- drive_group

struct DriveGroupArgs {
  ::kvapi::DriveGroupMode mode = ::kvapi::DGM_UNKNOWN;
  // Expanded IDs without repeats: the words 0-2 and 2 give 0, 1, 2.
  std::vector<std::uint32_t> pd_ids;
};

// Takes the mode from the first word and drive IDs from all the others, hence the minimum of two
// words.
Status CheckDriveGroup(Context& context, DriveGroupArgs& parsed) {
  if (std::string e = common::MinArgs(context.args, 2); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  // DGM_UNKNOWN marks that no mode has matched yet. It is set again here because the struct
  // outlives a single check, and a mode left from before would hide an unsupported word.
  parsed.mode = ::kvapi::DGM_UNKNOWN;
  for (const auto& [word, mode] : subcmd::RaidModes()) {
    // A mode is accepted exactly as listed or wholly in lower case: RAID5 and raid5 pass, Raid5
    // does not.
    std::string lower = word;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (context.args[0] == word || context.args[0] == lower) parsed.mode = mode;
  }
  if (parsed.mode == ::kvapi::DGM_UNKNOWN)
    return Report(context, kvoutput::SyntaxError("Unsupported DG mode %s", context.args[0]));
  // Each bool counts as 0 or 1, so the sum is the number of init flags given; none is fine and
  // means the default type.
  const int init_flags = context.flags.Bool("background-init") + context.flags.Bool("foreground-init") +
                         context.flags.Bool("force-clean");
  if (init_flags > 1) return Report(context, kvoutput::SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  // The mode word is skipped, and IDs outside 0 to 31 are refused, so 0-32 is an error as a whole.
  auto ids = common::ExpandRangeIdListArgs({context.args.begin() + 1, context.args.end()}, 0, 31);
  if (!ids.ok()) return Report(context, kvoutput::SyntaxError("Specified PD ID incorrect: %s", ids.error));
  parsed.pd_ids = *ids.value;
  return Status();
}

Status RunDriveGroup(Context& context, const DriveGroupArgs& parsed) {
  ::kvapi::DriveGroupCreateRequest request;
  for (std::uint32_t id : parsed.pd_ids) request.add_pd_ids(id);
  request.set_mode(parsed.mode);
  // The check has let at most one of these flags through, so the order of the tests does not
  // decide anything.
  request.set_init_type(context.flags.Bool("background-init")   ? ::kvapi::DGIT_BACKGROUND
                        : context.flags.Bool("foreground-init") ? ::kvapi::DGIT_FOREGROUND
                        : context.flags.Bool("force-clean")     ? ::kvapi::DGIT_FORCE_CLEAN
                                                                : ::kvapi::DGIT_DEFAULT);
  ::kvapi::DriveGroupCreateReply reply;
  Status status = SendWithDots(context, [&](auto* stub, auto* ctx) {
    return stub->DriveGroupCreate(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  const DriveGroupCreateResult result{static_cast<std::uint32_t>(reply.dg_id())};
  return ReportRecord(context, status, result, PrintDriveGroupCreateResult);
}

// ---- virtual_drive

struct VirtualDriveArgs {
  // Parsed from the first word and also shown in the result, since only the drive's own ID is
  // taken from the reply.
  std::int32_t dg_id = 0;
  std::uint64_t size = 0;
  // True when no size word is given, which asks for all the free space of the group.
  bool all_size = false;
};

// One word means the whole group, and a second word is the size in bytes or with a unit, such as
// 500GB.
Status CheckVirtualDrive(Context& context, VirtualDriveArgs& parsed) {
  if (std::string e = common::MinArgs(context.args, 1); !e.empty()) return Report(context, kvoutput::SyntaxError("%s", e));
  auto dg = common::ParseInt32(context.args[0]);
  if (!dg.ok()) return Report(context, kvoutput::SyntaxError("Specified DG ID incorrect format: %s", dg.error));
  parsed.dg_id = *dg.value;
  parsed.all_size = context.args.size() == 1;
  if (!parsed.all_size) {
    auto size = common::ParseSize(context.args[1]);
    if (!size.ok()) return Report(context, kvoutput::SyntaxError("Specified VD size in incorrect format: %s", size.error));
    // Zero parses well but is refused with the unavailable code, so the command ends with 14 and
    // not with the 3 of a syntax error.
    if (*size.value == 0) return Report(context, Status(kvoutput::kUnavailable, "Can not create zero size VD"));
    parsed.size = *size.value;
  }
  return Status();
}

Status RunVirtualDrive(Context& context, const VirtualDriveArgs& parsed) {
  ::kvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(parsed.dg_id);
  request.set_size(parsed.size);
  request.set_all_size(parsed.all_size);
  request.set_force_clean(context.flags.Bool("force-clean"));
  ::kvapi::VirtualDriveCreateReply reply;
  // Sent without dots, which is why this command has no quiet flag.
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->VirtualDriveCreate(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  const VirtualDriveCreateResult result{static_cast<std::uint32_t>(parsed.dg_id),
                                        static_cast<std::uint32_t>(reply.vd_id())};
  return ReportRecord(context, status, result, PrintVirtualDriveCreateResult);
}

}  // namespace

void SetupCreatePhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Create a physical drive";
  leaf.long_help = "Create a physical drive.";
  leaf.example = std::string("  # Create a PD by nqn\n    kalvoctl create physical_drive ") + kExampleNqn +
                 "\n\n  # Create a PD by device path\n    kalvoctl create physical_drive " + kExamplePath +
                 "\n\n  # Create two PDs by nqn and device path\n    kalvoctl create physical_drive " + kExampleNqn +
                 " " + kExamplePath;
  // The check and run steps look flags up by these long names, so a name changed here has to
  // change there too.
  leaf.flags = {{"dblfwd", 'f', FlagType::kBool, "false", "Door Bell Forwarding"},
                {"quiet", 'q', FlagType::kBool, "false", "Disable printing of dots"},
                {"size", 's', FlagType::kText, "", "specify restricted size for pd", true}};
  Bind<PhysicalDriveArgs>(leaf, CheckPhysicalDrive, RunPhysicalDrive);
  // The options are asked from the service at each completion, so they follow its current state.
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    return Candidates(context.client.GetAvailableNVMes(), args, typed);
  };
}

void SetupCreateDriveGroup(cmd::LeafCommand& leaf) {
  leaf.short_help = "Create a drive group";
  leaf.long_help = "Create a drive group.";
  leaf.example =
      "  # Create a RAID10 DG with PD0 and PD1\n"
      "    kalvoctl create drive_group RAID10 0 1\n"
      "\n"
      "  # Create a RAID5 DG with PD0, 1, 2 and 5\n"
      "    kalvoctl create drive_group RAID5 0 1 2 5\n"
      "    or\n"
      "    kalvoctl create drive_group RAID5 0-2 5\n"
      "\n"
      "Mode:\n"
      "  RAID0, RAID1, RAID10, RAID5, RAID6";
  // The three init flags exclude one another, which the check enforces; `quiet` is read by
  // SendWithDots.
  leaf.flags = {{"background-init", 'b', FlagType::kBool, "false", "Background initialization"},
                {"force-clean", 'f', FlagType::kBool, "false", "Ignore initialization(Danger)"},
                {"foreground-init", 'z', FlagType::kBool, "false", "Foreground initialization(Write Zeros)"},
                {"quiet", 'q', FlagType::kBool, "false", "Disable printing of dots"}};
  Bind<DriveGroupArgs>(leaf, CheckDriveGroup, RunDriveGroup);
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    // The first word is a mode, completed from the same table the check reads, so a mode added
    // there is both offered and accepted.
    if (args.empty()) {
      std::vector<std::string> words;
      for (const auto& [word, mode] : subcmd::RaidModes()) words.push_back(word);
      return subcmd::MatchingWords(words, typed);
    }
    // The mode word is left out, so only drive IDs already typed are taken off the list.
    return Candidates(context.client.GetExistPDIDs(), {args.begin() + 1, args.end()}, typed);
  };
}

void SetupCreateVirtualDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Create a virtual drive";
  leaf.long_help = "Create a virtual drive.";
  leaf.example =
      "  # Create a VD with all DG0's free size\n"
      "    kalvoctl create virtual_drive 0\n"
      "\n"
      "  # Create a 500GB VD on DG0\n"
      "    kalvoctl create virtual_drive 0 500GB";
  leaf.flags = {{"force-clean", 'f', FlagType::kBool, "false", "Ignore initialization"}};
  Bind<VirtualDriveArgs>(leaf, CheckVirtualDrive, RunVirtualDrive);
  leaf.complete = [](Context& context, const std::vector<std::string>& args, const std::string& typed) {
    // Only the group ID is completed from the service; the size after it is the user's to type.
    if (!args.empty()) return Completion{{""}, true, false};
    return subcmd::MatchingWords(context.client.GetExistDGIDs(), typed);
  };
}

}  // namespace kalvoctl::create
