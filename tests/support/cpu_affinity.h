// The CPUs a test may run on, and pinning to one of them: the disk path picks
// a drive group's queue by the calling CPU, so tests that share or separate
// queues place their processes by CPU.
#pragma once

#include <sched.h>

#include <vector>

namespace kalvo::testing {

// The CPUs this process may run on; {0} when they cannot be read.
inline std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {0};
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

// Pins the calling thread, and so the processes it starts, to `cpu`.
inline void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace kalvo::testing
