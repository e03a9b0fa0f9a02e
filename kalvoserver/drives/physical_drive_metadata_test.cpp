/*
 * Checks what a drive does with the metadata area behind its data area: which transfers are
 * refused, what a wipe clears, and how the stored header and configuration copy are judged. Tests
 * seed a MemoryDrive's bytes directly, then call the drive and compare return code, flags, state
 * and log text. The drive's request list shows whether a refusal came before any I/O, so it has to
 * be cleared between seeding and the call under test. check_metadata is given the expected epoch
 * and UUID, and the seeded copies differ from those in one respect at a time.
 */
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "drives/testing/memory_drive.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"
#include "log_capture.h"

namespace kalvo {
namespace {

using testing::MemoryDrive;

constexpr std::uint64_t kSectors = 8192;  // 4 MiB data area: the metadata area starts at 4194304
// Also the length of the data area in bytes, so a write of kArea + 1 bytes from offset 0 is the
// shortest one that overruns it.
constexpr std::uint64_t kArea = kSectors * 512;
// The halves differ, so passing high and low in the wrong order shows up as a mismatch.
constexpr std::uint64_t kUuidHigh = 0x2000000000000001ull, kUuidLow = 0x3000000000000002ull;

std::unique_ptr<MemoryDrive> drive(kvapi::PhysicalDriveType type = kvapi::PDT_NVME_PCI, std::uint32_t flags = 0,
                                   std::uint64_t sectors = kSectors) {
  // The id 3 is where the "PD3" in the expected log lines comes from; changing it breaks those
  // expectations.
  return std::make_unique<MemoryDrive>(testing::test_drive_config(3, "nqn.md", type, flags), sectors);
}

// Copies made here differ only in their epoch, so the cases with epochs 4, 5 and 6 test nothing
// but the epoch comparison.
std::string config_bytes(std::uint64_t epoch) {
  kvapi::KalvoConfig c;
  c.set_config_epoch(epoch);
  c.set_uuid_low(kUuidLow);
  c.set_uuid_high(kUuidHigh);
  return c.SerializeAsString();
}

// Stores the header at the start of the area and the copy 4096 bytes behind it. It does not check
// that the header describes the copy, which lets a case store a pair that disagrees. The requests
// are cleared last so that a test counts only what the drive issues afterwards.
void put(MemoryDrive& d, const KalvoMetaHeader& h, const std::string& copy) {
  const MetaHeaderBytes bytes = encode_meta_header(h);
  d.write_bytes(kArea, std::string(bytes.begin(), bytes.end()));
  d.write_bytes(kArea + 4096, copy);
  d.requests.clear();
}

// Without an area, checking, writing and wiping report success so that callers can carry on, while
// reading returns -1 because there is nothing to fill the buffer with.
TEST(PhysicalDriveMetadata, LegacyDriveHasNoArea) {
  auto d = drive(kvapi::PDT_NVME_PCI, kvapi::PDF_NO_METADATA);
  char buffer[16];
  EXPECT_EQ(d->check_metadata(1, kUuidHigh, kUuidLow), 0);
  EXPECT_EQ(d->read_metadata_area(kMetaHeaderArea, buffer, sizeof buffer), -1);
  EXPECT_EQ(d->write_metadata_area(kMetaConfigArea, buffer, sizeof buffer), 0);
  EXPECT_EQ(d->wipe_metadata(), 0);
  EXPECT_TRUE(d->requests.empty());
}

TEST(PhysicalDriveMetadata, AreaAndDriveBoundsAreCheckedBeforeAnyIo) {
  auto d = drive();
  // One byte more than the 2 MiB config sub-area (2 * 1024 * 1024 = 2097152), so one buffer serves
  // both the largest accepted write and the first refused one.
  const std::string big(2097153, 'c');
  const struct {
    const char* name;
    std::function<int()> call;
    int rc;
    // Requests the call may issue. 0 shows that a refusal or an empty transfer ended before I/O;
    // an accepted write goes out as a single request, even at 2 MiB.
    std::size_t requests;
  } cases[] = {
      {"header 4097", [&] { return d->write_metadata_area(kMetaHeaderArea, big.data(), 4097); }, -132, 0},
      {"header 4096", [&] { return d->write_metadata_area(kMetaHeaderArea, big.data(), 4096); }, 0, 1},
      {"config 2097153", [&] { return d->write_metadata_area(kMetaConfigArea, big.data(), 2097153); }, -132, 0},
      {"config 2097152", [&] { return d->write_metadata_area(kMetaConfigArea, big.data(), 2097152); }, 0, 1},
      {"read header 4097", [&] { return d->read_metadata_area(kMetaHeaderArea, nullptr, 4097); }, -132, 0},
      {"read 0", [&] { return d->read_metadata_area(kMetaConfigArea, nullptr, 0); }, 0, 0},
      {"write 0", [&] { return d->internal_write(big.data(), 0, 0); }, 0, 0},
      {"write past the data area", [&] { return d->internal_write(big.data(), 0, kArea + 1); }, -132, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or the counts of earlier cases would add up.
    d->requests.clear();
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_EQ(d->requests.size(), c.requests);
  }
  // Where the writes went: the config sub-area 4096 bytes behind the header.
  d->requests.clear();
  // ASSERT rather than EXPECT, because requests[0] is read next and exists only if the write went
  // out.
  ASSERT_EQ(d->write_metadata_area(kMetaConfigArea, "abc", 3), 0);
  EXPECT_EQ(d->requests[0].type, kInternalWrite);
  EXPECT_EQ(d->requests[0].offset, kArea + 4096);
  EXPECT_EQ(d->read_bytes(kArea + 4096, 3), "abc");

  auto small = drive(kvapi::PDT_NVME_PCI, 0, 8);  // 4096-byte data area
  std::string buffer(8192, '\0');
  // 8192 bytes fit the 2 MiB sub-area, so this refusal comes from the bounds of the small drive
  // instead.
  EXPECT_EQ(small->read_metadata_area(kMetaConfigArea, buffer.data(), 8192), -132);
  EXPECT_TRUE(small->requests.empty());
}

TEST(PhysicalDriveMetadata, FlushAndWipe) {
  auto d = drive();
  // 40000 bytes reach past the 32768 that a wipe clears, so the first byte left as 'x' shows where
  // it stops.
  d->write_bytes(kArea, std::string(40000, 'x'));
  const std::uint64_t spare = kArea + kMetadataAreas[kMetaSpareHeaderArea].offset;
  d->write_bytes(spare, std::string(4096, 'x'));
  d->requests.clear();
  EXPECT_EQ(d->flush_cache(), 0);
  ASSERT_EQ(d->requests.size(), 1u);
  EXPECT_EQ(d->requests[0].type, kInternalFlush);
  EXPECT_EQ(d->requests[0].length, 4096u);
  // A flush transfers no data, hence the zero buffer despite the length.
  EXPECT_EQ(d->requests[0].buffer, 0u);
  EXPECT_EQ(d->wipe_metadata(), 0);
  EXPECT_EQ(d->read_bytes(kArea, 32768), std::string(32768, '\0'));
  EXPECT_EQ(d->read_bytes(kArea + 32768, 1), "x");  // beyond the wiped range
  // The spare copy's header goes too: no reader may take the drive for a member.
  EXPECT_EQ(d->read_bytes(spare, 4096), std::string(4096, '\0'));

  testing::LogCapture log;
  auto missing = drive();
  missing->hot_removed();
  // Cleared after the removal, so that an empty list speaks for wipe_metadata alone.
  missing->requests.clear();
  // Skipping a missing drive counts as success, so one absent drive does not make a wipe fail.
  EXPECT_EQ(missing->wipe_metadata(), 0);
  EXPECT_TRUE(missing->requests.empty());
  EXPECT_TRUE(log.contains(spdlog::level::info, "PD3: Skip wiping PD metadata in ")) << log.dump();
}

// check_metadata over headers of every kind, written into the drive first, on
// a member whose data the configuration relies on.
TEST(PhysicalDriveMetadata, CheckTellsOursFromForeignAndStale) {
  const std::string current = config_bytes(5);
  // Builds a fresh header on each call, so a case can alter its own without affecting the others.
  auto ours = [&] { return make_meta_header(100, kUuidLow, kUuidHigh, current); };
  // Renews the header checksum after a field was changed. Without it the case would fail on the
  // checksum and never reach the check it is meant for.
  auto recrc = [](KalvoMetaHeader h) {
    h.HeaderCrc = compute_header_crc(h);
    return h;
  };
  struct Case {
    const char* name;
    std::function<void(MemoryDrive&)> prepare;
    int rc;
    // Not implied by rc: with -22 a damaged or outdated copy leaves the member online, while an
    // unreadable or foreign header, or a copy too large to read, takes it offline.
    bool offline;
    // Most failures share -22, so the message is what proves which check refused the drive.
    const char* log;
  };
  const Case cases[] = {
      {"valid and current", [&](MemoryDrive& d) { put(d, ours(), current); }, 0, false,
       "PD3: config in metadata valid and up-to-date"},
      {"header read fails", [&](MemoryDrive& d) { d.io_results = {-5}; }, -22, true,
       "PD3: failed to read metadata header; mark offline"},
      {"no magic", [&](MemoryDrive&) {}, -22, true, "PD3: invalid metadata header; mark offline"},
      {"version 7", [&](MemoryDrive& d) {
         KalvoMetaHeader h = ours();
         h.Version = 7;
         put(d, recrc(h), current);
       }, -22, false, "PD3: invalid metadata version"},
      {"header crc", [&](MemoryDrive& d) {
         KalvoMetaHeader h = ours();
         // Flips one bit and skips recrc on purpose, so that the stored checksum no longer fits
         // the header.
         h.HeaderCrc ^= 1;
         put(d, h, current);
       }, -22, false, "PD3: invalid metadata checksum"},
      {"another configuration", [&](MemoryDrive& d) {
         put(d, make_meta_header(100, kUuidLow, kUuidHigh + 1, current), current);
       }, -22, true, "PD3: config UUID mismatch; mark offline"},
      {"old format, version 7", [&](MemoryDrive& d) {
         const std::string& copy = current;
         KalvoMetaHeader h{};
         // Starts from zeros: the old format has its size in Reserved_1 and carries no checksums
         // here. That is why version 7 passes in this case but is refused in the one above.
         h.Magic = ours().Magic;
         h.Reserved_1 = static_cast<std::uint32_t>(copy.size());
         h.Version = 7;
         h.UuidHigh = 99;  // not looked at
         put(d, h, copy);
       }, 0, false, "PD3: detected old metadata format"},
      {"copy larger than its area", [&](MemoryDrive& d) {
         KalvoMetaHeader h = ours();
         // 3 << 20 is 3145728, above the 2097152 bytes of the config sub-area. The header itself
         // stays valid through recrc, so the size alone is at fault.
         h.KalvoConfSize = 3u << 20;
         put(d, recrc(h), current);
       }, -22, true, "PD3: failed to read config in metadata; mark offline"},
      {"copy crc", [&](MemoryDrive& d) {
         KalvoMetaHeader h = ours();
         // Only the copy's checksum is wrong; recrc makes the header valid again around it.
         h.KalvoConfCrc ^= 1;
         put(d, recrc(h), current);
       }, -22, false, "PD3: invalid config checksum in metadata"},
      {"copy does not parse", [&](MemoryDrive& d) {
         // The header is made from the same junk, so size and checksum agree and parsing is the
         // first step that can fail.
         const std::string junk("\xff\xff\xff\xff", 4);
         put(d, make_meta_header(100, kUuidLow, kUuidHigh, junk), junk);
       }, -22, false, "PD3: failed to parse config in metadata"},
      {"outdated", [&](MemoryDrive& d) {
         const std::string old = config_bytes(4);
         put(d, make_meta_header(100, kUuidLow, kUuidHigh, old), old);
       }, -22, false, "PD3: config in metadata valid but outdated (4 < 5)"},
      {"epoch ahead", [&](MemoryDrive& d) {
         const std::string ahead = config_bytes(6);
         put(d, make_meta_header(100, kUuidLow, kUuidHigh, ahead), ahead);
       }, -22, false, "PD3: config in metadata valid but epoch invalid (6 > 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a message logged by an earlier one cannot satisfy this one.
    testing::LogCapture log;
    // PDF_USED makes the drive a member; a free drive without a usable header would not go
    // offline.
    auto d = drive(kvapi::PDT_NVME_PCI, kvapi::PDF_USED);
    c.prepare(*d);
    EXPECT_EQ(d->check_metadata(5, kUuidHigh, kUuidLow), c.rc);
    EXPECT_EQ((d->flags() & kvapi::PDF_DISABLED) != 0, c.offline);
    EXPECT_EQ(d->state(), c.offline ? kvapi::PDS_OFFLINE : kvapi::PDS_ONLINE);
    EXPECT_TRUE(log.contains(c.log)) << log.dump();
  }
}

// A drive without a copy of this configuration (none at all, or another
// configuration's) goes offline only when the configuration keeps data on
// it. A free drive, or a member to be rebuilt from its start, is one a
// request was making when the service ended (created, taken into a new
// group, put in as a replacement): it stays as stored and takes its copy.
TEST(PhysicalDriveMetadata, ADriveWithoutACopyGoesOfflineOnlyWhenItHoldsTheConfigurationsData) {
  const std::string current = config_bytes(5);
  struct Copy {
    const char* name;
    std::function<void(MemoryDrive&)> prepare;
  };
  const Copy copies[] = {
      {"no copy", [](MemoryDrive&) {}},
      {"another configuration's copy",
       [&](MemoryDrive& d) { put(d, make_meta_header(100, kUuidLow, kUuidHigh + 1, current), current); }},
  };
  struct Role {
    const char* name;
    std::uint32_t flags;
    // 0 means nothing has been rebuilt yet, so no data is at stake; at 4096 part of the data is
    // already on the drive.
    std::uint64_t rebuild_pos;
    kvapi::PhysicalDriveState state;
    bool offline;
  };
  const Role roles[] = {
      {"free drive", 0, kNoRebuild, kvapi::PDS_UNCONFIGURED_GOOD, false},
      {"member to be rebuilt from its start", kvapi::PDF_USED | kvapi::PDF_DEGRADED, 0, kvapi::PDS_REBUILD, false},
      {"member half rebuilt", kvapi::PDF_USED | kvapi::PDF_DEGRADED, 4096, kvapi::PDS_OFFLINE, true},
      {"member", kvapi::PDF_USED, kNoRebuild, kvapi::PDS_OFFLINE, true},
  };
  // Two copies times four roles give eight checks. The expected state depends on the role alone,
  // so a foreign copy must be treated just like none.
  for (const Copy& copy : copies)
    for (const Role& role : roles) {
      SCOPED_TRACE(std::string(copy.name) + " on a " + role.name);
      testing::LogCapture log;
      PhysicalDriveConfig config = testing::test_drive_config(3, "nqn.md", kvapi::PDT_NVME_PCI, role.flags);
      config.set_rebuild_pos(role.rebuild_pos);
      // The group id appears in the "DG1" message, so only members get one.
      if (role.flags & kvapi::PDF_USED) config.set_dg_id(1);
      MemoryDrive d(config, kSectors);
      copy.prepare(d);
      // -22 in all eight combinations: a caller cannot tell from the return code whether the drive
      // went offline.
      EXPECT_EQ(d.check_metadata(5, kUuidHigh, kUuidLow), -22);
      EXPECT_EQ(d.state(), role.state);
      EXPECT_EQ((d.flags() & kvapi::PDF_DISABLED) != 0, role.offline);
      if (role.offline)
        EXPECT_TRUE(log.contains(spdlog::level::err, "PD3: DG1 names it a member, but it holds no copy of this "
                                                     "configuration; it stays offline until it is replaced"))
            << log.dump();
      else
        EXPECT_TRUE(log.contains(spdlog::level::warn, "PD3: holds no metadata copy of this configuration"))
            << log.dump();
      // Nothing is written: the copy comes with the start's save.
      for (const InternalIoRequest& request : d.requests) EXPECT_NE(request.type, kInternalWrite);
    }
}

TEST(PhysicalDriveMetadata, OversizedCopyIsRefusedBeforeAnyBufferOrRead) {
  auto d = drive();
  KalvoMetaHeader h = make_meta_header(1, kUuidLow, kUuidHigh, "");
  h.Reserved_1 = 0xFFFFFFFFu;  // old format: the size alone says how much to read
  put(*d, h, "");
  EXPECT_EQ(d->check_metadata(1, kUuidHigh, kUuidLow), -22);
  // The main header, then the spare header (none): no copy is read.
  ASSERT_EQ(d->requests.size(), 2u);
  // Both reads have the header's size, so the claimed 4294967295 bytes never became a request
  // length.
  EXPECT_EQ(d->requests[0].length, 4096u);
  EXPECT_EQ(d->requests[1].length, 4096u);
  // This drive is free (flags 0) and still goes offline, unlike a free drive that merely holds no
  // copy.
  EXPECT_EQ(d->state(), kvapi::PDS_OFFLINE);
}

// Both kinds return 0 without I/O, so a caller sees success although nothing was verified.
TEST(PhysicalDriveMetadata, DrivesWithoutMetadataToCheckAreSkipped) {
  auto fake = drive(kvapi::PDT_FAKE);
  EXPECT_EQ(fake->check_metadata(5, kUuidHigh, kUuidLow), 0);
  EXPECT_TRUE(fake->requests.empty());
  auto missing = drive();
  missing->hot_removed();
  missing->requests.clear();
  EXPECT_EQ(missing->check_metadata(5, kUuidHigh, kUuidLow), 0);
  EXPECT_TRUE(missing->requests.empty());
  // The check must not replace the missing state with one derived from the flags.
  EXPECT_EQ(missing->state(), kvapi::PDS_MISSING);
}

}  // namespace
}  // namespace kalvo
