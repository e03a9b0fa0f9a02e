// The CPU of the benchmarks' engine threads, as the scheduler counts it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "gpu/emulated_gpu.h"

namespace kalvo::testing {

// CPU seconds that the threads of this process named `name` have run
// (nanoseconds, /proc/self/task/T/schedstat), summed over every such thread
// seen so far: a relaunch ends the grids' threads and starts new ones, so
// each thread's own growth is added up.
class ThreadsCpu {
 public:
  explicit ThreadsCpu(std::string name) : name_(std::move(name)) {}
  double seconds() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string thread_name;
      if (!std::getline(comm, thread_name) || thread_name != name_) continue;
      std::ifstream stat(task.path() / "schedstat");
      double ns = 0;
      if (!(stat >> ns)) continue;
      double& last = last_[task.path().filename().string()];
      total_ns_ += ns >= last ? ns - last : ns;  // a smaller count: a new thread with an old one's id
      last = ns;
    }
    return total_ns_ / 1e9;
  }

 private:
  std::string name_;
  std::map<std::string, double> last_;  // by thread id
  double total_ns_ = 0;
};

// The device code's threads: the engine's own CPU (its grids' threads and
// the one they leave bulk math to).
inline double engine_cpu_seconds() {
  static ThreadsCpu engine("gpu-stream"), warps("gpu-lane");
  return engine.seconds() + warps.seconds();
}

// What of it the device code's threads spent in the simulated machine
// (counted while platform::gpu::count_machine_cpu is on).
inline double machine_cpu_seconds() { return static_cast<double>(platform::gpu::machine_cpu_ns()) / 1e9; }

// The CPU of the engine's threads over a span, whole and without the
// simulated machine's part.
struct EngineCpu {
  double engine = 0, device = 0;
  struct Span {
    double engine0 = engine_cpu_seconds(), machine0 = machine_cpu_seconds();
  };
  void add(const Span& span) {
    const double whole = engine_cpu_seconds() - span.engine0;
    engine += whole;
    device += whole - (machine_cpu_seconds() - span.machine0);
  }
};

}  // namespace kalvo::testing
