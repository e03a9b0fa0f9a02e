/*
 * Maps whole readable pages followed by one page without access, and copies test bytes up against
 * that boundary. There is one mapping per object, so each placement overwrites the one before it
 * and its pointer lasts no longer than the object.
 */
#include "testing/guarded_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kalvo::testing {

GuardedBytes::GuardedBytes(std::size_t capacity) {
  page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, a capacity of 5000 gives 8192.
  readable_ = (capacity + page_ - 1) / page_ * page_;
  if (readable_ == 0) readable_ = page_;
  void* p = ::mmap(nullptr, readable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<std::uint8_t*>(p);
  if (::mprotect(base_ + readable_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
}

GuardedBytes::~GuardedBytes() { ::munmap(base_, readable_ + page_); }

const std::uint8_t* GuardedBytes::place(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > readable_) throw std::length_error("more bytes than the guarded room");
  // Empty input gives the address of the guard page itself, so even a single read there faults.
  std::uint8_t* start = base_ + readable_ - bytes.size();
  if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
  return start;
}

}  // namespace kalvo::testing
