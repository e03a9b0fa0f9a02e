/*
 * Drives the simulator's command line program as a child process and checks its exit status and
 * printed text. The child inherits the fixture's KALVO_SYSROOT, so both processes work on the same
 * temporary root: tests prepare or inspect it through the machine library in their own process and
 * see the program's view of it through run(). Most tests therefore begin with `init`, which
 * creates the machine the later commands need. Across the tests, status 2 goes with a malformed
 * command line and status 1 with a well-formed command that was refused.
 */
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "gpu/emulated_scenario.h"

#include "machine/bmc.h"
#include "devices/storage_devices.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/pci_tree.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/newdev.h"
#include "win/setupapi.h"
#include "sim_commands.h"
#include "win/text.h"

namespace {

using kalvo::testing::SysrootTest;

// `status` is the exit code, or -1 when the shell did not exit normally.
struct Result {
  int status;
  std::string output;  // standard output and error together
};

// The command goes through a shell, so `args` may hold quotes and redirections. Because 2>&1 comes
// after them, a `> file` in `args` sends error messages to that file as well and leaves `output`
// empty.
Result run(const std::string& args) {
  std::string cmd = kalvo::testing::build_path(KALVO_SIM_BINARY) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  Result r{-1, {}};
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class KalvoSimTest : public SysrootTest {};

// No --nvme is given, so this pins the default number of controllers.
TEST_F(KalvoSimTest, InitThenShowListsEightControllers) {
  Result init = run("init --size 256MiB");
  ASSERT_EQ(init.status, 0) << init.output;
  EXPECT_NE(init.output.find("8 NVMe controllers"), std::string::npos) << init.output;
  Result show = run("show");
  ASSERT_EQ(show.status, 0) << show.output;
  EXPECT_NE(show.output.find("nvme controllers: 8"), std::string::npos) << show.output;
  // Buses 0x41 to 0x48 make the eight addresses, 0000:41:00.0 up to 0000:48:00.0.
  for (int bus = 0x41; bus < 0x49; ++bus) {
    char bdf[16];
    std::snprintf(bdf, sizeof bdf, "0000:%02x:00.0", bus);
    EXPECT_NE(show.output.find(bdf), std::string::npos) << bdf;
  }
  EXPECT_NE(show.output.find("cc 8.9"), std::string::npos);
}

TEST_F(KalvoSimTest, InitRefusesAnExistingMachineWithoutForce) {
  ASSERT_EQ(run("init --nvme 2 --size 128MiB").status, 0);
  Result again = run("init --nvme 3 --size 128MiB");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("--force"), std::string::npos) << again.output;
  EXPECT_EQ(run("init --nvme 3 --size 128MiB --force").status, 0);
  // Loading the machine in the test process shows that the forced run really replaced the two
  // controllers with three, beyond its exit status.
  EXPECT_EQ(kalvo::machine::load_machine().nvme.size(), 3u);
}

TEST_F(KalvoSimTest, BadKeyInTheMachineFileIsOneClearLine) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  auto file = kalvo::machine::machine_dir() / "machine.yaml";
  std::string text = kalvo::testing::TempSysroot::read(file);
  // Both spellings are 12 characters long, so only the key changes and the YAML layout stays
  // valid. The error is then about the unknown key and not about syntax.
  text.replace(text.find("queue_pairs:"), 12, "queue_pears:");
  sysroot_.write(file, text);
  Result show = run("show");
  EXPECT_EQ(show.status, 1);
  EXPECT_NE(show.output.find("machine.yaml: nvme[0].queue_pears: unknown key"), std::string::npos) << show.output;
  // Exactly one newline means that the message stands alone, without a usage text or a second
  // error after it.
  EXPECT_EQ(std::count(show.output.begin(), show.output.end(), '\n'), 1) << show.output;
}

TEST_F(KalvoSimTest, SlotsShowTheIndicatorsTheTreeHolds) {
  ASSERT_EQ(run("init --nvme 2 --size 128MiB").status, 0);
  Result slots = run("slots");
  ASSERT_EQ(slots.status, 0) << slots.output;
  EXPECT_NE(slots.output.find("slots: 32"), std::string::npos) << "every bay's port, " << slots.output;
  // In PCI Express Slot Control, bits 7:6 drive the attention indicator and bits 9:8 the power
  // indicator, with 11 for off and 01 for on. 0x03c0 has all four bits set, so both columns read
  // off.
  EXPECT_NE(slots.output.find("0000:40:01.0   off      off        0x03c0"), std::string::npos) << slots.output;
  // Attention on in the second slot's Slot Control (low byte at capability + 0x18).
  std::string config = kalvo::testing::TempSysroot::read(
      kalvo::machine::pci_config_file(*kalvo::machine::parse_bdf("0000:40:01.1")));
  // Only the low byte is replaced: 0x03c0 becomes 0x0340. Bits 7:6 are now 01, attention on, while
  // bits 9:8 in the high byte remain 11, power off. The row below therefore reads off, then on.
  config[kalvo::machine::kPortExpressCapability + 0x18] = 0x40;
  sysroot_.write(kalvo::machine::pci_config_file(*kalvo::machine::parse_bdf("0000:40:01.1")), config);
  slots = run("slots");
  EXPECT_NE(slots.output.find("0000:40:01.1   off      on         0x0340"), std::string::npos) << slots.output;
}

TEST_F(KalvoSimTest, BmcLogListsTheRequestsTheBmcReceived) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  EXPECT_NE(run("bmc-log").output.find("no IPMI requests yet"), std::string::npos);
  std::string out;
  // The request is made in the test process and listed by the program, so the record has to travel
  // through the files of the system root. The byte c0 carries the network function in its upper
  // six bits: 0xc0 >> 2 is the 0x30 in the expected line, followed by command ce and the data byte
  // 00.
  ASSERT_EQ(kalvo::machine::run_simulated_ipmiutil({"ipmiutil", "cmd", "-s", "00", "20", "c0", "ce", "00"}, out), 0);
  Result log = run("bmc-log");
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.output, "netfn=0x30 cmd=0xce data=[00] ccode=0x00 resp=[]  LED control command 0xce\n");
}

TEST_F(KalvoSimTest, CommandsListsWhatTheMachineRan) {
  // Without a machine the command fails, whereas a machine with an empty history gives a message
  // of its own, checked below.
  EXPECT_EQ(run("commands").status, 1) << "no machine yet";
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  EXPECT_EQ(run("commands").output, "no commands run yet\n");
  std::string out;
  // Runs in the test process, and the listing must show its arguments joined by spaces. Comparing
  // the whole output also proves that `init` and the earlier `commands` run left no entries.
  kalvo::machine::run_simulated_diskperf({"diskperf.exe", "-N"}, out);
  Result log = run("commands");
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.output, "diskperf.exe -N\n");
}

// Installs a driver through the SetupAPI-style calls in this process, then checks that the program
// reports it. The steps depend on each other: the opened interface yields the device, the device
// gets its driver list, and an entry of that list is what is installed. Each structure needs its
// cbSize set before it is passed in.
TEST_F(KalvoSimTest, ShowAndCommandsFollowADriverInstallation) {
  ASSERT_EQ(run("init --nvme 2 --size 128MiB").status, 0);
  const auto c = kalvo::machine::load_machine().nvme[1];
  using namespace kalvo::win;
  HDEVINFO set = setup_di_create_device_info_list(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(setup_di_open_device_interface_w(set, to_utf16(kalvo::platform::storage_port_path(c)).c_str(), 0, &data));
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  // Called only to fill `device`, which the later calls need. SetupAPI reports failure when it is
  // given no detail buffer, even though it fills the device data, so the result is not asserted.
  setup_di_get_device_interface_detail_w(set, &data, nullptr, 0, nullptr, &device);
  ASSERT_TRUE(setup_di_build_driver_info_list(set, &device, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_V2_W product{};
  product.cbSize = sizeof product;
  // The index counts from zero, so 1 picks the second compatible driver in the list.
  ASSERT_TRUE(setup_di_enum_driver_info_w(set, &device, SPDIT_COMPATDRIVER, 1, &product));
  ASSERT_TRUE(di_install_device(nullptr, set, &device, &product, 0, nullptr));
  setup_di_destroy_device_info_list(set);

  const std::string show = run("show").output;
  // `c` is the second controller of the two, and its row must now name the kalvo driver.
  EXPECT_NE(show.find(c.bdf + "   kalvo   yes"), std::string::npos) << show;
  // An exact comparison: the installation is the one entry, so building and enumerating the driver
  // list must not be recorded as commands.
  EXPECT_EQ(run("commands").output, "DiInstallDevice " + kalvo::platform::nvme_controller_instance_id(c) + " oem42.inf\n");
}

TEST_F(KalvoSimTest, InstallLedConfCopiesTheShippedTree) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  Result install = run("install-led-conf");
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_NE(install.output.find("installed 4 LED configuration files"), std::string::npos) << install.output;
  // Checks one file deep in the tree, which shows that the subfolders are kept and not flattened
  // into one folder.
  EXPECT_TRUE(std::filesystem::exists(sysroot_.c("Program Files/Morvane/led_conf/Morvane/KS-2200/KS-2200.yaml")));
  // A source folder that does not exist is a refusal with status 1, since the option itself is
  // well formed.
  EXPECT_EQ(run("install-led-conf --from /nonexistent").status, 1);
}

TEST_F(KalvoSimTest, InstallProgramsLinksWhatIsBuiltAndWritesTheCatalogue) {
  namespace fs = std::filesystem;
  const fs::path build = sysroot_.path() / "build";
  sysroot_.write(build / "kalvoctl/kalvoctl", "tool");
  // No `init` comes before this, so the command has to work without a machine.
  Result install = run("install-programs --from " + build.string());
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_NE(install.output.find("not built: "), std::string::npos) << install.output;
  const fs::path bin = sysroot_.c("Program Files/Morvane/bin");
  EXPECT_TRUE(fs::is_symlink(bin / "kalvoctl.exe"));
  // Reading through the link returns the text written above, which proves that it leads to the
  // right file.
  EXPECT_EQ(sysroot_.read(bin / "kalvoctl.exe"), "tool");
  EXPECT_FALSE(fs::exists(bin / "kalvo_server.exe"));
  const std::string catalogue = sysroot_.read(sysroot_.c("Program Files/Morvane/l10n/en-us.json"));
  // Matched as raw text, so the test also relies on the catalogue being written without spaces and
  // with `code` as the first key of the entry.
  EXPECT_NE(catalogue.find("\"mv.raid.pd.created\":{\"code\":10007"), std::string::npos);
  EXPECT_EQ(run("install-programs --from /nonexistent").status, 1);
}

TEST_F(KalvoSimTest, DriverEventIsQueuedInTheMachine) {
  EXPECT_EQ(run("driver-event 1 nqn.x").status, 1) << "no machine yet";
  // A refused command must not create the state file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(kalvo::machine::machine_dir() / "state.json"));
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  // The code is given in hexadecimal: 0x10 has to be accepted and is reported and stored as 16.
  Result r = run("driver-event 0x10 nqn.2014.08.org.nvmexpress:144d144dS6EUNA0T100001");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("queued driver event 16 for nqn.2014"), std::string::npos) << r.output;
  auto notes = kalvo::machine::pending_notifications(kalvo::machine::read_state());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, "custom_event");
  EXPECT_EQ(notes[0].code, 16u);
  EXPECT_EQ(notes[0].nqn, "nqn.2014.08.org.nvmexpress:144d144dS6EUNA0T100001");
  // The cases are no arguments, a missing name, a code that is not a number, a negative code, and
  // 4294967296, which is 2^32 and so one more than 32 bits can hold.
  for (const char* bad : {"driver-event", "driver-event 1", "driver-event x nqn.x", "driver-event -1 nqn.x",
                          "driver-event 4294967296 nqn.x"})
    EXPECT_EQ(run(bad).status, 2) << bad;
  // An NVMe qualified name may have at most 223 bytes, so 224 is the shortest length that is too
  // long.
  EXPECT_EQ(run("driver-event 1 " + std::string(224, 'n')).status, 2);
  // Still the one event from above: none of the refused commands queued anything.
  EXPECT_EQ(kalvo::machine::pending_notifications(kalvo::machine::read_state()).size(), 1u);
}

TEST_F(KalvoSimTest, GpuReportScriptsTheEmulatedKernels) {
  EXPECT_EQ(run("gpu-report --assert x").status, 1) << "no machine yet";
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  // Sets four options in one run. The assertions below read the scenario back in this process: 4:2
  // becomes the value 2 under key 4, and the middle number of 2:1:7 becomes block 1.
  Result r = run("gpu-report --fail-pd 3 --dma-errors 4:2 --hung-warp 2:1:7 --assert overflow");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("gpu scenario:"), std::string::npos) << r.output;
  const auto s = kalvo::platform::gpu::emu::current_scenario();
  EXPECT_EQ(s.failed_pds, std::vector<int>{3});
  EXPECT_EQ(s.dma_errors.at(4), 2);
  // Has to be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(s.hung_warp);
  EXPECT_EQ(s.hung_warp->block, 1);
  EXPECT_TRUE(s.assertion_waiting);
  // Taking the assertion uses it up: the first call returns the text and the second finds nothing.
  EXPECT_EQ(kalvo::platform::gpu::emu::take_assertion(), "overflow");
  EXPECT_FALSE(kalvo::platform::gpu::emu::take_assertion());
  // Each case breaks one rule of an option's value, such as a disk number of 32 or a hung warp
  // with two parts instead of three. All of them are usage errors although a machine exists.
  for (const char* bad : {"gpu-report --progress-rate 1000", "gpu-report --cc-event 1:1", "gpu-report --hung-warp 3:0:0",
                          "gpu-report --dma-errors 32:1", "gpu-report --fail-pd 32", "gpu-report --hung-warp 1:2"})
    EXPECT_EQ(run(bad).status, 2) << bad;
  // `none` given together with --clear must leave no key behind, so the scenario is an empty
  // object afterwards.
  ASSERT_EQ(run("gpu-report --clear --hung-warp none").status, 0);
  EXPECT_EQ(kalvo::platform::gpu::emu::scenario_json(), nlohmann::json::object());
}

// No machine is created here, so status 2 for the first three shows that the command line is
// checked before the machine is looked for.
TEST_F(KalvoSimTest, UsageErrorsExitWithTwoAndMissingMachineWithOne) {
  EXPECT_EQ(run("bogus").status, 2);
  EXPECT_EQ(run("init --nvme many").status, 2);
  EXPECT_EQ(run("").status, 2);
  Result show = run("show");
  EXPECT_EQ(show.status, 1);
  // The message has to name the command that would create the missing machine.
  EXPECT_NE(show.output.find("kalvo-sim init"), std::string::npos) << show.output;
}

TEST_F(KalvoSimTest, EveryCommandRefusesAMissingMachineOrSystemRoot) {
  // Refused before copying, so the target folder must not appear either.
  Result install = run("install-led-conf");
  EXPECT_EQ(install.status, 1) << install.output;
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("Program Files/Morvane/led_conf")));
  // These command lines are well formed, so their status 1 comes from the missing machine. `fault
  // add` must not leave a faults file behind, which is checked after the loop.
  for (const char* verb : {"show", "slots", "bmc-log", "commands", "fault list", "fault clear", "fault add CreateFileW",
                           "gpu-report --clear", "driver-event 1 nqn.x"})
    EXPECT_EQ(run(verb).status, 1) << verb;
  EXPECT_FALSE(std::filesystem::exists(sysroot_.path() / "machine" / "faults.yaml"));
  // No system root given: nothing runs, whatever default a host might have.
  const std::string unset = "env -u KALVO_SYSROOT " + kalvo::testing::build_path(KALVO_SIM_BINARY) + " init 2>&1";
  // run() can only add text after the program's path, while `env -u` has to stand before it to
  // drop the variable that the fixture has set. That is why the reading loop is repeated here.
  FILE* p = ::popen(unset.c_str(), "r");
  char buf[512];
  std::string out;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << out;
  EXPECT_NE(out.find("no system root"), std::string::npos) << out;
}

TEST_F(KalvoSimTest, BadOptionValuesExitWithTwoAndTheUsageListingEveryCommand) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  // A machine exists, so a missing one cannot be the cause of the failure. The last case gives
  // --lbas without --lba.
  for (const char* bad : {"init --size lots --force", "add-nvme --size 12x", "fault add X --mode sometimes",
                          "gpu-report --dma-errors 40:1", "fault", "fault add nvme_media_error --lbas 8"}) {
    Result r = run(bad);
    EXPECT_EQ(r.status, 2) << bad << ": " << r.output;
    EXPECT_NE(r.output.find("usage: kalvo-sim"), std::string::npos) << bad << ": " << r.output;
  }
  CLI::App app;
  kalvo::sim::Commands commands;
  commands.attach(app);
  const std::string usage = kalvo::sim::kUsage;
  // The filter that accepts everything is needed: without it CLI11 returns only the subcommands
  // that were parsed. Nothing is parsed here, so the loop would be empty and check nothing.
  for (const CLI::App* verb : app.get_subcommands([](CLI::App*) { return true; })) {
    const std::string name = " " + verb->get_name();
    // The name must be followed by a space or a line end and have a space before it, so `fault` is
    // not satisfied by a longer word that contains it.
    EXPECT_TRUE(usage.find(name + " ") != std::string::npos || usage.find(name + "\n") != std::string::npos) << name;
  }
}

TEST_F(KalvoSimTest, FaultEntriesAreAddedListedAndCleared) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  // The single quotes are for the shell, which passes `property 2` on as one argument.
  Result add = run("fault add DeviceIoControl:0x2D1400 --match 'property 2' --error 1117 --count 3");
  ASSERT_EQ(add.status, 0) << add.output;
  EXPECT_NE(add.output.find("added fault: DeviceIoControl:0x2D1400"), std::string::npos) << add.output;
  ASSERT_EQ(run("fault add smart_read --mode delay --delay-ms 50").status, 0);
  ASSERT_EQ(run("fault add nvme_media_error --match 0000:01 --count -1 --lba 296 --lbas 8").status, 0);
  const auto faults = kalvo::machine::list_faults();
  // Entries keep the order in which they were added, and the indexes below depend on it.
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[2].lba, 296u);
  EXPECT_EQ(faults[2].lbas, 8u);
  EXPECT_EQ(faults[0].call, "DeviceIoControl:0x2D1400");
  EXPECT_EQ(faults[0].match, "property 2");
  EXPECT_EQ(faults[0].error, 1117u);
  EXPECT_EQ(faults[0].count, 3);
  EXPECT_EQ(faults[1].mode, "delay");
  EXPECT_EQ(faults[1].delay_ms, 50);
  // The entry's match text only has to occur within the second argument: `property 2` is part of
  // `disk property 2`. Taking the fault uses one of its three counts, which is why the listing
  // below shows count 2.
  EXPECT_EQ(kalvo::machine::take_fault("DeviceIoControl:0x2D1400", "disk property 2"), 1117u) << "the stand-ins consume it";
  Result list = run("fault list");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.output.find("DeviceIoControl:0x2D1400 match \"property 2\" fail error 1117 count 2"), std::string::npos)
      << list.output;
  // Neither an error nor a count was given for this entry, so the line also pins the defaults,
  // error 0 and count 1.
  EXPECT_NE(list.output.find("smart_read delay error 0 count 1 delay 50 ms"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("nvme_media_error match \"0000:01\" fail error 0 count -1 lba 296 lbas 8"), std::string::npos)
      << list.output;
  Result clear = run("fault clear");
  EXPECT_EQ(clear.status, 0);
  // All three entries go, including the one that was partly used.
  EXPECT_NE(clear.output.find("cleared 3 faults"), std::string::npos) << clear.output;
  EXPECT_TRUE(kalvo::machine::list_faults().empty());
  EXPECT_NE(run("fault list").output.find("no faults"), std::string::npos);
}

TEST_F(KalvoSimTest, ControllersComeAndGoWithTheirNotifications) {
  ASSERT_EQ(run("init --nvme 2 --size 128MiB").status, 0);
  Result add = run("add-nvme --size 256MiB --numa 1");
  ASSERT_EQ(add.status, 0) << add.output;
  // `init` took buses 41 and 42 for its two controllers, so the new one gets 43.
  EXPECT_NE(add.output.find("added NVMe controller 0000:43:00.0"), std::string::npos) << add.output;
  auto m = kalvo::machine::load_machine();
  ASSERT_EQ(m.nvme.size(), 3u);
  EXPECT_EQ(m.nvme[2].numa_node, 1);
  // 256 << 20 is 268435456 bytes, the 256MiB asked for.
  EXPECT_EQ(std::filesystem::file_size(kalvo::machine::image_path(m.nvme[2].namespaces[0].image)), 256u << 20);
  auto state = kalvo::machine::read_state();
  auto notes = kalvo::machine::pending_notifications(state);
  ASSERT_EQ(notes.size(), 2u) << "its disk and its storage port";
  EXPECT_EQ(notes[0].type, "device_arrival");

  Result removed = run("remove-nvme 0000:43:00.0");
  ASSERT_EQ(removed.status, 0) << removed.output;
  state = kalvo::machine::read_state();
  EXPECT_FALSE(state["controllers"]["0000:43:00.0"]["present"].get<bool>());
  // A removed controller stays in the state, marked as not present, but gives up its disk number.
  EXPECT_FALSE(state["disk_numbers"].contains("nvme:0000:43:00.0/1"));
  notes = kalvo::machine::pending_notifications(state);
  // Nothing drains the queue in this test, so the two arrivals are still at indexes 0 and 1 and
  // the removals start at index 2.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[2].type, "device_removal");
  EXPECT_NE(run("show").output.find("0000:43:00.0   inbox   no"), std::string::npos) << run("show").output;
  EXPECT_EQ(run("remove-nvme 0000:43:00.0").status, 1) << "removed already";
  EXPECT_EQ(run("remove-nvme 0000:99:00.0").status, 1) << "no such controller";

  ASSERT_EQ(run("insert-nvme 0000:43:00.0").status, 0);
  state = kalvo::machine::read_state();
  EXPECT_TRUE(state["controllers"]["0000:43:00.0"]["present"].get<bool>());
  // Insertion brings back the same disk key, so the controller returns under its old address.
  EXPECT_TRUE(state["disk_numbers"].contains("nvme:0000:43:00.0/1"));
  // A number the option can parse but the command refuses, hence status 1 and not 2.
  EXPECT_EQ(run("add-nvme --lba-size 1000").status, 1);
}

TEST_F(KalvoSimTest, ScsiDisksAndSmartValues) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  Result add = run("add-scsi --id sdb --size 64MiB --naa 5000c500a1b2c3d4");
  ASSERT_EQ(add.status, 0) << add.output;
  auto m = kalvo::machine::load_machine();
  // `init` already made one SCSI disk, so the added one is at index 1.
  ASSERT_EQ(m.scsi.size(), 2u);
  EXPECT_EQ(m.scsi[1].naa, "5000c500a1b2c3d4");
  EXPECT_TRUE(kalvo::machine::read_state()["disk_numbers"].contains("scsi:sdb"));
  EXPECT_EQ(run("add-scsi --id sdb").status, 1) << "exists already";
  EXPECT_EQ(run("add-scsi --id ../x").status, 1) << "not a plain name";
  // A two-digit identifier is refused, while the 16-digit one above was accepted.
  EXPECT_EQ(run("add-scsi --id sdc --naa 12").status, 1);

  // A pulled disk: not present, no disk number, its interface's removal
  // queued; inserted again it is numbered and announced once more.
  const std::size_t queued = kalvo::machine::pending_notifications(kalvo::machine::read_state()).size();
  ASSERT_EQ(run("remove-scsi sdb").status, 0);
  auto state = kalvo::machine::read_state();
  EXPECT_FALSE(state["scsi"]["sdb"]["present"].get<bool>());
  EXPECT_FALSE(state["disk_numbers"].contains("scsi:sdb"));
  auto notes = kalvo::machine::pending_notifications(state);
  // Counted from the queue length taken just before the removal, so the earlier notifications do
  // not matter. A SCSI disk adds one entry where an NVMe controller adds two.
  ASSERT_EQ(notes.size(), queued + 1);
  EXPECT_EQ(notes.back().type, "device_removal");
  EXPECT_EQ(run("remove-scsi sdb").status, 1) << "removed already";
  EXPECT_EQ(run("remove-scsi sdz").status, 1) << "no such disk";
  ASSERT_EQ(run("insert-scsi sdb").status, 0);
  state = kalvo::machine::read_state();
  EXPECT_TRUE(state["scsi"]["sdb"]["present"].get<bool>());
  EXPECT_TRUE(state["disk_numbers"].contains("scsi:sdb"));
  EXPECT_EQ(kalvo::machine::pending_notifications(state).back().type, "device_arrival");
  EXPECT_EQ(run("insert-scsi sdb").status, 1) << "present already";

  Result smart = run("set-smart 0000:41:00.0 temperature=350 critical_warning=2");
  ASSERT_EQ(smart.status, 0) << smart.output;
  m = kalvo::machine::load_machine();
  EXPECT_EQ(m.nvme[0].smart.temperature, 350);
  EXPECT_EQ(m.nvme[0].smart.critical_warning, 2);
  // An unknown name, a value one above what a byte holds, an empty value and one that is not a
  // number. The options parse, so each is refused with status 1.
  for (const char* bad : {"set-smart 0000:41:00.0 warmth=1", "set-smart 0000:41:00.0 critical_warning=256",
                          "set-smart 0000:41:00.0 temperature=", "set-smart 0000:41:00.0 temperature=x1"})
    EXPECT_EQ(run(bad).status, 1) << bad;
  EXPECT_EQ(kalvo::machine::load_machine().nvme[0].smart.temperature, 350) << "a refused change changes nothing";
}

TEST_F(KalvoSimTest, SetOpalStoresOnlyTheDerivedCredential) {
  ASSERT_EQ(run("init --nvme 1 --size 128MiB").status, 0);
  Result set = run("set-opal 0000:41:00.0 --key password --locked --try-limit 3");
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_NE(set.output.find("set Opal of 0000:41:00.0: locking enabled, locked, try limit 3"), std::string::npos)
      << set.output;
  const kalvo::machine::Opal opal = kalvo::machine::load_machine().nvme[0].opal;
  EXPECT_TRUE(opal.present && opal.locking_enabled && opal.locked);
  // A fixed expected text: a change to how the credential is derived from the key fails here.
  EXPECT_EQ(opal.credential, "44bf288480c509345e58927634ce99a3f99bf7643488b3320de6601acb5ebf46");
  EXPECT_EQ(opal.try_limit, 3);
  const std::string file = kalvo::testing::TempSysroot::read(kalvo::machine::machine_dir() / "machine.yaml");
  // Searches the whole file, so the key must not be stored under any field, and no field name may
  // contain this word either.
  EXPECT_EQ(file.find("password"), std::string::npos);

  Result show = run("show");
  EXPECT_NE(show.output.find("opal 0000:41:00.0: locking enabled, locked, failed tries 0 of 3"), std::string::npos)
      << show.output;
  // Writes the running state directly, while the machine file still says locked with no tries
  // counted. `show` must prefer the state, and it takes the limit of 3 from the file.
  kalvo::machine::update_state([](nlohmann::json& s) { s["opal"]["0000:41:00.0"] = {{"locked", false}, {"tries", 2}}; });
  show = run("show");
  EXPECT_NE(show.output.find("unlocked, failed tries 2 of 3"), std::string::npos) << show.output;

  // A missing key and a negative limit are usage errors; an unknown controller is a refusal.
  EXPECT_EQ(run("set-opal 0000:41:00.0").status, 2);
  EXPECT_EQ(run("set-opal 0000:41:00.0 --key k --try-limit -1").status, 2);
  EXPECT_EQ(run("set-opal 0000:99:00.0 --key k").status, 1);
}

}  // namespace

namespace {

TEST_F(KalvoSimTest, DiskWriteAndDiskReadMoveBytesThroughTheDiskCalls) {
  const Result init = run("init --nvme 1 --size 256MiB");
  ASSERT_EQ(init.status, 0) << init.output;
  int disk = -1;
  std::uint64_t disk_size = 0;
  // Picks the namespace's disk by its kind, because the machine also has a SCSI disk and its
  // number must not be taken. The -1 above stays if none is found, and the assertion after the
  // loop stops the test before anything is written.
  for (const auto& d : kalvo::platform::list_storage_disks(kalvo::machine::load_machine(), kalvo::machine::read_state()))
    if (d.kind == kalvo::platform::StorageDisk::Kind::nvme_namespace) {
      disk = d.disk_number;
      disk_size = d.size;
    }
  ASSERT_GE(disk, 0);
  const std::filesystem::path in = std::filesystem::temp_directory_path() / "kalvo_sim_disk_in";
  const std::filesystem::path out = std::filesystem::temp_directory_path() / "kalvo_sim_disk_out";
  std::string data;
  // Multiplying by an odd number runs through all 256 byte values, zero and newline among them, so
  // a text conversion or a stop at a zero byte would show in the comparison.
  for (int i = 0; i < 12288; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  {
    std::FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // The shell connects the file to the program's standard input.
  const Result w = run("disk-write " + std::to_string(disk) + " 8192 < " + in.string());
  ASSERT_EQ(w.status, 0) << w.output;
  EXPECT_NE(w.output.find("wrote 12288 bytes at offset 8192 of disk " + std::to_string(disk)), std::string::npos)
      << w.output;
  // The data goes to the file and not into `output`, so the bytes are compared from there.
  ASSERT_EQ(run("disk-read " + std::to_string(disk) + " 8192 12288 > " + out.string()).status, 0);
  std::string back(12288, '\0');
  std::FILE* f = std::fopen(out.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Cut to what was really read, so a short file fails the comparison instead of being padded with
  // zeros.
  back.resize(std::fread(back.data(), 1, back.size(), f));
  std::fclose(f);
  EXPECT_EQ(back, data);
  // Past the disk's end: the bytes that fit are written and the rest is
  // reported, never a failure with error 0.
  const std::uint64_t last = disk_size - 4096;
  // The input has 12288 bytes but only 4096 remain before the end of the disk, so 8192 are left
  // over. The status is 1 although part of the input was written.
  const Result tail = run("disk-write " + std::to_string(disk) + " " + std::to_string(last) + " < " + in.string());
  EXPECT_EQ(tail.status, 1) << tail.output;
  EXPECT_NE(tail.output.find(fmt::format("disk {} ends at byte {}: wrote 4096 bytes at offset {}, the rest did not fit",
                                         disk, disk_size, last)),
            std::string::npos)
      << tail.output;
  EXPECT_EQ(tail.output.find("error 0"), std::string::npos) << tail.output;
  // An input of more than one call's worth that does not end on a sector
  // is refused before any of it is written, at an unaligned offset too.
  const std::string before = data;
  // 1048576 + 4096 + 100 bytes: more than 1 MiB, and 100 bytes beyond a multiple of 512. The fill
  // byte is constant, unlike the pattern on the disk, so a partial write would be visible.
  std::string big((1 << 20) + 4096 + 100, '\x5a');
  {
    std::FILE* big_in = std::fopen(in.c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), big_in);
    std::fclose(big_in);
  }
  // 8192 is a multiple of 512; 8200 is 8 bytes past it. Both starts lie in the range read back
  // below.
  for (const std::string offset : {"8192", "8200"}) {
    const Result refused = run("disk-write " + std::to_string(disk) + " " + offset + " < " + in.string());
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("nothing written"), std::string::npos) << refused.output;
    ASSERT_EQ(run("disk-read " + std::to_string(disk) + " 8192 12288 > " + out.string()).status, 0);
    std::FILE* after = std::fopen(out.c_str(), "rb");
    ASSERT_NE(after, nullptr);
    std::string kept(12288, '\0');
    kept.resize(std::fread(kept.data(), 1, kept.size(), after));
    std::fclose(after);
    EXPECT_EQ(kept, before) << "offset " << offset << ": the refused input was partly written";
  }
  EXPECT_EQ(run("disk-read " + std::to_string(disk) + " 0").status, 2);  // no length
  EXPECT_EQ(run("disk-read 99 0 4096").status, 1);                         // no such disk
  std::filesystem::remove(in);
  std::filesystem::remove(out);
}

}  // namespace
