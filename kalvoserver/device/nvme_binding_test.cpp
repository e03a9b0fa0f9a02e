/*
 * Exercises the moves of NVMe controllers between the inbox and the product driver against a
 * simulated machine. Each test asks for moves, then compares three traces: the driver named in the
 * machine's state, the captured log, and the recorded commands, whose order shows that moves did
 * not interleave. Failures come from injected faults or from a replaced driver catalogue. The
 * threading tests park one move inside its command bracket, wait until a second thread queues on
 * the binding lock, and only then let the first go on.
 */
#include "device/nvme_binding.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "device/nvme_identity.h"
#include "devices/hotplug.h"
#include "devices/nvme_drivers.h"
#include "devices/storage_devices.h"
#include "log_capture.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "sysroot.h"
#include "win/driver_catalogue.h"
#include "win/process.h"
#include "win/text.h"
#include "win/types.h"

namespace kalvo {
namespace {

using Lines = std::vector<std::string>;

// Puts a catalogue in front of the machine's that lists the controllers'
// drivers changed: without the product driver, or with the inbox INF moved.
class ChangedDriverList {
 public:
  // Both changes rely on the order of the controller's driver list: the inbox driver is its first
  // entry and the product driver its last. An empty inbox_inf leaves the inbox entry as it is.
  ChangedDriverList(bool omit_product, std::u16string inbox_inf) {
    win::DriverCatalogue c;
    // Captures by copy, because the catalogue calls this long after the constructor's parameters
    // are gone.
    c.drivers = [=](std::u16string_view id) -> std::optional<std::vector<win::CompatibleDriver>> {
      for (const machine::NvmeController& ctrl : machine::load_machine().nvme) {
        if (win::to_utf16(platform::nvme_controller_instance_id(ctrl)) != id) continue;
        auto list = platform::nvme_controller_drivers(ctrl);
        if (omit_product) list.pop_back();
        if (!inbox_inf.empty()) list.front().inf_path = inbox_inf;
        return list;
      }
      return std::nullopt;
    };
    // A catalogue that lists drivers also has to install them, so this writes the chosen driver
    // into the machine's state, where driver() reads it. It asks for no restart.
    c.install = [](std::u16string_view id, const win::CompatibleDriver& d, bool& reboot) -> win::DWORD {
      reboot = false;
      for (const machine::NvmeController& ctrl : machine::load_machine().nvme)
        if (win::to_utf16(platform::nvme_controller_instance_id(ctrl)) == id)
          platform::set_controller_driver(ctrl.bdf, platform::nvme_driver_state_name(d));
      return win::ERROR_SUCCESS;
    };
    id_ = win::add_driver_catalogue(c);
  }
  ~ChangedDriverList() { win::remove_driver_catalogue(id_); }

 private:
  int id_ = 0;
};

// Four controllers: 0 and 1 on the inbox driver, 2 and 3 on the product's.
class NvmeBindingTest : public kalvo::testing::SysrootTest {
 protected:
  // nqn_ and bdf_ are filled in the order of m_.nvme, so one index names the same controller in
  // all three. They are taken once here: a test that changes an NQN in m_ later must compute it
  // again.
  void SetUp() override {
    m_ = machine::default_machine(4, 32ull << 20);
    m_.nvme[2].driver = m_.nvme[3].driver = "kalvo";
    machine::init_machine(m_, false);
    for (const auto& c : m_.nvme) {
      nqn_.push_back(machine::controller_nqn(c));
      bdf_.push_back(c.bdf);
    }
  }

  std::string port_path(int i) { return platform::storage_port_path(m_.nvme[i]); }

  // Reads the state afresh on each call, since a move changes the machine's state and not m_,
  // which keeps the starting layout.
  std::string driver(int i) { return machine::read_state()["controllers"][bdf_[i]]["driver"]; }

  // What one move of controller i records: the command bracket around the
  // installation of the INF.
  Lines bracket(int i, const std::string& inf) {
    // Each command run through the interpreter leaves two lines, the cmd.exe call and then the
    // program without its redirection. Three commands before the move and one after it give 8
    // lines, and the installation between them makes 9.
    return {"cmd.exe /c diskperf.exe -N >nul 2>&1",
            "diskperf.exe -N",
            "cmd.exe /c taskkill /F /IM taskmgr* >nul 2>&1",
            "taskkill /F /IM taskmgr*",
            "cmd.exe /c taskkill /F /IM wmiapsrv* >nul 2>&1",
            "taskkill /F /IM wmiapsrv*",
            "DiInstallDevice " + platform::nvme_controller_instance_id(m_.nvme[i]) + " " + inf,
            "cmd.exe /c diskperf.exe -Y >nul 2>&1",
            "diskperf.exe -Y"};
  }
  static Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The trace of a move that failed before anything was installed: the 8 command lines alone.
  static Lines without_install(Lines lines) {
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("DiInstallDevice"); });
    return lines;
  }

  kalvo::testing::LogCapture log_;
  machine::Machine m_;
  std::vector<std::string> nqn_, bdf_;
};

// Controller 0 goes to the product driver and back, then controller 2 is unbound by path. The
// recorded commands are compared only at the end, so they must hold three whole brackets in the
// order of the calls.
TEST_F(NvmeBindingTest, BindAndUnbindRoundTripInsideTheCommandBracket) {
  ASSERT_EQ(bind_nvme(nqn_[0]), 0) << log_.dump();
  EXPECT_EQ(driver(0), "kalvo");
  EXPECT_TRUE(log_.contains(spdlog::level::debug,
                            "Current driver 'Standard NVM Express Controller'; kalvo_binded=false, bind to kalvo"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Compat Driver: Kalvo NVMe Controller"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Set driver to Kalvo NVMe Controller"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Setting driver done"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "bind " + nqn_[0] + " done"));
  std::string path;
  EXPECT_EQ(get_devpath_by_nqn(nqn_[0], path, true), 0) << "found among the product driver's controllers";
  EXPECT_EQ(path, port_path(0));

  ASSERT_EQ(unbind_nvme(nqn_[0]), 0) << log_.dump();
  EXPECT_EQ(driver(0), "inbox");
  const std::string disk = platform::nvme_disk_path(m_.nvme[0], m_.nvme[0].namespaces[0]);
  auto notes = machine::pending_notifications(machine::read_state());
  // The round trip leaves one removal and one arrival of the same disk, in that order: a
  // controller on the product driver shows no Windows disk.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].type + " " + notes[0].path, "device_removal " + disk);
  EXPECT_EQ(notes[1].type + " " + notes[1].path, "device_arrival " + disk);
  EXPECT_TRUE(log_.contains("Current driver 'Kalvo NVMe Controller'; kalvo_binded=true, unbind from kalvo"));
  EXPECT_TRUE(log_.contains("Set driver to Standard NVM Express Controller"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "unbind " + nqn_[0] + " done"));

  ASSERT_EQ(unbind_nvme_by_path(nqn_[2], port_path(2)), 0);
  EXPECT_EQ(driver(2), "inbox");
  EXPECT_EQ(machine::recorded_commands(),
            concat(concat(bracket(0, "oem42.inf"), bracket(0, "stornvme.inf")), bracket(2, "stornvme.inf")));
}

// These calls by NQN end at the lookup, before the binding lock and the bracket. For controller 2,
// bind_nvme finds nothing on the inbox driver, looks again on the product's and returns 0; the
// other two return the lookup's own -2.
TEST_F(NvmeBindingTest, NothingMovesWhenTheControllerIsAlreadyThereOrUnknown) {
  EXPECT_EQ(bind_nvme(nqn_[2]), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "nqn " + nqn_[2] + " binded to kalvo"));
  EXPECT_EQ(unbind_nvme(nqn_[0]), -2) << "not on the product driver";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get devpath of nqn " + nqn_[0]));
  EXPECT_EQ(bind_nvme("nqn.2014-08.org.example:none"), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get devpath of nqn nqn.2014-08.org.example:none"));
  EXPECT_TRUE(machine::recorded_commands().empty()) << "no command and no installation";

  // Asked by path, a controller already on the wanted driver is left alone.
  EXPECT_EQ(switch_nvme_driver(win::to_utf16(port_path(2)), true), 0);
  // Here the check is made inside the switch, which compares the current driver's description with
  // the wanted side. Returning 0 from there also logs the closing success line.
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Driver already binded"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Setting driver done"));
  EXPECT_EQ(driver(2), "kalvo");
}

// The move is asked by path, so the lookups by NQN call nothing the faults hit.
TEST_F(NvmeBindingTest, EachFailingStepIsLoggedAndTheBracketStillEnds) {
  struct Case {
    const char* call;
    win::DWORD error;
    int result;
    std::string text;
  } cases[] = {
      {"SetupDiCreateDeviceInfoList", win::ERROR_NOT_ENOUGH_MEMORY, -2, "SetupDiCreateDeviceInfoList failed: 8"},
      {"SetupDiOpenDeviceInterfaceW", win::ERROR_ACCESS_DENIED, -2, "SetupDiOpenDeviceInterface failed: 5"},
      {"SetupDiGetDeviceInterfaceDetailW", win::ERROR_GEN_FAILURE, -22, "SetupDiGetDeviceInterfaceDetail failed: 31"},
      {"SetupDiGetDevicePropertyW", win::ERROR_NOT_FOUND, -22, "SetupDiGetDeviceProperty failed: 1168"},
      {"SetupDiBuildDriverInfoList", win::ERROR_NOT_ENOUGH_MEMORY, -22, "SetupDiBuildDriverInfoList failed: 8"},
      {"SetupDiGetDriverInfoDetailW", win::ERROR_INVALID_DATA, -22, "SetupDiGetDriverInfoDetail failed: 13"},
      {"DiInstallDevice", win::ERROR_ACCESS_DENIED, -22, "DiInstallDevice failed: 5"},
      // A list that fails before its end is that error, not a missing driver.
      {"SetupDiEnumDriverInfoW", win::ERROR_NOT_ENOUGH_MEMORY, -22, "SetupDiEnumDriverInfo failed: 8"},
  };
  const std::string path = port_path(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The command record and the log are emptied for each case; otherwise lines from an earlier
    // case could satisfy or spoil the checks below.
    std::filesystem::remove(machine::commands_log_path());
    log_.clear();
    machine::add_fault({c.call, "", "fail", c.error, 1, 0});
    EXPECT_EQ(unbind_nvme_by_path(nqn_[2], path), c.result);
    EXPECT_TRUE(log_.contains(spdlog::level::err, c.text)) << log_.dump();
    // This message belongs to a list that was read to its end without a match. A failing call
    // returns -22 or -2 before that point.
    EXPECT_FALSE(log_.contains("No compatible driver")) << log_.dump();
    EXPECT_TRUE(log_.contains(spdlog::level::err, "unbind " + nqn_[2] + " failed"));
    // Without a device information set, switch_nvme_driver returns before its closing log line.
    // The later failures come back through switch_in_set and reach it.
    EXPECT_EQ(log_.contains("Setting driver failed"), std::string(c.call) != "SetupDiCreateDeviceInfoList")
        << "every failure but the set's own says so";
    EXPECT_EQ(driver(2), "kalvo");
    EXPECT_EQ(machine::recorded_commands(), without_install(bracket(2, ""))) << "diskperf -Y still runs";
    // An empty fault list shows that the fault was really hit, and that none is left to disturb
    // the next case.
    EXPECT_TRUE(machine::list_faults().empty());
  }
  EXPECT_EQ(unbind_nvme_by_path(nqn_[2], path), 0) << "nothing was left half done";
  EXPECT_EQ(driver(2), "inbox");
}

// The restart request does not change the result: controller 0 is on the product driver and
// bind_nvme returns 0. With the product driver taken off the list, the search for controller 1
// sees only the inbox driver, reaches the end and returns -2.
TEST_F(NvmeBindingTest, ARestartAskedForIsOnlyLoggedAndAMissingDriverIsAFailure) {
  machine::add_fault({"DiInstallDevice", "", "need_reboot", 0, 1, 0});
  EXPECT_EQ(bind_nvme(nqn_[0]), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Please reboot to finish!!!\n"));
  EXPECT_EQ(driver(0), "kalvo");

  ChangedDriverList without_product(true, {});
  log_.clear();
  EXPECT_EQ(bind_nvme(nqn_[1]), -2) << "the controller did not move";
  EXPECT_EQ(driver(1), "inbox");
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Compat Driver: Standard NVM Express Controller"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "No compatible driver to bind to kalvo"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "bind " + nqn_[1] + " failed"));
  EXPECT_TRUE(log_.contains("Setting driver failed"));
}

// The INF path is cut after its last slash and compared without regard to ASCII case, so
// StorNVMe.INF in another folder matches. The whole name has to match: stornvme.inf.bak does not.
// The inner block removes the first catalogue before the second is added.
TEST_F(NvmeBindingTest, TheInboxDriverIsKnownByItsInfFileNameInAnyFolder) {
  {
    ChangedDriverList moved(false, u"D:\\WINNT\\inf\\StorNVMe.INF");
    EXPECT_EQ(unbind_nvme(nqn_[2]), 0) << log_.dump();
    EXPECT_EQ(driver(2), "inbox");
  }
  ChangedDriverList other_file(false, u"C:\\Windows\\INF\\stornvme.inf.bak");
  EXPECT_EQ(unbind_nvme(nqn_[3]), -2) << "another file is not the inbox driver";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "No compatible driver to unbind from kalvo"));
  EXPECT_EQ(driver(3), "kalvo");
}

// Holds the first "diskperf -N" of the test until released, so one move can
// be kept inside its bracket while another thread asks for the lock.
class HeldBracket {
 public:
  HeldBracket() {
    // The handler runs on the thread that is making the move, which holds the binding lock at that
    // point. Blocking here therefore keeps the lock taken.
    win::register_simulated_program("diskperf", [this](const std::vector<std::string>& argv, std::string& out) {
      {
        std::unique_lock lock(mutex_);
        // held_ stays true once set, so later -N calls and every -Y pass straight through. The
        // second thread's move would otherwise stop here too.
        if (!held_ && argv.size() == 2 && argv[1] == "-N") {
          held_ = true;
          cv_.notify_all();
          // Waiting gives up mutex_, which lets wait_until_held and release take it. After 20
          // seconds the move goes on even if nobody releases it.
          cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        }
      }
      return machine::run_simulated_diskperf(argv, out);
    });
  }
  // The handler points at this object, so it is replaced before the object goes away. Threads that
  // may still run the command have to be joined first.
  ~HeldBracket() { win::register_simulated_program("diskperf", {}); }

  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// Polls, because the binding lock offers only a count of its waiters and nothing to wait on. Call
// it while another thread is held inside its bracket: the count rises only when a thread finds the
// lock taken. Returns false after 20 seconds.
bool wait_for_a_lock_waiter() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (binding_lock_waiters() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(NvmeBindingTest, TwoThreadsBindingAtOnceMoveOneAfterTheOther) {
  HeldBracket held;
  int first = 1, second = 1;
  std::thread a([&] { first = bind_nvme(nqn_[0]); });
  ASSERT_TRUE(held.wait_until_held());
  std::thread b([&] { second = bind_nvme(nqn_[1]); });
  // The outcome is kept and asserted only after the joins, because leaving the test with a
  // joinable std::thread would end the process.
  const bool queued = wait_for_a_lock_waiter();
  held.release();
  a.join();
  b.join();
  ASSERT_TRUE(queued) << "the second move must wait for the binding lock";
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(machine::recorded_commands(), concat(bracket(0, "oem42.inf"), bracket(1, "oem42.inf")));
}

TEST_F(NvmeBindingTest, UnconfiguredControllersGoBackUnderTheLockWithoutTheBracket) {
  // The sweep looks only at controllers on the product driver, which are 2 and 3 here. Controller
  // 2 is wanted and stays, 3 is moved, and neither the configured controller 0 nor the unknown NQN
  // causes any move.
  EXPECT_EQ(unbind_unconfigured_nvme({nqn_[2], nqn_[0] + "  ", "nqn.2014-08.org.example:gone"}), 0);
  EXPECT_EQ(driver(3), "inbox") << "not configured";
  EXPECT_EQ(driver(2), "kalvo") << "configured";
  EXPECT_EQ(driver(0), "inbox") << "configured but on the inbox driver: left for its drive to bind";
  EXPECT_EQ(machine::recorded_commands(),
            Lines{"DiInstallDevice " + platform::nvme_controller_instance_id(m_.nvme[3]) + " stornvme.inf"});

  // While a bind holds the lock, the start-up sweep waits for it.
  ASSERT_EQ(bind_nvme(nqn_[1]), 0);
  std::filesystem::remove(machine::commands_log_path());
  // Created after the bind of controller 1, so that the -N it holds is the one from thread a.
  HeldBracket held;
  std::thread a([&] { bind_nvme(nqn_[0]); });
  ASSERT_TRUE(held.wait_until_held());
  std::thread sweep([&] { unbind_unconfigured_nvme({nqn_[0], nqn_[2]}); });
  const bool queued = wait_for_a_lock_waiter();
  held.release();
  a.join();
  sweep.join();
  ASSERT_TRUE(queued) << "the sweep must wait for the binding lock";
  // By now controllers 0, 1 and 2 have been on the product driver. The sweep is given 0 and 2, so
  // only 1 goes back, and its installation is recorded after the whole bracket of controller 0.
  EXPECT_EQ(driver(1), "inbox");
  EXPECT_EQ(driver(0), "kalvo");
  EXPECT_EQ(machine::recorded_commands(),
            concat(bracket(0, "oem42.inf"),
                   Lines{"DiInstallDevice " + platform::nvme_controller_instance_id(m_.nvme[1]) +
                         " stornvme.inf"}));
}

// Two controllers of ours answering with one configured NQN: the drive keeps
// the one a lookup by that NQN finds, the other goes back like any
// unconfigured controller.
TEST_F(NvmeBindingTest, OfTwoControllersWithOneConfiguredNqnTheOneItsLookupFindsStays) {
  m_.nvme[3].subnqn = m_.nvme[2].subnqn = "nqn.2014-08.org.example:twin";
  m_.nvme[1].driver = "kalvo";
  machine::init_machine(m_, true);
  // Computed from the changed m_, since nqn_ still holds the NQNs from SetUp.
  const std::string twin = machine::controller_nqn(m_.nvme[2]);
  std::string found;
  ASSERT_EQ(get_devpath_by_nqn(twin, found, true), 0);
  // Which twin wins depends on the order of their paths, so the test asks the lookup instead of
  // assuming one. The other twin is then 5 - kept: 3 when 2 stays, 2 when 3 stays.
  const int kept = found == port_path(2) ? 2 : 3;
  ASSERT_EQ(found, port_path(kept));

  EXPECT_EQ(unbind_unconfigured_nvme({twin, machine::controller_nqn(m_.nvme[1])}), 0);
  EXPECT_EQ(driver(kept), "kalvo");
  EXPECT_EQ(driver(5 - kept), "inbox");
  EXPECT_EQ(driver(1), "kalvo");
  EXPECT_EQ(driver(0), "inbox");
  EXPECT_EQ(machine::recorded_commands(),
            Lines{"DiInstallDevice " + platform::nvme_controller_instance_id(m_.nvme[5 - kept]) + " stornvme.inf"});
}

}  // namespace
}  // namespace kalvo
