// Test helpers for the restore command: metadata headers written byte by byte
// from the documented layout (independently of the service's own encoder),
// and a disk held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/kvutils/windowslib.h"

namespace kalvoctl::restore::testing {

// The fields of one header; the CRCs are computed unless given.
struct HeaderFields {
  std::string magic = "KalvoTech Magic";
  std::uint64_t timestamp = 1700000000;
  std::uint64_t uuid_low = 0x0706050403020100ull;
  std::uint64_t uuid_high = 0x0f0e0d0c0b0a0908ull;
  std::int64_t conf_size = -1;  // -1: the copy's length
  std::int64_t conf_crc = -1;   // -1: the copy's CRC-32
};

// CRC-32 as zlib computes it, from 0.
std::uint32_t Crc32(const std::string& bytes);

// The 4096 header bytes for `copy` (little-endian: magic at 0, timestamp at
// 32, UUID at 40 and 48, size at 56, copy CRC at 60, CRC of bytes 0-63 at 64).
std::string HeaderBytes(const HeaderFields& fields, const std::string& copy);

// The 4096 bytes of a locator naming an area at `area_offset` (magic
// "KalvoTech Anchor" at 0, version 1 at 16, the offset at 24, CRC of bytes
// 0-31 at 32).
std::string LocatorBytes(std::uint64_t area_offset);

// Where the header lies on a disk of `length` bytes: the length rounded down
// to 4096, minus 64 MiB.
std::uint64_t HeaderOffsetFor(std::uint64_t length);

// Writes `bytes` into a (sparse) image file at `offset`.
void WriteAt(const std::filesystem::path& image, std::uint64_t offset, const std::string& bytes);

// A disk in memory: `block_length` x `block_count` bytes, zero except for the
// pieces placed into it. Failures can be set per call, and each read's length
// is recorded.
class MemoryDisk : public kvutils::DiskReader {
 public:
  MemoryDisk(std::uint32_t block_length, std::uint64_t block_count)
      : block_length_(block_length), block_count_(block_count) {}

  void Place(std::uint64_t offset, const std::string& bytes) { pieces_[offset] = bytes; }

  kalvo::win::DWORD open_error = 0, capacity_error = 0, seek_error = 0, read_error = 0;
  std::vector<kalvo::win::DWORD> reads;  // lengths asked for
  std::vector<std::string> opened;

  kalvo::win::DWORD Open(const std::string& path) override;
  kalvo::win::DWORD ReadCapacity(kalvo::win::STORAGE_READ_CAPACITY& capacity) override;
  kalvo::win::DWORD Seek(std::uint64_t offset) override;
  kalvo::win::DWORD Read(void* buffer, kalvo::win::DWORD length) override;
  void Close() override {}

 private:
  std::uint32_t block_length_;
  std::uint64_t block_count_;
  std::uint64_t position_ = 0;
  std::map<std::uint64_t, std::string> pieces_;
};

}  // namespace kalvoctl::restore::testing
