/*
 * Backs a drive's internal I/O with a sparse map of 4096-byte blocks. internal_io records the
 * request, applies a scripted result if one is queued, then moves data through read_bytes or
 * write_bytes, which split a range at block boundaries.
 */
#include "drives/testing/memory_drive.h"

#include <algorithm>
#include <cstring>

namespace kalvo::testing {

MemoryDrive::MemoryDrive(const PhysicalDriveConfig& config, std::uint64_t data_sectors) : TestDrive(config) {
  set_geometry(1, data_sectors);
  update_state(kPdDerive);
}

int MemoryDrive::internal_io(InternalIoRequest& request) {
  // Recorded before the scripted result is applied, so failed requests are listed too.
  requests.push_back(request);
  if (!io_results.empty()) {
    const int rc = io_results.front();
    io_results.pop_front();
    if (rc != 0) return rc;
  }
  // The buffer field carries a host address as an integer and must cover the request's length.
  auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(request.buffer));
  if (request.type == kInternalRead) {
    const std::string bytes = read_bytes(request.offset, request.length);
    std::memcpy(data, bytes.data(), bytes.size());
  } else if (request.type == kInternalWrite) {
    write_bytes(request.offset, std::string(reinterpret_cast<const char*>(data), request.length));
  }
  return 0;
}

std::string MemoryDrive::read_bytes(std::uint64_t offset, std::uint64_t length) const {
  std::string out(length, '\0');
  for (std::uint64_t i = 0; i < length;) {
    const std::uint64_t at = offset + i, block = at / 4096, within = at % 4096;
    // Stops at the block's end: 200 bytes at offset 4000 become 96 in block 0 and 104 in block 1.
    const std::uint64_t n = std::min<std::uint64_t>(4096 - within, length - i);
    if (auto it = blocks_.find(block); it != blocks_.end()) std::memcpy(&out[i], it->second.data() + within, n);
    i += n;
  }
  return out;
}

void MemoryDrive::write_bytes(std::uint64_t offset, const std::string& bytes) {
  for (std::uint64_t i = 0; i < bytes.size();) {
    const std::uint64_t at = offset + i, block = at / 4096, within = at % 4096;
    const std::uint64_t n = std::min<std::uint64_t>(4096 - within, bytes.size() - i);
    auto [it, added] = blocks_.try_emplace(block);
    if (added) it->second.fill(0);
    std::memcpy(it->second.data() + within, bytes.data() + i, n);
    i += n;
  }
}

std::string MemoryDrive::all_written() const {
  std::string out;
  // Whole blocks in ascending order with gaps left out, so a position in the result is not a drive
  // offset.
  for (const auto& [block, bytes] : blocks_) out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

int MemoryDrive::dealloc() {
  ++dealloc_calls;
  if (dealloc_empties) blocks_.clear();
  return 0;
}

}  // namespace kalvo::testing
