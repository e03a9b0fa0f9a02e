// The yardstick of the data-path benchmarks: moving bytes straight between
// memory and image files, as a drive group's members move them, in a process
// of its own. A benchmark that times the engine in its own process and its
// yardstick in the same one measures the two unalike: the yardstick's
// threads then share the engine's scheduler, its allocator and its cores'
// caches with the device code's. Here the benchmark re-executes itself as
// the yardstick's process (its main hands `--file-moves IMAGE...` to
// file_moves_main) and sends it jobs through a pipe; the process runs each
// job with threads of its own, times it from its start to its last byte, and
// answers with the time and its CPU.
//
// A job is a set of callers at once; each caller moves its shares at once,
// one thread per share, each share a run of bytes between a region of the
// caller's buffer and one image, in pieces of at most `piece` bytes. A
// staged caller copies its buffer through a second one in 4 KiB blocks
// before its shares write (after its shares read), as the simulated
// machine's stand-in for a device's DMA copies a caller's data into pages
// that the drives then move: the bare copies the simulated machine must make
// for the same bytes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace kalvo::testing {

// A crew of threads, each running its own share of a job at once. Each
// thread waits on a semaphore of its own, so a job starts its threads
// without their queueing for one lock, and the last to finish wakes the
// caller.
class Crew {
 public:
  explicit Crew(std::size_t size);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  std::size_t size() const { return members_.size(); }
  // Runs job(i) on thread i of the crew, every i at once; true when each
  // share returned true.
  bool run(const std::function<bool(std::size_t)>& job);

 private:
  struct Member {
    std::binary_semaphore go{0};
    std::thread thread;
  };
  void work(std::size_t i);

  std::vector<std::unique_ptr<Member>> members_;
  const std::function<bool(std::size_t)>* job_ = nullptr;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> all_ok_{true};
  std::binary_semaphore done_{0};
  bool stopping_ = false;
};

struct FileShare {
  std::uint32_t image = 0;  // index into the process's images
  std::uint32_t write = 0;  // 1: buffer to image; 0: image to buffer
  std::uint64_t offset = 0;  // byte of the image
  std::uint64_t bytes = 0;
  std::uint64_t piece = 0;  // bytes per call; 0: the whole share at once
  std::uint64_t buffer_offset = 0;  // byte of the caller's buffer (each piece starts there again)
  std::uint32_t fill = 0;  // a write's bytes; what a checked read must find
  std::uint32_t check = 0;  // 1: a read's first and last byte of each piece must be `fill`
};

struct FileMovesCaller {
  std::vector<FileShare> shares;
  std::uint64_t staged_bytes = 0;  // bytes copied through the staging buffer; 0: none
};

struct FileMovesResult {
  double seconds = 0;  // from the job's start to the last share's end
  double cpu_seconds = 0;  // of the whole yardstick process over that span
};

// A rebuild's file moves: images 0 to members - 2 (the survivors) read whole
// and image members - 1 (the rebuilt member) written whole, `bytes` each, in
// pieces of `piece`, a thread each.
FileMovesCaller survivors_to_member(std::uint32_t members, std::uint64_t bytes, std::uint64_t piece);

// The benchmark's side: the yardstick process, started on construction with
// the given images, ended on destruction.
class FileMoves {
 public:
  // `program`: the benchmark itself (normally /proc/self/exe).
  FileMoves(const std::vector<std::string>& images, const std::string& program = "/proc/self/exe");
  ~FileMoves();
  FileMoves(const FileMoves&) = delete;
  FileMoves& operator=(const FileMoves&) = delete;

  bool running() const { return pid_ > 0; }
  // Runs one job; nothing when a share failed (an I/O error, a checked read
  // that found other bytes) or the process is gone.
  std::optional<FileMovesResult> run(const std::vector<FileMovesCaller>& callers);

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The yardstick process's main: `images` are the paths it moves bytes
// between, jobs come on stdin and answers go to stdout.
int file_moves_main(const std::vector<std::string>& images);

}  // namespace kalvo::testing
