/*
 * Runs open_kernel_interface against a simulated machine whose driver interfaces, and failing
 * Windows calls, each test sets up. The outcome is judged from three sides: the path of the device
 * behind the returned handle, the captured log lines, and the count of open handles. Each setup
 * must come before the open, because the interfaces are enumerated afresh on every call.
 */
#include "device/kalvo_handle.h"

#include <gtest/gtest.h>

#include "device/kernel_interface.h"
#include "kdriver/control_device.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/handles.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using machine::DriverInterface;

// Only the middle part varies between most test paths, so it decides their order. The tail is
// kKernelInterfaceGuid in lower case.
std::string path(const std::string& middle) {
  return "\\\\?\\ROOT#SCSIADAPTER#" + middle + "#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
}

class OpenKernelInterfaceTest : public kalvo::testing::SysrootTest {
 protected:
  // Replaces the simulated machine with a default one that has exactly these driver interfaces,
  // each given as a path and an active flag.
  void with_interfaces(std::vector<DriverInterface> interfaces) {
    machine::Machine m = machine::default_machine(0);
    m.kdriver.interfaces = std::move(interfaces);
    machine::init_machine(m, true);
  }
  // The interface path the handle was opened by.
  static std::string opened(const std::shared_ptr<KalvoHandle>& h) {
    // The cast gives null when the handle does not belong to a control device, and the empty
    // string then fails the comparison with the expected path.
    auto device = std::dynamic_pointer_cast<kdriver::ControlDevice>(win::lookup_handle(h->os_handle()));
    return device ? device->interface_path() : "";
  }
  LogCapture log_;
};

TEST_F(OpenKernelInterfaceTest, FirstPathInUtf16OrderThatOpensWins) {
  struct Case {
    const char* what;
    std::vector<DriverInterface> interfaces;
    std::string fail_open;  // a path whose CreateFileW fails
    std::string expected;
  };
  // U+1F600 is a surrogate pair (0xD83D...) in UTF-16 and sorts before U+FF21,
  // although its code point is larger.
  const std::string emoji = path("\xF0\x9F\x98\x80"), wide_a = path("\xEF\xBC\xA1");
  const Case cases[] = {
      {"listed last, sorts first", {{path("0001"), true}, {path("0000"), true}}, "", path("0000")},
      {"code units, not code points", {{wide_a, true}, {emoji, true}}, "", emoji},
      {"a prefix sorts first", {{path("0000") + "x", true}, {path("0000"), true}}, "", path("0000")},
      {"the first cannot be opened", {{path("0000"), true}, {path("0001"), true}}, path("0000"), path("0001")},
      {"an inactive one is skipped", {{path("0000"), false}, {path("0001"), true}}, "", path("0001")},
  };
  for (const Case& c : cases) {
    with_interfaces(c.interfaces);
    // Keeps a fault set for one case from reaching the next.
    machine::clear_faults();
    if (!c.fail_open.empty()) {
      machine::add_fault({"CreateFileW", c.fail_open, "fail", win::ERROR_ACCESS_DENIED, 1, 0});
    }
    log_.clear();
    auto handle = open_kernel_interface();
    ASSERT_TRUE(handle) << c.what << "\n" << log_.dump();
    EXPECT_EQ(opened(handle), c.expected) << c.what;
    // Paths are collected before the first open, so every active interface is logged, even one
    // that then fails to open or is never tried. An inactive one must leave no such line.
    for (const auto& i : c.interfaces)
      EXPECT_EQ(log_.contains(spdlog::level::debug, "found path: " + i.path), i.active) << c.what;
  }
}

TEST_F(OpenKernelInterfaceTest, NoActiveInterfaceGivesNothing) {
  struct Case {
    const char* what;
    std::vector<DriverInterface> interfaces;
    const char* line;
  };
  // Both cases end with an empty path set: the first because its only interface is filtered out,
  // the second because there is nothing to enumerate.
  const Case cases[] = {
      {"an inactive interface alone", {{path("0000"), false}}, "Skip inactive interface"},
      {"no driver installed", {}, nullptr},
  };
  for (const Case& c : cases) {
    with_interfaces(c.interfaces);
    log_.clear();
    EXPECT_FALSE(open_kernel_interface()) << c.what;
    if (c.line) {
      EXPECT_TRUE(log_.contains(spdlog::level::debug, c.line)) << c.what;
    }
    EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to CreateFile: ")) << c.what;
    EXPECT_FALSE(log_.contains("found path")) << c.what;
  }
}

TEST_F(OpenKernelInterfaceTest, ADeviceWhoseInterfaceCannotBeReadIsSkipped) {
  with_interfaces({{path("0000"), true}, {path("0001"), true}});
  // The first device's interface cannot be enumerated; the second's detail
  // cannot be read (both the size query and the read fail).
  machine::add_fault({"SetupDiEnumDeviceInterfaces", "", "fail", win::ERROR_NOT_ENOUGH_MEMORY, 1, 0});
  machine::add_fault({"SetupDiGetDeviceInterfaceDetailW", "", "fail", win::ERROR_GEN_FAILURE, 2, 0});
  // The first fault uses up device one at the enumeration step. Device two passes that step and
  // fails at the detail step, so no path is left to open.
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "SetupDiEnumDeviceInterfaces failed"));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "SetupDiGetDeviceInterfaceDetail failed"));
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to CreateFile: "));
}

TEST_F(OpenKernelInterfaceTest, TheHandleClosesOnceWhenTheLastCopyGoes) {
  with_interfaces({{path("0000"), true}});
  // Taken after the machine is set up, so the later differences count only what the open itself
  // adds.
  const std::size_t before = win::open_handle_count();
  auto handle = open_kernel_interface();
  ASSERT_TRUE(handle);
  const win::HANDLE os = handle->os_handle();
  KernelInterface first(handle);
  // From here on, first holds the only reference.
  handle.reset();
  {
    KernelInterface second = first;
    // At this point five objects share the handle: first, second and the three in the vector.
    // Leaving the block drops four of them, and the handle must stay open.
    std::vector<KernelInterface> more(3, second);
  }
  EXPECT_EQ(win::open_handle_count(), before + 1) << "closed while copies remain";
  EXPECT_TRUE(win::lookup_handle(os));
  // Cleared so that an error left by an earlier call cannot be mistaken for a failed close below.
  win::set_last_error(0);
  // Assigning an empty interface drops the last reference, which runs the KalvoWinHandle
  // destructor and closes the handle.
  first = KernelInterface();
  EXPECT_EQ(win::open_handle_count(), before);
  EXPECT_FALSE(win::lookup_handle(os));
  EXPECT_EQ(win::get_last_error(), 0u) << "a second CloseHandle would have failed with ERROR_INVALID_HANDLE";
}

}  // namespace
}  // namespace kalvo
