#include "machine/change_word.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "machine/machine.h"

namespace kalvo::machine {

namespace {

constexpr std::size_t kWordFileBytes = 4096;

// The word's mapping; `*identity`, when given, the stat of the file mapped.
std::uint32_t* map_word(const std::filesystem::path& dir, struct stat* identity = nullptr) {
  const std::filesystem::path file = (dir.empty() ? machine_dir() : dir) / "changes.word";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (identity && ::fstat(fd, identity) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Growing it is harmless when another process already did: the bytes stay.
  void* p = ::ftruncate(fd, kWordFileBytes) == 0
                ? ::mmap(nullptr, kWordFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(p);
}

}  // namespace

void note_machine_change(const std::filesystem::path& dir) {
  // The mapping of the last folder written is kept: every write of the state
  // moves the word, and a mapping made and undone each time costs five system
  // calls and a flush of every thread's view of the memory. It is used only
  // while the folder's word file is still the one mapped (one stat): a folder
  // made again at the same path has a word of its own.
  struct Kept {
    std::mutex mutex;
    std::filesystem::path dir;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint32_t* word = nullptr;
  };
  static auto* kept = new Kept;  // any thread may write the state at exit
  const std::filesystem::path folder = dir.empty() ? machine_dir() : dir;
  struct stat st {};
  const bool found = ::stat((folder / "changes.word").c_str(), &st) == 0;
  std::lock_guard lock(kept->mutex);
  if (!kept->word || !found || kept->dir != folder || kept->dev != st.st_dev || kept->ino != st.st_ino) {
    if (kept->word) ::munmap(kept->word, kWordFileBytes);
    struct stat mapped {};
    kept->word = map_word(folder, &mapped);
    kept->dir = folder;
    kept->dev = mapped.st_dev;
    kept->ino = mapped.st_ino;
    if (!kept->word) return;
  }
  std::atomic_ref<std::uint32_t>(*kept->word).fetch_add(1);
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
