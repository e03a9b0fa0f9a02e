/*
 * Builds metadata blocks in memory and serves them to the scan, either through image files or
 * through a simulated disk. HeaderBytes and LocatorBytes start from 4096 zero bytes, fill in the
 * fields and add the block's CRC last. MemoryDisk keeps placed pieces by offset and a position
 * that Open resets, Seek sets and Read advances.
 */
#include "internal/subcmd/restore/testing/meta_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace kalvoctl::restore::testing {

namespace {

template <class T>
void put_le(std::string& bytes, std::size_t offset, T value) {
  // Lowest byte first: 0x0706050403020100 is stored as 00 01 02 up to 07, which is why the default
  // UUID reads in ascending order.
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::uint32_t Crc32(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string HeaderBytes(const HeaderFields& f, const std::string& copy) {
  std::string h(4096, '\0');
  // At most 16 bytes are copied; the 15-character default leaves byte 15 zero.
  std::memcpy(h.data(), f.magic.data(), std::min<std::size_t>(f.magic.size(), 16));
  put_le<std::uint64_t>(h, 24, 1);
  put_le<std::uint64_t>(h, 32, f.timestamp);
  put_le<std::uint64_t>(h, 40, f.uuid_low);
  put_le<std::uint64_t>(h, 48, f.uuid_high);
  put_le<std::uint32_t>(h, 56, static_cast<std::uint32_t>(f.conf_size >= 0 ? f.conf_size : copy.size()));
  put_le<std::uint32_t>(h, 60, static_cast<std::uint32_t>(f.conf_crc >= 0 ? f.conf_crc : Crc32(copy)));
  // Has to follow the other fields, since it covers bytes 0-63, the copy's CRC at 60 among them.
  put_le<std::uint32_t>(h, 64, Crc32(h.substr(0, 64)));
  return h;
}

std::string LocatorBytes(std::uint64_t area_offset) {
  std::string b(4096, '\0');
  std::memcpy(b.data(), "KalvoTech Anchor", 16);
  const auto put = [&](std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  put(16, 1, 8);
  put(24, area_offset, 8);
  put(32, Crc32(b.substr(0, 32)), 4);
  return b;
}

// The rounded length must be at least 64 MiB, or the unsigned subtraction wraps around.
std::uint64_t HeaderOffsetFor(std::uint64_t length) { return length / 4096 * 4096 - (64ull << 20); }

void WriteAt(const std::filesystem::path& image, std::uint64_t offset, const std::string& bytes) {
  // The image must already exist; it is neither created nor truncated, so its other contents stay.
  const int fd = ::open(image.c_str(), O_WRONLY);
  if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
                    static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write " + image.string());
  ::close(fd);
}

kalvo::win::DWORD MemoryDisk::Open(const std::string& path) {
  // Recorded before the result is known, so failed opens are listed too.
  opened.push_back(path);
  position_ = 0;
  return open_error;
}

kalvo::win::DWORD MemoryDisk::ReadCapacity(kalvo::win::STORAGE_READ_CAPACITY& capacity) {
  if (capacity_error) return capacity_error;
  capacity.BlockLength = block_length_;
  capacity.NumberOfBlocks = static_cast<std::int64_t>(block_count_);
  capacity.DiskLength = static_cast<std::int64_t>(block_count_ * block_length_);
  return 0;
}

kalvo::win::DWORD MemoryDisk::Seek(std::uint64_t offset) {
  if (seek_error) return seek_error;
  position_ = offset;
  return 0;
}

kalvo::win::DWORD MemoryDisk::Read(void* buffer, kalvo::win::DWORD length) {
  reads.push_back(length);
  if (read_error) return read_error;
  auto* out = static_cast<char*>(buffer);
  std::memset(out, 0, length);
  for (const auto& [at, bytes] : pieces_) {
    // The overlap of the piece with the range asked for. A read of 200 bytes at 4000 over a
    // 100-byte piece at 4096 gives 4096 to 4196, copied to buffer offset 96.
    const std::uint64_t begin = std::max(at, position_), end = std::min(at + bytes.size(), position_ + length);
    if (begin < end) std::memcpy(out + (begin - position_), bytes.data() + (begin - at), end - begin);
  }
  position_ += length;
  return 0;
}

}  // namespace kalvoctl::restore::testing
