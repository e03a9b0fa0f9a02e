// Bytes that end right at an inaccessible page, so that a parser reading even
// one byte past them crashes the test instead of reading on quietly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvo::testing {

class GuardedBytes {
 public:
  // Room for up to `capacity` bytes.
  explicit GuardedBytes(std::size_t capacity);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // Places `bytes` (at most the capacity) so that their last byte is the last
  // readable one; returns where they start.
  const std::uint8_t* place(const std::vector<std::uint8_t>& bytes);

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t readable_ = 0;  // whole pages before the guard page
  std::size_t page_ = 0;
};

}  // namespace kalvo::testing
