#include "internal/subcmd/restore/config_scan.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "kalvoapi/meta_header.h"

namespace kalvoctl::restore {

namespace kw = kalvo::win;

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::size_t kUuidOffset = 40;
// Physical-drive ids run from 0 to 31; records under other ids are no drives.
constexpr std::int32_t kMaxPdId = 31;

void skip(std::ostream& err, const std::string& path, const std::string& why) {
  err << "Skip " << path << ": " << why << "\n";
}

std::string error_text(kw::DWORD code) { return kvutils::ErrorText(code); }

// What one metadata area of a disk gave: a candidate, or the reason why not
// and whether a header of this system lay there.
struct AreaRead {
  std::optional<KalvoConfigInfo> info;
  std::string skip;
  bool ours = false;
};

AreaRead refused(std::string why, bool ours) {
  AreaRead r;
  r.skip = std::move(why);
  r.ours = ours;
  return r;
}

// The header at `offset` and the configuration copy behind it, checked.
AreaRead read_area(const std::string& path, kvutils::DiskReader& disk, std::uint64_t offset) {
  if (kw::DWORD e = disk.Seek(offset)) return refused("SeekFile() failed: " + error_text(e), false);
  kalvo::MetaHeaderBytes bytes{};
  if (kw::DWORD e = disk.Read(bytes.data(), static_cast<kw::DWORD>(bytes.size())))
    return refused("ReadFile() failed: " + error_text(e), false);
  const kalvo::KalvoMetaHeader header = kalvo::decode_meta_header(bytes);
  if (!kalvo::meta_magic_matches(header)) return refused("no config found", false);
  const std::uint32_t header_crc = kalvo::compute_header_crc(header);
  if (header_crc != header.HeaderCrc)
    return refused(fmt::format("header CRC mismatch ({} != {})", header_crc, header.HeaderCrc), true);
  // Nothing larger than the configuration sub-area is ever read.
  const std::uint64_t max_size = kalvo::kMetadataAreas[kalvo::kMetaConfigArea].max_size;
  if (header.KalvoConfSize > max_size)
    return refused(fmt::format("config size {} above the {}-byte maximum", header.KalvoConfSize, max_size), true);
  std::string config((header.KalvoConfSize + kBlock - 1) / kBlock * kBlock, '\0');
  if (!config.empty()) {
    if (kw::DWORD e = disk.Read(config.data(), static_cast<kw::DWORD>(config.size())))
      return refused("ReadFile() failed: " + error_text(e), true);
  }
  config.resize(header.KalvoConfSize);
  const std::uint32_t config_crc = kalvo::meta_crc32(config);
  if (config_crc != header.KalvoConfCrc)
    return refused(fmt::format("config CRC mismatch ({} != {})", config_crc, header.KalvoConfCrc), true);
  AreaRead r;
  r.ours = true;
  r.info.emplace();
  if (!r.info->Config.ParseFromString(config)) return refused("failed to decode config", true);
  r.info->Devpath = path;
  r.info->Timestamp = static_cast<std::int64_t>(header.Timestamp);
  r.info->Uuid = UuidText(bytes.data() + kUuidOffset);
  return r;
}

// The main copy at `offset` and the spare behind it. A save writes the spare
// before the main one, so a save stopped half-way leaves the main copy damaged
// or older than the spare.
AreaRead read_copies(const std::string& path, kvutils::DiskReader& disk, std::uint64_t offset) {
  AreaRead main = read_area(path, disk, offset);
  AreaRead spare = read_area(path, disk, offset + kalvo::kMetadataAreas[kalvo::kMetaSpareHeaderArea].offset);
  if (spare.info && (!main.info || spare.info->Config.config_epoch() > main.info->Config.config_epoch())) return spare;
  return main;
}

// The area offset the locator at `offset` names, when one lies there.
std::optional<std::uint64_t> read_locator(kvutils::DiskReader& disk, std::uint64_t offset) {
  kalvo::MetaHeaderBytes bytes{};
  if (disk.Seek(offset) || disk.Read(bytes.data(), static_cast<kw::DWORD>(bytes.size()))) return std::nullopt;
  return kalvo::decode_meta_locator(bytes);
}

// Where the service keeps the area of a drive restricted to `sectors`: behind
// the data area, which is that many sectors rounded down to a multiple of 8.
std::uint64_t restricted_area_offset(std::uint64_t sectors) { return sectors / 8 * 8 * 512; }

// Whether `config` records a drive restricted so that its area begins at
// `area`: the only place where a copy of that configuration can lie behind a
// restricted data area. Everything before it is that drive's data.
bool records_area_at(const ::kvapi::KalvoConfig& config, std::uint64_t area) {
  const auto at = [&](std::int32_t pd_id, const ::kvapi::PhysicalDriveConfig& pd) {
    return pd_id >= 0 && pd_id <= kMaxPdId && pd.restricted_nr_sects() != 0 &&
           restricted_area_offset(pd.restricted_nr_sects()) == area;
  };
  for (const auto& [pd_id, pd] : config.pd_map_v3())
    if (at(pd_id, pd)) return true;
  for (const auto& [guid, pd] : config.pd_map())
    if (at(pd.pd_id(), pd)) return true;
  return false;
}

// Which of two intact copies a save wrote later.
bool newer(const KalvoConfigInfo& a, const KalvoConfigInfo& b) {
  if (a.Timestamp != b.Timestamp) return a.Timestamp > b.Timestamp;
  return a.Config.config_epoch() > b.Config.config_epoch();
}

// The copy of an area that begins less than a whole area before `end` (a
// drive restricted to a little less than the disk, whose area reaches into
// the place every reader looks; no locator names it). The window before `end`
// begins inside that drive's data area, where anyone who may write a virtual
// drive can put blocks that look like headers, so a header block there counts
// only where its own configuration says its area lies: as the main header of
// an area that begins there, or the spare header of one that begins a main
// copy earlier. Of those the newest wins; a stale area of an earlier size and
// a copy planted in the data area both lose to the copy the last save wrote
// where it belongs.
AreaRead find_area_before(const std::string& path, kvutils::DiskReader& disk, std::uint64_t end) {
  const std::uint64_t span = std::min<std::uint64_t>(end, kalvo::kMetaAreaBytes - kBlock);
  const std::uint64_t from = (end - span) / kBlock * kBlock;
  // Up to the last spare header such an area can have, which lies in the end
  // area: its main header may be the damaged one.
  const std::uint64_t spare = kalvo::kMetadataAreas[kalvo::kMetaSpareHeaderArea].offset;
  std::string window(end + spare - from, '\0');
  AreaRead best = refused("no config found", false);
  if (disk.Seek(from) || disk.Read(window.data(), static_cast<kw::DWORD>(window.size()))) return best;
  for (std::uint64_t at = 0; at + kBlock <= window.size(); at += kBlock) {
    const auto* block = reinterpret_cast<const std::uint8_t*>(window.data() + at);
    const kalvo::KalvoMetaHeader header =
        kalvo::decode_meta_header(std::span<const std::uint8_t, kalvo::kMetaHeaderSize>(block, kalvo::kMetaHeaderSize));
    if (!kalvo::meta_magic_matches(header) || kalvo::compute_header_crc(header) != header.HeaderCrc) continue;
    const std::uint64_t offset = from + at;
    AreaRead copy = read_area(path, disk, offset);
    if (!copy.info) continue;
    const bool located = records_area_at(copy.info->Config, offset) ||
                         (offset >= spare && records_area_at(copy.info->Config, offset - spare));
    if (located && (!best.info || newer(*copy.info, *best.info))) best = std::move(copy);
  }
  return best;
}

// The restricted sector counts of the drives a configuration records.
void add_restricted_sectors(const ::kvapi::KalvoConfig& config, std::set<std::uint64_t>& sectors) {
  const auto add = [&](std::int32_t pd_id, const ::kvapi::PhysicalDriveConfig& pd) {
    if (pd_id >= 0 && pd_id <= kMaxPdId && pd.restricted_nr_sects() != 0) sectors.insert(pd.restricted_nr_sects());
  };
  for (const auto& [pd_id, pd] : config.pd_map_v3()) add(pd_id, pd);
  for (const auto& [guid, pd] : config.pd_map()) add(pd.pd_id(), pd);
}

}  // namespace

std::string UuidText(const std::uint8_t* b) {
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::optional<std::uint64_t> HeaderOffset(std::uint32_t block_length, std::uint64_t block_count) {
  const std::uint64_t offset = kalvo::meta_area_offset_from_end(block_count * block_length);
  if (offset == 0) return std::nullopt;
  return offset;
}

std::optional<KalvoConfigInfo> ScanDisk(const std::string& path, kvutils::DiskReader& disk, std::ostream& out,
                                        std::ostream& err, const std::set<std::uint64_t>& restricted_sectors) {
  if (kw::DWORD e = disk.Open(path)) {
    skip(err, path, "CreateFile() failed: " + error_text(e));
    return std::nullopt;
  }
  struct Closer {
    kvutils::DiskReader& disk;
    ~Closer() { disk.Close(); }
  } closer{disk};

  kw::STORAGE_READ_CAPACITY capacity;
  if (kw::DWORD e = disk.ReadCapacity(capacity)) {
    out << "IOCTL_STORAGE_READ_CAPACITY failed. errmsg=" << error_text(e) << "\n";
    skip(err, path, "QueryDiskSizeByHandle() failed: " + error_text(e));
    return std::nullopt;
  }
  if (capacity.BlockLength == 0 || kBlock % capacity.BlockLength != 0) {
    skip(err, path, fmt::format("block length {} does not divide 4096", capacity.BlockLength));
    return std::nullopt;
  }
  const auto end = HeaderOffset(capacity.BlockLength, static_cast<std::uint64_t>(capacity.NumberOfBlocks));
  if (!end) {
    skip(err, path, "disk smaller than the 64 MiB its metadata area needs");
    return std::nullopt;
  }
  AreaRead verdict = read_copies(path, disk, *end);
  // A drive made with a restricted size keeps a locator here that names its
  // area; an area that reaches into this place begins just before it.
  if (!verdict.info && !verdict.ours) {
    if (std::optional<std::uint64_t> located = read_locator(disk, *end); located && *located < *end) {
      AreaRead area = read_copies(path, disk, *located);
      if (area.info || area.ours) verdict = std::move(area);
    }
  }
  if (!verdict.info && !verdict.ours) {
    if (AreaRead area = find_area_before(path, disk, *end); area.info) verdict = std::move(area);
  }
  for (std::uint64_t sectors : restricted_sectors) {
    if (verdict.info) break;
    const std::uint64_t offset = restricted_area_offset(sectors);
    if (offset == 0 || offset >= *end) continue;  // a limit the disk does not reach: the area is at the end
    AreaRead area = read_copies(path, disk, offset);
    // Another drive's size may lie inside this one's data area: a copy there
    // counts only when its own configuration puts an area there.
    if (area.info && !records_area_at(area.info->Config, offset)) continue;
    if (area.info || (area.ours && !verdict.ours)) verdict = std::move(area);
  }
  if (!verdict.info) skip(err, path, verdict.skip);
  return std::move(verdict.info);
}

std::vector<KalvoConfigInfo> ScanDisks(const std::vector<kvutils::DevInfo>& disks, kvutils::DiskReader& disk,
                                       std::ostream& out, std::ostream& err) {
  std::vector<std::optional<KalvoConfigInfo>> found(disks.size());
  // The restricted sizes the copies found so far record, and how many of them
  // each skipped disk was read behind.
  std::set<std::uint64_t> restricted;
  std::vector<std::size_t> read_behind(disks.size(), 0);
  for (std::size_t i = 0; i < disks.size(); ++i) {
    // No member's metadata lies on a virtual drive of this product, and its
    // reads wait on an engine that may be gone with the killed service.
    if (disks[i].ProductVirtualDrive) {
      skip(err, disks[i].DevPath, "a virtual drive of this product holds no metadata area");
      continue;
    }
    found[i] = ScanDisk(disks[i].DevPath, disk, out, err, restricted);
    err << std::flush;
    out << std::flush;
    if (found[i]) add_restricted_sectors(found[i]->Config, restricted);
    read_behind[i] = restricted.size();
  }
  // A disk skipped before a later copy named a new size is read behind it
  // too; its skip line stood when it was printed, so a copy found now gets a
  // line of its own.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      if (found[i] || disks[i].ProductVirtualDrive || read_behind[i] == restricted.size()) continue;
      std::ostringstream quiet_out, quiet_err;
      found[i] = ScanDisk(disks[i].DevPath, disk, quiet_out, quiet_err, restricted);
      read_behind[i] = restricted.size();
      if (!found[i]) continue;
      out << "Found a config on " << disks[i].DevPath << " behind a restricted data area another drive's copy records\n";
      const std::size_t before = restricted.size();
      add_restricted_sectors(found[i]->Config, restricted);
      grew = grew || restricted.size() != before;
    }
  }
  std::vector<KalvoConfigInfo> candidates;
  for (std::optional<KalvoConfigInfo>& f : found)
    if (f) candidates.push_back(std::move(*f));
  return candidates;
}

}  // namespace kalvoctl::restore
