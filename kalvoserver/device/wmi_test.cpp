/*
 * Runs the WMI queries against an emulated machine whose identity texts are set in SetUp, and
 * checks results, log lines and clean-up. Each query has to start and end the runtime itself, so
 * the tests probe the calling thread afterwards. Faults are injected at one platform call at a
 * time to reach each failure branch.
 */
#include "device/wmi.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;

class WmiTest : public SysrootTest {
 protected:
  void SetUp() override {
    machine::Machine m = machine::default_machine(0);
    m.identity.sys_vendor = "Morvane";
    m.identity.product_name = "KS-2200  ";  // DMI texts may carry trailing blanks
    m.identity.product_version = "1.0";
    m.identity.bios_version = "2.4.1";
    machine::init_machine(m, false);
  }

  // Every query must leave the calling thread without the runtime.
  static bool runtime_ended() {
    // Creating a locator without a runtime on the thread gives CO_E_NOTINITIALIZED, so this answer
    // proves that the query balanced its own initialisation.
    win::WbemLocator* locator = nullptr;
    return win::co_create_wbem_locator(&locator) == win::CO_E_NOTINITIALIZED;
  }
};

TEST_F(WmiTest, AttributesMapToTheirClassesAndOtherNamesToComputerSystem) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"sys_vendor", "Morvane"},
      {"product_name", "KS-2200  "},
      {"product_version", "1.0"},
      {"bios_version", "2.4.1"},
      {"Manufacturer", "Morvane"},            // any other name is a Win32_ComputerSystem property
      {"NoSuchProperty", ""},                 // a property the class lacks
      {"NumberOfLogicalProcessors", ""},      // not a text
      {"sys_vendor ", ""},                    // names compare exactly
  };
  for (const Case& c : cases) {
    // The seed tells an empty result from an untouched one: a property that is absent or not a
    // text must overwrite "before" with "".
    std::string value = "before";
    EXPECT_EQ(get_sysinfo(value, c.name), 0) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_TRUE(runtime_ended()) << c.name;
  }
}

TEST_F(WmiTest, EveryFailurePointLogsItsCodeAndLeavesTheValue) {
  struct Case {
    const char* call;
    std::uint32_t error;
    const char* text;
  };
  const Case cases[] = {
      {"CoInitializeEx", 0x80010106u, "Failed to initialize COM library. Error code = 0x80010106"},
      {"CoInitializeSecurity", 0x80070005u, "Failed to initialize security. Error code = 0x80070005"},
      {"CoCreateInstance", 0x80040154u, "Failed to create IWbemLocator object. Error code = 0x80040154"},
      {"ConnectServer", 0x8004100eu, "Could not connect. Error code = 0x8004100e"},
      {"CoSetProxyBlanket", 0x80070005u, "Could not set proxy blanket. Error code = 0x80070005"},
      {"ExecQuery", 0x80041017u, "Query for operating system name failed.. Error code = 0x80041017"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Each fault must be spent by its one query. If the CoInitializeEx fault stayed active, the
    // later cases would stop there and never log their own text.
    machine::add_fault(machine::Fault{c.call, "", "fail", c.error});
    std::string value = "before";
    EXPECT_EQ(get_sysinfo(value, "sys_vendor"), -1) << c.call;
    EXPECT_EQ(value, "before") << c.call;
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << log.dump();
    // A failure logs twice: the failing step with its code, then get_sysinfo with the attribute
    // name.
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to get sysinfo sys_vendor error: ")) << log.dump();
    EXPECT_TRUE(runtime_ended()) << c.call;
  }
}

TEST_F(WmiTest, QueriesAfterTheFirstStillSucceedThoughSecurityIsSetOncePerProcess) {
  std::string vendor, product;
  ASSERT_EQ(get_sysinfo(vendor, "sys_vendor"), 0);
  // The process security is now set; the platform answers RPC_E_TOO_LATE.
  ASSERT_EQ(win::co_initialize_ex(win::COINIT_MULTITHREADED), win::S_OK);
  EXPECT_EQ(win::co_initialize_security(0, 3, 0), win::RPC_E_TOO_LATE);
  // Balances the initialisation made by the test itself, so the next query starts on a thread
  // without the runtime.
  win::co_uninitialize();
  EXPECT_EQ(get_sysinfo(product, "product_name"), 0);
  EXPECT_EQ(product, "KS-2200  ");
}

// The two errors arise at different steps: an unknown class passes the connection and fails in the
// query, while the unknown namespace already fails to connect.
TEST_F(WmiTest, UnknownClassOrNamespaceFails) {
  LogCapture log;
  std::string value = "kept";
  EXPECT_EQ(wmi_select_all(u"ROOT\\CIMV2", u"Name", "Win32_NoSuchClass", value), -1);
  EXPECT_TRUE(log.contains("Query for operating system name failed.. Error code = 0x80041010")) << log.dump();
  EXPECT_EQ(wmi_select_all(u"ROOT\\WMI", u"Name", "Win32_BIOS", value), -1);
  EXPECT_TRUE(log.contains("Could not connect. Error code = 0x8004100e")) << log.dump();
  EXPECT_EQ(value, "kept");
}

}  // namespace
}  // namespace kalvo
