// The scan of `restore config`: each disk's metadata header and the
// configuration copy behind it, checked and decoded into a candidate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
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

// Reads one disk. A disk without a usable configuration prints its skip line
// ("Skip <path>: ...") on `err` (diagnostic lines of the Windows steps on
// `out`) and gives nothing.
std::optional<KalvoConfigInfo> ScanDisk(const std::string& path, kvutils::DiskReader& disk, std::ostream& out,
                                        std::ostream& err);

// Every disk in order; the candidates in scan order.
std::vector<KalvoConfigInfo> ScanDisks(const std::vector<kvutils::DevInfo>& disks, kvutils::DiskReader& disk,
                                       std::ostream& out, std::ostream& err);

// 16 bytes as lower-case hex digits in groups of 8, 4, 4, 4 and 12.
std::string UuidText(const std::uint8_t* bytes);

// The byte offset of the metadata header on a disk of `block_count` blocks of
// `block_length` bytes; nullopt when the disk is too small to hold one.
std::optional<std::uint64_t> HeaderOffset(std::uint32_t block_length, std::uint64_t block_count);

}  // namespace kalvoctl::restore
