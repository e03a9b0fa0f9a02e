#include "drives/writer_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kalvo {

// Shared with the threads, which may outlive the pool.
struct WriterPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable waiting_changed;
  std::deque<std::function<void()>> tasks;  // under mutex
  std::size_t waiting = 0;                  // threads in wake.wait, under mutex
  std::size_t started = 0;                  // under mutex
  bool closing = false;                     // under mutex
};

void WriterPool::serve(const std::shared_ptr<Shared>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    ++s->waiting;
    s->waiting_changed.notify_all();
    s->wake.wait(lock, [&s] { return s->closing || !s->tasks.empty(); });
    --s->waiting;
    if (s->tasks.empty()) return;  // closing
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    // What the task holds is let go before the thread waits again.
    task = nullptr;
    lock.lock();
    if (s->closing) return;
  }
}

WriterPool::WriterPool() : shared_(std::make_shared<Shared>()) {}

WriterPool::~WriterPool() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->closing = true;
  shared_->wake.notify_all();
}

bool WriterPool::run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Each waiting thread takes one queued task: a thread is started for a task
  // that would otherwise wait for a running one.
  const bool has_thread = shared_->waiting > shared_->tasks.size();
  shared_->tasks.push_back(std::move(task));
  if (has_thread) {
    shared_->wake.notify_one();
    return true;
  }
  try {
    std::thread([s = shared_] { serve(s); }).detach();
  } catch (const std::system_error&) {
    shared_->tasks.pop_back();
    return false;
  }
  ++shared_->started;
  return true;
}

bool WriterPool::wait_until_waiting(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->waiting_changed.wait_for(lock, bound, [&] { return shared_->waiting >= n; });
}

std::size_t WriterPool::threads_started() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->started;
}

}  // namespace kalvo
