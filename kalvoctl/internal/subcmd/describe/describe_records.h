// The records of the describe commands, their JSON forms and their printers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/kvoutput/result.h"
#include "internal/kvoutput/states.h"
#include "internal/subcmd/common/record_parts.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::describe {

using kvoutput::CommandInfo;
using kvoutput::Json;
using kvoutput::Output;

// One display row, both parts already formatted. Rows are kept in a vector, not a map, to preserve
// their order.
struct KeyValue {
  std::string K;
  std::string V;
};
void to_json(Json& json, const KeyValue& kv);

// Filled from the service or from the md configuration; the md path leaves the attributes, NUMA
// text and SMART log unset.
struct PhysicalDriveResult {
  // -1 for md drives.
  std::int32_t SlotId = 0;
  std::int32_t DgId = 0;
  std::int32_t PdId = 0;
  std::string Guid;
  std::string Model;
  // In bytes; the service's sector count is multiplied out before it is stored.
  std::uint64_t Capacity = 0;
  kvoutput::StateTexts State;
  std::string Devpath;
  std::optional<std::map<std::string, std::string>> Attrs;  // none: null
  std::string Numa;
  std::optional<std::vector<KeyValue>> SMARTLog;  // none: null
};
void to_json(Json& json, const PhysicalDriveResult& pd);

// The 22 SMART rows of a health log.
std::vector<KeyValue> parseSMARTLog(const ::kvapi::NVMeSMARTLog& log);
// high x 2^64 + low in decimal.
std::string parseBigIntToString(std::uint64_t low, std::uint64_t high);

// RunVirtualDrive fills this by position, so reordering the fields would mix up the strings
// without a compile error.
struct VirtualDriveExportedTarget {
  std::int32_t Port = 0;
  std::string TransType;
  std::string Address;
  std::string Interface;
  std::string AddrFamily;
  std::string ServiceId;
};
void to_json(Json& json, const VirtualDriveExportedTarget& target);

struct VirtualDriveDescribeResult {
  std::int32_t VdId = 0;
  std::int32_t DgId = 0;
  std::string Model;
  std::string NQN;
  std::string DevicePath;
  // In bytes, converted from 4096-byte blocks for service drives.
  std::uint64_t Size = 0;
  // A single text, with no progress part, unlike the StateTexts of drive groups and physical
  // drives.
  std::string State;
  std::string Description;
  std::vector<VirtualDriveExportedTarget> Exported;  // an empty list, never null
};
void to_json(Json& json, const VirtualDriveDescribeResult& vd);

struct DriveGroupDescribeResult {
  std::int32_t DgId = 0;
  std::string Mode;
  subcmd::GroupSpace Space;
  kvoutput::StateTexts State;
  // Sorted for md groups, in reply order for service groups.
  std::vector<std::int32_t> PdIds;
  std::int32_t NumOfVds = 0;
  std::optional<std::map<std::string, std::string>> Attrs;  // md mode: null
};
void to_json(Json& json, const DriveGroupDescribeResult& dg);

// The check of one drive group. It has no status field: PrintCCResult derives the status from
// Aborted and the two epochs.
struct CCSubTask {
  std::uint32_t DgId = 0;
  // CurPos and EndPos matter to the text form only while the sub-task is checking, where they give
  // the progress.
  std::uint64_t CurPos = 0;
  std::uint64_t EndPos = 0;
  // Epoch times, with 0 meaning not started or not ended.
  std::int64_t StartedEpoch = 0;
  std::int64_t EndEpoch = 0;
  bool Aborted = false;
};
// MakeCCResult fills this by position, so new fields must be matched there.
struct CCTask {
  bool Running = false;
  std::int64_t StartedEpoch = 0;
  std::int64_t EndEpoch = 0;
  // The raw number, while the Policy of CCResult is a word.
  std::int32_t Policy = 0;
  std::uint32_t CurIdx = 0;
  std::vector<CCSubTask> SubTasks;  // empty: null
};
struct CCResult {
  std::string ScheduleMode;
  std::int64_t ScheduleBaseTime = 0;
  std::vector<std::uint32_t> ExcludedDgs;  // empty: null
  std::string Policy;
  std::int64_t NextScheduleTime = 0;
  CCTask CurrentTask;
};
void to_json(Json& json, const CCResult& cc);
// Expects a reply that was received successfully; an unset task turns into a CCTask of defaults.
CCResult MakeCCResult(const ::kvapi::CCDescribeReply& reply);
// Empty text for a number outside the known modes; policyToString does the same for policies.
std::string scheduleModeToString(int mode);
std::string policyToString(int policy);
// Local time, empty for 0.
std::string timeToString(std::int64_t epoch);

// The LED configuration as the tool shows it.
struct LedRegText {
  std::string Addr, Mask;
};
// Hex text such as "0x0", one value for each LED state; empty when configured addresses are not in
// use.
struct LedStateText {
  std::string Off, On, Blink;
};
// The words "on", "off" or "blink"; empty when configured patterns are not in use.
struct LedPairText {
  std::string Pwr, Attn;
};
struct LedStepText {
  std::string LedType, Stat;
  std::uint32_t Ms = 0;
};
// Holds display text, not protobuf values, so the JSON and YAML writers show the same words and
// hex numbers.
struct LedConfYaml {
  bool AutoImport = false;
  std::string Vendor, Product, EnabledCmd;
  bool InitAllLed = false;
  std::uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false, UseConfPattern = false;
  // Domain and led_bdf value joined into one hex string per entry, in the order of the
  // configuration.
  std::vector<std::string> LedBdf;
  LedRegText RegPwr, RegAttn;
  LedStateText StatePwr, StateAttn;
  LedPairText Normal, Failure, Rebuild, Locate;
  std::map<std::string, std::vector<LedStepText>> SpecialPattern;  // by pattern word
};
LedConfYaml ConvertLedConf(const ::kvapi::LedConfig& conf);
void to_json(Json& json, const LedConfYaml& conf);
// The YAML document; empty when it cannot be written.
std::string LedConfYamlText(const LedConfYaml& conf);

// The member name is lower case like its JSON key, which is left out when the list is empty.
struct SedConf {
  std::vector<std::string> guids;
};
void to_json(Json& json, const SedConf& sed);

// The printers share one parameter shape, output, command and record, because each is passed to
// ReportRecord next to its record.
void PrintPhysicalDriveResult(Output& output, const CommandInfo& command, const PhysicalDriveResult& pd);
void PrintVirtualDriveDescribeResult(Output& output, const CommandInfo& command, const VirtualDriveDescribeResult& vd);
void PrintDriveGroupDescribeResult(Output& output, const CommandInfo& command, const DriveGroupDescribeResult& dg);
void PrintLedConf(Output& output, const CommandInfo& command, const LedConfYaml& conf);
void PrintSedConf(Output& output, const CommandInfo& command, const SedConf& sed);
void PrintCCResult(Output& output, const CommandInfo& command, const CCResult& cc);

}  // namespace kalvoctl::describe
