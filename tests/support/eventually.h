// Waiting in tests: a condition polled until it holds or a real-time deadline
// passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace kalvo::testing {

// Polls `done` every 2 ms of real time: true once it holds, false when
// `limit` passed first.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kalvo::testing
