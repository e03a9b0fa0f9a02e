// Self-encrypting drives through the real programs: a RAID 1 group whose first
// member is a locked self-encrypting drive, its key stored by the
// administrator. A key that cannot be unprotected at one start costs the drive
// that start only; a drive pulled out locks itself and is unlocked and rebuilt
// when it comes back, or failed with its event when it cannot be unlocked.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

constexpr const char* kKey = "Kv-e2e-SED-key-0123456789";

// Every stored SED key value: guid -> range -> the stored bytes.
using SedValues = std::map<std::string, std::map<std::uint32_t, std::string>>;

SedValues sed_values(const kvapi::KalvoConfig& config) {
  SedValues values;
  for (const auto& [guid, ranges] : config.sed_conf().key_map())
    for (const auto& [range, stored] : ranges.range_key()) values[guid][range] = stored;
  return values;
}

std::string read_at(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string random_bytes(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

class SedDriveStoryTest : public E2eTest {
 protected:
  SedDriveStoryTest() : E2eTest(2, "128M") {}

  void SetUp() override {
    E2eTest::SetUp();
    if (HasFatalFailure()) return;
    const machine::Machine m = machine::load_machine();
    ASSERT_EQ(m.nvme.size(), 2u);
    sed_ = m.nvme[0];
    other_ = m.nvme[1];
  }

  // Locks the self-encrypting drive with its key, its failed tries at 0.
  void lock_drive() { sim({"set-opal", sed_.bdf, "--key", kKey, "--locked", "--try-limit", "5"}); }

  // "locked" or "unlocked" and the failed tries, as the machine shows them.
  std::string opal_now() {
    const std::string shown = sim({"show"}).out;
    const std::string line = fmt::format("  opal {}: locking enabled, ", sed_.bdf);
    const std::size_t at = shown.find(line);
    if (at == std::string::npos) return "no opal line in:\n" + shown;
    const std::size_t end = shown.find(" of ", at);
    return shown.substr(at + line.size(), end - at - line.size());
  }

  std::string nqn(const machine::NvmeController& c) const { return machine::controller_nqn(c); }

  std::string dg_state() {
    const json dgs = ctl_json({"list", "dg"})["Result"];
    return dgs.empty() ? std::string() : dgs[0]["State"].get<std::string>();
  }
  std::string vd_disk() {
    const json vds = ctl_json({"list", "vd"})["Result"];
    EXPECT_EQ(vds.size(), 1u) << vds.dump();
    return vds.empty() ? std::string() : disk_of(vds[0]["DevPath"]);
  }
  std::string server_log() {
    return testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"));
  }

  // The locked drive (PD0) and the other one (PD1) in a RAID 1 group with
  // one virtual drive, the key stored before the drive is taken.
  void build_group() {
    lock_drive();
    start_service();
    sysroot_.write(sysroot_.c("sed-keys.txt"), fmt::format("{},{}\n", nqn(sed_), kKey));
    ctl_ok({"edit", "config", "sed", "file", "C:\\sed-keys.txt"});
    ctl_ok({"create", "pd", nqn(sed_), nqn(other_), "-q"});
    ASSERT_EQ(pd(0)["Guid"], nqn(sed_));
    ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
    ctl_ok({"create", "vd", "0", "16MB"});
    wait_until_groups_settle();
    ASSERT_EQ(opal_now(), "unlocked, failed tries 0");
  }

  // The stored key values of kalvo.conf and of each drive's two copies.
  std::map<std::string, SedValues> stored_sed_values() {
    std::map<std::string, SedValues> copies;
    kvapi::KalvoConfig file;
    EXPECT_TRUE(file.ParseFromString(testing::TempSysroot::read(conf_path()))) << "kalvo.conf does not parse";
    copies["kalvo.conf"] = sed_values(file);
    for (const machine::NvmeController& c : {sed_, other_}) {
      const std::filesystem::path image = machine::image_path(c.namespaces.at(0).image);
      const std::uint64_t area = meta_area_offset_from_end(std::filesystem::file_size(image));
      for (const auto& [header, body] : {std::pair{kMetaHeaderArea, kMetaConfigArea},
                                        std::pair{kMetaSpareHeaderArea, kMetaSpareConfigArea}}) {
        const std::string name = fmt::format("{} {}", c.bdf, kMetadataAreas[body].name);
        const std::string bytes = read_at(image, area + kMetadataAreas[header].offset, kMetaHeaderSize);
        if (bytes.size() != kMetaHeaderSize) {
          ADD_FAILURE() << name << ": no header";
          continue;
        }
        const KalvoMetaHeader h = decode_meta_header(
            std::span<const std::uint8_t, kMetaHeaderSize>(reinterpret_cast<const std::uint8_t*>(bytes.data()), kMetaHeaderSize));
        EXPECT_TRUE(meta_magic_matches(h)) << name;
        kvapi::KalvoConfig copy;
        EXPECT_TRUE(copy.ParseFromString(read_at(image, area + kMetadataAreas[body].offset, h.KalvoConfSize))) << name;
        copies[name] = sed_values(copy);
      }
    }
    return copies;
  }

  machine::NvmeController sed_, other_;
};

// A one-shot unprotect failure at start: the drive stays locked for that run
// and an error names it; no stored copy of the key changes; the next start
// unlocks it at the first try.
TEST_F(SedDriveStoryTest, AnUnprotectFailureAtStartCostsOneStartAndNoKey) {
  ASSERT_NO_FATAL_FAILURE(build_group());
  stop_service();
  const std::map<std::string, SedValues> before = stored_sed_values();
  ASSERT_EQ(before.size(), 5u);
  for (const auto& [copy, values] : before)
    ASSERT_TRUE(values.count(nqn(sed_)) && values.at(nqn(sed_)).count(0)) << copy << " holds no key";
  EXPECT_EQ(before.at("kalvo.conf").at(nqn(sed_)).at(0).find(kKey), std::string::npos) << "stored in the clear";

  lock_drive();
  sim({"fault", "add", "CryptUnprotectData", "--mode", "fail", "--error", "5", "--count", "1"});
  start_service();
  EXPECT_EQ(pd(0)["State"], "MISSING");
  EXPECT_EQ(opal_now(), "locked, failed tries 0");
  const std::string log = server_log();
  EXPECT_NE(log.find("The SED key of " + nqn(sed_) + " range 0 cannot be unprotected now"), std::string::npos);
  EXPECT_NE(log.find("PD0: " + nqn(sed_) + " is locked and has no SED key to unlock it"), std::string::npos);
  stop_service();
  EXPECT_EQ(stored_sed_values(), before);

  start_service();
  EXPECT_NE(pd(0)["State"], "MISSING");
  EXPECT_EQ(opal_now(), "unlocked, failed tries 0");
  stop_service();
  EXPECT_EQ(stored_sed_values(), before);
}

// The drive pulled out locks itself: back in, it is unlocked with its stored
// key and rebuilt, and holds what was written before the pull and while it
// was out: with the other member pulled, it alone reads every byte back.
TEST_F(SedDriveStoryTest, APulledLockedDriveIsUnlockedAndRebuilt) {
  ASSERT_NO_FATAL_FAILURE(build_group());
  const std::string disk = vd_disk();
  const std::string before = random_bytes(40, 1 << 20), during = random_bytes(41, 1 << 20);
  disk_write(disk, 0, before);

  sim({"remove-nvme", sed_.bdf, "--wait", "30"});
  wait_for("PD0 missing", [&] { return pd(0)["State"] == "MISSING"; });
  EXPECT_EQ(opal_now(), "locked, failed tries 0");
  disk_write(disk, 4 << 20, during);

  sim({"insert-nvme", sed_.bdf, "--wait", "30"});
  wait_for("PD0 rebuilt", [&] { return pd(0)["State"] == "ONLINE" && dg_state() == "OPTIMAL"; },
           std::chrono::seconds(90));
  EXPECT_EQ(opal_now(), "unlocked, failed tries 0");

  sim({"remove-nvme", other_.bdf, "--wait", "30"});
  wait_for("PD1 missing", [&] { return pd(1)["State"] == "MISSING"; });
  EXPECT_TRUE(disk_read(disk, 0, before.size()) == before) << "bytes written before the pull";
  EXPECT_TRUE(disk_read(disk, 4 << 20, during.size()) == during) << "bytes written while the drive was out";
}

// The drive comes back and cannot be unlocked: it is failed, with the
// critical event of a failed drive and never a passing good state; the group
// stays degraded, and the stored record keeps the drive failed.
TEST_F(SedDriveStoryTest, ADriveThatComesBackAndCannotBeUnlockedIsFailed) {
  ASSERT_NO_FATAL_FAILURE(build_group());
  sim({"remove-nvme", sed_.bdf, "--wait", "30"});
  wait_for("PD0 missing", [&] { return pd(0)["State"] == "MISSING"; });
  sim({"fault", "add", "opal_set", "--match", sed_.bdf, "--mode", "fail", "--error", "1", "--count", "1"});
  sim({"insert-nvme", sed_.bdf, "--wait", "30"});
  wait_for("PD0 back", [&] { return pd(0)["State"] != "MISSING"; });
  EXPECT_EQ(pd(0)["State"], "FAILED");
  EXPECT_EQ(opal_now(), "locked, failed tries 0");
  EXPECT_EQ(dg_state(), "DEGRADED");

  const std::string events = list_all_events().out;
  const std::string removed = "Physical Drive 0 has been hot-removed.";
  ASSERT_NE(events.find(removed), std::string::npos) << events;
  const std::string since = events.substr(events.find(removed));
  EXPECT_NE(since.find("[CRITICAL] Physical Drive 0 state has transitioned from missing to failed."), std::string::npos)
      << since;
  EXPECT_EQ(since.find("Physical Drive 0 state has transitioned from missing to rebuild."), std::string::npos) << since;
  EXPECT_NE(server_log().find("PD0: " + nqn(sed_) + " came back locked and could not be unlocked"), std::string::npos);

  kvapi::KalvoConfig stored;
  ASSERT_TRUE(stored.ParseFromString(testing::TempSysroot::read(conf_path())));
  EXPECT_NE(stored.pd_map_v3().at(0).flags() & kvapi::PDF_ERROR, 0u) << "the failure is stored";
}

// A wrong stored key spends one of the drive's tries at every attempt: each
// refusal says how many are left; once none is, the drive refuses even the
// right key, and the answer says its try limit is reached (a power cycle is
// needed). A drive that comes back by hot-plug with a wrong key is warned of
// the same way.
TEST_F(SedDriveStoryTest, EachRefusalSaysTheTriesLeftAndTheReachedLimitIsNamed) {
  sim({"set-opal", sed_.bdf, "--key", kKey, "--locked", "--try-limit", "3"});
  start_service();
  auto store_key = [&](const std::string& key) {
    sysroot_.write(sysroot_.c("sed-keys.txt"), fmt::format("{},{}\n", nqn(sed_), key));
    ctl_ok({"edit", "config", "sed", "file", "C:\\sed-keys.txt"});
  };
  store_key("not-the-key");
  for (const char* left : {"(2 tries are left", "(1 try is left", "(no try is left"}) {
    const ProgramResult refused = ctl({"create", "pd", nqn(sed_), "-q"});
    EXPECT_EQ(refused.status, 233) << refused.err;
    EXPECT_NE(refused.err.find("its stored SED key did not unlock it, and the drive counted a failed try " +
                               std::string(left)),
              std::string::npos)
        << refused.err;
  }
  store_key(kKey);
  const ProgramResult locked_out = ctl({"create", "pd", nqn(sed_), "-q"});
  EXPECT_EQ(locked_out.status, 233) << locked_out.err;
  EXPECT_NE(locked_out.err.find("the drive refused to unlock because its SED try limit is reached; it takes no key "
                                "until it is power-cycled"),
            std::string::npos)
      << locked_out.err;
  EXPECT_EQ(opal_now(), "locked, failed tries 3");
}

TEST_F(SedDriveStoryTest, AHotPluggedDriveWithAWrongKeyIsWarnedOfItsTriesLeft) {
  ASSERT_NO_FATAL_FAILURE(build_group());
  sysroot_.write(sysroot_.c("sed-keys.txt"), fmt::format("{},{}\n", nqn(sed_), "not-the-key"));
  ctl_ok({"edit", "config", "sed", "file", "C:\\sed-keys.txt"});
  sim({"remove-nvme", sed_.bdf, "--wait", "30"});
  wait_for("PD0 missing", [&] { return pd(0)["State"] == "MISSING"; });
  sim({"insert-nvme", sed_.bdf, "--wait", "30"});
  const std::string warning = "PD0: " + nqn(sed_) +
                              ": its stored SED key did not unlock it and the drive counted a failed try (4 tries "
                              "are left before it locks out";
  wait_for("the warning", [&] { return server_log().find(warning) != std::string::npos; });
  EXPECT_EQ(opal_now(), "locked, failed tries 1");
}

// A drive that became self-encrypting after it was made a PD (no key was
// stored with it) locks itself when it is pulled. Back in, it is asked
// whether it is locked: without a key it cannot serve a read or write and is
// failed, a member and a spare alike; with a key stored meanwhile it is
// unlocked with that key and comes back as what it was.
struct LockedReturn {
  const char* name;
  bool spare;       // the drive is the group's hot spare, else a member
  bool key_stored;  // the key is stored after the PD was made, before the drive returns
  const char* state;
};

void PrintTo(const LockedReturn& c, std::ostream* out) { *out << c.name; }

class SedHotPlugTest : public E2eTest, public ::testing::WithParamInterface<LockedReturn> {
 protected:
  SedHotPlugTest() : E2eTest(3, "128M") {}
};

TEST_P(SedHotPlugTest, ALockedDriveComesBackOnlyWhenItCanBeUnlocked) {
  const LockedReturn& c = GetParam();
  SCOPED_TRACE(c.name);
  start_service();
  create_pds(3);
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
  ctl_ok({"create", "vd", "0", "16MB"});
  wait_until_groups_settle();
  // A spare only where it is the drive pulled: it would take a pulled member's place.
  if (c.spare) ctl_ok({"edit", "pd", "2", "hotspare", "global"});
  const auto pd = [&](int id) {
    const json pds = ctl_json({"list", "pd"})["Result"];
    for (const json& p : pds)
      if (p["PdId"] == id) return p;
    return json();
  };
  const int id = c.spare ? 2 : 0;
  const std::string guid = pd(id)["Guid"];
  std::string bdf;
  for (const machine::NvmeController& n : machine::load_machine().nvme)
    if (machine::controller_nqn(n) == guid) bdf = n.bdf;
  ASSERT_FALSE(bdf.empty()) << guid;

  sim({"set-opal", bdf, "--key", kKey, "--try-limit", "5"});
  sim({"remove-nvme", bdf, "--wait", "30"});
  wait_for("the drive missing", [&] { return pd(id)["State"] == "MISSING"; });
  ASSERT_NE(sim({"show"}).out.find(fmt::format("opal {}: locking enabled, locked", bdf)), std::string::npos);
  if (c.key_stored) {
    sysroot_.write(sysroot_.c("sed-keys.txt"), fmt::format("{},{}\n", guid, kKey));
    ctl_ok({"edit", "config", "sed", "file", "C:\\sed-keys.txt"});
  }
  sim({"insert-nvme", bdf, "--wait", "30"});
  wait_for("the drive back", [&] { return pd(id)["State"] != "MISSING"; });
  if (!c.spare && c.key_stored)
    wait_for("the member rebuilt", [&] { return pd(id)["State"] == "ONLINE"; }, std::chrono::seconds(90));
  EXPECT_EQ(pd(id)["State"], c.state);
  const std::string shown = sim({"show"}).out;
  EXPECT_NE(shown.find(fmt::format("opal {}: locking enabled, {}", bdf, c.key_stored ? "unlocked" : "locked")),
            std::string::npos) << shown;
  const std::string events = list_all_events().out;
  // The event of the failure: a member's is critical, a spare's a warning.
  const std::string failed = fmt::format("Physical Drive {} state has transitioned from missing to {}.", id,
                                         c.spare ? "unconfigure bad" : "failed");
  EXPECT_EQ(events.find(failed) != std::string::npos, !c.key_stored) << events;
  if (!c.key_stored) {
    const std::string log =
        testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"));
    EXPECT_NE(log.find(fmt::format("PD{}: {} is locked and has no SED key to unlock it", id, guid)), std::string::npos);
    kvapi::KalvoConfig stored;
    ASSERT_TRUE(stored.ParseFromString(testing::TempSysroot::read(conf_path())));
    EXPECT_NE(stored.pd_map_v3().at(id).flags() & kvapi::PDF_ERROR, 0u) << "the failure is stored";
  }
  const std::string group = ctl_json({"list", "dg"})["Result"][0]["State"];
  EXPECT_EQ(group, c.spare || c.key_stored ? "OPTIMAL" : "DEGRADED");
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SedHotPlugTest,
    ::testing::Values(LockedReturn{"MemberWithoutKey", false, false, "FAILED"},
                      LockedReturn{"MemberWithKeyStoredSince", false, true, "ONLINE"},
                      LockedReturn{"SpareWithoutKey", true, false, "UNCONFIGURED_BAD"},
                      LockedReturn{"SpareWithKeyStoredSince", true, true, "HOTSPARE"}),
    [](const ::testing::TestParamInfo<LockedReturn>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kalvo::e2e
