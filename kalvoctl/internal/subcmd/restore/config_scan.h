// The scan of `restore config`: each disk's metadata header and the
// configuration copy behind it, checked and decoded into a candidate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/kvutils/windowslib.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::restore {

// One configuration found on a disk.
struct KalvoConfigInfo {
  std::string Devpath;
  std::int64_t Timestamp = 0;  // the header's, Unix seconds
  std::string Uuid;            // "0011..-....": header bytes 40-55 in file order
  ::kvapi::KalvoConfig Config;
};

// Reads one disk: the metadata area at the end of the disk, where the service
// keeps it behind a full-size data area, and, when no usable copy lies there,
// the areas behind each restricted data area of `restricted_sectors` (the
// drives' restricted sector counts, as the stored configuration records them)
// that fits on the disk. A disk without a usable configuration prints one skip
// line ("Skip <path>: ...") on `err`, for the first area that held a header
// of this system or else for the end of the disk (diagnostic lines of the
// Windows steps on `out`), and gives nothing.
std::optional<KalvoConfigInfo> ScanDisk(const std::string& path, kvutils::DiskReader& disk, std::ostream& out,
                                        std::ostream& err, const std::set<std::uint64_t>& restricted_sectors = {});

// Every disk, the candidates in disk order. A disk without a copy at its end
// is also read behind the restricted data areas that the copies found on any
// disk record, until no copy names a new one; each disk's lines are printed
// once its verdict is final.
std::vector<KalvoConfigInfo> ScanDisks(const std::vector<kvutils::DevInfo>& disks, kvutils::DiskReader& disk,
                                       std::ostream& out, std::ostream& err);

// 16 bytes as lower-case hex digits in groups of 8, 4, 4, 4 and 12.
std::string UuidText(const std::uint8_t* bytes);

// The byte offset of the metadata header on a disk of `block_count` blocks of
// `block_length` bytes; nullopt when the disk is too small to hold one.
std::optional<std::uint64_t> HeaderOffset(std::uint32_t block_length, std::uint64_t block_count);

}  // namespace kalvoctl::restore
