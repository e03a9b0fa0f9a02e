// The SMART worker of an NVMe PCIe drive: a background thread that reads the
// drive's SMART / health log page about every 32 seconds and keeps the newest
// copy, so that a read that blocks on a drive that stopped answering never
// blocks a thread holding the service mutex.
//
// The thread holds only the shared SmartWorkerState, never the drive: a drive
// can be destroyed while its worker is stuck in a read. stop() then waits at
// most kStopWaitMs of machine time, detaches the thread and logs an error; the
// thread ends by itself once its read returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "drives/physical_drive.h"

namespace kalvo {

// What the drive and its worker thread share; every field under `mutex`.
struct SmartWorkerState {
  std::mutex mutex;
  std::condition_variable wake;   // wakes the worker early (stop)
  std::condition_variable ended;  // the worker thread has finished
  bool smart_paused = true;       // reading is held
  bool smart_running = false;     // the worker is to keep running
  bool thread_ended = false;
  std::int32_t smart_started_at = 0;  // monotonic second the running read began; 0: none
  SmartLog smart_snapshot;
  std::string devpath;  // where the log page is read
  std::int32_t pd_id = -1;
};

class SmartWorker {
 public:
  static constexpr std::uint64_t kStopWaitMs = 5000;
  // A read running this long (in seconds) or longer counts as hung.
  static constexpr std::int64_t kHungReadSeconds = 61;

  explicit SmartWorker(std::int32_t pd_id);
  // Stops the worker (stop()).
  ~SmartWorker();
  SmartWorker(const SmartWorker&) = delete;
  SmartWorker& operator=(const SmartWorker&) = delete;

  // Starts the thread, reading held.
  void start();
  // Ends the thread; bounded as described above. Nothing when not started.
  void stop();
  // Hold and release reading.
  void hold();
  void resume();
  void set_devpath(const std::string& devpath);

  enum class Check { kPublished, kReadRunning, kReadHung };
  // No read running: copies a valid snapshot into `published` (kPublished,
  // also when there was nothing to copy). A read running for less than
  // kHungReadSeconds: kReadRunning; longer: kReadHung.
  Check check(SmartLog& published);

  bool started() const { return thread_.joinable(); }
  // The shared state, for tests that watch a detached worker end.
  std::shared_ptr<SmartWorkerState> state() const { return state_; }

 private:
  static void run(std::shared_ptr<SmartWorkerState> state);

  std::shared_ptr<SmartWorkerState> state_;
  std::thread thread_;
};

}  // namespace kalvo
