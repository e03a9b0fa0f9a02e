// The simulated service manager: records, the dispatcher and its controls,
// status reports.
#include "win/service_control.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::win {
namespace {

// Each test gets a freshly initialised machine, and the manager's environment variable is unset
// afterwards. A variable left behind would leak into later tests in the same process and spoil the
// 1063 case, which starts by expecting that it is not set.
class ServiceControlTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override { machine::init_machine(machine::default_machine(1, 32ull << 20), false); }
  void TearDown() override { ::unsetenv(kServiceStartedByManager); }

  // The binary path keeps its own quotes, because the record must return the installer's command
  // line exactly as it was given.
  static SC_HANDLE create(SC_HANDLE scm) {
    return create_service_w(scm, u"KalvoServer", u"KalvoServer", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"\"C:\\bin\\kalvo_server.exe\"", nullptr,
                            nullptr, nullptr);
  }
};

TEST_F(ServiceControlTest, RecordsAreCreatedOnceOpenedAndDeleted) {
  SC_HANDLE scm = open_sc_manager_w(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(open_service_w(scm, u"KalvoServer", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);

  SC_HANDLE svc = create(scm);
  ASSERT_NE(svc, nullptr);
  // A second create under the same name must fail, and the reads below still find the first
  // record.
  EXPECT_EQ(create(scm), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_SERVICE_EXISTS);
  SERVICE_PRESHUTDOWN_INFO info{120000};
  EXPECT_TRUE(change_service_config2_w(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  ServiceRecord r;
  ASSERT_TRUE(read_service_record("kalvoserver", &r)) << "names compare without case";
  EXPECT_EQ(r.binary_path, "\"C:\\bin\\kalvo_server.exe\"");
  EXPECT_EQ(r.start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(r.preshutdown_timeout_ms, 120000u);
  EXPECT_TRUE(close_service_handle(svc));

  // Access belongs to the handle, not the record: 0x1 lacks the 0x10000 delete bit and is refused,
  // while a second handle opened with that bit may delete.
  SC_HANDLE read_only = open_service_w(scm, u"KALVOSERVER", 0x1);
  ASSERT_NE(read_only, nullptr);
  EXPECT_FALSE(delete_service(read_only));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  SC_HANDLE deleter = open_service_w(scm, u"KalvoServer", SERVICE_DELETE_ACCESS);
  EXPECT_TRUE(delete_service(deleter));
  // The record is gone at once, although two handles to the service are still open.
  EXPECT_FALSE(read_service_record("KalvoServer", &r));
  close_service_handle(read_only);
  close_service_handle(deleter);
  close_service_handle(scm);

  // The fault comes last so that the opens above run without it; the error it carries is what the
  // caller sees.
  machine::add_fault({"OpenSCManagerW", "", "fail", ERROR_ACCESS_DENIED, 1, 0});
  EXPECT_EQ(open_sc_manager_w(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceControlTest, WithoutTheManagerTheDispatcherFails1063) {
  SERVICE_TABLE_ENTRYW table{u"KalvoServer", [](DWORD, char16_t**) {}};
  EXPECT_FALSE(start_service_ctrl_dispatcher_w(&table));
  EXPECT_EQ(get_last_error(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ::setenv(kServiceStartedByManager, "OtherService", 1);
  // A process started for another service gets the same error as one not started by the manager at
  // all.
  EXPECT_FALSE(start_service_ctrl_dispatcher_w(&table));
  EXPECT_EQ(get_last_error(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(send_service_control("KalvoServer", SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
}

// A service whose main reports START_PENDING and RUNNING and ends on the stop
// control; the controls must run on the dispatcher's thread.
struct Fake {
  // The state is static because the service main and the handler are plain function pointers. The
  // address of this field also serves as the context the handler must get back.
  static inline SERVICE_STATUS_HANDLE status = nullptr;
  static inline std::thread::id handler_thread;
  // Set on the dispatcher's thread and awaited on the service's thread, hence atomic.
  static inline std::atomic<bool> stop{false};

  static void report(DWORD state, DWORD controls) {
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, 0, 0};
    set_service_status(status, &s);
  }
  static DWORD handler(DWORD control, DWORD, void*, void* context) {
    handler_thread = std::this_thread::get_id();
    EXPECT_EQ(context, &status);
    if (control == SERVICE_CONTROL_STOP) {
      // Reported before the flag is set; otherwise main could wake and report STOPPED first,
      // breaking the expected order.
      report(SERVICE_STOP_PENDING, 0);
      stop = true;
      stop.notify_all();
    }
    return 0;
  }
  static void main(DWORD argc, char16_t** argv) {
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(to_utf8(argv[0]), "KalvoServer");
    status = register_service_ctrl_handler_ex_w(u"KalvoServer", handler, &status);
    ASSERT_NE(status, nullptr);
    report(SERVICE_START_PENDING, 0);
    // The last report accepted no controls (mask 0), so the stop is refused.
    EXPECT_EQ(send_service_control("KalvoServer", SERVICE_CONTROL_STOP), ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        << "a service that accepts no stop yet";
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    // Another process's stop arrives through the control channel.
    std::thread sender([] { EXPECT_EQ(send_service_control("KalvoServer", SERVICE_CONTROL_STOP), 0u); });
    // Returns at once if the handler has already set the flag, so an early stop is not missed.
    stop.wait(false);
    sender.join();
    report(SERVICE_STOPPED, 0);
  }
};

TEST_F(ServiceControlTest, TheDispatcherRunsTheServiceAndServesItsControls) {
  ::setenv(kServiceStartedByManager, "KalvoServer", 1);
  SERVICE_TABLE_ENTRYW table{u"KalvoServer", Fake::main};
  ASSERT_TRUE(start_service_ctrl_dispatcher_w(&table));
  // The test's own thread called the dispatcher, so the handler must have run here and not on the
  // service's thread.
  EXPECT_EQ(Fake::handler_thread, std::this_thread::get_id());
  auto reports = read_status_reports("KalvoServer");
  // Three reports come from main and one from the handler; the refused stop adds none.
  ASSERT_EQ(reports.size(), 4u);
  const DWORD states[] = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[i].status.dwCurrentState, states[i]) << i;
    EXPECT_EQ(reports[i].pid, static_cast<int>(::getpid()));
  }
  EXPECT_FALSE(set_service_status(Fake::status, &reports[0].status)) << "the dispatcher is gone";
  EXPECT_EQ(service_state_name(SERVICE_STOP_PENDING), "STOP_PENDING");
}

}  // namespace
}  // namespace kalvo::win
