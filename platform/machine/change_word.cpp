#include "machine/change_word.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "machine/machine.h"

namespace kalvo::machine {

namespace {

constexpr std::size_t kWordFileBytes = 4096;

std::uint32_t* map_word(const std::filesystem::path& dir) {
  const std::filesystem::path file = (dir.empty() ? machine_dir() : dir) / "changes.word";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Growing it is harmless when another process already did: the bytes stay.
  void* p = ::ftruncate(fd, kWordFileBytes) == 0
                ? ::mmap(nullptr, kWordFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(p);
}

}  // namespace

void note_machine_change(const std::filesystem::path& dir) {
  std::uint32_t* word = map_word(dir);
  if (!word) return;
  std::atomic_ref<std::uint32_t>(*word).fetch_add(1);
  ::munmap(word, kWordFileBytes);
}

ChangeWord::ChangeWord(const std::filesystem::path& dir) : word_(map_word(dir)) {}

ChangeWord::~ChangeWord() {
  if (word_) ::munmap(word_, kWordFileBytes);
}

std::optional<std::uint32_t> ChangeWord::read() const {
  if (!word_) return std::nullopt;
  return std::atomic_ref<std::uint32_t>(*word_).load(std::memory_order_acquire);
}

}  // namespace kalvo::machine
