// Saving the configuration on the simulated machine: the file and a copy on
// every usable drive that keeps metadata, read back from the drives' images.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "device/install_paths.h"
#include "drives/kalvo_config.h"
#include "drives/physical_drive.h"
#include "drives/testing/drive_machine_test.h"
#include "kalvoapi/meta_header.h"
#include "machine/machine.h"

namespace kalvo {
namespace {

constexpr std::uint64_t kRunning = (1ull << 40) | (2ull << 32) | (4ull << 16) | 57;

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
    store_ = load_config(get_config_path(), kRunning);
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    pds_.clear();
    DriveMachineTest::TearDown();
  }

  std::shared_ptr<KalvoPhysicalDrive> add(const std::string& guid, kvapi::PhysicalDriveType type,
                                          std::uint32_t flags = 0) {
    const int id = store_->add_pd(guid, type, flags, -1, 0, 0, 0);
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
  EXPECT_EQ(scsi->state(), kvapi::PDS_OFFLINE);  // another configuration's drive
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

}  // namespace
}  // namespace kalvo
