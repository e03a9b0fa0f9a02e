// The log capture while other threads log, as the service's threads do.
#include "log_capture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kalvo::testing {
namespace {

// Captures come and go while a thread logs without pause: every capture still
// receives that thread's lines, and none frees the logger the thread is
// writing through (that crashed, or shows under AddressSanitizer).
TEST(LogCaptureTest, CapturesComeAndGoWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    while (!stop.load()) spdlog::debug("GPU Kernel 2 Block 0 Warp 1 no response over 3 seconds");
  });
  for (int i = 0; i < 200; ++i) {
    LogCapture log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.contains("no response") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(log.contains(spdlog::level::debug, "no response")) << "capture " << i;
  }
  stop.store(true);
  writer.join();
}

// The newest capture gets the lines; the one outside it gets them again once
// the inner one ends, and a debug line reaches a capture.
TEST(LogCaptureTest, TheNewestCaptureGetsTheLines) {
  LogCapture outer;
  spdlog::info("first");
  {
    LogCapture inner;
    spdlog::debug("second");
    EXPECT_TRUE(inner.contains(spdlog::level::debug, "second"));
    EXPECT_FALSE(inner.contains("first"));
  }
  spdlog::info("third");
  EXPECT_TRUE(outer.contains("first"));
  EXPECT_FALSE(outer.contains("second"));
  EXPECT_TRUE(outer.contains("third"));
}

}  // namespace
}  // namespace kalvo::testing
