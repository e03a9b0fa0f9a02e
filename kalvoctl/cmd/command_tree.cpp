/*
 * Supplies the fixed data that kalvoctl's command line is described by, and the two searches over
 * it. FindVerb walks the verb table from the top, and the row it returns is what FindObject takes
 * to search that verb's own objects; both settle a match through Names. The tables are built on
 * their first use and then stay unchanged until the program ends, so the pointers handed out need
 * no release. A word that matches nothing gives null, which a caller has to test before it touches
 * the row.
 */
#include "cmd/command_tree.h"

#include "cmd/completion_command.h"
#include "cmd/restore_command.h"
#include "cmd/update_command.h"
#include "cmd/version_command.h"
#include "internal/subcmd/create/create.h"
#include "internal/subcmd/delete/delete.h"
#include "internal/subcmd/describe/describe.h"
#include "internal/subcmd/edit/edit.h"
#include "internal/subcmd/icreate/icreate.h"
#include "internal/subcmd/list/list.h"
#include "internal/subcmd/replace/replace.h"
#include "internal/subcmd/set/set.h"
#include "internal/subcmd/start/start.h"
#include "internal/subcmd/stop/stop.h"

namespace kalvoctl::cmd {

// A const at namespace scope is private to its source file unless declared extern first. The
// declarations in command_tree.h do that for this array, kBuildMode and kRootLongHelp, so without
// the include above other sources would fail to link.
const char kKalvoCtlVersion[] = "1.2.4-57.g4b6c41d0.010_ad";
#ifdef KALVOCTL_BUILD_MODE
// The macro has to expand to a quoted string, since it initialises a char array; a bare word
// passed by the build does not compile.
const char kBuildMode[] = KALVOCTL_BUILD_MODE;
#else
// Taken when the build defines no mode at all.
const char kBuildMode[] = "release";
#endif

// The adjacent literals join into one string, so each line carries its own newline. The commands
// use the short forms pd, dg and vd, which are aliases in CommandTree; the text is not derived
// from the table, so a renamed alias has to be changed here as well.
const char kRootLongHelp[] =
    "Welcome to Morvane Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n"
    "\n"
    "  # Create physical drives from each NVMe drive:\n"
    "    kalvoctl icreate pd\n"
    "\n"
    "  # Create a RAID5 drive group:\n"
    "    kalvoctl create dg RAID5 0-2\n"
    "\n"
    "  # Create virtual drive on drive group:\n"
    "    kalvoctl create vd 0\n"
    "\n"
    "  # List virtual drive information to find the corresponding device path:\n"
    "    kalvoctl list vd\n";

// Defaults are written as text whatever the flag's type: "50056" for the 32-bit integer, "false"
// for the bool. Although these flags belong to the root, the program's tests expect one placed
// ahead of the verb, as in `--format json list pd`, to end with status 3, the same as a mistyped
// verb.
const std::vector<FlagSpec>& PersistentFlags() {
  static const std::vector<FlagSpec> flags = {
      {"daemon-port", 0, FlagType::kInt32, "50056", "KALVO Daemon Port"},
      {"format", 0, FlagType::kText, "default", "output format <default|json>"},
      {"verbosity", 0, FlagType::kBool, "false", "output verbosity"},
  };
  return flags;
}

// Rows come in two shapes. A verb with objects leaves its own usage empty and its setup null,
// because each object brings a setup; version and completion have no objects and fill in both
// fields instead. A new row must keep to one of these shapes.
const std::vector<VerbRow>& CommandTree() {
  // Values are matched to VerbRow's members by position. Swapping two neighbouring strings, such
  // as the short and long help, still compiles and shows up only in the output. Names and aliases
  // are unique among the verbs; with a duplicate, the later row could not be reached by that word.
  // Object aliases need to be unique only within their verb, so pd and conf recur.
  static const std::vector<VerbRow> tree = {
      {"create", {"c", "cre", "crt"}, "Create a RAID component", "Create a RAID component.",
       PreRun::kCommonCheck,
       "  # Create a physical drive from its NQN.\n"
       "    kalvoctl create physical_drive nqn.2014-08.org.nvmexpress:uuid:4a3b2c1d-0000-4000-8000-00000000a001\n"
       "\n"
       "  # Create a RAID0 drive group of PD0 and PD1.\n"
       "    kalvoctl create drive_group RAID0 0 1\n"
       "\n"
       "  # Create a 10GB virtual drive from DG0.\n"
       "    kalvoctl create virtual_drive 0 10G",
       {{"physical_drive <nqn or devpath>...", {"pd"}, create::SetupCreatePhysicalDrive},
        {"drive_group <Mode> <PD_ID>...", {"dg"}, create::SetupCreateDriveGroup},
        {"virtual_drive <DG_ID> [size]", {"vd"}, create::SetupCreateVirtualDrive}},
       "", nullptr},
      {"icreate", {"ic", "icre", "icrt"}, "Create a RAID component in interactive mode",
       "Create a RAID component in interactive mode.", PreRun::kCommonCheck,
       "  # Create physical drive\n"
       "    kalvoctl icreate physical_drive\n"
       "\n"
       "  # Create a drive group.\n"
       "    kalvoctl icreate drive_group\n"
       "\n"
       "  # Create a virtual drive.\n"
       "    kalvoctl icreate virtual_drive",
       {{"physical_drive", {"pd"}, icreate::SetupIcreatePhysicalDrive},
        {"drive_group", {"dg"}, icreate::SetupIcreateDriveGroup},
        {"virtual_drive", {"vd"}, icreate::SetupIcreateVirtualDrive}},
       "", nullptr},
      {"list", {"l", "ls"}, "List RAID component", "List RAID components.", PreRun::kCommonCheck,
       "  # List all NVMe drives that can be created as PD.\n"
       "    kalvoctl list nvme_drive\n"
       "\n"
       "  # List all physical drives.\n"
       "    kalvoctl list physical_drive\n"
       "\n"
       "  # List all drive groups.\n"
       "    kalvoctl list drive_group\n"
       "\n"
       "  # List all virtual drives.\n"
       "    kalvoctl list virtual_drive\n"
       "\n"
       "  # List all event.\n"
       "    kalvoctl list event",
       {{"nvme_drive", {"nd"}, list::SetupListNVMeDrive},
        {"physical_drive", {"pd"}, list::SetupListPhysicalDrive},
        {"drive_group", {"dg"}, list::SetupListDriveGroup},
        {"virtual_drive", {"vd"}, list::SetupListVirtualDrive},
        {"event", {"ev"}, list::SetupListEvent}},
       "", nullptr},
      {"version", {}, "Print the client version information",
       "Print the client version information for the current context.", PreRun::kRoot, "", {},
       "version", SetupVersionCommand},
      {"describe", {"desc"}, "Show details of a RAID component", "Show details of a RAID component",
       PreRun::kCommonCheck,
       "  # Show details of DG0 information.\n"
       "    kalvoctl describe drive_group 0\n"
       "\n"
       "  # Show details of PD0 information.\n"
       "    kalvoctl describe physical_drive 0\n"
       "\n"
       "  # Show details LED config information.\n"
       "    kalvoctl describe config led\n"
       "\n"
       "  # Show detail information of VD1 from DG0\n"
       "    kalvoctl describe virtual_drive 0 1\n"
       "\n"
       "  # Show CC configs and status\n"
       "    kalvoctl describe consistency_check",
       {{"drive_group <DG_ID>", {"dg"}, describe::SetupDescribeDriveGroup},
        {"virtual_drive <DG_ID> <VD_ID>", {"vd"}, describe::SetupDescribeVirtualDrive},
        {"physical_drive <PD_ID>", {"pd"}, describe::SetupDescribePhysicalDrive},
        {"config <config_name>", {"conf"}, describe::SetupDescribeConfig},
        {"consistency_check", {"cc"}, describe::SetupDescribeConsistencyCheck}},
       "", nullptr},
      {"delete", {"d", "del"}, "Delete KALVO component", "Delete RAID component.",
       PreRun::kCommonCheck,
       "  # Delete a physical drive.\n"
       "    kalvoctl delete physical_drive <PD_ID>\n"
       "\n"
       "  # Delete a drive group.\n"
       "    kalvoctl delete drive_group <DG_ID>\n"
       "\n"
       "  # Delete a virtual drive.\n"
       "    kalvoctl delete virtual_drive <DG_ID> <VD_ID>...\n"
       "\n"
       "  # Delete LED config\n"
       "    kalvoctl delete config led\n"
       "\n"
       "  # Delete Event\n"
       "    kalvoctl delete event [flags]",
       {{"drive_group <DG_ID>...", {"dg"}, del::SetupDeleteDriveGroup},
        {"virtual_drive <DG_ID> <VD_ID>...", {"vd"}, del::SetupDeleteVirtualDrive},
        {"physical_drive <PD_ID>...", {"pd"}, del::SetupDeletePhysicalDrive},
        {"config <config_name>", {"conf"}, del::SetupDeleteConfig},
        {"event", {"ev"}, del::SetupDeleteEvent}},
       "", nullptr},
      {"edit", {"e"}, "Edit a KALVO component settings", "Edit a KALVO component setting.",
       PreRun::kCommonCheck,
       "  # Adjust DG0 rebuild speed to high (value options: [low|normal|high])\n"
       "    kalvoctl edit dg 0 rebuild_speed high\n"
       "\n"
       "  # Manually mark PD0 state to offline\n"
       "    kalvoctl edit pd 0 marker offline\n"
       "\n"
       "  # Manually mark PD0 a bad drive\n"
       "    kalvoctl edit pd 0 marker bad\n"
       "\n"
       "  # Set PD0 as a global hostspare\n"
       "    kalvoctl edit pd 0 hotspare global\n"
       "\n"
       "  # Set PD0 as the hotspare for DG0 and DG1\n"
       "    kalvoctl edit pd 0 hotspare 0,1\n"
       "\n"
       "  # Import LED config\n"
       "    kalvoctl edit config led led.yaml",
       {{"drive_group <DG_ID> <Attribute> <Value>", {"dg"}, edit::SetupEditDriveGroup},
        {"physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, edit::SetupEditPhysicalDrive},
        {"config <config_name> <value>", {"conf"}, edit::SetupEditConfig}},
       "", nullptr},
      {"replace", {"rep"}, "Replace a RAID component", "Replace RAID component.",
       PreRun::kCommonCheck,
       "  # Replace a physical drive.\n"
       "    kalvoctl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>\n",
       {{"physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", {"pd"}, replace::SetupReplacePhysicalDrive}},
       "", nullptr},
      {"completion", {}, "Generate completion script", kCompletionLongHelp, PreRun::kRoot, "", {},
       "completion [bash|zsh|fish]", SetupCompletionCommand},
      {"update", {"u", "up"}, "Update system config", "Update system config", PreRun::kCommonCheck,
       "  # Update systemd mount point dependency\n"
       "    kalvoctl update mount_dependency",
       {{"mount_dependency", {}, SetupUpdateMountDependencyCommand}},
       "", nullptr},
      {"restore", {"re"}, "Restore a RAID component", "Restore a RAID component", PreRun::kRoot,
       "  # Scan all NVMe and SCSI drives and restore latest kalvo config\n"
       "    kalvoctl restore config",
       {{"config", {"conf"}, SetupRestoreConfigCommand}},
       "", nullptr},
      {"set", {}, "Set the config value of a component", "Set the config value of a component.",
       PreRun::kCommonCheck,
       "\n"
       "  # Set the schedule_mode of consistency check to daily starting from 2022/05/05 12:00\n"
       "    kalvoctl set consistency_check schedule_mode daily 2022/05/05 12",
       {{"consistency_check <schedule_mode|policy|excluded_dgs>", {"cc"}, set::SetupSetConsistencyCheck}},
       "", nullptr},
      {"start", {}, "Start a task of a component", "Start a task of a component.",
       PreRun::kCommonCheck,
       "\n"
       "  # Start a manual consistency check\n"
       "    kalvoctl start consistency_check manual_task",
       {{"consistency_check manual_task", {"cc"}, start::SetupStartConsistencyCheck}},
       "", nullptr},
      {"stop", {}, "Stop the current task of a component", "Stop the current task of a component.",
       PreRun::kCommonCheck,
       "\n"
       "  # Stop the current consistency check task\n"
       "    kalvoctl stop consistency_check current_task",
       {{"consistency_check current_task", {"cc"}, stop::SetupStopConsistencyCheck}},
       "", nullptr},
  };
  // Returned by reference because FindVerb hands out addresses of these rows; with a copy they
  // would dangle once the search ended.
  return tree;
}

namespace {

// Compares whole words, with no prefix matching: "re" is restore, "rep" is replace, and "repl" is
// neither. Case counts too, so "List" does not find list.
bool Names(const std::string& word, const std::string& name, const std::vector<std::string>& aliases) {
  if (word == name) return true;
  // An empty alias list skips the loop, which leaves verbs such as set and start reachable by full
  // name only.
  for (const auto& alias : aliases)
    if (word == alias) return true;
  return false;
}

}  // namespace

const VerbRow* FindVerb(const std::string& word) {
  // The loop variable must stay a reference: the address returned is that of the table's row, not
  // of a local copy.
  for (const auto& verb : CommandTree())
    if (Names(word, verb.name, verb.aliases)) return &verb;
  // "lst" ends here, being none of list, l or ls.
  return nullptr;
}

// The result points into `verb.objects`, so it lives only as long as the row passed in; pass the
// table's row, not a temporary copy. For a verb without objects, such as version, every word gives
// null, so null alone does not prove a typing mistake.
const ObjectRow* FindObject(const VerbRow& verb, const std::string& word) {
  // Name() cuts the usage at its first space: "drive_group <DG_ID>..." is matched as
  // "drive_group", while "event" has no space and is used whole. It builds a new string for each
  // row, which lasts until the Names call is over.
  for (const auto& object : verb.objects)
    if (Names(word, object.Name(), object.aliases)) return &object;
  return nullptr;
}

}  // namespace kalvoctl::cmd
