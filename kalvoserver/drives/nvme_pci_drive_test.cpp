/*
 * Runs NVMe drive objects against a simulated machine and checks their start, refusal, hot-plug,
 * unlock, queue and health-read behaviour. A fixture edits the machine's controllers, a drive is
 * created from a configuration record, and the tests compare the drive's getters with the machine
 * state, the log, the IPC page, the queue descriptor table and the stored events. Injected faults
 * stay listed until they are used up, so an empty fault list shows that the expected requests were
 * really sent. Changes to the machine have to be in place before the fixture's set-up builds it,
 * and two drives alive in one test need different drive ids.
 */
#include "drives/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include "common/helpers.h"
#include "device/nvme_binding.h"
#include "device/nvme_identity.h"
#include "devices/hotplug.h"
#include "drives/testing/drive_machine_test.h"
#include "drives/testing/test_drive.h"
#include "eventually.h"
#include "gpu/device_tables.h"
#include "gpu/dma_space.h"
#include "gpu/ipc_page_access.h"
#include "kdriver/opal_drive.h"
#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo {
namespace {

using kalvo::testing::test_drive_config;
using kalvo::testing::DriveMachineTest;
using kalvo::testing::eventually;
using namespace kvapi;

// Kept in a constant because the faults of several tests have to name this same request.
constexpr std::uint32_t kQueryInfo = IOCTL_NVME_QUERY_INFO;

// Builds the name under which a fault matches a device request: five upper-case hex digits, padded
// with zeros, so 0x42478 gives "DeviceIoControl:0x42478".
std::string request_call(std::uint32_t code) { return fmt::format("DeviceIoControl:0x{:05X}", code); }

// The lookup with its last argument true finds a path just for a controller bound to our driver,
// so success itself is the answer and the path is dropped.
bool on_product_driver(const std::string& nqn) {
  std::string path;
  return get_devpath_by_nqn(nqn, path, true) == 0;
}

// Creates drives from the simulated controllers by index. Fixtures derived from it override
// customise to change those controllers first.
class NvmeDriveTest : public DriveMachineTest {
 protected:
  // The cast gives null when the factory made another drive type, which is why some tests assert
  // the pointer first. The drive id defaults to 0, so a second drive living in the same test
  // passes its own.
  std::shared_ptr<NVMePCIDrive> nvme(int controller, std::uint32_t flags = 0, std::int32_t pd_id = 0) {
    auto d = create(test_drive_config(pd_id, nqn(controller), PDT_NVME_PCI, flags));
    return std::dynamic_pointer_cast<NVMePCIDrive>(d);
  }
};

// Each case starts from the same acceptable record and edits it. An empty refusal text means the
// controller is usable.
TEST(NvmeDriveRules, CapabilityChecksRefuseUnsuitableControllers) {
  struct Case {
    const char* what;
    void (*edit)(NVMeDriveInfo&);
    const char* refusal;
  } cases[] = {
      {"usable", [](NVMeDriveInfo&) {}, ""},
      {"MDTS 31", [](NVMeDriveInfo& r) { r.mdts = 31; }, "nvme g has too small MDTS: 31 pages"},
      {"MPSMIN 1", [](NVMeDriveInfo& r) { r.mpsmin = 1; }, "nvme g MPSMIN is not zero(1)"},
      {"queue len 7", [](NVMeDriveInfo& r) { r.queue_len_exp = 7; }, "nvme g has too small queue len: 7"},
      {"3 queues", [](NVMeDriveInfo& r) { r.nr_io_queues = 3; }, "nvme g supports too few I/O queues: 3"},
      {"LBA shift 10", [](NVMeDriveInfo& r) { r.lba_shift = 10; }, "nvme g LBA shift not supported: 10"},
      {"LBA shift 12", [](NVMeDriveInfo& r) { r.lba_shift = 12; }, ""},
      {"first failing check wins", [](NVMeDriveInfo& r) { r.mdts = 1, r.lba_shift = 0; },
       "nvme g has too small MDTS: 1 pages"},
  };
  for (const Case& c : cases) {
    NVMeDriveInfo r{};
    // These values sit on the accepted limits: MDTS 32, queue length 8, four queues and LBA shift
    // 9 pass, while 31, 7 and 3 are refused. A limit moved by one in the strict direction
    // therefore fails the "usable" case.
    r.mdts = 32, r.mpsmin = 0, r.queue_len_exp = 8, r.nr_io_queues = 4, r.lba_shift = 9;
    c.edit(r);
    EXPECT_EQ(nvme_capability_refusal(r, "g"), c.refusal) << c.what;
  }
}

// Queue q has its completion doorbell at (2q + 1) * stride, and its four bytes must end within
// 4096. With 63 queues the last queue id is 64, so a stride of 32 puts it at 129 * 32 = 4128,
// outside the page.
TEST(NvmeDriveRules, DoorbellsMustFitTheMappedPage) {
  struct Case {
    std::uint16_t stride;
    std::uint32_t queues;
    bool forwarded;
    const char* refusal;
  } cases[] = {
      {4, 65, false, ""},
      {16, 65, false, ""},  // the last doorbell ends at byte 2100
      {32, 65, false, "nvme g doorbell stride of 32 bytes puts the doorbells of queue 65 outside the 4096-byte "
                      "doorbell page"},
      {32, 62, false, ""},  // queue 63's completion doorbell ends at byte 4068
      {32, 63, false, "nvme g doorbell stride of 32 bytes puts the doorbells of queue 64 outside the 4096-byte "
                      "doorbell page"},
      {32, 65, true, ""},  // forwarded at 4 bytes
  };
  for (const Case& c : cases) {
    NVMeDriveInfo r{};
    // The record holds the stride in bytes here, unlike the simulated controller's setting, which
    // is an exponent.
    r.doorbell_stride = c.stride;
    r.nr_io_queues = c.queues;
    EXPECT_EQ(nvme_doorbell_refusal(r, "g", c.forwarded), c.refusal) << c.stride << " " << c.queues;
  }
}

// The tries are the time-out in seconds, rounded up, with a floor of 20: 45000 ms gives 45 and
// 45001 ms gives 46. The largest 32-bit value guards the rounding, since adding 999 to it in 32
// bits would wrap to a tiny number.
TEST(NvmeDriveRules, QueryTriesAndDataSectors) {
  for (auto [timeout, tries] : {std::pair{0u, 20u}, {19000u, 20u}, {45000u, 45u}, {45001u, 46u},
                                {0xFFFFFFFFu, 4294968u}})
    EXPECT_EQ(nvme_query_tries(timeout), tries) << timeout;
  // A restriction of zero means none, and one above the drive's size of 803 has no effect. The
  // smaller of the two is rounded down: 803 becomes 800 and 501 becomes 496.
  for (auto [restricted, sectors] : {std::pair{0ull, 800ull}, {501ull, 496ull}, {900ull, 800ull}})
    EXPECT_EQ(nvme_data_sectors(803, restricted), sectors) << restricted;
}

// Follows one drive from an unbound controller to a good state, then through a bad marker and
// back.
TEST_F(NvmeDriveTest, DriveComesUpEndToEnd) {
  // The fields used here are the request, the controller it applies to, the kind of failure, an
  // error code and how often it strikes. The fourth query is answered.
  machine::add_fault({request_call(kQueryInfo), nqn(0), "not_ready", 0, 3, 0});
  // Read before the drive exists, so the later LED checks have the untouched value to compare
  // with.
  const std::uint16_t slot_before = slot_control(0);
  auto d = nvme(0, PDF_VWC_OFF);
  ASSERT_TRUE(d);
  EXPECT_TRUE(machine::list_faults().empty()) << "three not-ready answers were waited out";
  EXPECT_TRUE(on_product_driver(nqn(0)));
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_GE(d->instance(), 0);
  // 256 MiB less 64 MiB leaves 192 MiB, which is 393216 sectors of 512 bytes.
  EXPECT_EQ(d->data_sectors(), ((256ull << 20) - (64ull << 20)) / 512);
  EXPECT_EQ(d->nr_queues(), 65);
  EXPECT_EQ(d->queue_len(), 9);
  EXPECT_EQ(d->lba_shift(), 9);
  EXPECT_EQ(d->get_nsid(), 1);
  EXPECT_EQ(d->timeout_ms(), 30000u) << "the driver's time-out replaces the configured one";
  // The identify data holds the model as a 40-byte field filled up with blanks, and the getter
  // returns it untrimmed. The subtraction needs a machine model of at most 40 characters.
  EXPECT_EQ(d->model(), machine_.nvme[0].model + std::string(40 - machine_.nvme[0].model.size(), ' '));
  EXPECT_EQ(d->slot_bdf(), 0x400100u);
  EXPECT_EQ(d->pci_location(), 0x410000u);

  // The write cache was switched off and stays recorded off.
  EXPECT_FALSE(machine::read_state()["controllers"][machine_.nvme[0].bdf].value("write_cache", true));
  // Starts as true so that a getter which succeeds without writing its result is caught.
  bool cache = true;
  EXPECT_EQ(d->get_vwc(cache), 0);
  EXPECT_FALSE(cache);

  ASSERT_TRUE(d->smart_log().valid);
  // The log page counts in kelvin: 310 K is reported as 37 degrees Celsius.
  EXPECT_EQ(d->smart_log().temperature, 310 - 273);
  // Byte 3 of the NVMe health log is the available spare in percent.
  EXPECT_EQ(d->smart_log().page[3], 100);

  // A single event although the set-up has several steps: an event is stored when the state
  // changes, not at each update.
  EXPECT_EQ(kalvo::testing::stored_event_codes(), std::vector<std::int32_t>{10006});
  // The GPU side reads the state from the shared page, so the page has to agree with the object.
  EXPECT_EQ(ipc::pd_state(*page_, d->instance()), PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "PD0 created: guid " + nqn(0) + " state "));

  // The slot LED follows the state: failure while bad, back when good.
  EXPECT_EQ(d->set_marker(PDM_BAD), kPdStateChanged);
  const std::uint16_t slot_bad = slot_control(0);
  EXPECT_NE(slot_bad, slot_before);
  EXPECT_EQ(d->set_marker(PDM_GOOD), kPdStateChanged);
  EXPECT_NE(slot_control(0), slot_bad);
  // Event 10000 belongs to the unconfigured bad state, and coming back good stores 10006 a second
  // time.
  EXPECT_EQ(kalvo::testing::stored_event_codes(), (std::vector<std::int32_t>{10006, 10000, 10006}));
}

// A minimum page size exponent of 1 means pages of 8 KiB, which the capability check refuses.
class RefusedNvmeDriveTest : public NvmeDriveTest {
 protected:
  void customise(machine::Machine& m) override { m.nvme[1].mpsmin = 1; }
};

// A refusal is an orderly end and not a crash of the set-up: the object exists, reports missing
// and gives its controller back.
TEST_F(RefusedNvmeDriveTest, RefusedDriveGoesBackToTheInboxDriverAndStaysMissing) {
  auto d = nvme(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state(), PDS_MISSING);
  EXPECT_FALSE(on_product_driver(nqn(1)));
  const NVMeDriveInfo zero{};
  // The record is compared as a whole, so data kept from the refused controller would show in
  // whichever field it was left.
  EXPECT_EQ(std::memcmp(&d->drive_info(), &zero, sizeof zero), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "nvme " + nqn(1) + " MPSMIN is not zero(1)"));
  // While the drive is constructed, a refusal logs just its reason. The generic failure line
  // appears further down, when hot-plug meets the same refusal.
  EXPECT_FALSE(log_.contains("init_drive failed"));
  EXPECT_TRUE(d->smart_worker().started()) << "a refused drive still has its worker";

  // Back on the product driver, the same refusal is no successful hot-plug.
  ASSERT_EQ(bind_nvme(nqn(1)), 0);
  EXPECT_EQ(d->hot_plugged(), -19);
  EXPECT_TRUE(log_.contains(spdlog::level::err, nqn(1) + ": init_drive failed: -19"));
  EXPECT_EQ(d->state(), PDS_MISSING);
}

// The simulated setting is the exponent of the NVMe capability register: 4 << 3 = 32 bytes between
// doorbells. Both controllers get it, and forwarding on the second is the single difference
// between them.
class WideStrideNvmeDriveTest : public NvmeDriveTest {
 protected:
  void customise(machine::Machine& m) override {
    m.nvme[0].doorbell_stride = 3;  // 32 bytes
    m.nvme[1].doorbell_stride = 3;
    m.nvme[1].force_dblfwd = true;
  }
};

// Shows that the doorbell check ends in the same way as a capability refusal, and that forwarding
// avoids it.
TEST_F(WideStrideNvmeDriveTest, DoorbellsBeyondTheMappedPageRefuseTheDrive) {
  auto wide = nvme(0);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->state(), PDS_MISSING);
  EXPECT_FALSE(on_product_driver(nqn(0)));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "nvme " + nqn(0) + " doorbell stride of 32 bytes puts the doorbells of "
                                                "queue 65 outside the 4096-byte doorbell page"))
      << log_.dump();
  auto forwarded = nvme(1, 0, 1);
  EXPECT_NE(forwarded->state(), PDS_MISSING) << "forwarded doorbells use a stride of 4";
}

// One controller reports queues longer than the drive accepts, the other has forwarding demanded
// by the driver.
class DriverRecordTest : public NvmeDriveTest {
 protected:
  void customise(machine::Machine& m) override {
    m.nvme[0].queue_len_exp = 20;
    m.nvme[1].force_dblfwd = true;
  }
};

TEST_F(DriverRecordTest, LongQueuesAreCappedAndTheDriverCanForceForwarding) {
  auto capped = nvme(0);
  // The reported exponent of 20 comes out as 15, so long queues are shortened instead of being a
  // reason to refuse the drive.
  EXPECT_EQ(capped->queue_len(), 15);
  EXPECT_FALSE(capped->dblfwd());
  auto forced = nvme(1, 0, 1);
  EXPECT_TRUE(forced->dblfwd());
  // Forwarding brings kernel memory for the queues with it, although the configuration asked for
  // neither.
  EXPECT_TRUE(forced->force_kmem());
  EXPECT_TRUE(log_.contains("PD1 forced doorbell forward by driver"));
}

// At a restart the controller is ours already: the drive takes its path
// there from the bind's own lookup. Slot, location, device path and the
// identify data come out as for the drive that bound it.
TEST_F(NvmeDriveTest, ADriveWhoseControllerIsOursAlreadyComesUpAsTheOneThatBoundIt) {
  // The values are copied out because the first drive is destroyed at the end of the inner block,
  // before the second one is created.
  std::string bound_slot, bound_path;
  std::uint64_t bound_location = 0, bound_caps = 0;
  {
    auto first = nvme(0);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->state(), PDS_UNCONFIGURED_GOOD);
    bound_slot = fmt::format("{:x}", first->slot_bdf());
    bound_location = first->pci_location();
    bound_path = first->devpath();
    bound_caps = first->caps();
  }
  // Destroying the drive leaves the controller bound. Without that the second drive would bind it
  // again and the path under test would not be taken.
  ASSERT_TRUE(on_product_driver(nqn(0)));
  std::string path;
  ASSERT_EQ(get_devpath_by_nqn(nqn(0), path, true), 0);
  EXPECT_EQ(bound_path, path);
  // The first drive's messages go away here, so the line expected below has to come from the
  // second one.
  log_.clear();
  auto again = nvme(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "nqn " + nqn(0) + " binded to kalvo"));
  EXPECT_EQ(fmt::format("{:x}", again->slot_bdf()), bound_slot);
  EXPECT_EQ(again->pci_location(), bound_location);
  EXPECT_EQ(again->devpath(), path);
  EXPECT_EQ(again->caps(), bound_caps);
  EXPECT_TRUE(again->smart_log().valid) << "the SMART snapshot was read at the controller's path";
}

// Checks both sides of the limit: 19 refusals leave the 20th query to succeed, and 20 refusals use
// up the last one.
TEST_F(NvmeDriveTest, ADriveThatNeverBecomesReadyIsMissingAfterItsTries) {
  // Without a configured time-out the driver is asked 20 times.
  machine::add_fault({request_call(kQueryInfo), nqn(0), "not_ready", 0, 19, 0});
  // The drive is a temporary and is gone at the end of this statement, before the next fault is
  // added.
  EXPECT_EQ(nvme(0)->state(), PDS_UNCONFIGURED_GOOD) << "ready at the 20th try";
  machine::add_fault({request_call(kQueryInfo), nqn(1), "not_ready", 0, 20, 0});
  auto d = nvme(1, 0, 1);
  EXPECT_EQ(d->state(), PDS_MISSING);
  // Fewer than 20 queries would have left part of the fault in the list.
  EXPECT_TRUE(machine::list_faults().empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "nvme " + nqn(1) + " failed to query info"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, nqn(1) + ": init_drive failed"));
  EXPECT_TRUE(d->smart_worker().started()) << "a drive that never became ready still has its worker";
}

// In contrast to a refused controller or one that is not ready, there is no device here to read
// health data from, so no worker is started.
TEST_F(NvmeDriveTest, UnknownControllerIsMissingWithoutAWorker) {
  auto d = create(test_drive_config(3, "nqn.2014-08.org.example:none", PDT_NVME_PCI));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state(), PDS_MISSING);
  EXPECT_FALSE(std::dynamic_pointer_cast<NVMePCIDrive>(d)->smart_worker().started());
}

// The machine puts controller 1 on node 1. The offline marker makes the drive unhealthy, and the
// getter then answers -1 without asking the device.
TEST_F(NvmeDriveTest, NumaNodeOfHealthyDrives) {
  auto d = nvme(1);
  EXPECT_EQ(d->get_numa_node(), 1);
  d->set_marker(PDM_OFFLINE);
  EXPECT_EQ(d->get_numa_node(), -1);
}

// Walks removal and return, repeating each call where it has nothing to do. A repeated call
// reports that the state is already reached and is not an error.
TEST_F(NvmeDriveTest, HotRemovalAndHotPlug) {
  auto d = nvme(0);
  ASSERT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(d->hot_plugged(), kPdAlreadyInState);
  EXPECT_EQ(d->hot_removed(), 0);
  // The instance is given back on removal, so code that still needs its number has to save it
  // beforehand.
  EXPECT_EQ(d->instance(), -1);
  EXPECT_EQ(d->hot_removed(), kPdAlreadyInState);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "PD0 hotremoved in missing state "));
  EXPECT_EQ(d->hot_plugged(), 0);
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_GE(d->instance(), 0);
}

// Windows error 170 means busy and arrives here as -16. A step is asked once and then at most
// twice more.
TEST_F(NvmeDriveTest, BusyResetsAreRetriedAndThenGiveUp) {
  auto d = nvme(0);
  const std::string reset = request_call(IOCTL_PCI_NVME_RESET);
  // Two busy answers use up the first call and one retry, and the second retry succeeds.
  machine::add_fault({reset, "", "fail", 170, 2, 0});
  EXPECT_EQ(d->reset(), 0);
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
  // Three busy answers use up the whole allowance, and the drive is then treated as hot-removed.
  machine::add_fault({reset, "", "fail", 170, 3, 0});
  EXPECT_EQ(d->reset(), -16);
  EXPECT_EQ(d->state(), PDS_MISSING);
  EXPECT_EQ(d->instance(), -1);
  EXPECT_TRUE(machine::list_faults().empty());

  auto other = nvme(1, 0, 1);
  // The fault strikes once, so a retry would have succeeded and returned 0. Getting -5 proves that
  // none was made.
  machine::add_fault({request_call(IOCTL_PCI_NVME_CTRLER_DISABLE), "", "fail", 5, 1, 0});
  EXPECT_EQ(other->disable(), -5) << "only busy is asked again";
  EXPECT_EQ(other->state(), PDS_MISSING);
}

// Controller 0 is a self-encrypting drive whose key is "password"; controller
// 1 has no security protocol at all.
class SedDriveTest : public NvmeDriveTest {
 protected:
  static constexpr const char* kPasswordCredential = "44bf288480c509345e58927634ce99a3f99bf7643488b3320de6601acb5ebf46";
  // Reads locked_ while the machine is being built, so a derived fixture has to set that field
  // before the base set-up runs.
  void customise(machine::Machine& m) override {
    m.nvme[0].opal.present = true;
    m.nvme[0].opal.credential = kPasswordCredential;
    m.nvme[0].opal.locking_enabled = locked_;
    m.nvme[0].opal.locked = locked_;
  }
  // Reads the machine state anew at each call, because the drive under test changes the lock and
  // the try count.
  kdriver::OpalRuntime opal_now() const { return kdriver::opal_runtime(machine::read_state(), machine_.nvme[0]); }
  // The controller index serves as the drive id too. An empty key stands for a record without one.
  std::shared_ptr<NVMePCIDrive> with_key(int controller, const std::string& key) {
    PhysicalDriveConfig record = test_drive_config(controller, nqn(controller), PDT_NVME_PCI);
    record.set_sed_key(key);
    return std::dynamic_pointer_cast<NVMePCIDrive>(create(record));
  }
  bool locked_ = false;
};

// Covers two drives that need no unlocking. "secret" is the wrong key for controller 0, but that
// drive is not locked, so the key is not tried and does no harm.
TEST_F(SedDriveTest, AKeyForANonSelfEncryptingDriveIsIgnoredWithAWarning) {
  auto unlocked = with_key(0, "secret");
  EXPECT_EQ(unlocked->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_FALSE(log_.contains("SED unlock failed"));

  auto plain = with_key(1, "secret");
  EXPECT_EQ(plain->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_TRUE(plain->smart_worker().started());
  EXPECT_TRUE(log_.contains(spdlog::level::warn, nqn(1) + " is not a self-encrypting drive"));
  EXPECT_FALSE(log_.contains(spdlog::level::err, "SED")) << log_.dump();
  EXPECT_FALSE(log_.contains("secret")) << "the key is never logged";
}

class LockedSedDriveTest : public SedDriveTest {
 protected:
  // The order matters: the base set-up builds the machine from locked_, and setting the field
  // afterwards would leave the drive unlocked.
  void SetUp() override {
    locked_ = true;
    SedDriveTest::SetUp();
  }
};

// A locked drive is usable only once unlocked: without a key (none stored, or
// one that cannot be read now) or with a failed unlock it stays missing and
// never looks like a good drive whose reads all fail.
TEST_F(LockedSedDriveTest, ALockedDriveIsUnlockedWithItsKeyOrStaysMissing) {
  struct Case {
    const char* what;
    std::string key;
    const char* fault;  // a one-shot failure of this request on the drive, or none
    PhysicalDriveState state;
    bool unlocked;
    int tries;  // failed unlock tries the drive counts now
    const char* log;
  } cases[] = {
      {"no key", "", nullptr, PDS_MISSING, false, 0, " is locked and has no SED key to unlock it"},
      {"discovery fails", "password", "DeviceIoControl:0x42478", PDS_MISSING, false, 0, "SED unlock failed"},
      {"wrong key", "wrong", nullptr, PDS_MISSING, false, 1, "UnlockGlobalRange failed(1380)"},
      {"right key", "password", nullptr, PDS_UNCONFIGURED_GOOD, true, 0, nullptr},
  };
  // The cases share one drive, so their order counts. The wrong key leaves one failed try behind,
  // the right key brings that count back to 0, and it comes last because it leaves the drive
  // unlocked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the fault in place the lock query fails before a key is sent, which is why even the
    // right password costs no try.
    if (c.fault) machine::add_fault({c.fault, "", "fail", 31, 1, 0});
    auto d = with_key(0, c.key);
    EXPECT_EQ(d->state(), c.state) << log_.dump();
    EXPECT_EQ(!opal_now().locked, c.unlocked);
    EXPECT_EQ(opal_now().tries, c.tries);
    if (c.log) {
      EXPECT_TRUE(log_.contains(spdlog::level::err, c.log)) << log_.dump();
    }
    EXPECT_TRUE(machine::list_faults().empty());
    // This resets the pointer and so destroys the drive; it is not the controller reset. It comes
    // before the log is cleared so that the messages of the destruction do not reach the next
    // case.
    d.reset();
    log_.clear();
  }
}

// A drive that lost power while out comes back locked: its hot-plug unlocks it
// before it counts as back, or fails it when that fails (a free drive is then
// unconfigured bad, never good).
TEST_F(LockedSedDriveTest, AHotPluggedDriveIsUnlockedBeforeItComesBack) {
  auto d = with_key(0, "password");
  ASSERT_EQ(d->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  // Imitates the power loss: the drive is taken out first, then its stored state is set to locked
  // with no failed tries.
  auto relock = [&] {
    ASSERT_EQ(d->hot_removed(), 0);
    machine::update_state([&](nlohmann::json& s) { kdriver::set_opal_runtime(s, machine_.nvme[0].bdf, {true, 0}); });
  };
  relock();
  EXPECT_EQ(d->hot_plugged(), 0) << log_.dump();
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(opal_now().locked);

  // The second round differs from the first just by the failing lock query.
  relock();
  machine::add_fault({"DeviceIoControl:0x42478", "", "fail", 31, 1, 0});
  EXPECT_LT(d->hot_plugged(), 0);
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_BAD);
  EXPECT_NE(d->flags() & kvapi::PDF_ERROR, 0u);
  EXPECT_TRUE(opal_now().locked);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "PD0: " + nqn(0) + " came back locked and could not be unlocked"));
  // Frees the controller before another drive object is created for it.
  d.reset();

  // A group's member is failed, and marked for a rebuild should it ever be
  // taken back.
  PhysicalDriveConfig record = test_drive_config(0, nqn(0), PDT_NVME_PCI, PDF_USED);
  record.set_dg_id(0);
  record.set_sed_key("password");
  auto member = std::dynamic_pointer_cast<NVMePCIDrive>(create(record));
  ASSERT_EQ(member->state(), PDS_ONLINE) << log_.dump();
  ASSERT_EQ(member->hot_removed(), 0);
  machine::update_state([&](nlohmann::json& s) { kdriver::set_opal_runtime(s, machine_.nvme[0].bdf, {true, 0}); });
  machine::add_fault({"DeviceIoControl:0x42478", "", "fail", 31, 1, 0});
  EXPECT_LT(member->hot_plugged(), 0);
  EXPECT_EQ(member->state(), PDS_FAILED);
  // Both flags are set and the state is still failed, because the error flag is tested before the
  // degraded one. The degraded flag takes effect once the error is cleared: the member then has to
  // rebuild.
  EXPECT_EQ(member->flags() & (PDF_ERROR | PDF_DEGRADED), static_cast<std::uint32_t>(PDF_ERROR | PDF_DEGRADED));
  EXPECT_TRUE(opal_now().locked);
}

// ---- queues and doorbells ---------------------------------------------------------

class NvmeQueueTest : public NvmeDriveTest {
 protected:
  // The DMA space is created on the GPU, so the GPU comes first. Filling the table gives unused
  // entries the queue id 0xFFFF, which the descriptor checks rely on.
  void SetUp() override {
    NvmeDriveTest::SetUp();
    make_gpu();
    dma_ = create_dma_space(kernel_, gpu_);
    ASSERT_TRUE(dma_) << log_.dump();
    fill_nvme_qps();
  }

  // Checks the descriptors reset_qps wrote for `d`, and that no other entry
  // changed.
  void expect_descriptors(KalvoPhysicalDrive& d, const PageDesc& doorbells, std::uint32_t stride) {
    std::set<int> entries;
    d.reset_qps(entries);
    const int i = d.instance();
    std::set<int> expected;
    for (int q = 1; q <= 65; ++q) expected.insert(65 * i + q - 1);
    EXPECT_EQ(entries, expected);
    auto qps = nvme_qps();
    for (int q = 1; q <= 65; ++q) {
      const NVMeQPDesc& qp = qps[65 * i + q - 1];
      EXPECT_EQ(qp.qid, q);
      // Submission and completion doorbells alternate. With a stride of 4, queue 1 has them at
      // bytes 8 and 12, and queue 65 at 520 and 524.
      EXPECT_EQ(qp.sq_db_h, doorbells.host_addr + 2ull * q * stride);
      EXPECT_EQ(qp.cq_db_d, doorbells.device_addr + (2ull * q + 1) * stride);
      EXPECT_EQ(qp.sq_addr_p, dma_->get_pd_sq_page(i, q, d.force_kmem()).phys_addr);
      EXPECT_EQ(qp.cq_addr_p, dma_->get_pd_cq_page(i, q, d.force_kmem()).phys_addr);
      // A controller writes phase 1 on its first pass through a completion queue, so a fresh
      // descriptor has to wait for that value.
      EXPECT_EQ(qp.phase, 1);
    }
    EXPECT_EQ(qps[65 * i + 65].qid, 0xFFFF) << "the next drive's entries stay untouched";
  }
};

// Without forwarding the GPU writes to the controller's own doorbells, which start 4096 bytes into
// its register space.
TEST_F(NvmeQueueTest, MappedDoorbellsWithoutForwarding) {
  // Taken before the drive maps anything, as the number to which the count has to return.
  const std::size_t mappings = gpu_->mapping_count();
  auto d = nvme(0);
  d->join_dg(0, false);
  d->setup_dblfwd();
  ASSERT_TRUE(d->dbl_map().valid()) << log_.dump();
  EXPECT_EQ(d->get_dbl_addr().phys_addr, d->drive_info().register_space + 4096);
  EXPECT_EQ(d->get_dbl_stride(), 4u);
  expect_descriptors(*d, d->dbl_map(), 4);
  d->clear_dblfwd();
  EXPECT_FALSE(d->dbl_map().valid());
  EXPECT_EQ(gpu_->mapping_count(), mappings) << log_.dump();
}

TEST_F(NvmeQueueTest, ForwardedDoorbellsThroughTheDmaSpace) {
  auto d = nvme(0, PDF_DBLFWD);
  ASSERT_TRUE(d->dblfwd() && d->force_kmem());
  EXPECT_EQ(d->get_dbl_addr().phys_addr, dma_->get_pd_dbl_page(d->instance()).phys_addr);
  d->join_dg(2, false);
  d->setup_dblfwd();
  // Saved as text because it is a key in the JSON state, and saved now because the hot removal
  // below resets the instance.
  const std::string instance = std::to_string(d->instance());
  auto forwarding = [&] { return machine::read_state()["kdriver"]["doorbell_forwarding"]; };
  ASSERT_TRUE(forwarding().contains(instance)) << log_.dump();
  EXPECT_EQ(forwarding()[instance]["dg"], 2);
  expect_descriptors(*d, dma_->get_pd_dbl_page(d->instance()), 4);

  // Hot removal takes the instance; clearing still reaches the right one.
  d->hot_removed();
  d->clear_dblfwd();
  EXPECT_FALSE(forwarding().contains(instance));
}

// Tries a value on either side of the range: -1, which a drive outside a group has, and 4. Group 2
// was accepted in the test above.
TEST_F(NvmeQueueTest, ForwardingOutsideADriveGroupMakesTheDriveMissing) {
  for (std::int32_t dg : {-1, 4}) {
    auto d = nvme(0, PDF_DBLFWD);
    d->join_dg(dg, false);
    d->setup_dblfwd();
    EXPECT_EQ(d->state(), PDS_MISSING);
    EXPECT_TRUE(log_.contains(fmt::format("PD0 incorrect DG id: {}", dg)));
  }
  // Neither attempt may have reached the driver, so even the table's own key is absent.
  EXPECT_FALSE(machine::read_state()["kdriver"].contains("doorbell_forwarding"));
}

// The last queue id is one above the queue count but at most 65: 4 queues end at id 5, 64 queues
// at 65, and 65 queues at 65 as well.
TEST_F(NvmeQueueTest, QueueIdsFollowTheQueueCountUpToSixtyFive) {
  for (auto [queues, last_qid] : {std::pair{4, 5}, {64, 65}, {65, 65}}) {
    kalvo::testing::TestDrive d(kalvo::testing::test_drive_config(3, "kalvo.fake:3"));
    d.set_dma_space(dma_);
    d.set_instance(3);
    d.set_geometry(queues, 8);
    d.update_state(kPdDerive);
    std::set<int> entries;
    d.reset_qps(entries);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(last_qid)) << queues;
    // Instance 3 starts at entry 195, so with 4 queues its last entry is 199, and with 65 queues
    // it is 259.
    EXPECT_EQ(*entries.begin(), 65 * 3);
    EXPECT_EQ(*entries.rbegin(), 65 * 3 + last_qid - 1);
  }
}

// A member leaving its group takes its queue descriptors out of the table,
// those of the instance they were written for even after a hot removal took
// the instance away, so no launch links queues whose doorbells are gone.
TEST_F(NvmeQueueTest, ALeavingDriveTakesItsDescriptorsOut) {
  auto d = nvme(0);
  d->join_dg(0, false);
  d->setup_dblfwd();
  std::set<int> written;
  d->reset_qps(written);
  // Saved before the removal, since the table has to be checked at the old instance's entries.
  const int i = d->instance();
  d->hot_removed();
  // The 7 is there beforehand to show that the call adds to the caller's set and does not replace
  // it.
  std::set<int> cleared{7};
  d->clear_qps(cleared);
  written.insert(7);
  EXPECT_EQ(cleared, written);
  for (int q = 1; q <= 65; ++q) EXPECT_EQ(nvme_qps()[65 * i + q - 1].qid, 0xFFFF) << q;
  std::set<int> again;
  d->clear_qps(again);
  EXPECT_TRUE(again.empty()) << "nothing left to take out";
}

// The set comes back exactly as it was passed in, so a caller collecting the entries of several
// drives loses nothing.
TEST_F(NvmeQueueTest, MissingDriveWritesNoDescriptors) {
  auto d = nvme(0);
  d->hot_removed();
  std::set<int> entries{7};
  d->reset_qps(entries);
  EXPECT_EQ(entries, std::set<int>{7});
}

// The mapping is not cleared by hand: the removal leaves it in place, and the destructor has to
// release it.
TEST_F(NvmeQueueTest, DestroyingAMissingDriveReleasesItsDoorbellMapping) {
  const std::size_t mappings = gpu_->mapping_count();
  auto d = nvme(0);
  d->setup_dblfwd();
  ASSERT_TRUE(d->dbl_map().valid());
  d->hot_removed();
  d.reset();
  // Unmapping is queued, so the count is not final until the queue has been flushed.
  gpu_->flush_unmap_queue();
  EXPECT_EQ(gpu_->mapping_count(), mappings);
}

// ---- SMART worker -----------------------------------------------------------------

TEST_F(NvmeDriveTest, HeldWorkerReadsNothingUntilResumed) {
  auto d = nvme(0);
  auto shared = d->smart_worker().state();
  // Over 64 worker rounds pass without a read while held.
  for (int i = 0; i < 80; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard lock(shared->mutex);
    EXPECT_FALSE(shared->smart_snapshot.valid);
  }
  // The new temperature differs from the 310 K seen at set-up, so 57 degrees can only come from a
  // read made after this change.
  platform::set_smart(machine_.nvme[0].bdf, {"temperature=330"});
  d->resume_smart();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mutex);
    return shared->smart_snapshot.valid;
  }));
  // False means that the drive was not declared removed. The same call copies the worker's
  // snapshot into the drive, so it has to precede the temperature check.
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->smart_log().temperature, 330 - 273) << "the worker's copy is published";
}

// Tests the limit from both sides: a read hanging for 60 seconds is tolerated, one hanging for 61
// is not.
TEST_F(NvmeDriveTest, HungSmartReadDeclaresTheDriveRemovedAfterSixtyOneSeconds) {
  auto d = nvme(0);
  // Used again after the drive is destroyed, so the worker's state must not depend on the drive's
  // lifetime.
  auto shared = d->smart_worker().state();
  // A count of -1 keeps the fault active until the faults are cleared, which is what holds the
  // read.
  machine::add_fault({"smart_read", machine_.nvme[0].bdf, "hang", 0, -1, 0});
  d->resume_smart();
  std::int32_t started = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mutex);
    // Copied under the lock because the worker writes it. Zero means that no read has begun yet.
    started = shared->smart_started_at;
    return started != 0;
  }));
  auto advance_to = [&](std::int64_t seconds) {
    while (monotonic_seconds() - started < seconds) platform::sleep_ms(100);
  };
  advance_to(60);
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
  advance_to(61);
  EXPECT_TRUE(d->check_smart());
  EXPECT_EQ(d->state(), PDS_MISSING);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "PD0: Failed to update S.M.A.R.T. (timedout)"));

  // Destruction does not wait for the stuck read beyond its deadline.
  const auto before = platform::steady_now();
  d.reset();
  EXPECT_LE(platform::steady_now() - before, std::chrono::seconds(6));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "PD0: SMART worker thread did not stop in time"));
  EXPECT_TRUE(log_.contains("PD0 destroyed: guid " + nqn(0)));

  // Once the read returns, the left-behind worker ends on its own.
  machine::clear_faults();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mutex);
    return shared->thread_ended;
  }));
}

// A failed read is not a hanging one: it neither removes the drive nor overwrites the last good
// data.
TEST_F(NvmeDriveTest, FailedSmartReadKeepsTheLastSnapshot) {
  auto d = nvme(0);
  auto shared = d->smart_worker().state();
  machine::add_fault({"smart_read", machine_.nvme[0].bdf, "fail", 1117, 1, 0});
  d->resume_smart();
  // The fault strikes once, so the empty list shows that the worker has made the failing read.
  ASSERT_TRUE(eventually([] { return machine::list_faults().empty(); }));
  EXPECT_FALSE(d->check_smart());
  EXPECT_EQ(d->smart_log().temperature, 310 - 273) << "the snapshot taken at set-up stays";
}

// Offline and missing drives are both passed over, so the check cannot report a removal for a
// drive that is already out of use.
TEST_F(NvmeDriveTest, SmartCheckOfAnUnhealthyDriveIsFalse) {
  auto d = nvme(0);
  d->set_marker(PDM_OFFLINE);
  EXPECT_FALSE(d->check_smart());
  d->hot_removed();
  EXPECT_FALSE(d->check_smart());
}

}  // namespace
}  // namespace kalvo
