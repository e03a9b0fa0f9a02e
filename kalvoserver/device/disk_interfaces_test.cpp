// WWID and model parsing, the lookups by WWID and the disk interface listing.
#include "device/disk_interfaces.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "device/file_util.h"
#include "device/nvme_identity.h"
#include "log_capture.h"
#include "machine/disks.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "storage_test_support.h"
#include "sysroot.h"
#include "win/handles.h"
#include "win/storage.h"

namespace kalvo {
namespace {

using kalvo::testing::CannedDisk;
using kalvo::testing::LogCapture;
using kalvo::testing::reply_with;

// One designator to place in a made-up reply. The association defaults to 0, the value the parser
// takes for the disk itself; the "NAA of a port" case sets 1 and expects the designator to be
// passed over.
struct Id {
  std::uint32_t type;
  std::vector<std::uint8_t> bytes;
  std::uint32_t association = 0;
};

// Copies the value in the host's byte order and works at any alignment. It checks no bounds, so
// the caller must have sized the buffer to at least `at + 4` bytes.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A device-identifier reply as the storage stack lays it out.
std::vector<std::uint8_t> id_reply(const std::vector<Id>& ids) {
  // The header takes 12 bytes: version at 0, total size at 4, identifier count at 8. Identifiers
  // follow from byte 12.
  std::vector<std::uint8_t> b(12, 0);
  put32(b, 0, 16);
  put32(b, 8, static_cast<std::uint32_t>(ids.size()));
  for (const Id& id : ids) {
    // Each identifier is a 16-byte header plus its bytes, rounded up to a multiple of 4. The
    // 19-character T10 text gives 35, so `next` is 36; an 8-byte NAA gives exactly 24.
    std::size_t at = b.size(), next = (16 + id.bytes.size() + 3) & ~std::size_t{3};
    b.resize(at + next, 0);
    put32(b, at + 4, id.type);
    std::uint16_t size = static_cast<std::uint16_t>(id.bytes.size()), n = static_cast<std::uint16_t>(next);
    // Length and step to the next identifier are 16-bit fields at offsets 8 and 10. The length is
    // the unpadded one, so the parser can tell the text from its padding.
    std::memcpy(&b[at + 8], &size, 2);
    std::memcpy(&b[at + 10], &n, 2);
    put32(b, at + 12, id.association);
    std::copy(id.bytes.begin(), id.bytes.end(), b.begin() + static_cast<long>(at + 16));
  }
  // Written last, because the total is known only once every identifier has been appended: one
  // 8-byte NAA makes 12 + 24 = 36.
  put32(b, 4, static_cast<std::uint32_t>(b.size()));
  return b;
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

const std::vector<std::uint8_t> kNaa8{0x50, 0x0a, 0x07, 0x51, 0xe5, 0xa1, 0xb2, 0xc3};
const std::vector<std::uint8_t> kEui8{0x00, 0x25, 0x38, 0x00, 0x00, 0x00, 0x00, 0x01};

// The table fixes the precedence. A NAA and a name replace each other, so the later one wins; an
// EUI-64 replaces a T10 text but not a NAA; a T10 text replaces none of them. Unsupported lengths,
// other types and other associations count as no designator.
TEST(WwidRule, DesignatorsAreTakenByTypeLengthAndOrder) {
  const Id t10{1, text("ATA     Micron_5400")}, naa{3, kNaa8}, eui{2, kEui8}, name{8, text("iqn.2001-04.com.x:disk1")};
  struct Case {
    const char* what;
    std::vector<Id> ids;
    int rc;
    std::string wwid;
  };
  const std::vector<Case> cases = {
      {"T10 then NAA", {t10, naa}, 0, "naa.500A0751E5A1B2C3"},
      {"NAA then T10", {naa, t10}, 0, "naa.500A0751E5A1B2C3"},
      {"name then NAA", {name, naa}, 0, "naa.500A0751E5A1B2C3"},
      {"NAA then name", {naa, name}, 0, "iqn.2001-04.com.x:disk1"},
      {"NAA then EUI-64", {naa, eui}, 0, "naa.500A0751E5A1B2C3"},
      {"EUI-64 alone", {eui}, 0, "eui.0025380000000001"},
      {"T10 then EUI-64", {t10, eui}, 0, "eui.0025380000000001"},
      {"EUI-64 then T10", {eui, t10}, 0, "eui.0025380000000001"},
      {"T10 alone, cut at a zero byte", {{1, {'A', 'B', 0, 'C'}}}, 0, "t10.AB"},
      {"EUI-64 of 20 bytes", {{2, std::vector<std::uint8_t>(20, 1)}}, -2, "untouched"},
      {"NAA of 12 bytes", {{3, std::vector<std::uint8_t>(12, 1)}}, -2, "untouched"},
      {"NAA of a port", {{3, kNaa8, 1}}, -2, "untouched"},
      {"other types only", {{4, kNaa8}, {5, kNaa8}}, -2, "untouched"},
      {"no identifiers", {}, -2, "untouched"},
  };
  for (const Case& c : cases) {
    // A fresh marker for each case shows that -2 leaves the caller's text alone, and keeps one
    // case's result from passing for the next one's.
    std::string wwid = "untouched";
    const auto reply = id_reply(c.ids);
    EXPECT_EQ(parse_device_identifiers(reply.data(), reply.size(), wwid), c.rc) << c.what;
    EXPECT_EQ(wwid, c.wwid) << c.what;
  }
}

TEST(WwidRule, MalformedRepliesStayInsideTheBuffer) {
  std::string wwid = "untouched";
  auto reply = id_reply({{3, kNaa8}});
  // The version must be exactly 16; everything else in this reply is well formed, so the version
  // alone causes the refusal.
  put32(reply, 0, 15);
  EXPECT_EQ(parse_device_identifiers(reply.data(), reply.size(), wwid), -22) << "wrong version";
  EXPECT_EQ(parse_device_identifiers(reply.data(), 8, wwid), -22) << "too short for the header";

  reply = id_reply({{3, kNaa8}});
  // The count is not enough to bound the walk: after the single identifier it stands at byte 36,
  // the end of the reply, and must stop there with what it has already found.
  put32(reply, 8, 1000);  // more identifiers than the reply holds
  EXPECT_EQ(parse_device_identifiers(reply.data(), reply.size(), wwid), 0);
  EXPECT_EQ(wwid, "naa.500A0751E5A1B2C3");

  reply = id_reply({{8, text("name")}});
  std::uint16_t huge = 60000;
  // Byte 12 starts the first identifier and 8 is its length field. The reply is only 32 bytes
  // long, so the identifier is dropped, which gives -2 and not -22 because the header itself is
  // valid.
  std::memcpy(&reply[12 + 8], &huge, 2);  // identifier length beyond the reply
  wwid = "untouched";
  EXPECT_EQ(parse_device_identifiers(reply.data(), reply.size(), wwid), -2);
  EXPECT_EQ(wwid, "untouched");

  reply = id_reply({{3, kNaa8}, {8, text("second")}});
  std::uint16_t zero = 0;
  // A step of zero would keep the walk on the same identifier. The name behind it would have
  // replaced the NAA had it been reached, so the NAA in the result proves that the walk ended.
  std::memcpy(&reply[12 + 10], &zero, 2);  // no successor: the walk ends after the first
  EXPECT_EQ(parse_device_identifiers(reply.data(), reply.size(), wwid), 0);
  EXPECT_EQ(wwid, "naa.500A0751E5A1B2C3");

  // A name is taken without a prefix, so all 400 characters compete for the 255 places and the
  // result is cut, not refused.
  reply = id_reply({{8, std::vector<std::uint8_t>(400, 'n')}});
  EXPECT_EQ(parse_device_identifiers(reply.data(), reply.size(), wwid), 0);
  EXPECT_EQ(wwid.size(), 255u) << "a WWID is at most 255 characters";
}

// Builds a device-descriptor reply: a 40-byte header with the version at 0, the total size at 4
// and the product-id offset at 16, then the text and its zero byte. "Micron_5400" gives 40 + 11 +
// 1 = 52 bytes.
std::vector<std::uint8_t> descriptor(const std::string& product) {
  std::vector<std::uint8_t> b(40 + product.size() + 1, 0);
  put32(b, 0, 40);
  put32(b, 16, 40);
  std::memcpy(&b[40], product.data(), product.size());
  put32(b, 4, static_cast<std::uint32_t>(b.size()));
  return b;
}

TEST(DeviceDescriptor, ProductIdIsReadOnlyInsideTheReply) {
  std::string model = "untouched";
  auto d = descriptor("Micron_5400");
  EXPECT_EQ(parse_device_descriptor(d.data(), d.size(), model), 0);
  EXPECT_EQ(model, "Micron_5400");

  model = "untouched";
  // Offset 0 means that the device reports no product identification, which is told apart from an
  // offset of 5000 that points outside the 52-byte reply.
  put32(d, 16, 0);
  EXPECT_EQ(parse_device_descriptor(d.data(), d.size(), model), -2);
  put32(d, 16, 5000);
  EXPECT_EQ(parse_device_descriptor(d.data(), d.size(), model), -22);
  // The offset is made valid again so that the wrong version, 39, is the only reason left for the
  // refusal.
  put32(d, 16, 40);
  put32(d, 0, 39);
  EXPECT_EQ(parse_device_descriptor(d.data(), d.size(), model), -22);
  EXPECT_EQ(model, "untouched");

  d = descriptor("NoTerminator");
  // Without the zero byte the parser has to stop at the passed length of 52. The size field still
  // says 53, so it must not be used as the limit.
  d.pop_back();  // the text runs to the end of the reply
  EXPECT_EQ(parse_device_descriptor(d.data(), d.size(), model), 0);
  EXPECT_EQ(model, "NoTerminator");
}

// The T10 rows turn on the 13th character: "t10.KALVO" and three spaces fill 12, so the NQN starts
// right there. A fourth space, or a shorter vendor text, shifts it and the match fails. In the
// "iqn" row both first characters are dropped and the rest compared. The "i" row would match an
// empty wanted text if that were not ruled out first.
TEST(WwidMatches, Table) {
  struct Case {
    std::string disk, wanted;
    bool match;
  };
  const std::vector<Case> cases = {
      {"nqn.2024-01.com.kalvo:vd1", "nqn.2024-01.com.kalvo:vd1", true},
      {"iqn.2024-01.com.kalvo:vd1", "nqn.2024-01.com.kalvo:vd1", true},
      {"iqn.2024-01.com.kalvo:vd2", "nqn.2024-01.com.kalvo:vd1", false},
      {"t10.KALVO   nqn.2024-01.com.kalvo:vd1", "nqn.2024-01.com.kalvo:vd1", true},
      {"t10.KALVO    nqn.x", "nqn.x", false},
      {"t10.KALV nqn.x", "nqn.x", false},
      {"abcde", "abcdf", false},
      {"", "", false},
      {"i", "", false},
      {"anything-twelve-long", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wwid_matches(c.disk, c.wanted), c.match) << c.disk << " vs " << c.wanted;
}

// Random replies never make the parsers read past the reply or produce
// over-long texts.
TEST(ParserFuzz, RandomRepliesAreRefusedOrBounded) {
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may give other values with another one.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 1036)(random);
    std::vector<std::uint8_t> reply(length);
    // Every third round uses only bytes 0 to 3. A 16-bit length or step is then at most 0x0303, or
    // 771, so it can land inside the reply and lead the parser further than fully random bytes
    // would.
    for (auto& b : reply) b = static_cast<std::uint8_t>(byte(random) % (round % 3 == 0 ? 4 : 256));
    // Odd rounds get a version: 16 in rounds 1, 5, 9 for the identifier parser, 40 in rounds 3, 7,
    // 11 for the descriptor parser. Even rounds keep random bytes there.
    if (length >= 4 && round % 2) put32(reply, 0, round % 4 == 1 ? 16 : 40);  // often a valid version
    std::string wwid, model;
    // An exact-size copy lets the address sanitizer catch any read past the end.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length ? length : 1]);
    if (length) std::memcpy(exact.get(), reply.data(), length);  // an empty vector may hold no buffer at all
    const int a = parse_device_identifiers(exact.get(), length, wwid);
    EXPECT_TRUE(a == 0 || a == -2 || a == -22);
    EXPECT_LE(wwid.size(), 255u);
    const int b = parse_device_descriptor(exact.get(), length, model);
    EXPECT_TRUE(b == 0 || b == -2 || b == -22);
    EXPECT_LE(model.size(), length);

    // Both identify readers get the same 4096 random bytes, the size of an NVMe identify
    // structure, so neither may count on sensible field values.
    std::vector<std::uint8_t> identify(4096);
    for (auto& x : identify) x = static_cast<std::uint8_t>(byte(random));
    EXPECT_LE(nvme_nqn_from_identify(identify.data()).size(), kMaxNqnLength);
    std::uint64_t size = 0;
    const int c = nvme_ns_size(identify.data(), size);
    EXPECT_TRUE(c == 0 || c == -22);
  }
}

TEST(DiskQueries, FailedOrShortRequestsAreRefused) {
  LogCapture log;
  // Every request to this disk fails with ERROR_IO_DEVICE, which is the 1117 expected in the log.
  // The Windows error goes only to the log; callers get -22, or -5 for the size.
  CannedDisk failing([](win::DWORD, std::uint8_t*, win::DWORD, win::DWORD) {
    return win::DeviceObject::Answer{win::ERROR_IO_DEVICE};
  });
  win::HANDLE h = failing.open();
  std::string wwid = "untouched", model = "untouched";
  std::uint64_t size = 7;
  EXPECT_EQ(scsi_get_dev_wwid(h, wwid), -22);
  EXPECT_TRUE(log.contains(spdlog::level::err, "scsi_get_dev_wwid: DeviceIoControl failed: 1117"));
  EXPECT_EQ(scsi_get_dev_model(h, model), -22);
  EXPECT_TRUE(log.contains(spdlog::level::err, "scsi_get_dev_model: DeviceIoControl failed: 1117"));
  EXPECT_EQ(scsi_get_dev_size(h, size), -5);
  EXPECT_TRUE(log.contains(spdlog::level::err, "scsi_get_dev_size: DeviceIoControl failed: 1117"));
  EXPECT_EQ(wwid, "untouched");
  EXPECT_EQ(size, 7u);
  win::close_handle(h);
}

TEST(DiskQueries, AReplyCutShortIsReadOnlyAsFarAsReturned) {
  LogCapture log;
  // The whole reply sits in the buffer, but the device says only 20 bytes are
  // valid: the identifier past them must not be used.
  std::string wwid = "untouched";
  {
    // Of the 36 bytes, 20 count as returned: the 12-byte header and half of the identifier's own
    // 16-byte header. The version can be checked, so the result is -2, nothing found, and not -22.
    CannedDisk short_reply(reply_with(id_reply({{3, kNaa8}}), 20));
    win::HANDLE h = short_reply.open();
    EXPECT_EQ(scsi_get_dev_wwid(h, wwid), -2);
    EXPECT_EQ(wwid, "untouched");
    win::close_handle(h);
  }

  std::vector<std::uint8_t> bad = id_reply({{3, kNaa8}});
  put32(bad, 0, 17);
  CannedDisk bad_version(reply_with(bad));
  win::HANDLE h = bad_version.open();
  EXPECT_EQ(scsi_get_dev_wwid(h, wwid), -22);
  EXPECT_TRUE(log.contains(spdlog::level::err, "scsi_get_dev_wwid: data descriptor header not valid."));
  win::close_handle(h);
}

TEST(DiskQueries, TextConversionsOfEmptyAndNullTexts) {
  EXPECT_EQ(utf8_to_utf16(nullptr), u"");
  EXPECT_EQ(utf8_to_utf16(""), u"");
  // The two sides differ in length: four UTF-16 units against six UTF-8 bytes, since each of the
  // last two letters takes two bytes.
  EXPECT_EQ(utf8_to_utf16("Gr\xC3\xBC\xC3\x9F"), u"Grüß");
  EXPECT_EQ(utf16_to_utf8(u"Grüß"), "Gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(utf16_to_utf8(nullptr), "");
}

// Gives each lookup test a simulated machine with every kind of disk the listings tell apart:
// ordinary SCSI disks, an NVMe disk and one of our own virtual drives.
class DiskLookupTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine::Machine m = machine::default_machine(1, 64ull << 20);
    machine::ScsiDisk sdb;
    sdb.id = "sdb";
    sdb.vendor = "SEAGATE";
    sdb.product = "ST4000NM0023";
    // Given in lower case here, while the WWID made from it has upper-case digits. The disk also
    // has a T10 text, which the NAA outranks.
    sdb.naa = "5000c500a1b2c3d4";
    sdb.t10 = "SEAGATE ST4000NM0023";
    sdb.size = 32ull << 20;
    sdb.image = "sdb.img";
    m.scsi.push_back(sdb);
    machine::ScsiDisk bare;  // no designator at all
    bare.id = "sdc";
    bare.image = "sdc.img";
    bare.size = 16ull << 20;
    m.scsi.push_back(bare);
    machine::init_machine(m, false);
    // The virtual drive is kept in the machine's state, not in its description, so it is added
    // once the machine has been set up.
    machine::update_state([](nlohmann::json& s) {
      machine::VirtualDisk vd;
      vd.key = 0x10001;
      vd.model = "Kalvo VD";
      vd.nqn = "nqn.2024-01.com.kalvo:dg1-vd1";
      vd.eui64 = "0011223344556677";
      vd.size = 1ull << 30;
      machine::add_virtual_disk(s, vd);
    });
  }
  LogCapture log_;
};

TEST_F(DiskLookupTest, DiskListingsSplitOwnNvmeAndOtherDisks) {
  std::set<std::string> other, nvme, own;
  EXPECT_EQ(list_disk_paths(other), 0);
  EXPECT_EQ(enum_disk_interfaces(nvme, false, true), 0);
  // Our virtual drive is listed with `nvme_disks` false, because its path carries "ven_kalvo" and
  // not "ven_nvme".
  EXPECT_EQ(enum_disk_interfaces(own, true, false), 0);
  ASSERT_EQ(other.size(), 3u);  // sda, sdb, sdc
  for (const auto& p : other) EXPECT_FALSE(is_nvme_disk_path(p)) << p;
  ASSERT_EQ(nvme.size(), 1u);
  EXPECT_TRUE(is_nvme_disk_path(*nvme.begin()));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own.begin()->find("ven_kalvo"), std::string::npos);
  // The listed paths are in lower case, so a hand-written path in mixed case is needed to show
  // that case is ignored.
  EXPECT_TRUE(is_nvme_disk_path("\\\\?\\SCSI#Disk&Ven_NVMe&Prod_X#1"));
}

TEST_F(DiskLookupTest, FindsDisksByWwid) {
  std::string path = "untouched";
  // This lookup compares the whole text exactly, so the digits must be in upper case as the parser
  // writes them.
  ASSERT_EQ(find_devpath_by_wwid("naa.5000C500A1B2C3D4", path), 0);
  EXPECT_NE(path.find("prod_st4000nm0023"), std::string::npos) << path;

  std::string wwid, model;
  std::uint64_t size = 0;
  // Starts as true so that the check for false proves the call has set it.
  bool kind = true;
  ASSERT_EQ(get_scsi_disk_info(path, wwid, model, size, kind), 0);
  EXPECT_EQ(wwid, "naa.5000C500A1B2C3D4");
  EXPECT_EQ(model, "ST4000NM0023");
  EXPECT_EQ(size, 32ull << 20);
  EXPECT_FALSE(kind);
  std::uint64_t narrow_size = 0;
  EXPECT_EQ(get_disk_size(path, narrow_size), 0);
  EXPECT_EQ(narrow_size, 32ull << 20);

  std::vector<std::uint8_t> data(4096, 0xC3), back(4096, 0);
  // The last argument chooses the direction: false writes the block at byte 8192, true reads it
  // back.
  ASSERT_EQ(disk_rw_at(path, data.data(), 8192, 4096, false), 0);
  ASSERT_EQ(disk_rw_at(path, back.data(), 8192, 4096, true), 0);
  EXPECT_EQ(back, data) << "SCSI disk data moves through its interface path";
  // The read starts 512 bytes before the end and asks for 4096, so it crosses the end and is
  // refused as a whole.
  EXPECT_EQ(disk_rw_at(path, back.data(), (32ull << 20) - 512, 4096, true), -5) << "past the end";

  path = "untouched";
  EXPECT_EQ(find_devpath_by_wwid("naa.0000000000000000", path), -2);
  // The disk "sdc" has no WWID that can be read, so an empty text must not be taken as naming it.
  EXPECT_EQ(find_devpath_by_wwid("", path), -2) << "an empty WWID matches nothing";
  EXPECT_EQ(path, "untouched");
}

TEST_F(DiskLookupTest, ADiskWithoutDesignatorsIsStillDescribed) {
  std::set<std::string> paths;
  list_disk_paths(paths);
  std::string bare;
  for (const auto& p : paths)
    if (p.find("#4&sdc&") != std::string::npos) bare = p;
  ASSERT_FALSE(bare.empty());
  std::string wwid = "caller's", model;
  std::uint64_t size = 0;
  bool kind = true;
  // Only the path and the size are required. The missing WWID leads to a logged warning with its
  // -2, while the call still returns 0 and keeps the caller's text.
  EXPECT_EQ(get_scsi_disk_info(bare, wwid, model, size, kind), 0);
  EXPECT_EQ(wwid, "caller's");
  EXPECT_EQ(size, 16ull << 20);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "Faid to get WWID of " + bare + ": -2"));
}

TEST_F(DiskLookupTest, FindsOwnVirtualDriveDisksByNqn) {
  std::string name;
  find_physical_drive_by_wwid("nqn.2024-01.com.kalvo:dg1-vd1", name);
  const auto disks = machine::list_virtual_disks(machine::read_state());
  ASSERT_EQ(disks.size(), 1u);
  // The number is taken from the machine's state, so the test does not depend on how disks are
  // numbered.
  EXPECT_EQ(name, "\\\\.\\PHYSICALDRIVE" + std::to_string(disks[0].disk_number));
  // A miss overwrites the earlier name with "N/A", unlike find_devpath_by_wwid, which leaves its
  // output alone.
  find_physical_drive_by_wwid("nqn.2024-01.com.kalvo:other", name);
  EXPECT_EQ(name, "N/A");
  find_physical_drive_by_wwid("", name);
  EXPECT_EQ(name, "N/A");
}

TEST_F(DiskLookupTest, OpenFailuresGiveTheirCodes) {
  std::string wwid, model;
  std::uint64_t size = 0;
  bool kind = false;
  // The path names no disk, so opening it fails with Windows error 2, returned negated as -2.
  // get_disk_size answers the same failure with its fixed -13.
  EXPECT_EQ(get_scsi_disk_info("\\\\?\\scsi#disk&ven_none#0", wwid, model, size, kind), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to CreateFile \\\\?\\scsi#disk&ven_none#0: 2"));
  EXPECT_EQ(get_disk_size("\\\\?\\scsi#disk&ven_none#0", size), -13);
}

}  // namespace
}  // namespace kalvo
