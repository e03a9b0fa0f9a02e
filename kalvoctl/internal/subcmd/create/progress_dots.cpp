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
  if (thread_.joinable()) thread_.join();
}

}  // namespace kalvoctl::create
