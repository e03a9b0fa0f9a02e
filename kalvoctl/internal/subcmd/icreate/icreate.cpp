/*
 * Three interactive create commands, for physical drives, drive groups and virtual drives, each
 * run as one straight sequence of questions, a create request and result lines. The run functions
 * get their answers from helpers that list what the service offers, prompt through the Context and
 * hand back a Step. The first Step without a value, or a refused confirmation, ends the command
 * before its create request is sent. Nothing is kept between runs: the Context carries the client,
 * prompts, flags and output streams, and the setup functions at the end attach the run functions
 * to their leaf commands.
 */
#include "internal/subcmd/icreate/icreate.h"

#include <cctype>

#include "internal/kvoutput/states.h"
#include "internal/subcmd/common/raid_modes.h"
#include "internal/subcmd/common/request.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::icreate {

using cmd::Context;
using kvoutput::Sprintf;
using kvoutput::Status;
using kvoutput::StatusCode;
using subcmd::TrimRight;

namespace {

// Result of one question: Of fills the value and leaves a default Status, Fail fills the error and
// leaves the value empty. Callers test the value, so an empty vector still counts as an answer and
// needs its own check where it matters.
template <class T>
struct Step {
  std::optional<T> value;
  Status error;
  static Step Of(T v) { return {std::move(v), {}}; }
  static Step Fail(Status s) { return {std::nullopt, std::move(s)}; }
};

// Prints one result line and returns the status of the print call, so a run function can report
// and leave in a single return statement. The name is what the line is about, as in "PD0
// (nqn.one)"; without it the line speaks of the command alone.
Status Line(Context& context, const Status& status, const std::string& name = {}) {
  return kvoutput::PrintCommandResult(context.output, context.info, status, name);
}

Status Canceled() { return Status(kvoutput::kCancelled, "operation canceled"); }

// A confirmation whose failure is written on standard output and counts as no.
bool ConfirmOrNo(Context& context, const std::string& message) {
  kvutils::Answer<bool> yes = context.prompt.Confirm(message);
  if (yes.ok()) return *yes.value;
  // The caller sees a plain no and returns the canceled status, so the prompt's own status code
  // goes no further than this.
  context.output.out << yes.error.message() << '\n';
  return false;
}

// ---- physical_drive

Step<std::vector<std::string>> SelectNVMeDrives(Context& context) {
  using R = Step<std::vector<std::string>>;
  ::kvapi::NVMeDriveListReply reply;
  Status status = subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->NVMeDriveList(ctx, ::kvapi::NVMeDriveListRequest(), &reply);
  });
  if (!status.ok()) return R::Fail(status);
  const std::int64_t numa = context.flags.Int("numa-node");
  // Runs in step with options: index i of the prompt is offered[i], not drive i of the reply,
  // because skipped drives leave gaps. The pointers refer into reply, which must stay unchanged
  // until the names are copied out below.
  std::vector<const ::kvapi::NVMeDrive*> offered;
  std::vector<std::string> options;
  for (const auto& d : reply.nvme_drives()) {
    // The flag value -1 switches the node filter off, so drives that report node -1 are offered
    // then, but cannot be asked for by themselves.
    if (d.binded() || (numa != -1 && d.numa_node() != numa)) continue;
    offered.push_back(&d);
    options.push_back(Sprintf("NUMA:%s, Device Path:%s, NQN/WWID:%s, Model:%s, Capacity:%s",
                              kvapi::NumaNodeStr(d.numa_node()), d.dev_path(), d.nqn(), TrimRight(d.model()),
                              kvoutput::SizeText(d.capacity(), kvoutput::SizeUnits::kIEC)));
  }
  // Ends before the prompt, so the user is not shown a list with nothing in it.
  if (offered.empty()) return R::Fail(Status(kvoutput::kCancelled, "No available NVMe drives"));
  auto chosen = context.prompt.MultiSelect("Choose one or more NVMe devices:", options);
  if (!chosen.ok()) return R::Fail(chosen.error);
  std::vector<std::string> nqns;
  for (std::size_t i : *chosen.value) nqns.push_back(offered[i]->nqn());
  return R::Of(nqns);
}

Status RunPhysicalDrive(Context& context) {
  auto drives = SelectNVMeDrives(context);
  if (!drives.value) return Line(context, drives.error);
  // Choosing nothing is a valid prompt answer. It is treated as a cancellation here, without a
  // confirmation, and no request with zero devices is built.
  if (!drives.value->empty()) {
    // Asked directly and not through ConfirmOrNo, so that a failed prompt keeps its own status and
    // message; only a real no becomes "operation canceled".
    kvutils::Answer<bool> yes = context.prompt.Confirm("Create new physical drive now?");
    if (!yes.ok()) return Line(context, yes.error);
    if (!*yes.value) return Line(context, Canceled());
  } else {
    return Line(context, Canceled());
  }
  ::kvapi::PhysicalDriveCreateRequest request;
  for (const std::string& nqn : *drives.value) {
    request.add_nvme_devs(nqn);
    // One entry goes in for each device, which keeps both lists the same length. The ids shown to
    // the user are taken from the reply.
    request.add_pd_ids(-1);
  }
  request.set_door_bell_forward(context.flags.Bool("dblfwd"));
  request.set_replace(false);
  ::kvapi::PhysicalDriveCreateReply reply;
  Status status = subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->PhysicalDriveCreate(ctx, request, &reply);
  });
  if (!status.ok()) return Line(context, status);
  bool failed = false;
  // The call can succeed while single drives fail, so each drive gets its own line. A failed one
  // is named by guid alone, a created one by id and guid.
  for (const auto& pd : reply.pds()) {
    if (pd.code() != 0) {
      failed = true;
      Line(context, Status(static_cast<std::uint32_t>(pd.code()), pd.error_message()), pd.guid());
    } else {
      Line(context, Status(), Sprintf("PD%d (%s)", pd.pd_id(), pd.guid()));
    }
  }
  // The partial error is what makes the command fail after mixed results; the statuses of the
  // lines above are dropped. With no failure there is no summary line.
  if (failed) return Line(context, kvoutput::CommandPartialError("Failed to create some PDs"));
  return Status();
}

// ---- drive_group

Step<::kvapi::DriveGroupMode> SelectRAIDMode(Context& context) {
  std::vector<std::string> words;
  // The words keep the order of RaidModes(), so the chosen index can look up the mode in that same
  // table below. Index 3 is RAID5, for example.
  for (const auto& [word, mode] : subcmd::RaidModes()) words.push_back(word);
  auto chosen = context.prompt.Select("Drive group RAID mode:", words);
  if (!chosen.ok()) {
    // RunDriveGroup reports this error again in its result line, so an interrupt shows up as two
    // lines.
    context.output.err << chosen.error.message() << '\n';
    return Step<::kvapi::DriveGroupMode>::Fail(chosen.error);
  }
  return Step<::kvapi::DriveGroupMode>::Of(subcmd::RaidModes()[*chosen.value].second);
}

Step<std::vector<std::uint32_t>> SelectPhysicalDrives(Context& context) {
  using R = Step<std::vector<std::uint32_t>>;
  ::kvapi::PhysicalDriveListRequest request;
  // No group, not all drives, free ones: the choice is limited to drives that a new group can
  // still take.
  request.set_dg_id(-1);
  request.set_all(false);
  request.set_free(true);
  ::kvapi::PhysicalDriveListReply reply;
  Status status = subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->PhysicalDriveList(ctx, request, &reply);
  });
  if (!status.ok()) {
    context.output.err << "List physical drive failed: " << status.message() << '\n';
    return R::Fail(status);
  }
  std::vector<std::string> options;
  // Nothing is skipped here, so option i is physical drive i of the reply. Sectors are counted as
  // 512 bytes: 1953525168 of them are 1000204886016 bytes, shown as 1.0 TB.
  for (const auto& pd : reply.physical_drives())
    options.push_back(Sprintf("PD ID:%d, NQN/WWID:%s, Model:%s, Capacity:%s", pd.pd_id(), pd.guid(),
                              TrimRight(pd.model()), kvoutput::SizeText(pd.sector_num() * 512)));
  auto chosen = context.prompt.MultiSelect("Choose one or more physical drives:", options);
  if (!chosen.ok()) {
    context.output.out << chosen.error.message() << '\n';
    return R::Fail(chosen.error);
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t i : *chosen.value) ids.push_back(reply.physical_drives(static_cast<int>(i)).pd_id());
  return R::Of(ids);
}

Status RunDriveGroup(Context& context) {
  auto mode = SelectRAIDMode(context);
  if (!mode.value) return Line(context, mode.error);
  auto ids = SelectPhysicalDrives(context);
  if (!ids.value) return Line(context, ids.error);
  // Asked last, once mode and drives are known; a no here leaves the service untouched.
  if (!ConfirmOrNo(context, "Create new drive group now?")) return Line(context, Canceled());
  ::kvapi::DriveGroupCreateRequest request;
  for (std::uint32_t id : *ids.value) request.add_pd_ids(id);
  request.set_mode(*mode.value);
  request.set_init_type(::kvapi::DGIT_DEFAULT);
  ::kvapi::DriveGroupCreateReply reply;
  Status status = subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->DriveGroupCreate(ctx, request, &reply);
  });
  if (!status.ok()) return Line(context, status);
  return Line(context, status, Sprintf("DG%d", reply.dg_id()));
}

// ---- virtual_drive

Step<::kvapi::DriveGroupAbstract> SelectDriveGroup(Context& context) {
  using R = Step<::kvapi::DriveGroupAbstract>;
  ::kvapi::DriveGroupListRequest request;
  request.set_all(true);
  ::kvapi::DriveGroupListReply reply;
  Status status = subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->DriveGroupList(ctx, request, &reply);
  });
  if (!status.ok()) {
    context.output.err << "List drive group failed: " << status.message() << '\n';
    return R::Fail(status);
  }
  std::vector<std::string> options;
  for (const auto& dg : reply.drive_groups())
    options.push_back(Sprintf("DG ID: %d, Mode: %s, VD Num: %d, Capacity: %s, Free: %s, Used: %s", dg.dg_id(),
                              ::kvapi::DriveGroupMode_Name(dg.mode()), dg.vd_num(),
                              kvoutput::SizeText(dg.block_num() * 4096), kvoutput::SizeText(dg.free_block_num() * 4096),
                              kvoutput::SizeText(dg.used_block_num() * 4096)));
  auto chosen = context.prompt.Select("Select drive group:", options);
  if (!chosen.ok()) {
    context.output.err << chosen.error.message() << '\n';
    return R::Fail(chosen.error);
  }
  context.output.err << "{" << options[*chosen.value] << " " << *chosen.value << "}";
  // The group is copied into the Step, because reply ends with this function.
  return R::Of(reply.drive_groups(static_cast<int>(*chosen.value)));
}

// Takes the free space in bytes as the default and returns a size in bytes. Unreadable text and a
// typed zero are failures, and the question is not asked again.
Step<std::uint64_t> AskVirtualDriveSize(Context& context, std::uint64_t free) {
  using R = Step<std::uint64_t>;
  auto answer = context.prompt.Input(Sprintf("Virtual drive size (default: %d):", free));
  if (!answer.ok()) return R::Fail(answer.error);
  const std::string& text = *answer.value;
  // all_of is true for an empty range, so plain Enter and an answer of blanks both take the
  // default. The unsigned char parameter matters because isspace is undefined for negative values.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) return R::Of(free);
  auto size = common::ParseSize(text);
  if (!size.ok()) return R::Fail(Status::Unknown(size.error));
  if (*size.value == 0) return R::Fail(Status::Unknown("VD size MUST greater than 0"));
  return R::Of(*size.value);
}

Status RunVirtualDrive(Context& context) {
  auto dg = SelectDriveGroup(context);
  // Whatever stopped the selection is reported as an invalid argument; only the message of the
  // original error is kept.
  if (!dg.value) return Line(context, Status(kvoutput::kInvalidArgument, dg.error.message()));
  const std::string in_dg = Sprintf("in DG%d", dg.value->dg_id());
  // Blocks are 4096 bytes, so 250 free blocks give a default of 1024000.
  auto size = AskVirtualDriveSize(context, dg.value->free_block_num() * 4096);
  if (!size.value) return Line(context, size.error, in_dg);
  if (!ConfirmOrNo(context, "Create new virtual drive now?")) return Line(context, Canceled());
  ::kvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(dg.value->dg_id());
  request.set_size(*size.value);
  ::kvapi::VirtualDriveCreateReply reply;
  Status status = subcmd::SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->VirtualDriveCreate(ctx, request, &reply);
  });
  if (!status.ok()) return Line(context, status, in_dg);
  return Line(context, status, Sprintf("VD%d %s", reply.vd_id(), in_dg));
}

}  // namespace

// The flag names are the keys that RunPhysicalDrive and SelectNVMeDrives look up, so a rename has
// to be made in both places. The "-1" default leaves the node filter off.
void SetupIcreatePhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Create physical drives with interactive mode";
  leaf.flags = {{"dblfwd", 'f', cmd::FlagType::kBool, "false", "Door Bell Forwarding"},
                {"numa-node", 'n', cmd::FlagType::kInt32, "-1", "Filter available NVMe drives by NUMA node"}};
  leaf.run = RunPhysicalDrive;
}

void SetupIcreateDriveGroup(cmd::LeafCommand& leaf) {
  leaf.short_help = "Create a drive group with interactive mode";
  leaf.run = RunDriveGroup;
}

void SetupIcreateVirtualDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Create a virtual drive with interactive mode";
  leaf.run = RunVirtualDrive;
}

}  // namespace kalvoctl::icreate
