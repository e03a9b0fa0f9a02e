/*
 * Times bulk file I/O in a child process. FileMoves spawns the program with one end of a socket
 * pair as its stdin and stdout, sends a job and blocks for a single Answer. In the child,
 * file_moves_main loops: take_job receives and prepares a job off the clock, the callers run, and
 * the times go back. Crew supplies the threads at two levels, one crew across callers and one
 * inside each CallerState across its shares. A job that cannot be taken ends the loop, which the
 * other side sees as a closed socket.
 */
#include "gpu/testing/file_moves.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kalvo::testing {

// ---- the crew ------------------------------------------------------------------------

Crew::Crew(std::size_t size) {
  // Every Member exists before the first thread starts, because work() indexes members_ and a
  // growing vector would move its elements under it.
  for (std::size_t i = 0; i < size; ++i) members_.push_back(std::make_unique<Member>());
  for (std::size_t i = 0; i < size; ++i) members_[i]->thread = std::thread([this, i] { work(i); });
}

Crew::~Crew() {
  // A plain bool is enough: each release of go publishes this write to the thread that acquires
  // it.
  stopping_ = true;
  for (auto& m : members_) m->go.release();
  for (auto& m : members_) m->thread.join();
}

bool Crew::run(const std::function<bool(std::size_t)>& job) {
  // With no members nobody would release done_, and the acquire below would block forever.
  if (members_.empty()) return true;
  // Only the address is kept; the job outlives its use because run() does not return before the
  // last member has finished with it.
  job_ = &job;
  all_ok_.store(true, std::memory_order_relaxed);
  // The count must be set before the first go, since a quick member may decrement it while others
  // are still being released.
  pending_.store(members_.size(), std::memory_order_relaxed);
  for (auto& m : members_) m->go.release();
  done_.acquire();
  return all_ok_.load(std::memory_order_relaxed);
}

void Crew::work(std::size_t i) {
  for (;;) {
    members_[i]->go.acquire();
    if (stopping_) return;
    if (!(*job_)(i)) all_ok_.store(false, std::memory_order_relaxed);
    // fetch_sub returns the old value, so of three members seeing 3, 2 and 1 only the last wakes
    // run(). Its acquire-release order carries the earlier members' writes along.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.release();
  }
}

// ---- the wire between the benchmark and the yardstick's process -----------------------

namespace {

// A job: a JobHeader, then per caller a CallerHeader and its shares; the
// answer: one Answer. The two processes are the same program, so the
// structures go as they are in memory.
struct JobHeader {
  std::uint32_t callers;
};
struct CallerHeader {
  std::uint64_t staged_bytes;
  std::uint32_t shares;
};
struct Answer {
  // Zero reports a failed share from a process that still takes jobs; a process that has ended
  // sends no Answer.
  std::uint32_t ok;
  double seconds;
  double cpu_seconds;
};

bool send_all(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to an exited peer into an error return; otherwise SIGPIPE would by
    // default kill the benchmark.
    const ssize_t sent = ::send(fd, b, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    b += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receive_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const ssize_t got = ::recv(fd, b, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, so a message cut short counts as failure.
    if (got <= 0) return false;
    b += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Covers all threads of the process, so the crews' work is included.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// ---- the benchmark's side --------------------------------------------------------------

FileMoves::FileMoves(const std::vector<std::string>& images, const std::string& program) {
  int pair[2];
  // Close-on-exec keeps both original descriptors out of the child; only the copies on 0 and 1
  // survive. A child holding pair[0] would never see the end of its input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  std::vector<std::string> args{program, "--file-moves"};
  args.insert(args.end(), images.begin(), images.end());
  // These pointers reach into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's copy of the child's end is closed as well, or recv would not report the child's
  // exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (spawned != 0) {
    ::close(pair[0]);
    return;
  }
  pid_ = pid;
  to_ = from_ = pair[0];
}

FileMoves::~FileMoves() {
  if (to_ >= 0) ::close(to_);  // the process ends at the end of its jobs
  // The wait comes after the close, because an idle child sits in recv until its input ends.
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<FileMovesResult> FileMoves::run(const std::vector<FileMovesCaller>& callers) {
  if (pid_ <= 0) return std::nullopt;
  const JobHeader job{static_cast<std::uint32_t>(callers.size())};
  bool ok = send_all(to_, &job, sizeof job);
  for (const FileMovesCaller& c : callers) {
    const CallerHeader header{c.staged_bytes, static_cast<std::uint32_t>(c.shares.size())};
    ok = ok && send_all(to_, &header, sizeof header) &&
         send_all(to_, c.shares.data(), c.shares.size() * sizeof(FileShare));
  }
  Answer answer{};
  // After an answer with ok at 0 the next run can still succeed; after a broken socket it cannot.
  if (!ok || !receive_all(from_, &answer, sizeof answer) || answer.ok == 0) return std::nullopt;
  return FileMovesResult{answer.seconds, answer.cpu_seconds};
}

// ---- the yardstick's process ----------------------------------------------------------

namespace {

constexpr std::uint64_t kCopyBlock = 4096;

bool move_all(int fd, bool write, std::uint8_t* p, std::uint64_t n, off_t at) {
  while (n > 0) {
    const ssize_t moved = write ? ::pwrite(fd, p, n, at) : ::pread(fd, p, n, at);
    if (moved < 0 && errno == EINTR) continue;
    // A read that reaches the end of the image returns zero and fails the share.
    if (moved <= 0) return false;
    p += moved;
    n -= static_cast<std::uint64_t>(moved);
    at += moved;
  }
  return true;
}

// One caller's state, kept from job to job so that buffers and threads are reused when they fit.
struct CallerState {
  CallerHeader header{};
  std::vector<FileShare> shares;
  std::vector<std::uint8_t> buffer, staging;
  std::unique_ptr<Crew> crew;

  bool any(std::uint32_t write) const {
    return std::any_of(shares.begin(), shares.end(), [&](const FileShare& s) { return s.write == write; });
  }
  // Copies `n` bytes in the simulated machine's 4 KiB blocks.
  static void copy_blocks(std::uint8_t* to, const std::uint8_t* from, std::uint64_t n) {
    for (std::uint64_t at = 0; at < n; at += kCopyBlock) std::memcpy(to + at, from + at, std::min(kCopyBlock, n - at));
  }

  bool run(const std::vector<int>& fds) {
    const bool staged = header.staged_bytes > 0;
    // The staging copy must finish before the crew starts, as the writes take their bytes from it.
    if (staged && any(1)) copy_blocks(staging.data(), buffer.data(), header.staged_bytes);
    std::uint8_t* base = staged ? staging.data() : buffer.data();
    const bool ok = crew->run([&](std::size_t i) {
      const FileShare& s = shares[i];
      const std::uint64_t piece = s.piece == 0 ? s.bytes : s.piece;
      std::uint8_t* p = base + s.buffer_offset;
      // p stays put while the file offset advances: 10000 bytes in pieces of 4096 make calls of
      // 4096, 4096 and 1808 bytes, each on the same start of the buffer region.
      for (std::uint64_t done = 0; done < s.bytes; done += piece) {
        const std::uint64_t n = std::min(piece, s.bytes - done);
        if (!move_all(fds[s.image], s.write != 0, p, n, static_cast<off_t>(s.offset + done))) return false;
        if (s.write == 0 && s.check != 0 && (p[0] != static_cast<std::uint8_t>(s.fill) || p[n - 1] != static_cast<std::uint8_t>(s.fill)))
          return false;
      }
      return true;
    });
    if (staged && any(0)) copy_blocks(buffer.data(), staging.data(), header.staged_bytes);
    return ok;
  }
};

// Reads a job into `callers` and readies them untimed: buffers of the size
// their shares want, written shares' bytes filled in, a crew per caller.
bool take_job(std::vector<std::unique_ptr<CallerState>>& callers, const std::vector<int>& fds) {
  JobHeader job{};
  if (!receive_all(0, &job, sizeof job)) return false;
  callers.resize(job.callers);
  for (auto& c : callers) {
    if (!c) c = std::make_unique<CallerState>();
    if (!receive_all(0, &c->header, sizeof c->header)) return false;
    c->shares.resize(c->header.shares);
    if (!receive_all(0, c->shares.data(), c->shares.size() * sizeof(FileShare))) return false;
    // Starting from staged_bytes keeps copy_blocks within both buffers. Shares then raise the size
    // by one piece, not their whole length: offset 16384 with pieces of 4096 needs 20480 bytes.
    std::uint64_t size = c->header.staged_bytes;
    for (const FileShare& s : c->shares) {
      // This guards the index into fds in CallerState::run; returning false ends the process
      // without an answer.
      if (s.image >= fds.size() || s.bytes == 0) return false;
      size = std::max(size, s.buffer_offset + std::min(s.piece == 0 ? s.bytes : s.piece, s.bytes));
    }
    if (c->buffer.size() < size) c->buffer.resize(size);
    if (c->header.staged_bytes > 0 && c->staging.size() < size) c->staging.resize(size);
    for (const FileShare& s : c->shares)
      if (s.write != 0)
        std::memset(c->buffer.data() + s.buffer_offset, static_cast<int>(s.fill),
                    std::min(s.piece == 0 ? s.bytes : s.piece, s.bytes));
    // A crew has one thread per share, so a changed share count needs a new one, built here before
    // the clock starts.
    if (!c->crew || c->crew->size() != c->shares.size()) c->crew = std::make_unique<Crew>(c->shares.size());
  }
  return true;
}

}  // namespace

int file_moves_main(const std::vector<std::string>& images) {
  std::vector<int> fds;
  for (const std::string& image : images) {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    fds.push_back(fd);
  }
  std::vector<std::unique_ptr<CallerState>> callers;
  std::unique_ptr<Crew> crew;  // several callers at once: a thread each, as the benchmark's callers
  while (take_job(callers, fds)) {
    // Built before the clock readings, so thread creation is not timed.
    if (callers.size() > 1 && (!crew || crew->size() != callers.size())) crew = std::make_unique<Crew>(callers.size());
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // An empty job succeeds at once, and a single caller runs on this thread without a crew
    // switch.
    const bool ok = callers.empty()       ? true
                    : callers.size() == 1 ? callers[0]->run(fds)
                                          : crew->run([&](std::size_t c) { return callers[c]->run(fds); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Answer answer{ok ? 1u : 0u, seconds, process_cpu_seconds() - cpu0};
    if (!send_all(1, &answer, sizeof answer)) break;
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

FileMovesCaller survivors_to_member(std::uint32_t members, std::uint64_t bytes, std::uint64_t piece) {
  FileMovesCaller caller;
  for (std::uint32_t i = 0; i < members; ++i) {
    FileShare s;
    s.image = i;
    // With 4 members, images 0 to 2 are read and image 3 is written, each through its own
    // piece-sized region of the buffer.
    s.write = i + 1 == members ? 1 : 0;
    s.bytes = bytes;
    s.piece = piece;
    s.buffer_offset = i * piece;
    s.fill = 0x3C;
    caller.shares.push_back(s);
  }
  return caller;
}

}  // namespace kalvo::testing
