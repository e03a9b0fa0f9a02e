/*
 * Checks the stream engine's ordering, error reporting, shutdown and wake-up rules with real
 * worker threads. Latches hold a body at a known point, so the states in between can be asserted
 * without timing guesses. Bodies capture the test's locals by reference, so each test has to see
 * them finished, by a synchronize or a stop, before it returns.
 */
#include "gpu/emulated_streams.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/bus.h"

namespace kalvo::platform::gpu::emu {
namespace {

// Records the order in which operations ran.
class Order {
 public:
  StreamEngine::Operation op(std::string name) {
    return [this, name] {
      // Operations of different streams run on different threads, hence the lock.
      std::lock_guard lock(mutex_);
      seen_.push_back(name);
      return CudaError::success;
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(StreamEngine, DefaultStreamWaitsForOtherStreamsAndTheyWaitForIt) {
  StreamEngine engine;
  Stream one = engine.create();
  Stream two = engine.create();
  std::latch release(1);
  Order order;
  ASSERT_EQ(engine.enqueue(one, [&] {
    release.wait();
    // Makes the recording operation and calls it right here, so the name is recorded only after
    // the latch opens.
    return order.op("grid on one")();
  }), CudaError::success);
  ASSERT_EQ(engine.enqueue(nullptr, order.op("default")), CudaError::success);
  ASSERT_EQ(engine.enqueue(two, order.op("after default on two")), CudaError::success);
  ASSERT_EQ(engine.enqueue(one, order.op("more on one")), CudaError::success);

  // Nothing can pass the blocked operation: the default stream waits for it
  // and stream two waits for the default stream.
  EXPECT_EQ(engine.query(one), CudaError::not_ready);
  EXPECT_EQ(engine.query(nullptr), CudaError::not_ready);
  EXPECT_EQ(engine.query(two), CudaError::not_ready);
  EXPECT_TRUE(order.seen().empty());

  release.count_down();
  ASSERT_EQ(engine.synchronize_all(), CudaError::success);
  const std::vector<std::string> seen = order.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "grid on one");
  // Only the orders the engine promises are compared. "more on one" and "after default on two"
  // both wait for the default stream but not for each other, so either may come last.
  auto at = [&](const std::string& name) { return std::find(seen.begin(), seen.end(), name) - seen.begin(); };
  EXPECT_LT(at("grid on one"), at("default"));
  EXPECT_LT(at("default"), at("after default on two"));
  EXPECT_EQ(engine.query(one), CudaError::success);
}

TEST(StreamEngine, StreamsCreatedAfterDefaultWorkDoNotWaitForUnrelatedStreams) {
  StreamEngine engine;
  Stream busy = engine.create();
  std::latch release(1);
  ASSERT_EQ(engine.enqueue(busy, [&] {
    release.wait();
    return CudaError::success;
  }), CudaError::success);
  // A copy stream made while a grid runs is independent of the grid's stream.
  Stream copy = engine.create();
  Order order;
  ASSERT_EQ(engine.enqueue(copy, order.op("copy")), CudaError::success);
  EXPECT_EQ(engine.synchronize(copy), CudaError::success);
  EXPECT_EQ(order.seen(), std::vector<std::string>{"copy"});
  // Shows that the copy finished while the other stream was still blocked, not after it.
  EXPECT_EQ(engine.query(busy), CudaError::not_ready);
  release.count_down();
  EXPECT_EQ(engine.synchronize(busy), CudaError::success);
}

TEST(StreamEngine, AsyncFailureIsReportedOnceAndRunSyncReturnsItsOwnResult) {
  StreamEngine engine;
  Stream s = engine.create();
  ASSERT_EQ(engine.enqueue(s, [] { return CudaError::launch_failure; }), CudaError::success);
  ASSERT_EQ(engine.enqueue(s, [] { return CudaError::invalid_value; }), CudaError::success);
  // Of the two failures the first is kept; reporting it clears the error, so invalid_value is not
  // seen by the next synchronize.
  EXPECT_EQ(engine.synchronize(s), CudaError::launch_failure);
  EXPECT_EQ(engine.synchronize(s), CudaError::success);
  EXPECT_EQ(engine.run_sync([] { return CudaError::invalid_value; }), CudaError::invalid_value);
  EXPECT_EQ(engine.synchronize(nullptr), CudaError::success) << "a sync call's result is not the stream's";
}

TEST(StreamEngine, DestroyedStreamFinishesItsWorkAndIsThenUnknown) {
  StreamEngine engine;
  Stream s = engine.create();
  std::latch release(1);
  Order order;
  ASSERT_EQ(engine.enqueue(s, [&] {
    release.wait();
    return order.op("queued before destroy")();
  }), CudaError::success);
  // Returns although the stream's body is still blocked: destroying does not wait for queued work.
  EXPECT_EQ(engine.destroy(s), CudaError::success);
  EXPECT_EQ(engine.enqueue(s, order.op("late")), CudaError::invalid_resource_handle);
  // Null names the default stream, which cannot be destroyed.
  EXPECT_EQ(engine.destroy(nullptr), CudaError::invalid_resource_handle);
  release.count_down();
  // Still covers the destroyed stream, whose queue remains until a later create or destroy
  // collects it.
  EXPECT_EQ(engine.synchronize_all(), CudaError::success);
  EXPECT_EQ(order.seen(), std::vector<std::string>{"queued before destroy"});
}

TEST(StreamEngine, StopEndsPausesOfRunningBodiesAndDropsQueuedWork) {
  StreamEngine engine;
  Stream s = engine.create();
  std::latch running(1);
  // A plain bool is enough, because stop() joins the worker before the test reads it.
  bool dropped_ran = false;
  ASSERT_EQ(engine.enqueue(s, [&] {
    running.count_down();
    // A host wait ends a pause with true, as the query below may do, so the body loops and pauses
    // again; only stopping gives false.
    while (engine.sleep_for(std::chrono::hours(1))) {
    }
    return CudaError::success;
  }), CudaError::success);
  ASSERT_EQ(engine.enqueue(s, [&] {
    dropped_ran = true;
    return CudaError::success;
  }), CudaError::success);
  // Without this the stop could come before the body started and drop it along with the second
  // operation.
  running.wait();
  EXPECT_EQ(engine.query(s), CudaError::not_ready);
  engine.stop();  // returns only once the body has seen the stop
  EXPECT_TRUE(engine.stopping());
  EXPECT_FALSE(dropped_ran);
  // After the stop a pause ends at once on any thread, here the test's own.
  EXPECT_FALSE(engine.sleep_for(std::chrono::hours(1)));
  EXPECT_NE(engine.enqueue(s, [] { return CudaError::success; }), CudaError::success);
}

// A persistent body may idle for long between its polls (in a pause or on the
// bus): a host that waits for the device's work, after changing what the body
// polls, ends the idling at once, even when the host's wait fell between the
// body's poll and its idling.
TEST(StreamEngine, AHostWaitEndsTheIdlingOfRunningBodies) {
  enum class Idle { pause, bus };
  struct Case {
    const char* name;
    Idle idle;
    std::function<CudaError(StreamEngine&, Stream)> host_wait;
    // Set only for the query cases: a query returns at once, whereas a synchronize would wait for
    // the body, which itself waits for go_idle.
    bool before_idling;  // the host's wait ends before the body idles
  };
  const Case cases[] = {
      {"synchronize, pause", Idle::pause, [](StreamEngine& e, Stream s) { return e.synchronize(s); }, false},
      {"synchronize all, bus", Idle::bus, [](StreamEngine& e, Stream) { return e.synchronize_all(); }, false},
      {"query, pause", Idle::pause, [](StreamEngine& e, Stream s) { return e.query(s); }, true},
      {"query, bus", Idle::bus, [](StreamEngine& e, Stream s) { return e.query(s); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEngine engine;
    Stream s = engine.create();
    std::atomic<bool> asked{false};
    std::latch polled(1), go_idle(1);
    std::promise<void> ended;
    ASSERT_EQ(engine.enqueue(s, [&] {
      for (bool first = true;; first = false) {
        // Read before `asked`, so that a signal arriving after the check differs from `seen` and
        // ends the idling. Read afterwards, it could already include that signal and the body
        // would idle for the hour.
        const std::uint64_t seen = bus::activity();
        if (asked.load() || engine.stopping()) break;
        // The handshake is for the first round only; later rounds poll and idle freely.
        if (first) {
          polled.count_down();
          go_idle.wait();
        }
        if (c.idle == Idle::pause) {
          engine.sleep_for(std::chrono::hours(1));
        } else {
          bus::idle_until_activity(seen, std::chrono::hours(1));
        }
      }
      ended.set_value();
      return CudaError::success;
    }), CudaError::success);
    polled.wait();
    // Stored before the host waits, so the body that the wait wakes finds it set.
    asked.store(true);
    auto host = std::async(std::launch::async, [&] { return c.host_wait(engine, s); });
    if (c.before_idling) host.wait();
    go_idle.count_down();
    // Twenty seconds against an hour of idling: a lost wake-up fails the case instead of hanging
    // it.
    const bool ends = ended.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ends) << "the body idled on although the host waited";
    // Frees the body and with it the host thread, whose future would otherwise block on
    // destruction.
    if (!ends) engine.stop();
    EXPECT_EQ(host.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

// With no body running there is nobody to wake: a host that synchronises
// after each of many copies does not stir the idle hardware on the bus.
TEST(StreamEngine, AHostWaitWithNoBodyRunningWakesNothing) {
  StreamEngine engine;
  Stream s = engine.create();
  // When this returns no body counts as running, because the worker lowers running_ before it
  // counts the operation as completed.
  ASSERT_EQ(engine.run_sync([] { return CudaError::success; }), CudaError::success);
  const std::uint64_t before = bus::activity();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(engine.synchronize_all(), CudaError::success);
    EXPECT_EQ(engine.synchronize(s), CudaError::success);
    EXPECT_EQ(engine.query(s), CudaError::success);
  }
  EXPECT_EQ(bus::activity(), before);
}

}  // namespace
}  // namespace kalvo::platform::gpu::emu
