// The streams of one emulated GPU. Each stream is a queue of operations run in
// order by a host thread of its own, so a persistent grid occupies its stream's
// thread exactly as it occupies its stream on a GPU, and a stream stays "not
// ready" while it runs. The default stream follows the legacy rules: its work
// waits for the work queued before it on every other stream, and work queued
// on another stream later waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/gpu_types.h"

namespace kalvo::platform::gpu::emu {

class StreamEngine {
 public:
  using Operation = std::function<CudaError()>;

  StreamEngine();
  // Stops (see stop()) and joins every stream thread.
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  Stream create();
  // The stream finishes its queued work, then its thread ends.
  CudaError destroy(Stream stream);

  // Queues an operation; invalid_resource_handle for an unknown stream. An
  // operation's failure is reported by the next synchronize or query of its
  // stream.
  CudaError enqueue(Stream stream, Operation operation);
  // Queues on the default stream and waits for the operation; its result.
  CudaError run_sync(Operation operation);

  // Waits for the work queued on the stream so far; the first failure of that
  // work since the last report, or success.
  CudaError synchronize(Stream stream);
  // not_ready while work is queued or running; otherwise as synchronize.
  CudaError query(Stream stream);
  // Waits for the work queued on every stream so far.
  CudaError synchronize_all();

  // Tears the device down: queued work is dropped, running kernel bodies see
  // stopping() and every pause ends at once.
  void stop();
  bool stopping() const;
  // Real-time pause that stop() cuts short; false once stopping. A host that
  // waits for or queries a stream (see host_waits()) also ends it, so that a
  // polling kernel body may pause long and still answer at once what the host
  // changed before it waited, as a grid on a GPU sees a host write at once.
  // A pause returns at once when the host waited since the calling thread's
  // previous pause ended, so a wait between a body's check and its pause is
  // not missed.
  bool sleep_for(std::chrono::microseconds duration);

 private:
  struct Dependency {
    std::uint64_t queue;
    std::uint64_t sequence;
  };
  struct Item {
    Operation operation;
    std::vector<Dependency> after;
  };
  struct Queue {
    std::uint64_t id = 0;
    std::deque<Item> items;
    std::uint64_t enqueued = 0;
    std::uint64_t completed = 0;
    CudaError error = CudaError::success;
    bool destroyed = false;
    bool exited = false;
    std::thread worker;
  };

  Queue* find(Stream stream);
  bool ready(const Item& item) const;
  std::uint64_t push(Queue& queue, Operation operation);
  void run(Queue* queue);
  // Waits until the queue has completed `sequence` operations, or is gone, or
  // the engine stops.
  void wait_for(std::unique_lock<std::mutex>& lock, std::uint64_t queue, std::uint64_t sequence);
  CudaError take_error(std::uint64_t queue);
  void reap();
  // A host thread is about to wait for the device's work (called with
  // mutex_ held): wakes the pauses and whatever idles on the bus.
  void host_waits();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::unique_ptr<Queue>> queues_;  // id 0 is the default stream
  std::uint64_t next_id_ = 1;
  std::atomic<bool> stopping_{false};  // changed under mutex_
  std::uint64_t host_waits_ = 0;       // under mutex_
  int running_ = 0;                    // operations running now, under mutex_
};

}  // namespace kalvo::platform::gpu::emu
