// Saving the configuration on the simulated machine: the file and a copy on
// every usable drive that keeps metadata, read back from the drives' images.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "device/install_paths.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "drives/testing/drive_machine_test.h"
#include "drives/testing/memory_drive.h"
#include "kalvoapi/meta_header.h"
#include "machine/faults.h"
#include "machine/machine.h"

namespace kalvo {
namespace {

constexpr std::uint64_t kRunningVersion = (1ull << 40) | (2ull << 32) | (4ull << 16) | 57;

std::string read_host(const std::filesystem::path& file, std::uint64_t offset = 0, std::uint64_t length = ~0ull) {
  const std::uint64_t size = std::filesystem::file_size(file);
  if (offset >= size) return {};
  std::string out(std::min(length, size - offset), '\0');
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// Whether `text` occurs anywhere in the file, read a piece at a time (the
// images are large and sparse).
bool file_holds(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::string window, piece(1 << 20, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(text) != std::string::npos) return true;
    window.erase(0, window.size() > text.size() ? window.size() - text.size() : 0);
  }
  return false;
}

class ConfigSaveTest : public testing::DriveMachineTest {
 protected:
  void SetUp() override {
    DriveMachineTest::SetUp();
    store_ = load_config(get_config_path(), kRunningVersion);
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    pds_.clear();
    DriveMachineTest::TearDown();
  }

  std::shared_ptr<KalvoPhysicalDrive> add(const std::string& guid, kvapi::PhysicalDriveType type,
                                          std::uint32_t flags = 0, std::uint64_t restricted_sectors = 0) {
    const int id = store_->add_pd(guid, type, flags, -1, 0, restricted_sectors, 0);
    EXPECT_GE(id, 0);
    auto pd = create(store_->record().pd_map_v3().at(id));
    EXPECT_TRUE(pd);
    pds_[guid] = pd;
    return pd;
  }
  std::filesystem::path nvme_image(int i) const {
    return machine::image_path(machine_.nvme.at(i).namespaces.at(0).image);
  }
  std::filesystem::path scsi_image() const { return machine::image_path("sdb.img"); }
  std::string file_bytes() const { return read_host(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")); }

  std::shared_ptr<KalvoConfig> store_;
  PdMap pds_;
};

TEST_F(ConfigSaveTest, FileAndOneCopyPerUsableMetadataDrive) {
  auto nvme = add(nqn(0), kvapi::PDT_NVME_PCI);
  auto scsi = add(kScsiWwid, kvapi::PDT_SCSI);
  auto legacy = add(nqn(1), kvapi::PDT_NVME_PCI, kvapi::PDF_NO_METADATA);
  add("kalvo.fake:1", kvapi::PDT_FAKE);
  ASSERT_EQ(nvme->state(), kvapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
  ASSERT_EQ(scsi->state(), kvapi::PDS_UNCONFIGURED_GOOD) << log_.dump();

  ASSERT_EQ(store_->save(pds_), 0) << log_.dump();
  const std::string file = file_bytes();
  ASSERT_FALSE(file.empty());
  const kvapi::KalvoConfig& r = store_->record();

  const struct {
    const char* name;
    std::filesystem::path image;
    std::uint64_t data_sectors;
  } copies[] = {{"nvme", nvme_image(0), nvme->data_sectors()}, {"scsi", scsi_image(), scsi->data_sectors()}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    const std::uint64_t at = meta_area_offset(c.data_sectors);
    const std::string header = read_host(c.image, at, 4096);
    ASSERT_EQ(header.size(), 4096u);
    // Golden layout: the magic, two zero words, version 1, then the fields.
    EXPECT_EQ(header.substr(0, 16), std::string("KalvoTech Magic\0", 16));
    EXPECT_EQ(header.substr(16, 16), std::string("\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(header.substr(68), std::string(4096 - 68, '\0'));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(header.data());
    const KalvoMetaHeader h = decode_meta_header(std::span<const std::uint8_t, 4096>(raw, 4096));
    EXPECT_EQ(h.UuidLow, r.uuid_low());
    EXPECT_EQ(h.UuidHigh, r.uuid_high());
    EXPECT_EQ(h.KalvoConfSize, file.size());
    EXPECT_EQ(h.KalvoConfCrc, meta_crc32(file));
    EXPECT_EQ(h.HeaderCrc, meta_crc32(std::span(raw, 64)));
    EXPECT_EQ(read_host(c.image, at + 4096, file.size()), file);  // the copy is the file
  }
  // The legacy drive has no metadata area: nothing was written behind its data.
  const std::string behind = read_host(nvme_image(1), meta_area_offset(nvme->data_sectors()), 8192);
  EXPECT_EQ(behind.find_first_not_of('\0'), std::string::npos);

  // The check at the next start accepts the copies of this save only.
  EXPECT_EQ(nvme->check_metadata(r.config_epoch(), r.uuid_high(), r.uuid_low()), 0) << log_.dump();
  EXPECT_EQ(scsi->check_metadata(r.config_epoch(), r.uuid_high(), r.uuid_low()), 0) << log_.dump();
  EXPECT_EQ(nvme->check_metadata(r.config_epoch() + 1, r.uuid_high(), r.uuid_low()), -22);
  EXPECT_EQ(nvme->state(), kvapi::PDS_UNCONFIGURED_GOOD);  // stale: reported, not marked
  EXPECT_EQ(scsi->check_metadata(r.config_epoch(), r.uuid_high() + 1, r.uuid_low()), -22);
  // Another configuration's copy on a free drive: reported, and the drive
  // stays free to take this configuration's copy (a member would go offline).
  EXPECT_EQ(scsi->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// Where the area lands in the drives' images, from the machine's sizes alone:
// 64 MiB before the end of a 256 MiB drive (the length rounded down to 4096),
// or right behind a restricted data area, that many sectors rounded down to 8;
// the copy 4096 bytes behind the header.
TEST_F(ConfigSaveTest, MetadataAreaPlacementOnTheDrives) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  add(nqn(0), kvapi::PDT_NVME_PCI);
  add(nqn(1), kvapi::PDT_NVME_PCI, 0, 250001);
  add(kScsiWwid, kvapi::PDT_SCSI);
  ASSERT_EQ(store_->save(pds_), 0) << log_.dump();
  const std::string file = file_bytes();
  const struct {
    const char* name;
    std::filesystem::path image;
    std::uint64_t at;
  } areas[] = {{"nvme", nvme_image(0), 192 * kMiB}, {"restricted nvme", nvme_image(1), 250000 * 512ull},
               {"scsi", scsi_image(), 192 * kMiB}};
  for (const auto& a : areas) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(read_host(a.image, a.at, 16), std::string("KalvoTech Magic\0", 16));
    EXPECT_EQ(read_host(a.image, a.at + 4096, file.size()), file);
  }
  // Where every reader of the disk looks, a restricted drive keeps a locator
  // naming its area: its magic, version 1, the area's byte offset.
  const std::string end_of_restricted = read_host(nvme_image(1), 192 * kMiB, 4096);
  EXPECT_EQ(end_of_restricted.substr(0, 16), "KalvoTech Anchor");
  std::uint64_t version = 0, named = 0;
  std::memcpy(&version, end_of_restricted.data() + 16, 8);
  std::memcpy(&named, end_of_restricted.data() + 24, 8);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(named, 250000 * 512ull);
}

TEST_F(ConfigSaveTest, FakeDrivesOnlyMeanTheFileIsWritten) {
  add("kalvo.fake:1", kvapi::PDT_FAKE);
  add("kalvo.fake:2", kvapi::PDT_FAKE);
  const std::uint64_t before = store_->record().config_epoch();
  ASSERT_EQ(store_->save(pds_), 0);
  EXPECT_EQ(store_->record().config_epoch(), before + 1);
  EXPECT_FALSE(log_.contains("Failed to write config to metadata"));
  EXPECT_FALSE(log_.contains("metadata updated successfully"));
}

TEST_F(ConfigSaveTest, NoImageOrFileHoldsASedKey) {
  const std::string key = "0123456789-sed-key-of-locking-range-0";
  store_->set_sed_key(nqn(0), 0, key);
  auto nvme = add(nqn(0), kvapi::PDT_NVME_PCI);
  add(kScsiWwid, kvapi::PDT_SCSI);
  EXPECT_EQ(store_->record().pd_map_v3().at(nvme->pd_id()).sed_key(), key);  // usable in memory
  ASSERT_EQ(store_->save(pds_), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sysroot_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(file_holds(entry.path(), key)) << entry.path();
  }
}

// A save that stops after any of a drive's writes (the service killed, the
// drive gone) leaves the drive a whole copy: the one before or the new one.
TEST_F(ConfigSaveTest, ASaveStoppedAfterAnyDriveWriteLeavesAWholeCopy) {
  constexpr int kWrites = 4;  // spare copy and header, main copy and header
  for (int done = 0; done <= kWrites; ++done) {
    SCOPED_TRACE(std::to_string(done) + " writes done");
    auto d = std::make_shared<testing::MemoryDrive>(testing::test_drive_config(0, "nqn.mem", kvapi::PDT_NVME_PCI, 0),
                                                    8192);
    const PdMap pds{{"nqn.mem", d}};
    ASSERT_EQ(store_->save(pds), 0);
    const std::uint64_t old_epoch = store_->record().config_epoch();
    // Each write and the flush behind it.
    for (int i = 0; i < 2 * kWrites; ++i) d->io_results.push_back(i < 2 * done ? 0 : -5);
    ASSERT_EQ(store_->save(pds), 0);
    d->io_results.clear();
    const std::uint64_t new_epoch = store_->record().config_epoch();
    const std::uint64_t high = store_->record().uuid_high(), low = store_->record().uuid_low();
    const bool new_whole = d->check_metadata(new_epoch, high, low) == 0;
    const bool old_whole = d->check_metadata(old_epoch, high, low) == 0;
    EXPECT_TRUE(new_whole || old_whole);
    // Once the spare copy is written the drive never goes back to the old one.
    EXPECT_EQ(new_whole, done >= 2);
    EXPECT_EQ(d->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  }
}

// Every write of a copy is flushed from the drive's cache before the next
// one: the header never reaches the medium ahead of the bytes it describes.
// A flush that fails stops the copy there, as a failed write does.
TEST_F(ConfigSaveTest, EachWriteOfACopyIsFlushedBeforeTheNext) {
  constexpr int kWrites = 4;
  for (int failed_flush = 0; failed_flush <= kWrites; ++failed_flush) {
    SCOPED_TRACE(failed_flush == 0 ? std::string("no flush fails") : "flush " + std::to_string(failed_flush) + " fails");
    auto d = std::make_shared<testing::MemoryDrive>(testing::test_drive_config(0, "nqn.mem", kvapi::PDT_NVME_PCI, 0),
                                                    8192);
    const PdMap pds{{"nqn.mem", d}};
    ASSERT_EQ(store_->save(pds), 0);
    const std::uint64_t old_epoch = store_->record().config_epoch();
    d->requests.clear();
    if (failed_flush > 0) {
      for (int i = 1; i < 2 * failed_flush; ++i) d->io_results.push_back(0);
      d->io_results.push_back(-5);
    }
    log_.clear();
    ASSERT_EQ(store_->save(pds), 0);
    d->io_results.clear();
    std::string order;
    for (const InternalIoRequest& r : d->requests) order += r.type == kInternalWrite ? 'W' : r.type == kInternalFlush ? 'F' : 'R';
    const std::string whole = "WFWFWFWF";
    EXPECT_EQ(order, failed_flush == 0 ? whole : whole.substr(0, 2 * failed_flush));
    EXPECT_EQ(log_.contains(spdlog::level::err, "Failed to write config to metadata"), failed_flush > 0) << log_.dump();
    const std::uint64_t high = store_->record().uuid_high(), low = store_->record().uuid_low();
    const bool new_whole = d->check_metadata(store_->record().config_epoch(), high, low) == 0;
    EXPECT_TRUE(new_whole || d->check_metadata(old_epoch, high, low) == 0);
    EXPECT_EQ(new_whole, failed_flush == 0 || failed_flush >= 2);
  }
}

// The same through the kernel driver's internal I/O of an NVMe drive: a
// failed flush of the spare copy's bytes leaves the spare header and the
// whole main copy as they were on the medium.
TEST_F(ConfigSaveTest, AFailedFlushLeavesTheOldCopyOnTheDrive) {
  auto nvme = add(nqn(0), kvapi::PDT_NVME_PCI);
  ASSERT_EQ(store_->save(pds_), 0) << log_.dump();
  const std::uint64_t old_epoch = store_->record().config_epoch();
  const std::uint64_t area = meta_area_offset(nvme->data_sectors());
  const std::uint64_t spare_header = area + kMetadataAreas[kMetaSpareHeaderArea].offset;
  const std::string main_before = read_host(nvme_image(0), area, kMetadataAreas[kMetaSpareHeaderArea].offset);
  const std::string spare_header_before = read_host(nvme_image(0), spare_header, kMetaHeaderSize);

  machine::add_fault({"internal_io", "instance " + std::to_string(nvme->instance()) + " flush", "fail", 5, 1, 0});
  ASSERT_EQ(store_->save(pds_), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to flush KALVO_META_SPARE_CONFIG")) << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to write config to metadata"));
  EXPECT_EQ(read_host(nvme_image(0), spare_header, kMetaHeaderSize), spare_header_before);
  EXPECT_TRUE(read_host(nvme_image(0), area, main_before.size()) == main_before) << "the main copy changed";
  const kvapi::KalvoConfig& r = store_->record();
  EXPECT_EQ(nvme->check_metadata(old_epoch, r.uuid_high(), r.uuid_low()), 0) << log_.dump();

  machine::clear_faults();
  ASSERT_EQ(store_->save(pds_), 0);
  EXPECT_EQ(nvme->check_metadata(r.config_epoch(), r.uuid_high(), r.uuid_low()), 0) << log_.dump();
}

// A drive whose metadata write hangs costs a save its bound, not the service:
// the save returns, the drive's copy is failed and logged, the other drives
// get theirs, and the hung drive takes no second writer until the first ends.
TEST_F(ConfigSaveTest, AHungDriveWriteFailsThatCopyWithinTheBound) {
  auto hung = add(nqn(0), kvapi::PDT_NVME_PCI);
  auto good = add(nqn(1), kvapi::PDT_NVME_PCI);
  ASSERT_EQ(hung->state(), kvapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
  store_->set_metadata_write_bound_ms(200);
  machine::add_fault({"internal_io", "instance " + std::to_string(hung->instance()) + " write", "hang", 0, -1, 0});
  ASSERT_EQ(store_->save(pds_), 0);
  const kvapi::KalvoConfig& r = store_->record();
  EXPECT_TRUE(log_.contains(spdlog::level::err, fmt::format("PD{}: metadata write did not finish", hung->pd_id())))
      << log_.dump();
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to write config to metadata"));

  log_.clear();
  ASSERT_EQ(store_->save(pds_), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "an earlier metadata write has not finished")) << log_.dump();

  machine::clear_faults();
  EXPECT_TRUE(store_->wait_metadata_writers(60000));
  // The other drive took the copy of each save; with the hang gone so does
  // this one.
  EXPECT_EQ(good->check_metadata(r.config_epoch(), r.uuid_high(), r.uuid_low()), 0) << log_.dump();
  store_->set_metadata_write_bound_ms(KalvoConfig::kMetadataWriteBoundMs);
  ASSERT_EQ(store_->save(pds_), 0);
  EXPECT_EQ(hung->check_metadata(r.config_epoch(), r.uuid_high(), r.uuid_low()), 0) << log_.dump();
}

// The configuration names drives and holds their protected keys: whatever
// the process's umask, only its owner may read it.
TEST_F(ConfigSaveTest, TheFileIsItsOwnersAloneWhateverTheUmask) {
  const mode_t umask = ::umask(0);
  const int rc = store_->save();
  ::umask(umask);
  ASSERT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(::stat(sysroot_.c("Program Files/Morvane/conf/kalvo.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kalvo
