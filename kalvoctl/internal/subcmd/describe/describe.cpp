/*
 * Carries out the describe commands: the arguments are checked, one object is fetched, a record is
 * filled, and ReportRecord gets it together with its printer. Drive groups, virtual drives and
 * physical drives have two sources, picked by the numeric id: low ids go to the service through
 * SendRequest, higher ones are read from the md configuration under an MDLock. The ids parsed in
 * check_args reach run through one shared Ids object, so the check has to run first. Failures
 * return early through Report or MdMissing, before a record is printed.
 */
#include "internal/subcmd/describe/describe.h"

#include <algorithm>
#include <memory>

#include "internal/kvoutput/states.h"
#include "internal/mdutil/md_config.h"
#include "internal/mdutil/md_info.h"
#include "internal/subcmd/common/request.h"
#include "internal/subcmd/describe/describe_records.h"
#include "pkg/common/grammar.h"

namespace kalvoctl::describe {

using cmd::Context;
using kvoutput::Status;
using subcmd::Report;
using subcmd::ReportRecord;
using subcmd::TrimRight;
using subcmd::SendRequest;

namespace {

// Copies the unordered protobuf map into a std::map, so attributes come out sorted by key.
// Assigned to an optional field, even an empty result counts as set and becomes {} in JSON, not
// null.
std::map<std::string, std::string> Attributes(const google::protobuf::Map<std::string, std::string>& attrs) {
  return {attrs.begin(), attrs.end()};
}

// The parsed ids of one command, from its argument check to its run step.
struct Ids {
  // The DG id, or the PD id for physical drives.
  std::int32_t first = 0;
  // The VD id; stays 0 for commands that take one argument.
  std::int32_t second = 0;
};

// Exactly `count` arguments, the first (and second) an id within its bounds.
Status CheckIds(Context& context, Ids& ids, std::size_t count, std::int32_t min, std::int32_t max,
                const char* what) {
  // The count is settled before args[0] and args[1] are indexed below.
  if (std::string error = common::ExactArgs(context.args, count); !error.empty())
    return Report(context, kvoutput::SyntaxError("%s", error));
  // min and max bound this id alone; the second one is parsed without them.
  auto first = common::ParseInt32(context.args[0], min, max);
  if (!first.ok()) return Report(context, kvoutput::SyntaxError("Specified %s ID incorrect format: %s", what, first.error));
  ids.first = *first.value;
  if (count == 2) {
    auto second = common::ParseInt32(context.args[1]);
    // The text names VD outright because virtual_drive is the one command set up with two ids;
    // `what` describes the first.
    if (!second.ok()) return Report(context, kvoutput::SyntaxError("Specified VD ID incorrect format: %s", second.error));
    ids.second = *second.value;
  }
  return Status();
}

// An md object that is not there: a result line naming it, status 2.
Status MdMissing(Context& context, const std::string& name) {
  return kvoutput::PrintCommandResult(context.output, context.info, Status::Unknown(name + " does not exist"), name);
}


// ---- drive_group

Status RunDriveGroup(Context& context, const Ids& ids) {
  // Ids from 4 up are md groups. With the bounds from SetupIds that means 4 to 7 here, while -8 to
  // 3 go to the service.
  DriveGroupDescribeResult dg;
  if (ids.first >= 4) {
    // The lock stays in scope until the return, so the record is built and printed before it is
    // destroyed.
    mdutil::MDLock lock;
    ::kvapi::MDConfig config;
    const std::string name = kvoutput::Sprintf("DG%d", ids.first);
    if (std::string error = mdutil::LockAndLoadMDConfig(lock, config); !error.empty())
      return Report(context, kvoutput::GeneralError("%s", error));
    // Has to precede at(), which aborts the process on a missing key in a protobuf map. The id is
    // at least 4 here, so the cast cannot wrap a negative number.
    if (!config.dg_map().contains(static_cast<std::uint32_t>(ids.first))) return MdMissing(context, name);
    const auto& md = config.dg_map().at(static_cast<std::uint32_t>(ids.first));
    dg.DgId = ids.first;
    dg.Mode = md.mode();
    // The full capacity is given twice with 0 between, so an md group shows no free space.
    dg.Space = {md.capacity(), 0, md.capacity()};
    dg.State.state = mdutil::GetDGState(md);
    // Protobuf maps iterate in no fixed order, hence the sort that follows; without it the list
    // could differ between runs.
    for (const auto& [id, nqn] : md.pds()) dg.PdIds.push_back(id);
    std::sort(dg.PdIds.begin(), dg.PdIds.end());
    dg.NumOfVds = static_cast<std::int32_t>(md.vds_size());
    return ReportRecord(context, Status(), dg, PrintDriveGroupDescribeResult);
  }
  ::kvapi::DriveGroupDescribeRequest request;
  request.set_dg_id(ids.first);
  ::kvapi::DriveGroupDescribeReply reply;
  // The lambda fills reply by reference, so reply holds an answer only once the returned status is
  // ok.
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->DriveGroupDescribe(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  const auto& info = reply.drive_group();
  dg.DgId = info.dg_id();
  dg.Mode = kvoutput::TransformState(::kvapi::DriveGroupMode_Name(info.mode()));
  dg.Space = subcmd::SpaceOfBlocks(info);
  dg.State = kvoutput::GetDGIState(info);
  // Service ids keep the order of the reply; they are not sorted as in the md branch.
  dg.PdIds.assign(info.pd_ids().begin(), info.pd_ids().end());
  dg.NumOfVds = info.vd_num();
  dg.Attrs = Attributes(info.attrs());
  return ReportRecord(context, Status(), dg, PrintDriveGroupDescribeResult);
}

// ---- virtual_drive

Status RunVirtualDrive(Context& context, const Ids& ids) {
  // The DG id alone picks the source, with the same split as RunDriveGroup: above 3 is md. The VD
  // id is then looked up inside that group.
  VirtualDriveDescribeResult vd;
  if (ids.first > 3) {
    mdutil::MDLock lock;
    ::kvapi::MDConfig config;
    if (std::string error = mdutil::LockAndLoadMDConfig(lock, config); !error.empty())
      return Report(context, kvoutput::GeneralError("%s", error));
    if (!config.dg_map().contains(static_cast<std::uint32_t>(ids.first)))
      return Report(context, kvoutput::NonExistError("DG%d does not exist", ids.first));
    const auto& dg = config.dg_map().at(static_cast<std::uint32_t>(ids.first));
    // The iterator and the md reference below point into config, so both are usable only while
    // config lives.
    auto it = dg.vds().find(ids.second);
    if (it == dg.vds().end()) return Report(context, kvoutput::NonExistError("VD%d does not exist", ids.second));
    const auto& md = it->second;
    vd.VdId = md.id();
    vd.DgId = md.dg_id();
    vd.Model = "KALVO MD";
    // Gives the prefix, a colon and the UUID. The device path and state below are derived from the
    // same UUID.
    vd.NQN = std::string(kMDNqnPrefix) + ":" + md.md_uuid();
    vd.DevicePath = mdutil::MDVirtualDrivePath(md.md_uuid());
    vd.Size = md.capacity();
    vd.State = mdutil::MDVirtualDriveState(md.md_uuid());
    // Description and Exported keep their empty defaults for md drives.
    return ReportRecord(context, Status(), vd, PrintVirtualDriveDescribeResult);
  }
  ::kvapi::VirtualDriveDescribeRequest request;
  request.set_dg_id(ids.first);
  request.set_vd_id(ids.second);
  ::kvapi::VirtualDriveDescribeReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->VirtualDriveDescribe(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  const auto& info = reply.virtual_drive();
  vd.VdId = info.vd_id();
  vd.DgId = info.dg_id();
  vd.Model = info.model();
  vd.NQN = info.nqn();
  vd.DevicePath = info.dev_path();
  // The service counts 4096-byte blocks: 1000 blocks give 4096000 bytes. The md capacity above is
  // used unscaled.
  vd.Size = info.block_num() * 4096;
  vd.State = kvoutput::DriveGroupStateText(info.state());
  vd.Description = info.description();
  // The braces fill VirtualDriveExportedTarget by position, so this order must follow its field
  // order.
  for (const auto& t : info.exported_targets())
    vd.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(), t.iface_ip().interface(), t.addr_fam(),
                           t.srvc_id()});
  return ReportRecord(context, Status(), vd, PrintVirtualDriveDescribeResult);
}

// ---- physical_drive

Status RunPhysicalDrive(Context& context, const Ids& ids) {
  // The split differs from the groups: PD ids above 31 are md drives, 31 and below go to the
  // service.
  PhysicalDriveResult pd;
  if (ids.first > 31) {
    mdutil::MDLock lock;
    ::kvapi::MDConfig config;
    const std::string name = kvoutput::Sprintf("PD%d", ids.first);
    if (std::string error = mdutil::LockAndLoadMDConfig(lock, config); !error.empty())
      return Report(context, kvoutput::GeneralError("%s", error));
    if (!config.pd_map().contains(static_cast<std::uint32_t>(ids.first))) return MdMissing(context, name);
    const auto& md = config.pd_map().at(static_cast<std::uint32_t>(ids.first));
    // Set to -1 because the default 0 would read as slot 0.
    pd.SlotId = -1;
    pd.DgId = md.dg_id();
    pd.PdId = ids.first;
    // Trimmed before use, since the device path lookup below takes this GUID as its key.
    pd.Guid = mdutil::Trim(md.guid());
    pd.Model = TrimRight(md.model());
    pd.Capacity = md.capacity();
    pd.State.state = mdutil::GetMDPhysicalDriveState(config, md);
    mdutil::GetNvmeDevicePath(pd.Guid, pd.Devpath);
    // Attrs, Numa and SMARTLog are left unset, so JSON shows null for the attributes and the log,
    // and the text form prints bare headings.
    return ReportRecord(context, Status(), pd, PrintPhysicalDriveResult);
  }
  ::kvapi::PhysicalDriveDescribeRequest request;
  request.set_pd_id(ids.first);
  ::kvapi::PhysicalDriveDescribeReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->PhysicalDriveDescribe(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  const auto& info = reply.physical_drive();
  pd.SlotId = info.slot_id();
  pd.DgId = info.dg_id();
  pd.PdId = info.pd_id();
  pd.Guid = info.guid();
  pd.Model = TrimRight(info.model());
  // Sectors count 512 bytes here: 1000 sectors give 512000 bytes.
  pd.Capacity = info.sector_num() * 512;
  pd.State = kvoutput::GetPDIState(info);
  pd.Devpath = info.devpath();
  pd.Attrs = Attributes(info.attrs());
  pd.Numa = kvapi::NumaNodeStr(info.numa_node());
  pd.SMARTLog = parseSMARTLog(info.smart_log());  // a reply without a log shows zeros
  return ReportRecord(context, Status(), pd, PrintPhysicalDriveResult);
}

// ---- config

Status CheckConfig(Context& context, ::kvapi::ConfigType& type) {
  if (std::string error = common::MinArgs(context.args, 1); !error.empty())
    return Report(context, kvoutput::SyntaxError("%s", error));
  // The match is exact and case-sensitive, so "LED" is refused as unknown.
  if (context.args[0] == "led") type = ::kvapi::CT_LED;
  else if (context.args[0] == "sed") type = ::kvapi::CT_SED;
  else return Report(context, kvoutput::NonExistError("Unknown config: %s", context.args[0]));
  return Status();
}

// Any type other than CT_LED is handled as SED, which relies on CheckConfig letting just those two
// through. A new type needs a branch in both.
Status RunConfig(Context& context, const ::kvapi::ConfigType& type) {
  ::kvapi::ConfigDescribeRequest request;
  request.set_type(type);
  ::kvapi::ConfigDescribeReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->ConfigDescribe(ctx, request, &reply);
  });
  if (!status.ok()) return Report(context, status);
  if (type == ::kvapi::CT_LED) return ReportRecord(context, Status(), ConvertLedConf(reply.led_conf()), PrintLedConf);
  SedConf sed;
  sed.guids.assign(reply.sed_reply().guids().begin(), reply.sed_reply().guids().end());
  return ReportRecord(context, Status(), sed, PrintSedConf);
}

// ---- consistency_check

Status RunConsistencyCheck(Context& context) {
  ::kvapi::CCDescribeReply reply;
  Status status = SendRequest(context.client, [&](auto* stub, auto* ctx) {
    return stub->CCDescribe(ctx, ::kvapi::Void(), &reply);
  });
  if (!status.ok()) return Report(context, status);
  return ReportRecord(context, Status(), MakeCCResult(reply), PrintCCResult);
}

// Wires a command's check and run steps around one shared set of ids.
void SetupIds(cmd::LeafCommand& leaf, std::size_t count, std::int32_t min, const char* what,
              Status (*run)(Context&, const Ids&)) {
  // Both lambdas copy this pointer, which keeps the Ids alive after SetupIds returns and lets run
  // see what check_args stored. `what` is copied as a bare pointer, so callers must pass a string
  // literal or something equally long-lived.
  auto ids = std::make_shared<Ids>();
  // A min of -8 doubles as the mark of the drive-group range and gives a max of 7; any other min
  // leaves the top open. Changing the -8 in SetupDescribeDriveGroup alone would lift the upper
  // limit too.
  const std::int32_t max = min == -8 ? 7 : INT32_MAX;
  leaf.check_args = [=](Context& context) { return CheckIds(context, *ids, count, min, max, what); };
  leaf.run = [=](Context& context) { return run(context, *ids); };
}

}  // namespace

void SetupDescribeDriveGroup(cmd::LeafCommand& leaf) {
  leaf.short_help = "Describe drive group information";
  SetupIds(leaf, 1, -8, "DG", RunDriveGroup);
}

void SetupDescribeVirtualDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Describe virtual drive information";
  // "DG" labels the first argument; the VD id comes second.
  SetupIds(leaf, 2, INT32_MIN, "DG", RunVirtualDrive);
}

void SetupDescribePhysicalDrive(cmd::LeafCommand& leaf) {
  leaf.short_help = "Describe physical drive";
  SetupIds(leaf, 1, INT32_MIN, "PD", RunPhysicalDrive);
}

void SetupDescribeConfig(cmd::LeafCommand& leaf) {
  leaf.short_help = "Describe config information";
  // The ConfigType that CheckConfig writes is the one RunConfig receives.
  subcmd::Bind<::kvapi::ConfigType>(leaf, CheckConfig, RunConfig);
}

void SetupDescribeConsistencyCheck(cmd::LeafCommand& leaf) {
  leaf.short_help = "Describe consistency check information";
  leaf.run = RunConsistencyCheck;
}

}  // namespace kalvoctl::describe
