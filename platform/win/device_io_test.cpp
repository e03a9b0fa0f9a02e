/*
 * Tests device requests and events against an echo device that the fixture registers under its own
 * path. The function number in the control code picks how the device answers: at once, as pending,
 * as a pended failure, or unfinished until a gate opens. The gate is shared by fixture and device,
 * so a test decides when a running request may end and can ask which thread ended it. Overlapped
 * and plain handles go through the same device, which shows that the waiting is done by
 * device_io_control and not by the device.
 */
#include "win/device_io.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sysroot.h"
#include "win/file.h"

namespace kalvo::win {
namespace {

// A request that is still running after control returns: it finishes once the
// test opens the gate, and tells on which thread it finished.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  // Never goes back to false, so once released the gate lets later requests straight through.
  bool open = false;
  std::thread::id finished_on;

  // Works whether release comes before or after, since the wait checks the flag and not just the
  // wake-up.
  void pass() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    finished_on = std::this_thread::get_id();
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  std::thread::id where() {
    std::lock_guard lock(mutex);
    return finished_on;
  }
};

// Echoes its input reversed; code 1 answers at once, code 2 as pending, code
// 3 fails as pending, code 4 pends and finishes when its gate opens, anything
// else fails at once.
class EchoDevice : public DeviceObject {
 public:
  EchoDevice(bool overlapped, std::shared_ptr<Gate> gate) : DeviceObject(overlapped), gate_(std::move(gate)) {}
  Answer control(DWORD code, std::uint8_t* buffer, DWORD in, DWORD out) override {
    // Undoes the shift in ctl_code: code(4) is 0x40010, shifted right by 2 it is 0x10004, and the
    // mask drops the device type to leave 4.
    const DWORD fn = (code >> 2) & 0xFFF;
    if (fn == 3) return {ERROR_CRC, 0, true};
    if (fn == 4) {
      // Captures this and the raw buffer pointer; both hold because device_io_control keeps the
      // device and the system buffer until the rest has run.
      return {ERROR_SUCCESS, 0, true, [this, buffer, in, out]() -> Answer {
                gate_->pass();
                return echo(buffer, in, out, false);
              }};
    }
    if (fn != 1 && fn != 2) return {ERROR_INVALID_FUNCTION, 0, false};
    return echo(buffer, in, out, fn == 2);
  }

 private:
  // Swaps in place from both ends; an odd length leaves the middle byte, so "xyz" becomes "zyx".
  // The whole input is reversed even when less fits: "abcd" with room for 3 gives "dcb".
  static Answer echo(std::uint8_t* buffer, DWORD in, DWORD out, bool pending) {
    for (DWORD i = 0; i < in / 2; ++i) std::swap(buffer[i], buffer[in - 1 - i]);
    return {ERROR_SUCCESS, std::min(in, out), pending};
  }
  std::shared_ptr<Gate> gate_;
};

class DeviceIoTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    opener_ = add_device_opener([this](std::string_view path, DWORD, DWORD flags, DWORD*) -> std::shared_ptr<HandleObject> {
      if (path != "\\\\.\\Echo") return nullptr;
      // The open flag decides whether a pending answer is reported to the caller or waited for.
      return std::make_shared<EchoDevice>((flags & FILE_FLAG_OVERLAPPED) != 0, gate_);
    });
  }
  // The opener captures the fixture, so it must be gone before the fixture is.
  void TearDown() override { remove_device_opener(opener_); }
  HANDLE open(DWORD flags) {
    return create_file_w(u"\\\\.\\Echo", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, flags);
  }
  int opener_ = 0;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

constexpr DWORD code(DWORD fn) { return ctl_code(FILE_DEVICE_CONTROLLER, fn, METHOD_BUFFERED, FILE_ANY_ACCESS); }

TEST_F(DeviceIoTest, OverlappedRequestsCompleteAtOnceOrPend) {
  HANDLE h = open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE event = create_event_w(nullptr, 0, 0, nullptr);
  const char in[4] = {'a', 'b', 'c', 'd'};
  for (DWORD fn : {1u, 2u}) {
    char out[4] = {};
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    BOOL ok = device_io_control(h, code(fn), in, 4, out, 3, nullptr, &ov);
    if (fn == 2) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(get_last_error(), ERROR_IO_PENDING);
    } else {
      ASSERT_TRUE(ok);
    }
    // Neither code leaves the request running, so the status is already final and the event is not
    // waited on, although wait is 1.
    ASSERT_TRUE(get_overlapped_result(h, &ov, &n, 1));
    EXPECT_EQ(n, 3u) << "only the output length comes back";
    // The fourth byte keeps its initial 0, which shows that nothing was written past the 3 bytes
    // allowed.
    EXPECT_EQ(std::string(out, 4), std::string("dcb\0", 4));
  }
  OVERLAPPED ov{};
  ov.hEvent = event;
  // A null output is accepted because its length is 0.
  EXPECT_FALSE(device_io_control(h, code(3), in, 4, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(get_last_error(), ERROR_IO_PENDING);
  EXPECT_FALSE(get_overlapped_result(h, &ov, nullptr, 1));
  EXPECT_EQ(get_last_error(), ERROR_CRC) << "a pended failure comes back with its own error";
  EXPECT_FALSE(device_io_control(h, code(1), in, 4, nullptr, 0, nullptr, nullptr)) << "overlapped needs OVERLAPPED";
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  close_handle(event);
  close_handle(h);
}

TEST_F(DeviceIoTest, ARequestStillRunningCompletesOnAnotherThread) {
  HANDLE h = open(FILE_FLAG_OVERLAPPED);
  HANDLE event = create_event_w(nullptr, 1, 1, nullptr);  // manual reset, set: a stale signal
  char out[4] = {};
  OVERLAPPED ov{};
  ov.hEvent = event;
  ASSERT_FALSE(device_io_control(h, code(4), "abcd", 4, out, 4, nullptr, &ov));
  EXPECT_EQ(get_last_error(), ERROR_IO_PENDING);
  DWORD n = 0;
  // The gate is still closed, so the request cannot have finished and the result does not depend
  // on timing.
  EXPECT_FALSE(get_overlapped_result(h, &ov, &n, 0));
  EXPECT_EQ(get_last_error(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(lookup_handle(event)->wait(0), WAIT_TIMEOUT) << "the request reset its event";
  EXPECT_EQ(std::string(out, 4), std::string(4, '\0')) << "nothing comes back before completion";

  // The release may come before or during the wait below; both orders must end with the full
  // result.
  std::thread opener([&] { gate_->release(); });
  ASSERT_TRUE(get_overlapped_result(h, &ov, &n, 1));
  opener.join();
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(out, 4), "dcba");
  EXPECT_NE(gate_->where(), std::this_thread::get_id());
  // A default id would mean that pass never ran, which the check above alone would let through.
  EXPECT_NE(gate_->where(), std::thread::id());
  close_handle(event);
  close_handle(h);
}

TEST_F(DeviceIoTest, PlainHandlesWaitForPendingRequests) {
  HANDLE h = open(0);
  char out[2] = {};
  DWORD n = 0;
  // On a plain handle the pending mark changes nothing: the answer is complete and the call
  // succeeds.
  EXPECT_TRUE(device_io_control(h, code(2), "xy", 2, out, 2, &n, nullptr));
  EXPECT_EQ(std::string(out, 2), "yx");
  EXPECT_FALSE(device_io_control(h, code(3), "xy", 2, nullptr, 0, &n, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_CRC);
  // Opened beforehand, because the call below runs the rest on this thread and would otherwise
  // block it for good.
  gate_->release();
  EXPECT_TRUE(device_io_control(h, code(4), "xyz", 3, out, 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(gate_->where(), std::this_thread::get_id()) << "a plain handle finishes the request in the call";
  EXPECT_FALSE(device_io_control(h, code(9), nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_FUNCTION);
  close_handle(h);
  // Code 1 would succeed on an open handle, so the failure comes from the closed handle alone.
  EXPECT_FALSE(device_io_control(h, code(1), nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
}

TEST(Events, AutoResetEventsWakeOneWaitAndResetThemselves) {
  HANDLE e = create_event_w(nullptr, 0, 0, nullptr);
  auto object = lookup_handle(e);
  EXPECT_EQ(object->wait(0), WAIT_TIMEOUT);
  set_event(e);
  EXPECT_EQ(object->wait(0), WAIT_OBJECT_0);
  // The successful wait before this one used up the signal.
  EXPECT_EQ(object->wait(0), WAIT_TIMEOUT);
  HANDLE m = create_event_w(nullptr, 1, 1, nullptr);
  EXPECT_EQ(lookup_handle(m)->wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(lookup_handle(m)->wait(0), WAIT_OBJECT_0) << "a manual-reset event stays set";
  close_handle(e);
  close_handle(m);
}

}  // namespace
}  // namespace kalvo::win
