// Threads for writes that may hang: each runs one task at a time and then
// waits for the next, and a task that finds no waiting thread gets a new one.
// No task ever waits behind another, so a write that never ends holds up only
// itself, and a steady caller wakes threads instead of starting them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kalvo {

class WriterPool {
 public:
  WriterPool();
  // Threads waiting for a task end; a running task is let finish, alone.
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Runs `task` on a thread of its own. False (and `task` dropped unrun) when
  // no thread was waiting and none could be started.
  bool run(std::function<void()> task);

  // Threads started so far.
  std::size_t threads_started() const;
  // Waits up to `bound` until at least `n` threads wait for a task: true
  // when they do.
  bool wait_until_waiting(std::size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Shared;
  // A thread's life: take a task, run it, wait for the next, until closing.
  static void serve(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kalvo
