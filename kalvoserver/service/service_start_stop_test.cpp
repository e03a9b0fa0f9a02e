// The service's start and stop with stored drives: physical drives made from
// their records in parallel, drive groups and virtual drives restored into
// the kernel driver, stripe caches linked, failed starts that leave nothing
// behind, and the stop that takes everything out again and stores the groups.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "clock/clock.h"
#include "common/event_db.h"
#include "device/install_paths.h"
#include "device/kernel_records.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/virtual_drive.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "service/testing/service_harness.h"
#include "win/paths.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

std::string request_call(std::uint32_t code) { return fmt::format("DeviceIoControl:0x{:05X}", code); }

// Whether the file holds `text`, read in pieces: the images are hundreds of
// megabytes, too large to copy whole into a string.
bool file_holds(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string window;  // the tail of the previous piece, so a match across pieces is found
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(text) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
  }
  return false;
}

bool driver_has(const char* section, int id) {
  nlohmann::json s = machine::read_state()["kdriver"][section];
  return s.is_object() && s.contains(std::to_string(id));
}

class ServiceStartTest : public kalvo::testing::ServiceHarness {
 public:  // the case tables shape the records through these
  ServiceStartTest() : ServiceHarness(3, 256ull << 20) {}

  std::string nqn(int i) const { return machine::controller_nqn(machine_.nvme[i]); }
  static std::string fake(int i) { return "kalvo.fake:" + std::to_string(i); }

  void store_pd(int pd_id, const std::string& guid, kvapi::PhysicalDriveType type, int dg_id = -1) {
    kvapi::PhysicalDriveConfig& r = (*config_->record().mutable_pd_map_v3())[pd_id];
    r.set_pd_id(pd_id);
    r.set_dg_id(dg_id);
    r.set_guid(guid);
    r.set_flags(dg_id >= 0 ? kvapi::PDF_USED : 0);
    r.set_rebuild_pos(kNoRebuild);
    r.set_pd_type(type);
  }

  // A RAID 1 group of fake drives `first` and `first` + 1.
  kvapi::DriveGroupConfig& store_dg(int dg_id, int first, std::uint32_t flags = kvapi::DGF_DIRTY) {
    kvapi::DriveGroupConfig& r = (*config_->record().mutable_dg_map())[dg_id];
    r.set_dg_id(dg_id);
    r.set_mode(kvapi::DGM_RAID1);
    r.set_block_num(1 << 20);
    r.set_flags(flags);
    r.set_sync_pos(kNoProgress);
    r.set_rebuild_speed(kvapi::RBS_HIGH);
    for (int position = 0; position < 2; ++position) {
      store_pd(first + position, fake(first + position), kvapi::PDT_FAKE, dg_id);
      (*r.mutable_physical_drives_map())[position] = fake(first + position);
    }
    return r;
  }

  // VD `vd_id` of 1024 blocks right after the ones before it.
  static void store_vd(kvapi::DriveGroupConfig& dg, int vd_id, int cache_key = -1) {
    kvapi::VirtualDriveConfig& r = (*dg.mutable_virtual_drives_map())[vd_id];
    r.set_dg_id(dg.dg_id());
    r.set_vd_id(vd_id);
    r.set_block_offset(1024ull * vd_id);
    r.set_block_num(1024);
    r.set_nqn(fmt::format("{}SER0001{:016X}", kVdNqnPrefix, vd_id));
    r.set_model("SER0001");
    r.set_serial(fmt::format("{:016X}", vd_id));
    r.set_fw_rev("0.01");
    r.set_cache_dg_vd_id(cache_key);
  }

  int init() { return service_->init(); }

  LogCapture log_;
};

// Queue pairs per PD follow the smallest present drive; a missing member
// shows the failure LED; a second record of one drive is not made twice.
TEST_F(ServiceStartTest, DrivesComeUpInParallelAndSetTheQueuePairCount) {
  machine_.nvme[0].queue_pairs = 16;
  machine_.nvme[1].queue_pairs = 8;
  start(false);
  store_pd(0, nqn(0), kvapi::PDT_NVME_PCI);
  store_pd(1, nqn(1), kvapi::PDT_NVME_PCI);
  store_pd(2, "nqn.2014-08.org.example:gone", kvapi::PDT_NVME_PCI, 0);
  store_pd(3, nqn(0), kvapi::PDT_NVME_PCI);
  ASSERT_EQ(init(), 0) << log_.dump();

  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_EQ(pds().size(), 3u);
  EXPECT_EQ(pd_qp_nr(), 8) << "the missing drive's zero queues are not counted";
  EXPECT_EQ(pds().at(nqn(0))->pd_id(), 0) << "the first record of a guid is the drive";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "PD3: guid " + nqn(0) + " is stored for another PD already"));
  EXPECT_EQ(pds().at("nqn.2014-08.org.example:gone")->state(), kvapi::PDS_MISSING);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "PD2 is missing during init, light missing LED"));
  EXPECT_FALSE(log_.contains("PD0 is missing during init"));
}

// The task's copy carries the stored key and unlocks the drive; neither the
// configuration file nor any drive image ever holds the key's bytes.
TEST_F(ServiceStartTest, SedKeyReachesTheDriveAndNoStoredCopy) {
  const std::string key = "Kv-SED-key-0123456789abcdef";
  std::uint8_t credential[32];
  const std::uint8_t salt[20] = {};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, 20, 75000, EVP_sha1(), 32, credential),
            1);
  std::string hex;
  for (std::uint8_t b : credential) hex += fmt::format("{:02x}", b);
  machine_.nvme[0].opal = {true, true, true, hex, 0};
  start(false);
  store_pd(0, nqn(0), kvapi::PDT_NVME_PCI);
  config_->set_sed_key(nqn(0), 0, key);
  ASSERT_EQ(init(), 0) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_NE(pds().at(nqn(0))->state(), kvapi::PDS_MISSING) << log_.dump();
    EXPECT_TRUE(config_->record().pd_map_v3().at(0).sed_key().empty());
  }
  stop();

  std::vector<std::filesystem::path> stored = {*win::map_path(get_config_path())};
  for (const auto& entry : std::filesystem::directory_iterator(machine::machine_dir() / "images"))
    stored.push_back(entry.path());
  const std::filesystem::path control = machine::machine_dir() / "control.bin";
  {
    std::ofstream out(control, std::ios::binary);
    out << std::string((1 << 20) - 5, '\0') << key;  // across the first piece's end
  }
  ASSERT_TRUE(file_holds(control, key)) << "the search finds a key where there is one";
  for (const auto& path : stored) EXPECT_FALSE(file_holds(path, key)) << path;
  EXPECT_FALSE(log_.contains(key));
}

// Groups come back with their VDs, their caches linked where the cache VD
// exists, the GPU kicked; the stop takes them out of the driver and stores
// them clean unless inconsistent or not stopped. The groups were stored
// clean: fake drives never answer a resynchronisation's commands.
TEST_F(ServiceStartTest, GroupsAreRestoredAndStoppedCleanUnlessTheyCannotBe) {
  start(false);
  kvapi::DriveGroupConfig& dg0 = store_dg(0, 0, 0);
  store_vd(dg0, 0);
  store_vd(dg0, 1, vd_key(0, 0));
  store_vd(dg0, 2, vd_key(3, 0));  // no such group
  store_dg(1, 2, kvapi::DGF_DIRTY | kvapi::DGF_INCONSISTENT);
  store_dg(2, 4, 0);
  ASSERT_EQ(init(), 0) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(dgs().size(), 3u);
    for (int id : {0, 1, 2}) EXPECT_TRUE(driver_has("drive_groups", id)) << id;
    KalvoDriveGroup& g = *dgs().at(0);
    ASSERT_EQ(g.vds.size(), 3u);
    EXPECT_EQ(g.members.size(), 2u);
    VirtualDrive* vd0 = g.find_vd(0);
    VirtualDrive* vd1 = g.find_vd(1);
    EXPECT_EQ(cache_users(), (std::map<int, VirtualDrive*>{{vd_key(0, 0), vd1}}));
    EXPECT_EQ(vd_caches(), (std::map<int, VirtualDrive*>{{vd_key(0, 1), vd0}}));
    EXPECT_EQ(vd1->cache_vd, vd0);
    EXPECT_EQ(vd0->cached_vd, vd1);
    EXPECT_EQ(g.find_vd(2)->cache_vd, nullptr);
    EXPECT_TRUE(log_.contains(spdlog::level::warn, "DG0/VD2: its stripe cache DG3/VD0 does not exist"));
  }
  EXPECT_TRUE(log_.contains("kick gpu thread Start: restart"));
  EXPECT_TRUE(service_->prepare_shutdown());

  machine::add_fault({request_call(IOCTL_DG_DESTROY), "", "fail", 5, 1, 0});
  stop();
  EXPECT_TRUE(driver_has("drive_groups", 0)) << "its destroy failed";
  EXPECT_FALSE(driver_has("drive_groups", 1));
  EXPECT_FALSE(driver_has("drive_groups", 2));
  const auto& stored = config_->record().dg_map();
  EXPECT_NE(stored.at(0).flags() & kvapi::DGF_DIRTY, 0u) << "not stopped: resynchronised at the next start";
  EXPECT_NE(stored.at(1).flags() & kvapi::DGF_DIRTY, 0u) << "inconsistent";
  EXPECT_EQ(stored.at(2).flags() & kvapi::DGF_DIRTY, 0u);

  // What was saved is what the file holds.
  auto reloaded = load_config(get_config_path(), config_->record().kalvo_ver());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->record().dg_map().at(2).flags() & kvapi::DGF_DIRTY, 0u);
  EXPECT_NE(reloaded->record().dg_map().at(0).flags() & kvapi::DGF_DIRTY, 0u);
}

// A RAID 5 group stored dirty (the service ended without its stop) is
// resynchronised at the next start: every row's parity is made again from
// the data, the group ends optimal with its resync flag and position cleared,
// and both state changes are in the event store.
TEST_F(ServiceStartTest, ADirtyRaid5GroupIsResynchronisedAtTheNextStart) {
  constexpr std::uint64_t kRows = 1024;
  constexpr std::size_t kRowBytes = 4096;
  start(true);
  ASSERT_EQ(init_status_, 0) << log_.dump();
  const std::vector<int> ids = add_nvme_pds(3);
  ASSERT_EQ(ids.size(), 3u);
  stop();

  // What a killed service leaves: the group's record still marked dirty.
  kvapi::DriveGroupConfig& dg = (*config_->record().mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(kvapi::DGM_RAID5);
  dg.set_block_num(kRows * 2);
  dg.set_flags(kvapi::DGF_DIRTY);
  dg.set_sync_pos(kNoProgress);
  dg.set_rebuild_speed(kvapi::RBS_HIGH);
  for (int position = 0; position < 3; ++position) {
    kvapi::PhysicalDriveConfig& pd = (*config_->record().mutable_pd_map_v3())[ids[position]];
    pd.set_dg_id(0);
    pd.set_flags(pd.flags() | kvapi::PDF_USED);
    (*dg.mutable_physical_drives_map())[position] = nqn(position);
  }
  ASSERT_EQ(config_->save(), 0);
  // Rows whose parity is wrong: noise on every member.
  std::mt19937_64 rng(27);
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    std::string bytes(kRows * kRowBytes, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::fstream out(machine::image_path(machine_.nvme[i].namespaces[0].image), std::ios::binary | std::ios::in |
                                                                                    std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    written.push_back(std::move(bytes));
  }

  // Real time from here: a sped-up clock would put the members' commands
  // past their deadline whenever the machine is busy.
  platform::set_time_scale(1);
  restart(true);
  ASSERT_EQ(init_status_, 0) << log_.dump();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(dgs().size(), 1u);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      const KalvoDriveGroup& g = *dgs().at(0);
      if (g.state == kvapi::DGS_OPTIMAL) break;
      ASSERT_EQ(g.state, kvapi::DGS_RESYNC) << log_.dump();
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the resync did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    const KalvoDriveGroup& g = *dgs().at(0);
    EXPECT_EQ(g.flags & kvapi::DGF_RESYNC, 0u);
    EXPECT_NE(g.flags & kvapi::DGF_DIRTY, 0u) << "running";
    EXPECT_EQ(g.progress, kNoProgress);
    const auto& stored = config_->record().dg_map().at(0);
    EXPECT_EQ(stored.flags() & kvapi::DGF_RESYNC, 0u) << "saved when it ended";
    EXPECT_EQ(stored.sync_pos(), kNoProgress);
  }

  // Each row: the data blocks as written, the parity block rewritten so that
  // the row's blocks XOR to zero.
  std::vector<std::string> now;
  for (int i = 0; i < 3; ++i) {
    std::ifstream in(machine::image_path(machine_.nvme[i].namespaces[0].image), std::ios::binary);
    std::string bytes(kRows * kRowBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    now.push_back(std::move(bytes));
  }
  int bad_rows = 0;
  for (std::uint64_t row = 0; row < kRows; ++row) {
    const std::size_t at = row * kRowBytes;
    int changed = 0;
    for (int i = 0; i < 3; ++i) changed += now[i].compare(at, kRowBytes, written[i], at, kRowBytes) != 0;
    bool zero = true;
    for (std::size_t b = at; b < at + kRowBytes && zero; ++b) zero = (now[0][b] ^ now[1][b] ^ now[2][b]) == 0;
    if (changed != 1 || !zero) ++bad_rows;
  }
  EXPECT_EQ(bad_rows, 0);

  std::vector<std::pair<std::int32_t, std::string>> dg_events;
  std::vector<EventRow> rows;
  ASSERT_EQ(get_event_db()->list_events(0, ~0ull, 0, rows), 0);
  for (const EventRow& e : rows)
    if (e.keys.count("dg_id") != 0 && e.keys.at("dg_id") == "0" && e.keys.count("st_old") != 0)
      dg_events.emplace_back(e.event_type, e.keys.at("st_old"));
  const std::vector<std::pair<std::int32_t, std::string>> expected{{20008, "unknown"}, {20005, "resync"}};
  EXPECT_EQ(dg_events, expected);

  // Stopped cleanly now: no resync at the start after.
  stop();
  EXPECT_EQ(config_->record().dg_map().at(0).flags() & kvapi::DGF_DIRTY, 0u);
}

// Every refused record fails the start with nothing left in the kernel
// driver and nothing of the GPU held; the service stays not ready and says
// why, in the log, in ServiceStatus and in every refused request.
struct RefusalCase {
  const char* what;
  void (*shape)(ServiceStartTest&);
  int status;  // 0: any negative status
  const char* line;
};

class RefusedStartTest : public ServiceStartTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedStartTest, FailsTheStartAndLeavesNothingInTheDriver) {
  const RefusalCase& c = GetParam();
  start(false);
  store_dg(0, 0);
  c.shape(*this);
  const int status = init();
  if (c.status != 0) {
    EXPECT_EQ(status, c.status);
  }
  EXPECT_LT(status, 0);
  EXPECT_TRUE(log_.contains(spdlog::level::err, c.line)) << log_.dump();
  EXPECT_FALSE(driver_has("drive_groups", 0)) << "a group started before is stopped again";
  EXPECT_FALSE(driver_has("drive_groups", 1));
  EXPECT_FALSE(service_->is_ready());
  EXPECT_FALSE(holds_gpu()) << "the undo actions ran";
  EXPECT_TRUE(service_->prepare_shutdown());

  EXPECT_TRUE(log_.contains(spdlog::level::err, "Service not activated: ")) << log_.dump();
  kvapi::ServiceStatusReply status_reply;
  ASSERT_TRUE(call(&kvapi::ApiCalls::ServiceStatus, kvapi::ServiceStatusRequest(), status_reply).ok());
  EXPECT_FALSE(status_reply.service_ready());
  EXPECT_NE(status_reply.start_failure().find(c.line), std::string::npos) << status_reply.start_failure();
  kvapi::PhysicalDriveListReply list;
  const grpc::Status refused = call(&kvapi::ApiCalls::PhysicalDriveList, kvapi::PhysicalDriveListRequest(), list);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "Service not activated: " + status_reply.start_failure());
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusedStartTest,
    ::testing::Values(
        RefusalCase{"member positions not dense",
                    [](ServiceStartTest& t) {
                      auto& map = *t.store_dg(1, 2).mutable_physical_drives_map();
                      map[2] = map[1];
                      map.erase(1);
                    },
                    -5, "DG1: member position 2 is outside 0-1 or repeated"},
        RefusalCase{"VD ids not dense",
                    [](ServiceStartTest& t) {
                      auto& dg = t.store_dg(1, 2);
                      ServiceStartTest::store_vd(dg, 0);
                      ServiceStartTest::store_vd(dg, 2);
                    },
                    -5, "DG1: failed to restore VD1"},
        RefusalCase{"VD refused by its group",
                    [](ServiceStartTest& t) {
                      auto& dg = t.store_dg(1, 2);
                      ServiceStartTest::store_vd(dg, 0);
                      (*dg.mutable_virtual_drives_map())[0].set_block_offset(7);
                    },
                    -5, "DG1: failed to restore VD0"},
        RefusalCase{"group refused by the kernel driver",
                    [](ServiceStartTest& t) {
                      t.store_dg(1, 2);
                      machine::add_fault({request_call(IOCTL_DG_CREATE), "", "fail", 5, 1, 0});
                    },
                    0, "Failed to create DG"}));

// A group member the configuration holds no drive record of (a change that
// stopped half-way stored it so) is a member the group lacks: the start goes
// on, the group is served degraded, and the member is a drive again, out of
// service until it is replaced. One whose device is gone is missing.
TEST_F(ServiceStartTest, AMemberWithoutADriveRecordIsAMemberTheGroupLacks) {
  start(false);
  store_dg(0, 0);
  (*store_dg(1, 2).mutable_physical_drives_map())[1] = "kalvo.fake:unknown";
  auto& lost_nvme = *store_dg(2, 4).mutable_physical_drives_map();
  lost_nvme[1] = "nqn.2014-08.org.example:gone";
  ASSERT_EQ(init(), 0) << log_.dump();
  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_EQ(dgs().size(), 3u);
  struct Lost {
    int dg_id;
    std::string guid;
    kvapi::PhysicalDriveState state;
  } lost[] = {{1, "kalvo.fake:unknown", kvapi::PDS_OFFLINE}, {2, "nqn.2014-08.org.example:gone", kvapi::PDS_MISSING}};
  for (const Lost& l : lost) {
    SCOPED_TRACE(l.guid);
    EXPECT_EQ(dgs().at(l.dg_id)->state, kvapi::DGS_DEGRADED);
    ASSERT_EQ(pds().count(l.guid), 1u);
    const auto& pd = pds().at(l.guid);
    EXPECT_EQ(pd->state(), l.state);
    EXPECT_EQ(pd->dg_id(), l.dg_id);
    EXPECT_EQ(dgs().at(l.dg_id)->members.at(1), pd);
    std::string stored;
    ASSERT_EQ(config_->get_pd_guid(pd->pd_id(), stored), 0) << "a drive record again";
    EXPECT_EQ(stored, l.guid);
    EXPECT_TRUE(log_.contains(spdlog::level::err, fmt::format("DG{}: its member {} at position 1 had no physical "
                                                              "drive record; it is PD{} again",
                                                              l.dg_id, l.guid, pd->pd_id())))
        << log_.dump();
  }
}

// A GPU still in WDDM mode is switched, and the start waits for the reboot.
TEST_F(ServiceStartTest, DriverModeSwitchNeedsAReboot) {
  machine_.gpus[0].driver_model = "WDDM";
  start(false);
  EXPECT_EQ(init(), -22);
  EXPECT_TRUE(service_->needs_reboot());
  EXPECT_FALSE(holds_gpu());
  EXPECT_EQ(init(), -22) << "a second try waits for the reboot too";
}

// A restart is a new process: it reads kalvo.conf again, so what only the
// stopped service's store held in memory is gone and a change made to the
// file meanwhile is what the new service answers with.
TEST_F(ServiceStartTest, ARestartReadsTheStoredConfigurationAnew) {
  start(true);
  ASSERT_EQ(init_status_, 0) << log_.dump();
  stop();
  const std::uint64_t stored_low = config_->record().uuid_low();
  config_->record().set_uuid_low(stored_low + 1);  // never saved
  auto file = load_config(get_config_path(), config_->record().kalvo_ver());
  ASSERT_TRUE(file);
  file->record().set_uuid_high(0x4b41);
  ASSERT_EQ(file->save(), 0);

  restart(true);
  ASSERT_EQ(init_status_, 0) << log_.dump();
  kvapi::VersionReply reply;
  ASSERT_TRUE(call(&kvapi::ApiCalls::Version, kvapi::VersionRequest(), reply).ok());
  EXPECT_EQ(reply.uuid_low(), stored_low);
  EXPECT_EQ(reply.uuid_high(), 0x4b41u);
}

// A ready service refuses a second start and changes nothing. Its dirty
// group's resynchronisation writes to fake drives that never answer: the
// stop still ends once their commands are past the deadline.
TEST_F(ServiceStartTest, SecondStartIsRefused) {
  start(false);
  store_dg(0, 0);
  ASSERT_EQ(init(), 0) << log_.dump();
  EXPECT_EQ(init(), -103);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(dgs().size(), 1u);
  EXPECT_EQ(pds().size(), 2u);
}

}  // namespace
}  // namespace kalvo
