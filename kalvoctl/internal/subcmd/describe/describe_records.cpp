/*
 * Turns service replies into display records and writes those records as JSON or as text. The
 * Make, Convert and parse functions translate protobuf values into words, hex text and decimal
 * strings; the to_json overloads and the Print functions then work from the records alone. The two
 * outputs differ on purpose-relevant points: JSON keeps raw numbers and tells null from empty,
 * while text shows scaled sizes, local times and padded labels. The LED configuration is printed
 * as a YAML document instead of label rows.
 */
#include "internal/subcmd/describe/describe_records.h"

#include <yaml-cpp/yaml.h>

#include "internal/kvoutput/sprintf.h"
#include "internal/kvoutput/states.h"
#include "internal/kvoutput/table.h"
#include "internal/kvoutput/time_text.h"

namespace kalvoctl::describe {

using kvoutput::Sprintf;
using kvoutput::StateWithProgress;

namespace {

// Keeps "no attributes known" (null) apart from "known, but none set" ({}).
Json NullOrMap(const std::optional<std::map<std::string, std::string>>& attrs) {
  if (!attrs) return nullptr;
  // A default Json is null, so without this an empty map would come out as null.
  Json object = Json::object();
  for (const auto& [k, v] : *attrs) object[k] = v;
  return object;
}

// Pads by display width, not byte count, so text with multi-byte characters still lines up. Longer
// text is returned whole, never cut; testing that first also keeps the unsigned subtraction from
// wrapping. "PD ID:" shows 6 columns and gets 14 spaces at width 20.
std::string Pad(const std::string& text, std::size_t width) {
  const std::size_t shown = kvoutput::DisplayWidth(text);
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

// "Label:              value"
template <class T>
void LabelRow(std::ostream& out, const std::string& label, const T& value) {
  // %v formats whatever type the caller passes, which lets numbers, strings and id lists share
  // this one template.
  out << Pad(label, 20) << Sprintf("%v", value) << '\n';
}
// A heading without a value; the rows that belong to it follow, indented by the same 20 columns.
void SectionRow(std::ostream& out, const std::string& label) { out << Pad(label, 20) << '\n'; }
// Unset and empty both print nothing, so the text form does not show the difference that JSON
// keeps.
void AttributeRows(std::ostream& out, const std::optional<std::map<std::string, std::string>>& attrs) {
  if (!attrs) return;
  for (const auto& [k, v] : *attrs) out << std::string(20, ' ') << k << " = " << v << '\n';
}

// The exact byte count is added from 1000 up: 999 gives the SizeText form alone, 1000 also gets "
// (1000 B)".
std::string SizeWithBytes(std::uint64_t bytes) {
  std::string text = kvoutput::SizeText(bytes);
  if (bytes >= 1000) text += Sprintf(" (%v B)", bytes);
  return text;
}

// 0 and any unlisted number both read as "off".
const char* LedStateWord(int state) {
  switch (state) {
    case 1: return "on";
    case 2: return "blink";
    default: return "off";
  }
}
const char* LedTypeWord(int type) {
  switch (type) {
    case 0: return "pwr";
    case 1: return "attn";
    default: return "unknown";
  }
}
// These words become the keys of SpecialPattern, so two unlisted numbers would share the key
// "unknown".
const char* PatternWord(int pattern) {
  switch (pattern) {
    case 0: return "normal";
    case 1: return "failure";
    case 2: return "rebuild";
    case 3: return "locate";
    case 4: return "hotspare";
    default: return "unknown";
  }
}

}  // namespace

// The JSON library finds the to_json overloads by argument-dependent lookup, so they must stay in
// the namespace of their types. The keys here are spelled out, unlike the members K and V.
void to_json(Json& json, const KeyValue& kv) { json = Json{{"Key", kv.K}, {"Value", kv.V}}; }

void to_json(Json& json, const PhysicalDriveResult& pd) {
  json = Json{{"SlotId", pd.SlotId}, {"DgId", pd.DgId},   {"PdId", pd.PdId},
              {"GUID", pd.Guid},     {"Model", pd.Model}, {"Capacity", pd.Capacity}};
  // Adds the state keys to the object built above. It has to come after that assignment, which
  // replaces the whole value.
  subcmd::AppendJson(json, pd.State);
  json["DevicePath"] = pd.Devpath;
  json["Attributes"] = NullOrMap(pd.Attrs);
  json["NumaNode"] = pd.Numa;
  // The filled list converts row by row through the KeyValue overload, giving an array of
  // Key/Value objects that keeps the row order.
  json["SMARTLog"] = pd.SMARTLog ? Json(*pd.SMARTLog) : Json(nullptr);
}

// Joins two 64-bit halves into one 128-bit number and writes it by hand, as the standard library
// has no decimal conversion for that type. high 1 and low 0 give 18446744073709551616.
std::string parseBigIntToString(std::uint64_t low, std::uint64_t high) {
  // The cast must come before the shift; shifting a 64-bit value by 64 is undefined.
  unsigned __int128 value = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below would leave zero as an empty string.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Digits come out lowest first, so each goes to the front: 120 builds "0", then "20", then
    // "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Formats the log as ready-made text rows. Their order here is the order shown in both outputs.
std::vector<KeyValue> parseSMARTLog(const ::kvapi::NVMeSMARTLog& l) {
  auto dec = [](std::uint64_t v) { return std::to_string(v); };
  auto pct = [](std::uint32_t v) { return std::to_string(v) + "%"; };
  // Counters sent as low and high halves go through parseBigIntToString, low first; swapping the
  // two arguments would still compile. Kelvin is taken as Celsius plus 273, so 35 reads "35°C (308
  // Kelvin)", and an all-zero log reads "0°C (273 Kelvin)".
  return {
      {"Critical Warning", dec(l.critical_warning())},
      {"Composite Temperature", Sprintf("%d°C (%d Kelvin)", l.temperature(), l.temperature() + 273)},
      {"Available Spare", pct(l.available_spare())},
      {"Available Spare Threshold", pct(l.spare_thresh())},
      {"Percentage Used", pct(l.percent_used())},
      {"Endurance Group Critical Warning Summary", dec(l.endurance_group_critical_warning_summary())},
      {"Data Units Read", parseBigIntToString(l.data_units_read_low(), l.data_units_read_high())},
      {"Data Units Written", parseBigIntToString(l.data_units_written_low(), l.data_units_written_high())},
      {"Host Read Commands", parseBigIntToString(l.host_reads_low(), l.host_reads_high())},
      {"Host Write Commands", parseBigIntToString(l.host_writes_low(), l.host_writes_high())},
      {"Controller Busy Time", parseBigIntToString(l.controller_busy_time_low(), l.controller_busy_time_high())},
      {"Power Cycles", parseBigIntToString(l.power_cycles_low(), l.power_cycles_high())},
      {"Power On Hours", parseBigIntToString(l.power_on_hours_low(), l.power_on_hours_high())},
      {"Unsafe Shutdown", parseBigIntToString(l.unsafe_shutdown_low(), l.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", parseBigIntToString(l.media_errors_low(), l.media_errors_high())},
      {"Number of Error Information Log Entries",
       parseBigIntToString(l.number_of_error_log_entries_low(), l.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time", dec(l.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", dec(l.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", dec(l.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", dec(l.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", dec(l.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", dec(l.thermal_temperature_2_total_time())},
  };
}

void to_json(Json& json, const VirtualDriveExportedTarget& t) {
  json = Json{{"Port", t.Port},           {"TransportType", t.TransType}, {"Address", t.Address},
              {"Interface", t.Interface}, {"AddressFamily", t.AddrFamily}, {"ServiceId", t.ServiceId}};
}

void to_json(Json& json, const VirtualDriveDescribeResult& vd) {
  json = Json{{"VdId", vd.VdId},   {"DgId", vd.DgId},   {"Model", vd.Model},
              {"NQN", vd.NQN},     {"DevicePath", vd.DevicePath}, {"Size", vd.Size},
              {"State", vd.State}, {"Description", vd.Description}};
  // Set up as an array first, so a drive without targets gives [] and not null.
  json["Exported"] = Json::array();
  for (const auto& t : vd.Exported) json["Exported"].push_back(t);
}

void to_json(Json& json, const DriveGroupDescribeResult& dg) {
  json = Json{{"DgId", dg.DgId}, {"Mode", dg.Mode}};
  // Space and state are merged into the same object as flat keys, not nested, and so must follow
  // the assignment above.
  subcmd::AppendJson(json, dg.Space);
  subcmd::AppendJson(json, dg.State);
  json["PdIds"] = dg.PdIds;
  json["NumOfVds"] = dg.NumOfVds;
  // The key is "Attrs" here but "Attributes" for a physical drive; scripts reading the JSON depend
  // on each spelling.
  json["Attrs"] = NullOrMap(dg.Attrs);
}

// The mode is an index into the word list: 2 gives "hourly". Numbers outside 0 to 5 give empty
// text. A new word also needs the bound of 6 raised.
std::string scheduleModeToString(int mode) {
  static const char* const kModes[] = {"off", "continuously", "hourly", "daily", "weekly", "monthly"};
  return mode >= 0 && mode < 6 ? kModes[mode] : "";
}

// 1 and 2 have words; any other number gives empty text.
std::string policyToString(int policy) {
  return policy == 1 ? "stop_on_error" : policy == 2 ? "auto_fix" : "";
}

// 0 stands for "no time"; without the test it would print as a date in 1970 or thereabouts.
std::string timeToString(std::int64_t epoch) { return epoch == 0 ? "" : kvoutput::LocalTimeText(epoch); }

// Turns the schedule's mode and policy into words but leaves times as epochs, so JSON can carry
// the numbers and the printer can localise them.
CCResult MakeCCResult(const ::kvapi::CCDescribeReply& reply) {
  CCResult cc;
  cc.ScheduleMode = scheduleModeToString(reply.schedule_mode());
  cc.ScheduleBaseTime = reply.schedule_base_epoch();
  cc.ExcludedDgs.assign(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
  cc.Policy = policyToString(reply.cc_policy());
  cc.NextScheduleTime = reply.next_schedule_epoch();
  const auto& task = reply.cur_task();
  // Filled by position in the field order of CCTask, with an empty sub-task list that the loop
  // below fills. The task's own policy stays a number. A reply without a task yields protobuf
  // defaults: not running, all zeros.
  cc.CurrentTask = {task.running(), task.started_epoch(), task.end_epoch(), task.policy(), task.cur_idx(), {}};
  for (const auto& s : task.sub_tasks())
    cc.CurrentTask.SubTasks.push_back(
        {s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(), s.aborted()});
  return cc;
}

void to_json(Json& json, const CCResult& cc) {
  // Starts as null and becomes an array at the first push_back, so a task without sub-tasks shows
  // null. Exported targets do the opposite and show [].
  Json sub_tasks = nullptr;
  for (const CCSubTask& s : cc.CurrentTask.SubTasks)
    sub_tasks.push_back(Json{{"DgId", s.DgId},
                             {"CurPos", s.CurPos},
                             {"EndPos", s.EndPos},
                             {"StartedEpoch", s.StartedEpoch},
                             {"EndEpoch", s.EndEpoch},
                             {"Aborted", s.Aborted}});
  const CCTask& t = cc.CurrentTask;
  // Times go out as epoch numbers, and the current task is included even when it is not running;
  // PrintCCResult does neither.
  json = Json{{"ScheduleMode", cc.ScheduleMode},
              {"ScheduleBaseTime", cc.ScheduleBaseTime},
              {"ExcludedDgs", cc.ExcludedDgs.empty() ? Json(nullptr) : Json(cc.ExcludedDgs)},
              {"Policy", cc.Policy},
              {"NextScheduleTime", cc.NextScheduleTime},
              {"CurrentTask", Json{{"Running", t.Running},
                                   {"StartedEpoch", t.StartedEpoch},
                                   {"EndEpoch", t.EndEpoch},
                                   {"Policy", t.Policy},
                                   {"CurIdx", t.CurIdx},
                                   {"SubTasks", sub_tasks}}}};
}

// Builds the text form that both to_json and LedConfYamlText read, so hex formatting,
// number-to-word mapping and defaults are settled here once.
LedConfYaml ConvertLedConf(const ::kvapi::LedConfig& c) {
  LedConfYaml y;
  y.AutoImport = c.auto_import();
  y.Vendor = c.vendor();
  y.Product = c.product();
  y.EnabledCmd = c.enabled_cmd();
  y.InitAllLed = c.init_all_led();
  y.SlotIdOffset = c.slot_id_offset();
  y.UseConfAddr = c.use_conf_addr();
  y.UseConfPattern = c.use_conf_pattern();
  for (int i = 0; i < c.led_bdf_size(); ++i) {
    // A missing domain entry reads domain 0, never past the list's end.
    const std::uint64_t domain = i < c.led_domain_size() ? c.led_domain(i) : 0;
    // Places the domain above the low 24 bits and pads to eight hex digits: domain 1 with 0x300
    // gives 0x01000300. The sum is 64-bit, so a domain above 255 is not cut off by the shift.
    y.LedBdf.push_back(Sprintf("0x%08x", (domain << 24) + c.led_bdf(i)));
  }
  // With the flag off, the state texts stay empty strings, which differs from the "0x0" of a
  // missing entry.
  if (c.use_conf_addr()) {
    // Reads keys 0, 1 and 2 as off, on and blink, the same numbering LedStateWord uses.
    auto states = [](const google::protobuf::Map<std::int32_t, std::uint32_t>& map) {
      auto at = [&](int key) {
        // Looked up with find, since at() would abort on a key the map lacks.
        auto it = map.find(key);
        return Sprintf("0x%x", it == map.end() ? 0u : it->second);
      };
      return LedStateText{at(0), at(1), at(2)};
    };
    y.StatePwr = states(c.pwr_state());
    y.StateAttn = states(c.attn_state());
  }
  // Keys 0 to 3 carry the numbering of PatternWord. Its 4, "hotspare", has no fixed field and can
  // appear only among the special patterns.
  if (c.use_conf_pattern()) {
    auto pair = [&](int key) {
      auto it = c.pattern().find(key);
      // A pattern missing from the map reads as both LEDs off; with the flag off, the fields stay
      // empty instead.
      if (it == c.pattern().end()) return LedPairText{"off", "off"};
      return LedPairText{LedStateWord(it->second.pwr()), LedStateWord(it->second.attn())};
    };
    y.Normal = pair(0);
    y.Failure = pair(1);
    y.Rebuild = pair(2);
    y.Locate = pair(3);
  }
  // The protobuf map has no fixed order; the std::map it fills sorts by word and makes the output
  // repeatable.
  for (const auto& [pattern, steps] : c.special_pattern()) {
    // Indexing creates the entry, so a pattern without steps still appears, with an empty list.
    // Unlisted pattern numbers append to one shared "unknown" list.
    auto& list = y.SpecialPattern[PatternWord(pattern)];
    for (const auto& step : steps.pattern_steps())
      list.push_back({LedTypeWord(step.type()), LedStateWord(step.stat()), step.ms()});
  }
  return y;
}

// Nests the record's flat fields under Reg, State and Pattern. The keys are separate from the
// snake_case ones in LedConfYamlText, so a new field has to be added in both places.
void to_json(Json& json, const LedConfYaml& y) {
  auto reg = [](const LedRegText& r) { return Json{{"Addr", r.Addr}, {"Mask", r.Mask}}; };
  auto state = [](const LedStateText& s) { return Json{{"Off", s.Off}, {"On", s.On}, {"Blink", s.Blink}}; };
  auto pair = [](const LedPairText& p) { return Json{{"Pwr", p.Pwr}, {"Attn", p.Attn}}; };
  // Starts as an object so that no special patterns gives {}; the step lists below likewise start
  // as arrays to give [].
  Json special = Json::object();
  for (const auto& [word, steps] : y.SpecialPattern) {
    Json list = Json::array();
    for (const auto& s : steps) list.push_back(Json{{"LedType", s.LedType}, {"Stat", s.Stat}, {"Ms", s.Ms}});
    special[word] = list;
  }
  json = Json{{"AutoImport", y.AutoImport},
              {"Vendor", y.Vendor},
              {"Product", y.Product},
              {"EnabledCmd", y.EnabledCmd},
              {"InitAllLed", y.InitAllLed},
              {"SlotIdOffset", y.SlotIdOffset},
              {"UseConfAddr", y.UseConfAddr},
              {"UseConfPattern", y.UseConfPattern},
              {"LedBdf", y.LedBdf},
              {"Reg", Json{{"Pwr", reg(y.RegPwr)}, {"Attn", reg(y.RegAttn)}}},
              {"State", Json{{"Pwr", state(y.StatePwr)}, {"Attn", state(y.StateAttn)}}},
              {"Pattern", Json{{"Normal", pair(y.Normal)},
                               {"Failure", pair(y.Failure)},
                               {"Rebuild", pair(y.Rebuild)},
                               {"Locate", pair(y.Locate)}}},
              {"SpecialPattern", special}};
}

// Writes the document through a stateful emitter, so the order of calls is the layout. Keys must
// alternate with values inside a map, and every Begin needs its End, or the emitter goes into an
// error state.
std::string LedConfYamlText(const LedConfYaml& y) {
  YAML::Emitter e;
  // The three helpers each emit a key and a complete nested map, so they may be called only while
  // an outer map is open.
  auto reg = [&](const char* key, const LedRegText& r) {
    e << YAML::Key << key << YAML::Value << YAML::BeginMap << YAML::Key << "addr" << YAML::Value << r.Addr
      << YAML::Key << "mask" << YAML::Value << r.Mask << YAML::EndMap;
  };
  auto state = [&](const char* key, const LedStateText& s) {
    e << YAML::Key << key << YAML::Value << YAML::BeginMap << YAML::Key << "off" << YAML::Value << s.Off
      << YAML::Key << "on" << YAML::Value << s.On << YAML::Key << "blink" << YAML::Value << s.Blink << YAML::EndMap;
  };
  auto pair = [&](const char* key, const LedPairText& p) {
    e << YAML::Key << key << YAML::Value << YAML::BeginMap << YAML::Key << "pwr" << YAML::Value << p.Pwr
      << YAML::Key << "attn" << YAML::Value << p.Attn << YAML::EndMap;
  };
  e << YAML::BeginMap;
  e << YAML::Key << "auto_import" << YAML::Value << y.AutoImport;
  e << YAML::Key << "vendor" << YAML::Value << y.Vendor;
  e << YAML::Key << "product" << YAML::Value << y.Product;
  e << YAML::Key << "enabled_cmd" << YAML::Value << y.EnabledCmd;
  e << YAML::Key << "init_all_led" << YAML::Value << y.InitAllLed;
  e << YAML::Key << "slot_id_offset" << YAML::Value << y.SlotIdOffset;
  e << YAML::Key << "use_conf_addr" << YAML::Value << y.UseConfAddr;
  e << YAML::Key << "use_conf_pattern" << YAML::Value << y.UseConfPattern;
  // Sequence items are written bare, without Key and Value.
  e << YAML::Key << "led_bdf" << YAML::Value << YAML::BeginSeq;
  for (const auto& bdf : y.LedBdf) e << bdf;
  e << YAML::EndSeq;
  e << YAML::Key << "led_reg" << YAML::Value << YAML::BeginMap;
  reg("pwr", y.RegPwr);
  reg("attn", y.RegAttn);
  e << YAML::EndMap;
  e << YAML::Key << "led_state" << YAML::Value << YAML::BeginMap;
  state("pwr", y.StatePwr);
  state("attn", y.StateAttn);
  e << YAML::EndMap;
  e << YAML::Key << "led_pattern" << YAML::Value << YAML::BeginMap;
  pair("normal", y.Normal);
  pair("failure", y.Failure);
  pair("rebuild", y.Rebuild);
  pair("locate", y.Locate);
  e << YAML::EndMap;
  e << YAML::Key << "special_pattern" << YAML::Value << YAML::BeginMap;
  // One key per pattern word, each holding a sequence of small maps in step order.
  for (const auto& [word, steps] : y.SpecialPattern) {
    e << YAML::Key << word << YAML::Value << YAML::BeginSeq;
    for (const auto& s : steps)
      e << YAML::BeginMap << YAML::Key << "led_type" << YAML::Value << s.LedType << YAML::Key << "stat"
        << YAML::Value << s.Stat << YAML::Key << "ms" << YAML::Value << s.Ms << YAML::EndMap;
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
  e << YAML::EndMap;
  // A failed emitter gives empty text rather than a partial document, and PrintLedConf then prints
  // nothing.
  if (!e.good()) return "";
  // The emitter adds no final newline of its own.
  return std::string(e.c_str()) + "\n";
}

// Without GUIDs the result is {}, with the key left out instead of set to null or [].
void to_json(Json& json, const SedConf& sed) {
  json = Json::object();
  if (!sed.guids.empty()) json["guids"] = sed.guids;
}

// CommandInfo is unnamed in these printers because none of them reads it; the parameter keeps the
// signature uniform.
void PrintPhysicalDriveResult(Output& output, const CommandInfo&, const PhysicalDriveResult& pd) {
  std::ostream& out = output.out;
  LabelRow(out, "PD ID:", pd.PdId);
  LabelRow(out, "DG ID:", pd.DgId);
  LabelRow(out, "Slot ID:", pd.SlotId);
  LabelRow(out, "GUID:", pd.Guid);
  LabelRow(out, "Model:", pd.Model);
  LabelRow(out, "Capacity:", SizeWithBytes(pd.Capacity));
  LabelRow(out, "State:", StateWithProgress(pd.State));
  LabelRow(out, "Device Path:", pd.Devpath);
  LabelRow(out, "Numa Node:", pd.Numa);
  SectionRow(out, "Attributes:");
  AttributeRows(out, pd.Attrs);
  SectionRow(out, "SMART Log:");
  // Without a log the heading stands alone. The name column is 40 wide to fit the longest name,
  // "Endurance Group Critical Warning Summary", which has exactly 40 characters; a longer one
  // would push its value out of line.
  if (pd.SMARTLog)
    for (const KeyValue& kv : *pd.SMARTLog) out << std::string(20, ' ') << Pad(kv.K, 40) << " : " << Pad(kv.V, 30) << '\n';
}

void PrintVirtualDriveDescribeResult(Output& output, const CommandInfo&, const VirtualDriveDescribeResult& vd) {
  std::ostream& out = output.out;
  LabelRow(out, "DG ID:", vd.DgId);
  LabelRow(out, "VD ID:", vd.VdId);
  LabelRow(out, "Model:", vd.Model);
  LabelRow(out, "NQN:", vd.NQN);
  LabelRow(out, "DevicePath:", vd.DevicePath);
  LabelRow(out, "Size:", SizeWithBytes(vd.Size));
  LabelRow(out, "State:", vd.State);
  LabelRow(out, "Description:", vd.Description);
  // An empty list is written as [] on the label's own line, and the return skips a table that
  // would have headings only.
  if (vd.Exported.empty()) {
    LabelRow(out, "Exported:", "[]");
    return;
  }
  SectionRow(out, "Exported:");
  // Cells follow the order of the headings passed to PrintTable below; change both together.
  std::vector<kvoutput::Row> rows;
  for (const auto& t : vd.Exported)
    rows.push_back({kvoutput::Cell(t.Port), t.TransType, t.Address, t.Interface, t.AddrFamily, t.ServiceId});
  kvoutput::PrintTable(out, {"Port", "Transport Type", "Address", "Interface", "Address Family", "Service Id"}, rows);
}

void PrintDriveGroupDescribeResult(Output& output, const CommandInfo&, const DriveGroupDescribeResult& dg) {
  std::ostream& out = output.out;
  LabelRow(out, "DG ID:", dg.DgId);
  LabelRow(out, "Mode:", dg.Mode);
  LabelRow(out, "Capacity:", SizeWithBytes(dg.Space.Capacity));
  LabelRow(out, "Free Space:", SizeWithBytes(dg.Space.Free));
  LabelRow(out, "Used Space:", SizeWithBytes(dg.Space.Used));
  LabelRow(out, "State:", StateWithProgress(dg.State));
  LabelRow(out, "PD IDs:", dg.PdIds);
  LabelRow(out, "Number of VDs:", dg.NumOfVds);
  SectionRow(out, "Attributes:");
  AttributeRows(out, dg.Attrs);
}

// Goes to output.err, while the other printers here write to output.out, so redirecting one stream
// does not capture both. The text already ends in a newline, so a blank line follows it.
void PrintLedConf(Output& output, const CommandInfo&, const LedConfYaml& conf) {
  const std::string text = LedConfYamlText(conf);
  if (!text.empty()) output.err << text << '\n';
}

void PrintSedConf(Output& output, const CommandInfo&, const SedConf& sed) {
  // The count is printed even when it is 0; the GUID heading is then skipped.
  output.out << Sprintf("Totally %d SED keys.", sed.guids.size()) << '\n';
  if (sed.guids.empty()) return;
  output.out << "Device GUIDs:\n";
  for (const std::string& guid : sed.guids) output.out << "    " << guid << '\n';
}

void PrintCCResult(Output& output, const CommandInfo&, const CCResult& cc) {
  std::ostream& out = output.out;
  LabelRow(out, "Schedule Mode:", cc.ScheduleMode);
  // A time of 0 leaves the value blank.
  LabelRow(out, "Schedule Base:", timeToString(cc.ScheduleBaseTime));
  LabelRow(out, "Excluded DGs:", cc.ExcludedDgs);
  LabelRow(out, "Policy:", cc.Policy);
  LabelRow(out, "Next Schedule:", timeToString(cc.NextScheduleTime));
  // The text form shows task details only while a check runs; a finished task is visible in JSON
  // alone.
  if (!cc.CurrentTask.Running) return;
  LabelRow(out, "Current Task:", Sprintf("%d DG(s)", cc.CurrentTask.SubTasks.size()));
  const std::string indent(20, ' ');
  for (const CCSubTask& s : cc.CurrentTask.SubTasks) {
    // The order of tests matters. Aborted comes first because an aborted sub-task may carry times
    // as well and would otherwise read as checking or completed. Both times 0 means pending, and a
    // start without an end means checking: start 1700000000 with end 0 shows progress from CurPos
    // and EndPos. What remains is completed.
    std::string status;
    if (s.Aborted) status = "Aborted";
    else if (s.StartedEpoch == 0 && s.EndEpoch == 0) status = "Pending";
    else if (s.StartedEpoch > 0 && s.EndEpoch == 0)
      status = Sprintf("Checking (progress: %s)", kvoutput::ProgressText(s.CurPos, s.EndPos));
    else status = "Completed";
    out << indent << Sprintf("-DG%d: %s", s.DgId, status) << '\n';
    out << indent << "\tStart Time: " << timeToString(s.StartedEpoch) << '\n';
    out << indent << "\tEnd Time: " << timeToString(s.EndEpoch) << '\n';
  }
}

}  // namespace kalvoctl::describe
