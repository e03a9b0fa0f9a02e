#include "internal/subcmd/restore/config_scan.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/subcmd/restore/testing/meta_image.h"
#include "kalvoapi/meta_header.h"
#include "win/types.h"

namespace kalvoctl::restore {
namespace {

using testing::HeaderBytes;
using testing::HeaderFields;
using testing::MemoryDisk;

constexpr std::uint64_t kMiB = 1ull << 20;
const std::string kPath = "\\\\.\\PhysicalDrive1";

std::string config_bytes(std::uint64_t epoch) {
  ::kvapi::KalvoConfig config;
  config.set_config_epoch(epoch);
  config.set_config_ver(4);
  return config.SerializeAsString();
}

// A configuration whose drive PD0 is restricted so that its metadata area
// begins at byte `area` of its disk.
std::string restricted_config_bytes(std::uint64_t epoch, std::uint64_t area) {
  ::kvapi::KalvoConfig config;
  config.set_config_epoch(epoch);
  config.set_config_ver(4);
  ::kvapi::PhysicalDriveConfig& pd = (*config.mutable_pd_map_v3())[0];
  pd.set_pd_id(0);
  pd.set_guid("nqn.2014-08.org.example:pd0");
  pd.set_restricted_nr_sects(area / 512);
  return config.SerializeAsString();
}

struct Scan {
  std::optional<KalvoConfigInfo> info;
  std::string out, err;
};

Scan scan(MemoryDisk& disk) {
  std::ostringstream out, err;
  Scan s;
  s.info = ScanDisk(kPath, disk, out, err);
  s.out = out.str();
  s.err = err.str();
  return s;
}

// A 256 MiB disk of 512-byte blocks with a header and copy where they belong.
MemoryDisk disk_with(const HeaderFields& fields, const std::string& copy, std::uint64_t length = 256 * kMiB,
                     std::uint32_t block = 512) {
  MemoryDisk disk(block, length / block);
  const std::uint64_t at = testing::HeaderOffsetFor(length);
  disk.Place(at, HeaderBytes(fields, copy));
  disk.Place(at + 4096, copy);
  return disk;
}

TEST(RestoreScan, AGoodCopyBecomesACandidate) {
  MemoryDisk disk = disk_with({}, config_bytes(7));
  Scan s = scan(disk);
  ASSERT_TRUE(s.info) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.info->Devpath, kPath);
  EXPECT_EQ(s.info->Timestamp, 1700000000);
  EXPECT_EQ(s.info->Uuid, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(s.info->Config.config_epoch(), 7u);
  // The main header and copy, then the spare header (none here).
  EXPECT_EQ(disk.reads, (std::vector<kalvo::win::DWORD>{4096, 4096, 4096}));
}

TEST(RestoreScan, TheHeaderLiesAtTheLengthRoundedTo4096Minus64MiB) {
  // 256 MiB + 1024 bytes: an unaligned length reads at 192 MiB, not 1024 further.
  MemoryDisk disk = disk_with({}, config_bytes(1), 256 * kMiB + 1024);
  EXPECT_TRUE(scan(disk).info);
  EXPECT_EQ(HeaderOffset(512, (256 * kMiB + 1024) / 512), 192 * kMiB);
  EXPECT_EQ(HeaderOffset(4096, 256 * kMiB / 4096), 192 * kMiB);
  EXPECT_EQ(HeaderOffset(512, 64 * kMiB / 512), std::nullopt);
}

TEST(RestoreScan, AConfigOf5000BytesReads8192AndChecksTheFirst5000) {
  std::string copy;
  for (std::size_t key = 4900; copy.size() != 5000; ++key) {
    ::kvapi::KalvoConfig config;
    (*config.mutable_pd_map())[std::string(key, 'k')].set_guid("nqn.a");
    copy = config.SerializeAsString();
  }
  MemoryDisk disk = disk_with({}, copy);
  disk.Place(testing::HeaderOffsetFor(256 * kMiB) + 4096 + 5000, std::string(3192, '\x5a'));  // garbage behind
  Scan s = scan(disk);
  EXPECT_TRUE(s.info) << s.err;
  EXPECT_EQ(disk.reads, (std::vector<kalvo::win::DWORD>{4096, 8192, 4096}));
}

TEST(RestoreScan, DisksWithoutAUsableCopyAreSkippedWithTheirReason) {
  const std::string copy = config_bytes(1);
  struct Case {
    const char* name;
    MemoryDisk disk;
    std::string skip;
  };
  HeaderFields no_magic;
  no_magic.magic = "KalvoTech Magi";
  HeaderFields bad_crc;
  bad_crc.conf_crc = testing::Crc32(copy) ^ 1;
  HeaderFields too_big;
  too_big.conf_size = 2 * kMiB + 1;
  const std::string undecodable = "\xff\xff\xff\xff";

  MemoryDisk byte63 = disk_with({}, copy);
  std::string header = HeaderBytes({}, copy);
  const std::uint32_t stored = testing::Crc32(header.substr(0, 64));
  header[63] ^= 0x40;  // the top byte of the copy's CRC
  byte63.Place(testing::HeaderOffsetFor(256 * kMiB), header);
  const std::uint32_t computed = testing::Crc32(header.substr(0, 64));

  std::vector<Case> cases;
  cases.push_back({"no magic", disk_with(no_magic, copy), "no config found"});
  cases.push_back({"byte 63", byte63, "header CRC mismatch (" + std::to_string(computed) + " != " + std::to_string(stored) + ")"});
  cases.push_back({"config crc", disk_with(bad_crc, copy),
                   "config CRC mismatch (" + std::to_string(testing::Crc32(copy)) + " != " +
                       std::to_string(testing::Crc32(copy) ^ 1) + ")"});
  cases.push_back({"undecodable", disk_with({}, undecodable), "failed to decode config"});
  cases.push_back({"over 2 MiB", disk_with(too_big, copy), "config size 2097153 above the 2097152-byte maximum"});
  cases.push_back({"block 0", MemoryDisk(0, 100000), "block length 0 does not divide 4096"});
  cases.push_back({"block 3000", MemoryDisk(3000, 100000), "block length 3000 does not divide 4096"});
  cases.push_back({"small", MemoryDisk(512, 64 * kMiB / 512), "disk smaller than the 64 MiB its metadata area needs"});
  for (Case& c : cases) {
    Scan s = scan(c.disk);
    EXPECT_FALSE(s.info) << c.name;
    EXPECT_EQ(s.err, "Skip " + kPath + ": " + c.skip + "\n") << c.name;
  }
  // Nothing larger than the sub-area is read: the main header, then the
  // spare header (none here).
  MemoryDisk big = disk_with(too_big, copy);
  scan(big);
  EXPECT_EQ(big.reads, (std::vector<kalvo::win::DWORD>{4096, 4096}));
}

// Behind a restricted data area: read when the end of the disk holds no copy,
// only for limits the disk reaches, and the skip line names what lay there.
TEST(RestoreScan, RestrictedDataAreasAreReadWhenTheEndHoldsNoCopy) {
  constexpr std::uint64_t kSectors = 250001, kAt = 250000 * 512ull;  // rounded down to 8 sectors
  const std::string copy = restricted_config_bytes(3, kAt);
  HeaderFields bad_crc;
  bad_crc.conf_crc = testing::Crc32(copy) ^ 1;
  struct Case {
    const char* name;
    std::uint64_t at;  // where the copy lies; 0 for nowhere
    HeaderFields fields;
    std::set<std::uint64_t> restricted;
    bool found;
    std::string skip;
  };
  const Case cases[] = {
      {"behind the restricted area", kAt, {}, {1000000, kSectors}, true, ""},
      {"no limit named", kAt, {}, {}, false, "no config found"},
      {"a limit beyond the disk", 0, {}, {256 * kMiB / 512 + 8}, false, "no config found"},
      {"a broken copy there", kAt, bad_crc, {kSectors}, false, "config CRC mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk(512, 256 * kMiB / 512);
    if (c.at) {
      disk.Place(c.at, HeaderBytes(c.fields, copy));
      disk.Place(c.at + 4096, copy);
    }
    std::ostringstream out, err;
    const auto info = ScanDisk(kPath, disk, out, err, c.restricted);
    EXPECT_EQ(info.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(info->Config.config_epoch(), 3u);
    } else {
      EXPECT_EQ(err.str().rfind("Skip " + kPath + ": " + c.skip, 0), 0u) << err.str();
    }
  }
}

// A drive made with a restricted size: the place every reader looks holds a
// locator naming its area, or, when the area reaches into that place, the
// area begins just before it. Either leads to the copy with no configuration
// naming the size; a locator that is damaged or names nothing leads nowhere.
TEST(RestoreScan, ARestrictedDrivesCopyIsFoundFromTheDisksEnd) {
  const std::uint64_t end = testing::HeaderOffsetFor(256 * kMiB);
  constexpr std::uint64_t kFar = 150 * kMiB - 64 * kMiB;  // a 256 MiB drive made with --size 150MiB
  std::string broken_locator = testing::LocatorBytes(kFar);
  broken_locator[24] ^= 1;
  struct Case {
    const char* name;
    std::uint64_t at;     // where the area lies
    std::string at_end;   // what lies at the end area (a locator), if anything
    bool found;
  };
  const Case cases[] = {
      {"a locator names the area", kFar, testing::LocatorBytes(kFar), true},
      {"the area reaches into the end area", end - 1 * kMiB, "", true},
      {"the area reaches a block short of the end", end - 4096, "", true},
      {"a locator whose CRC fails", kFar, broken_locator, false},
      {"a locator naming no area", kFar + 4096, testing::LocatorBytes(kFar + 8192), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk(512, 256 * kMiB / 512);
    const std::string copy = restricted_config_bytes(5, c.at);
    disk.Place(c.at, HeaderBytes({}, copy));
    disk.Place(c.at + 4096, copy);
    if (!c.at_end.empty()) disk.Place(end, c.at_end);
    Scan s = scan(disk);
    ASSERT_EQ(s.info.has_value(), c.found) << s.err;
    if (c.found) EXPECT_EQ(s.info->Config.config_epoch(), 5u);
    else EXPECT_EQ(s.err, "Skip " + kPath + ": no config found\n");
  }
}

TEST(RestoreScan, FailingCallsNameTheStep) {
  MemoryDisk open = disk_with({}, config_bytes(1));
  open.open_error = kalvo::win::ERROR_ACCESS_DENIED;
  EXPECT_EQ(scan(open).err, "Skip " + kPath + ": CreateFile() failed: Access is denied.\n");
  MemoryDisk capacity = disk_with({}, config_bytes(1));
  capacity.capacity_error = kalvo::win::ERROR_NOT_READY;
  Scan s = scan(capacity);
  EXPECT_EQ(s.out, "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=The device is not ready.\n");
  EXPECT_EQ(s.err, "Skip " + kPath + ": QueryDiskSizeByHandle() failed: The device is not ready.\n");
  MemoryDisk seek = disk_with({}, config_bytes(1));
  seek.seek_error = kalvo::win::ERROR_NEGATIVE_SEEK;
  EXPECT_NE(scan(seek).err.find(": SeekFile() failed: "), std::string::npos);
  MemoryDisk read = disk_with({}, config_bytes(1));
  read.read_error = kalvo::win::ERROR_CRC;
  EXPECT_EQ(scan(read).err, "Skip " + kPath + ": ReadFile() failed: Data error (cyclic redundancy check).\n");
}

// A save writes the spare copy (configuration, then header) and then the main
// one the same way. Stopped after any of those writes, the disk still gives a
// whole copy, the old one or the new one, and never an older one than a
// finished write left.
TEST(RestoreScan, ASaveStoppedAfterAnyWriteLeavesAWholeCopy) {
  constexpr std::uint64_t kLength = 256 * kMiB;
  const std::uint64_t at = testing::HeaderOffsetFor(kLength);
  const std::uint64_t spare = at + 4096 + 2 * kMiB;
  const std::string old_copy = config_bytes(7), new_copy = config_bytes(8);
  HeaderFields new_fields;
  new_fields.timestamp = 1700000100;
  const std::vector<std::pair<std::uint64_t, std::string>> writes = {
      {spare + 4096, new_copy},
      {spare, HeaderBytes(new_fields, new_copy)},
      {at + 4096, new_copy},
      {at, HeaderBytes(new_fields, new_copy)},
  };
  const std::uint64_t epochs_after[] = {7, 7, 8, 8, 8};
  for (std::size_t done = 0; done <= writes.size(); ++done) {
    SCOPED_TRACE(std::to_string(done) + " writes done");
    MemoryDisk disk = disk_with({}, old_copy, kLength);
    for (std::size_t i = 0; i < done; ++i) disk.Place(writes[i].first, writes[i].second);
    Scan s = scan(disk);
    ASSERT_TRUE(s.info) << s.err;
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.info->Config.config_epoch(), epochs_after[done]);
  }
}

// A drive restricted to a little less than its disk: its area (here at
// 190 MiB of a disk whose end area is at 192 MiB) has no locator, and the
// window before the end area that is searched for it begins inside the
// drive's data area. A copy there counts only where its own configuration
// puts an area, and the newest such copy wins; header blocks in the data area
// (a copy planted through a virtual drive) are data.
TEST(RestoreScan, AWindowCopyCountsOnlyWhereItsOwnSizePutsItAndTheNewestWins) {
  constexpr std::uint64_t kLength = 256 * kMiB;
  constexpr std::uint64_t kArea = 190 * kMiB;
  const std::uint64_t end = testing::HeaderOffsetFor(kLength);
  ASSERT_LT(kArea, end);
  ASSERT_GT(kArea + kalvo::kMetaAreaBytes, end);
  HeaderFields older, newer, newest;
  older.timestamp = 1700000000;
  newer.timestamp = 1700000100;
  newest.timestamp = 1800000000;
  struct Piece {
    std::uint64_t at;
    HeaderFields fields;
    std::string copy;
  };
  const Piece real{kArea, newer, restricted_config_bytes(8, kArea)};
  const std::uint64_t spare = kalvo::kMetadataAreas[kalvo::kMetaSpareHeaderArea].offset;
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::optional<std::uint64_t> epoch;  // of the copy found; nothing found when empty
  };
  const Case cases[] = {
      {"the real copy alone", {real}, 8},
      {"an earlier copy of the same drive planted in the data area", {{188 * kMiB, older, restricted_config_bytes(4, kArea)}, real}, 8},
      {"a planted copy that claims to be newer", {{188 * kMiB, newest, restricted_config_bytes(9, kArea)}, real}, 8},
      {"a stale area of an earlier, larger size", {real, {kArea + 1 * kMiB, older, restricted_config_bytes(3, kArea + 1 * kMiB)}}, 8},
      {"the spare copy of the real area", {{kArea + spare, newer, restricted_config_bytes(8, kArea)}}, 8},
      {"only a planted copy", {{188 * kMiB, older, restricted_config_bytes(4, kArea)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDisk disk(512, kLength / 512);
    for (const Piece& p : c.pieces) {
      disk.Place(p.at, HeaderBytes(p.fields, p.copy));
      disk.Place(p.at + 4096, p.copy);
    }
    Scan s = scan(disk);
    ASSERT_EQ(s.info.has_value(), c.epoch.has_value()) << s.err;
    if (c.epoch) {
      EXPECT_EQ(s.info->Config.config_epoch(), *c.epoch);
      EXPECT_EQ(s.err, "");
    } else {
      EXPECT_EQ(s.err, "Skip " + kPath + ": no config found\n");
    }
  }
}

// A size that another drive's copy names may lie inside this drive's data
// area: a copy read there counts only when its own configuration puts it there.
TEST(RestoreScan, ACopyAtAnotherDrivesSizeCountsOnlyWhereItsOwnSizePutsIt) {
  constexpr std::uint64_t kAt = 100 * kMiB;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "its own size" : "another size");
    MemoryDisk disk(512, 256 * kMiB / 512);
    const std::string copy = restricted_config_bytes(6, own ? kAt : 120 * kMiB);
    disk.Place(kAt, HeaderBytes({}, copy));
    disk.Place(kAt + 4096, copy);
    std::ostringstream out, err;
    const auto info = ScanDisk(kPath, disk, out, err, {kAt / 512});
    EXPECT_EQ(info.has_value(), own) << err.str();
  }
}

// A disk whose Open notes what the scan had printed by then.
class WatchedDisk : public MemoryDisk {
 public:
  WatchedDisk(const std::ostringstream& err) : MemoryDisk(512, 256 * kMiB / 512), err_(err) {}
  kalvo::win::DWORD Open(const std::string& path) override {
    printed_at_open.push_back(err_.str());
    return MemoryDisk::Open(path);
  }
  std::vector<std::string> printed_at_open;

 private:
  const std::ostringstream& err_;
};

// Each disk's line is printed once the disk is judged, before the next one is
// read; a virtual drive of this product is judged without being opened.
TEST(RestoreScan, EachDisksLineIsPrintedAsItIsJudged) {
  std::ostringstream out, err;
  WatchedDisk disk(err);
  const std::vector<kvutils::DevInfo> disks = {
      {"\\\\.\\PhysicalDrive0", false}, {"\\\\.\\PhysicalDrive1", true}, {"\\\\.\\PhysicalDrive2", false}};
  EXPECT_TRUE(ScanDisks(disks, disk, out, err).empty());
  EXPECT_EQ(disk.opened, (std::vector<std::string>{disks[0].DevPath, disks[2].DevPath}));
  ASSERT_EQ(disk.printed_at_open.size(), 2u);
  EXPECT_EQ(disk.printed_at_open[1],
            "Skip \\\\.\\PhysicalDrive0: no config found\n"
            "Skip \\\\.\\PhysicalDrive1: a virtual drive of this product holds no metadata area\n");
}

}  // namespace
}  // namespace kalvoctl::restore
