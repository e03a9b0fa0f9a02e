/*
 * Runs each stream's operations on a worker thread of its own, with one mutex guarding all queues
 * and one condition variable announcing every change. Work is tracked by counts: enqueued numbers
 * an operation, completed tells how far the worker has come, and waits and cross-stream
 * dependencies compare the two. Operations run with the mutex released, so they may pause and the
 * host may go on queueing.
 */
#include "gpu/emulated_streams.h"

#include <pthread.h>

#include <utility>

#include "bus/bus.h"

namespace kalvo::platform::gpu::emu {

namespace {

constexpr std::uint64_t kDefaultQueue = 0;

// A null stream converts to 0, which makes it the default stream.
std::uint64_t id_of(Stream stream) { return reinterpret_cast<std::uintptr_t>(stream); }

// The host waits this thread's pauses have seen (each stream has its own thread).
thread_local std::uint64_t t_host_waits_seen = 0;

}  // namespace

StreamEngine::StreamEngine() {
  auto queue = std::make_unique<Queue>();
  queue->id = kDefaultQueue;
  Queue* raw = queue.get();
  queues_.emplace(kDefaultQueue, std::move(queue));
  raw->worker = std::thread([this, raw] { run(raw); });
}

StreamEngine::~StreamEngine() { stop(); }

// Called with mutex_ held. A destroyed stream is unknown to callers at once, even while its worker
// still drains the queue.
StreamEngine::Queue* StreamEngine::find(Stream stream) {
  auto it = queues_.find(id_of(stream));
  return it == queues_.end() || it->second->destroyed ? nullptr : it->second.get();
}

Stream StreamEngine::create() {
  // Before the lock, because reap() takes mutex_ itself.
  reap();
  std::lock_guard lock(mutex_);
  auto queue = std::make_unique<Queue>();
  queue->id = next_id_++;
  Queue* raw = queue.get();
  queues_.emplace(raw->id, std::move(queue));
  raw->worker = std::thread([this, raw] { run(raw); });
  return reinterpret_cast<Stream>(static_cast<std::uintptr_t>(raw->id));
}

CudaError StreamEngine::destroy(Stream stream) {
  {
    std::lock_guard lock(mutex_);
    Queue* queue = find(stream);
    // The default queue must stay, since push() looks it up for work on every other stream.
    if (!queue || queue->id == kDefaultQueue) return CudaError::invalid_resource_handle;
    queue->destroyed = true;
  }
  changed_.notify_all();
  reap();
  return CudaError::success;
}

// Collects only workers that have ended; a destroyed stream that is still draining is left for a
// later call.
void StreamEngine::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (it->second->destroyed && it->second->exited) {
        finished.push_back(std::move(it->second->worker));
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : finished) t.join();
}

bool StreamEngine::ready(const Item& item) const {
  for (const Dependency& d : item.after) {
    auto it = queues_.find(d.queue);
    // A queue that is gone counts as done: it is erased only after its worker drained it.
    if (it != queues_.end() && it->second->completed < d.sequence) return false;
  }
  return true;
}

// Called with mutex_ held; returns the operation's number in its queue. If stream 2 has 3 enqueued
// and 1 completed, new default work gets the dependency {2, 3} and waits for two more completions
// there. Other streams depend on the default stream alone.
std::uint64_t StreamEngine::push(Queue& queue, Operation operation) {
  Item item{std::move(operation), {}};
  if (queue.id == kDefaultQueue) {
    for (const auto& [id, other] : queues_)
      if (id != kDefaultQueue && other->completed < other->enqueued) item.after.push_back({id, other->enqueued});
  } else {
    const Queue& main = *queues_.at(kDefaultQueue);
    if (main.completed < main.enqueued) item.after.push_back({kDefaultQueue, main.enqueued});
  }
  queue.items.push_back(std::move(item));
  return ++queue.enqueued;
}

CudaError StreamEngine::enqueue(Stream stream, Operation operation) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return CudaError::unknown;
    Queue* queue = find(stream);
    if (!queue) return CudaError::invalid_resource_handle;
    push(*queue, std::move(operation));
  }
  changed_.notify_all();
  return CudaError::success;
}

CudaError StreamEngine::run_sync(Operation operation) {
  // Shared with the operation, because stop() can end this wait while the operation is still
  // running and about to write its result.
  auto result = std::make_shared<CudaError>(CudaError::success);
  std::unique_lock lock(mutex_);
  if (stopping_) return CudaError::unknown;
  Queue& main = *queues_.at(kDefaultQueue);
  const std::uint64_t sequence = push(main, [operation = std::move(operation), result] {
    *result = operation();
    // The failure goes to the caller alone, so the default stream's error stays untouched.
    return CudaError::success;
  });
  changed_.notify_all();
  wait_for(lock, kDefaultQueue, sequence);
  return stopping_ ? CudaError::unknown : *result;
}

void StreamEngine::wait_for(std::unique_lock<std::mutex>& lock, std::uint64_t queue, std::uint64_t sequence) {
  // Looks the queue up by id on each wake, as it may be erased during the wait.
  changed_.wait(lock, [&] {
    auto it = queues_.find(queue);
    return stopping_ || it == queues_.end() || it->second->completed >= sequence;
  });
}

CudaError StreamEngine::take_error(std::uint64_t queue) {
  auto it = queues_.find(queue);
  return it == queues_.end() ? CudaError::success : std::exchange(it->second->error, CudaError::success);
}

CudaError StreamEngine::synchronize(Stream stream) {
  std::unique_lock lock(mutex_);
  Queue* queue = find(stream);
  if (!queue) return CudaError::invalid_resource_handle;
  // Copied now, since the wait releases the mutex and the queue may be gone afterwards.
  const std::uint64_t id = queue->id;
  host_waits();
  wait_for(lock, id, queue->enqueued);
  if (stopping_) return CudaError::unknown;
  return take_error(id);
}

CudaError StreamEngine::query(Stream stream) {
  std::lock_guard lock(mutex_);
  Queue* queue = find(stream);
  if (!queue) return CudaError::invalid_resource_handle;
  host_waits();
  if (queue->completed < queue->enqueued) return CudaError::not_ready;
  return std::exchange(queue->error, CudaError::success);
}

CudaError StreamEngine::synchronize_all() {
  std::unique_lock lock(mutex_);
  // The counts are fixed before the first wait, so work queued meanwhile does not prolong the
  // call.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> marks;
  for (auto& [id, queue] : queues_) marks.emplace_back(id, queue->enqueued);
  host_waits();
  CudaError first = CudaError::success;
  for (auto [id, sequence] : marks) {
    wait_for(lock, id, sequence);
    if (stopping_) return CudaError::unknown;
    const CudaError e = take_error(id);
    // Every stream's error is taken and cleared, but only the first in id order is returned.
    if (first == CudaError::success) first = e;
  }
  return first;
}

void StreamEngine::run(Queue* queue) {
  // The device code runs on these threads: the name lets a profile or a
  // benchmark tell the engine's own CPU from the rest of the process.
  pthread_setname_np(pthread_self(), "gpu-stream");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      // An empty queue ends its worker only once destroyed; remaining items of a destroyed stream
      // still run, each when its dependencies are met.
      return stopping_ || (queue->items.empty() ? queue->destroyed : ready(queue->items.front()));
    });
    if (stopping_ || queue->items.empty()) break;
    Item item = std::move(queue->items.front());
    queue->items.pop_front();
    ++running_;
    lock.unlock();
    const CudaError e = item.operation();
    lock.lock();
    --running_;
    if (e != CudaError::success && queue->error == CudaError::success) queue->error = e;
    // Advances after a failure too, or dependent work and waiting hosts would be stuck.
    ++queue->completed;
    changed_.notify_all();
  }
  queue->exited = true;
  changed_.notify_all();
}

void StreamEngine::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    platform::bus::signal();  // a body idling on the bus sees stopping() at once
    for (auto& [id, queue] : queues_) {
      queue->items.clear();
      // Moved out under the lock, so a second stop(), such as the destructor's, finds nothing left
      // to join. The joins come after the unlock because the workers need mutex_ to finish.
      if (queue->worker.joinable()) workers.push_back(std::move(queue->worker));
    }
  }
  changed_.notify_all();
  for (std::thread& t : workers) t.join();
}

bool StreamEngine::stopping() const { return stopping_; }

void StreamEngine::host_waits() {
  // Only a running body can be pausing or idling; a host that synchronises
  // after each of many copies wakes nobody.
  if (running_ == 0) return;
  ++host_waits_;
  changed_.notify_all();
  platform::bus::signal();
}

bool StreamEngine::sleep_for(std::chrono::microseconds duration) {
  std::unique_lock lock(mutex_);
  // Compares counts instead of awaiting a notification: if this thread last saw 4 and a query made
  // it 5 before the pause, the pause ends at once.
  changed_.wait_for(lock, duration, [&] { return stopping_.load() || host_waits_ != t_host_waits_seen; });
  t_host_waits_seen = host_waits_;
  return !stopping_;
}

}  // namespace kalvo::platform::gpu::emu
