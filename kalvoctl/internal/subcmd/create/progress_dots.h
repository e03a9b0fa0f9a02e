// Progress dots: while a slow request is outstanding, one "." a second on
// standard output, from a second thread that touches nothing else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

namespace kalvoctl::create {

class ProgressDots {
 public:
  // Starts ticking at once; `quiet` writes nothing.
  ProgressDots(std::ostream& out, bool quiet, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~ProgressDots();
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  // Stops the ticks and waits until the thread has taken the stop; no dot is
  // written afterwards. When dots were written, a line break ends them.
  void Stop();

 private:
  std::ostream& out_;
  const bool quiet_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool dotted_ = false;  // written by the thread, read after it ended
  std::thread thread_;
};

}  // namespace kalvoctl::create
