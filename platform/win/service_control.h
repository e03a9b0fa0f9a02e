// The service control manager's calls, shaped like their Windows namesakes
// (OpenSCManagerW, CreateServiceW, StartServiceCtrlDispatcherW, SetServiceStatus,
// ...). Service records live in the machine folder (services/<name>.json), so
// that `kalvo-sim service start` finds the binary a program installed. A
// process only gets a dispatcher when the simulated manager started it; its
// status reports are appended to services/<name>.status, where kalvo-sim and
// tests read them, and controls reach the registered handler on the thread
// that runs the dispatcher, one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace kalvo::win {

using SC_HANDLE = HANDLE;
using SERVICE_STATUS_HANDLE = HANDLE;

constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_DELETE_ACCESS = 0x10000;  // DELETE
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

constexpr DWORD SERVICE_CONFIG_PRESHUTDOWN_INFO = 7;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct SERVICE_PRESHUTDOWN_INFO {
  DWORD dwPreshutdownTimeout = 0;
};

using ServiceMainFunction = void (*)(DWORD argc, char16_t** argv);
struct SERVICE_TABLE_ENTRYW {
  const char16_t* lpServiceName = nullptr;
  ServiceMainFunction lpServiceProc = nullptr;
};

// LPHANDLER_FUNCTION_EX: runs on the dispatcher's thread.
using HandlerFunctionEx = DWORD (*)(DWORD control, DWORD event_type, void* event_data, void* context);

// OpenSCManagerW (local machine only). Fault "OpenSCManagerW" fails it.
SC_HANDLE open_sc_manager_w(const char16_t* machine_name, const char16_t* database, DWORD access);

// CreateServiceW: ERROR_SERVICE_EXISTS (1073) when the record exists.
SC_HANDLE create_service_w(SC_HANDLE manager, std::u16string_view name, std::u16string_view display_name,
                           DWORD access, DWORD service_type, DWORD start_type, DWORD error_control,
                           std::u16string_view binary_path, const char16_t* dependencies,
                           const char16_t* account, const char16_t* password);

// OpenServiceW: ERROR_SERVICE_DOES_NOT_EXIST (1060) without a record.
SC_HANDLE open_service_w(SC_HANDLE manager, std::u16string_view name, DWORD access);

BOOL delete_service(SC_HANDLE service);

// ChangeServiceConfig2W; only SERVICE_CONFIG_PRESHUTDOWN_INFO is known.
BOOL change_service_config2_w(SC_HANDLE service, DWORD info_level, const void* info);

BOOL close_service_handle(SC_HANDLE handle);

// StartServiceCtrlDispatcherW: ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063)
// unless the simulated manager started this process for the table's service.
// Otherwise runs the service's main function on a new thread and serves
// controls on the calling thread until that thread has ended.
BOOL start_service_ctrl_dispatcher_w(const SERVICE_TABLE_ENTRYW* table);

// RegisterServiceCtrlHandlerExW: only inside a dispatched service.
SERVICE_STATUS_HANDLE register_service_ctrl_handler_ex_w(std::u16string_view name, HandlerFunctionEx handler,
                                                         void* context);

// SetServiceStatus: appends the report to the service's status file.
BOOL set_service_status(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// GetModuleFileNameW for the program itself (module null): the Windows path
// of the program inside the system root, through the links `kalvo-sim
// install-programs` makes; ERROR_FILE_NOT_FOUND for a program that does not
// live in the machine. Returns the length written (without the NUL), 0 on
// failure; a short buffer gets the truncated path and ERROR_INSUFFICIENT_BUFFER.
DWORD get_module_file_name_w(HANDLE module, char16_t* buffer, DWORD size);

// True when `handle` is the status handle of a dispatched service in this process.
bool is_service_status_handle(HANDLE handle);

// Hands a device event to the dispatched service's handler as
// SERVICE_CONTROL_DEVICEEVENT; `record` is the broadcast record, kept alive
// until the handler has run. Never waits for the handler.
// `notification`: the machine notification it carries, marked handled once the
// handler has returned (0: none).
void post_service_device_event(SERVICE_STATUS_HANDLE handle, DWORD event_type, std::vector<std::uint8_t> record,
                               std::uint64_t notification = 0);

// ---- the simulated manager's side, for kalvo-sim and tests -----------------

// The environment variable through which the manager tells a process it
// started it, and for which service.
inline constexpr const char* kServiceStartedByManager = "KALVO_SCM_SERVICE";

struct ServiceRecord {
  std::string name;
  std::string display_name;
  std::string binary_path;  // as the installer gave it (a Windows command line)
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string account;
  DWORD preshutdown_timeout_ms = 0;
};

// The record of an installed service, or false when there is none.
bool read_service_record(const std::string& name, ServiceRecord* record);

struct StatusReport {
  SERVICE_STATUS status;
  int pid = 0;
};

// The reports the service's last run made, oldest first.
std::vector<StatusReport> read_status_reports(const std::string& name);

// Forgets the reports of the last run (the manager does it before a start).
void clear_status_reports(const std::string& name);

// Sends a control to the running service's dispatcher and returns the
// handler's result; ERROR_SERVICE_NOT_ACTIVE (1062) when no dispatcher of
// that service runs on this machine.
DWORD send_service_control(const std::string& name, DWORD control);

// Windows' text for a service state: "STOPPED", "START_PENDING", ...
std::string service_state_name(DWORD state);

}  // namespace kalvo::win
