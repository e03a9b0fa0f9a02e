/*
 * Writes a dot per elapsed period from a second thread until Stop() sets `stop_` under the mutex,
 * wakes the thread and joins it.
 */
#include "internal/subcmd/create/progress_dots.h"

namespace kalvoctl::create {

ProgressDots::ProgressDots(std::ostream& out, bool quiet, std::chrono::milliseconds period)
    : out_(out), quiet_(quiet), period_(period) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    auto next = std::chrono::steady_clock::now() + period_;
    while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
      next += period_;
      if (!quiet_) {
        out_ << '.';
        out_.flush();
        dotted_ = true;
      }
    }
  });
}

ProgressDots::~ProgressDots() { Stop(); }

void ProgressDots::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // A later call, such as the destructor's after an explicit Stop(), returns here, so the line
  // break comes once.
  if (!thread_.joinable()) return;
  thread_.join();
  // The result line that follows starts a line of its own.
  if (dotted_) {
    out_ << '\n';
    out_.flush();
  }
}

}  // namespace kalvoctl::create
