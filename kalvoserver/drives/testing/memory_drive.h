// A drive whose internal I/O lands in memory: sparse 4096-byte blocks, so a
// test can read back what the metadata code wrote at any offset and script
// failures of single requests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "drives/testing/test_drive.h"

namespace kalvo::testing {

class MemoryDrive : public TestDrive {
 public:
  // A drive with the record's fields and a data area of `data_sectors`; its
  // state is derived from the record's flags.
  MemoryDrive(const PhysicalDriveConfig& config, std::uint64_t data_sectors);

  // Reads and writes move bytes; a flush only counts. Each request first takes
  // the front of `io_results` when there is one: a non-zero result fails the
  // request without moving anything.
  int internal_io(InternalIoRequest& request) override;
  // With `dealloc_empties` the whole drive reads back zeros afterwards, as a
  // deallocated NVMe drive does; otherwise only counted.
  int dealloc() override;

  // The bytes at `offset` (zeros where nothing was written) and a way to put
  // bytes there as if an earlier writer had.
  std::string read_bytes(std::uint64_t offset, std::uint64_t length) const;
  void write_bytes(std::uint64_t offset, const std::string& bytes);
  // Every byte ever written, for scans of what a drive holds.
  std::string all_written() const;

  std::vector<InternalIoRequest> requests;
  std::deque<int> io_results;
  bool dealloc_empties = false;
  int dealloc_calls = 0;

 private:
  using Block = std::array<std::uint8_t, 4096>;
  std::map<std::uint64_t, Block> blocks_;
};

}  // namespace kalvo::testing
