#include "service/service_host.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "common/process_globals.h"
#include "common/shutdown_cleaner.h"
#include "device/file_util.h"
#include "device/install_paths.h"
#include "device/kalvo_handle.h"
#include "device/kernel_interface.h"
#include "device/nvme_binding.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "gpu/device_tables.h"
#include "kalvoapi/api_constants.h"
#include "service/api_server.h"
#include "service/device_events.h"
#include "service/kalvo_service.h"
#include "service/stdout_log.h"
#include "win/console.h"
#include "win/event_log.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/mutex.h"
#include "win/paths.h"
#include "win/process.h"
#include "win/service_control.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

constexpr char16_t kServiceName[] = u"KalvoServer";
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;
constexpr DWORD kPendingWaitHint = 120000;
// How long a forced exit waits for the worker thread to end (it may be
// writing the diagnostic report).
constexpr std::chrono::milliseconds kForcedExitWorkerLimit{120000};
// One service per machine, whichever mode and session started it.
constexpr char16_t kInstanceMutexName[] = u"Global\\KalvoServerInstance";

// What the host keeps for the life of the process.
struct HostState {
  int port = kvapi::kDefaultPort;
  bool console_mode = false;
  std::atomic<DWORD> state{SERVICE_STOPPED};
  std::mutex report_mu;  // one report at a time, so check points stay in order
  DWORD checkpoint = 1;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  bool forced_exit = false;  // a GPU assertion kept the service object alive
  // What the service's run under the service manager returned: a run that
  // was refused or failed to start ends the process with a failure too.
  int service_run_result = 0;
};
HostState g_host;

// current_service and current_server. A reader of the server holds the lock
// shared while it uses it; the service is handed out with shared ownership.
std::shared_mutex g_refs_mu;
std::shared_ptr<KalvoService> g_service;
ApiServer* g_server = nullptr;

// Writes a service status report by the host's rules; nothing in console mode.
void report_status(DWORD state, DWORD exit_code, DWORD wait_hint) {
  g_host.state = state;
  std::lock_guard<std::mutex> lock(g_host.report_mu);
  if (g_host.console_mode || !g_host.status_handle) return;
  SERVICE_STATUS& s = g_host.status;
  s.dwWin32ExitCode = exit_code;
  s.dwCurrentState = state;
  s.dwWaitHint = state == SERVICE_RUNNING ? 0 : wait_hint;
  switch (state) {
    case SERVICE_STOPPED:
      s.dwCheckPoint = 0;
      s.dwControlsAccepted = 0;
      break;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
      s.dwCheckPoint = g_host.checkpoint++;
      s.dwControlsAccepted = kControlsAccepted;
      break;
    case SERVICE_RUNNING:
      s.dwCheckPoint = 0;
      s.dwControlsAccepted = kControlsAccepted;
      break;
    default:
      s.dwCheckPoint = g_host.checkpoint++;
      s.dwControlsAccepted = 0;
  }
  set_service_status(g_host.status_handle, &s);
}

// The stdout log: opened, given a banner and made the standard-output handle
// before anything logs. Without the file standard output stays as it was.
std::shared_ptr<StdoutLog> g_stdout_log;

void redirect_stdout() {
  auto log = std::make_shared<StdoutLog>(get_log_dir() + "kalvo_server.stdout.log");
  const std::time_t now = std::chrono::system_clock::to_time_t(platform::system_now());
  std::tm local{};
  localtime_r(&now, &local);
  if (log->open(fmt::format("========[{:%Y-%m-%d.%X}]========\n", local))) g_stdout_log = std::move(log);
}

void setup_logging() {
  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<StdHandleSink>(g_stdout_log, get_std_handle(STD_OUTPUT_HANDLE));
  console->set_level(spdlog::level::info);
  sinks.push_back(console);
  if (auto file = map_path(get_server_log_path())) {
    try {
      // Each log file the sink opens (first and after every rotation) is made
      // through the platform first, so it gets the log folder's access (others
      // may read, not write) whatever the process's umask.
      spdlog::file_event_handlers made_first;
      made_first.before_open = [](const spdlog::filename_t&) {
        create_file_if_missing(get_server_log_path(), FileAccess::kDefault);
      };
      auto rotating =
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file->string(), 104857600, 7, false, made_first);
      rotating->set_level(spdlog::level::debug);
      sinks.push_back(rotating);
    } catch (const spdlog::spdlog_ex&) {
      // The log folder is missing: the console sink alone still writes.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("kalvo_server", sinks.begin(), sinks.end());
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  add_singleton_reset([] { spdlog::shutdown(); });
  spdlog::error("========KalvoServer startup!========");
}

// False for a failure other than an existing service, which the installer
// reports and accepts.
bool install_service() {
  char16_t path[MAX_PATH] = {};
  if (get_module_file_name_w(nullptr, path, MAX_PATH) == 0 || get_last_error() == ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("Cannot install service: {}", get_last_error());
    return false;
  }
  SC_HANDLE scm = open_sc_manager_w(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    spdlog::error("OpenSCManager failed: {}", get_last_error());
    return false;
  }
  const std::u16string binary = u"\"" + std::u16string(path) + u"\"";
  SC_HANDLE service = create_service_w(scm, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr);
  bool ok = true;
  if (!service) {
    const DWORD error = get_last_error();
    spdlog::error("CreateService failed: {}", error);
    ok = error == ERROR_SERVICE_EXISTS;
  } else {
    spdlog::info("Service installed successfully");
    close_service_handle(service);
  }
  close_service_handle(scm);
  return ok;
}

// False for a failure other than a service that is not installed.
bool uninstall_service() {
  bool ok = true;
  SC_HANDLE scm = open_sc_manager_w(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    std::printf("OpenSCManager failed (%u)\n", get_last_error());
    std::fflush(stdout);
    return false;
  }
  SC_HANDLE service = open_service_w(scm, kServiceName, SERVICE_DELETE_ACCESS);
  if (!service) {
    const DWORD error = get_last_error();
    std::printf("OpenService failed (%u)\n", error);
    ok = error == ERROR_SERVICE_DOES_NOT_EXIST;
  } else {
    if (delete_service(service)) {
      std::printf("Service deleted successfully\n");
    } else {
      std::printf("DeleteService failed (%u)\n", get_last_error());
      ok = false;
    }
    close_service_handle(service);
  }
  close_service_handle(scm);
  std::fflush(stdout);
  return ok;
}

// Shuts the API server down when there is one; run_service then leaves its wait.
void shutdown_server() {
  std::shared_lock<std::shared_mutex> lock(g_refs_mu);
  if (g_server) g_server->shutdown();
}

// Asks the service whether it may stop; no service object means yes.
bool may_stop() {
  const std::shared_ptr<KalvoService> service = current_service();
  return !service || service->prepare_shutdown();
}

void stop_path() {
  if (!may_stop()) return;
  report_status(SERVICE_STOP_PENDING, 0, kPendingWaitHint);
  unregister_device_notifications();
  shutdown_server();
}

DWORD service_ctrl_handler(DWORD control, DWORD event_type, void* event_data, void*) {
  spdlog::debug("Service control: {}", control);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      stop_path();
      break;
    case SERVICE_CONTROL_INTERROGATE: {
      const DWORD state = g_host.state;
      report_status(state, 0, state == SERVICE_RUNNING ? 0 : 60000);
      break;
    }
    case SERVICE_CONTROL_DEVICEEVENT:
      HandleDeviceEvent(event_type, event_data);
      break;
    case SERVICE_CONTROL_POWEREVENT:
      HandlePowerEvent(event_type);
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      report_status(SERVICE_STOP_PENDING, 0, 60000);
      for (int i = 0; i < 20; ++i) {
        platform::sleep_ms(1000);
        report_status(SERVICE_STOP_PENDING, 0, 60000);
      }
      stop_path();
      break;
    default:
      break;
  }
  return ERROR_SUCCESS;
}

// Set when run_service has ended, whichever way it ended.
struct RunEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};
RunEnd g_run_end;

void mark_run_ended() {
  std::lock_guard<std::mutex> lock(g_run_end.mu);
  g_run_end.ended = true;
  g_run_end.cv.notify_all();
}

// Ctrl+C, the console's close and the system's shutdown all stop the service
// in order. After a close or a shutdown the system ends the process as soon
// as the handler returns, so those wait until the stop is complete.
BOOL console_ctrl_handler(DWORD ctrl_type) {
  if (ctrl_type != CTRL_C_EVENT && ctrl_type != CTRL_CLOSE_EVENT && ctrl_type != CTRL_SHUTDOWN_EVENT) return 1;
  if (!may_stop()) {
    spdlog::warn("prepare shutdown failed");
    return 1;
  }
  // A stop accepted while the start still runs: run_service must not wait on
  // the server it is about to build.
  DWORD starting = SERVICE_START_PENDING;
  g_host.state.compare_exchange_strong(starting, SERVICE_STOP_PENDING);
  shutdown_server();
  if (ctrl_type != CTRL_C_EVENT) {
    std::unique_lock<std::mutex> lock(g_run_end.mu);
    g_run_end.cv.wait(lock, [] { return g_run_end.ended; });
  }
  return 1;
}

// Under the service manager the system's shutdown (SIGTERM) and a hang-up
// (SIGHUP) stop the service as the stop control does, so that the groups are
// stopped and stored clean; the other console events end the process as
// before. A stop that runs already is not asked for again.
BOOL service_signal_handler(DWORD ctrl_type) {
  if (ctrl_type != CTRL_CLOSE_EVENT && ctrl_type != CTRL_SHUTDOWN_EVENT) return 0;
  const DWORD state = g_host.state;
  if (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) return 1;
  spdlog::info("Service stop requested by the system ({})", ctrl_type == CTRL_SHUTDOWN_EVENT ? "shutdown" : "close");
  stop_path();
  return 1;
}

void service_main(DWORD, char16_t**) {
  SC_HANDLE scm = open_sc_manager_w(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = scm ? open_service_w(scm, kServiceName, SERVICE_ALL_ACCESS) : nullptr;
  SERVICE_PRESHUTDOWN_INFO info{120000};
  if (!service || !change_service_config2_w(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
    spdlog::error("ChangeServiceConfig2 failed, LastError={}", get_last_error());
  if (service) close_service_handle(service);
  if (scm) close_service_handle(scm);

  g_host.status_handle = register_service_ctrl_handler_ex_w(kServiceName, service_ctrl_handler, nullptr);
  if (!g_host.status_handle) {
    spdlog::error("RegisterServiceCtrlHandlerEx failed: {}", get_last_error());
    report_event_log_error("RegisterServiceCtrlHandlerEx");
    return;
  }
  report_status(SERVICE_START_PENDING, 0, kPendingWaitHint);
  if (!set_console_ctrl_handler(service_signal_handler, 1))
    spdlog::error("Failed to set the stop signal handler: {}", get_last_error());
  g_host.service_run_result = run_service();
  set_console_ctrl_handler(service_signal_handler, 0);
}

// The process's exit status in service mode: 0 when the service ran and
// ended in order, or when the program was not started as a service at all;
// 1 when it was refused because the service already runs (another instance)
// or its run failed to start.
int run_dispatcher() {
  SERVICE_TABLE_ENTRYW table{kServiceName, service_main};
  if (!start_service_ctrl_dispatcher_w(&table)) {
    const DWORD error = get_last_error();
    spdlog::error("StartServiceCtrlDispatcher failed: {}", error);
    report_event_log_error("StartServiceCtrlDispatcher");
    return error == ERROR_SERVICE_ALREADY_RUNNING ? 1 : 0;
  }
  return g_host.service_run_result == 0 ? 0 : 1;
}

// The decimal digits at the start of the text, 0 when there are none; a value
// beyond the int range is not a port either.
int leading_port(const std::u16string& text) {
  long long value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + (c - u'0');
    if (value > 0x7FFFFFFF) return -1;
  }
  return static_cast<int>(value);
}

bool equal_ignoring_case(const std::u16string& a, std::u16string_view b) { return equal_ignoring_ascii_case(a, b); }

int dispatch_command_line(int argc, char16_t** argv) {
  const std::u16string first = argc >= 2 ? std::u16string(argv[1]) : std::u16string();
  if (argc < 2) return run_dispatcher();
  if (equal_ignoring_case(first, u"install")) {
    if (!install_service()) return 1;
    spdlog::info("Kalvo service installed");
    return 0;
  }
  if (equal_ignoring_case(first, u"uninstall")) {
    if (!uninstall_service()) return 1;
    spdlog::info("Kalvo service uninstalled");
    return 0;
  }
  if (equal_ignoring_case(first, u"debug")) {
    if (!set_console_ctrl_handler(console_ctrl_handler, 1)) {
      spdlog::error("Failed to set control handler");
      return 1;
    }
    g_host.console_mode = true;
    g_host.state = SERVICE_START_PENDING;
    return run_service();
  }
  if (equal_ignoring_case(first, u"-p") && argc >= 3) g_host.port = leading_port(argv[2]);
  return run_dispatcher();
}

}  // namespace

std::shared_ptr<KalvoService> current_service() {
  std::shared_lock<std::shared_mutex> lock(g_refs_mu);
  return g_service;
}

void set_current_service(std::shared_ptr<KalvoService> service) {
  std::unique_lock<std::shared_mutex> lock(g_refs_mu);
  g_service = std::move(service);
}

ApiServer* current_server() {
  std::shared_lock<std::shared_mutex> lock(g_refs_mu);
  return g_server;
}

int service_port() { return g_host.port; }

void report_event_log_error(const char* function) {
  const DWORD error = get_last_error();
  HANDLE source = register_event_source_w(nullptr, kServiceName);
  if (!source) return;
  std::string text = fmt::format("{} failed with {}", function, error);
  if (text.size() > 79) text.resize(79);
  report_event_w(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, {std::u16string(kServiceName), to_utf16(text)});
  deregister_event_source(source);
}

void reset_service_host() {
  std::unique_lock<std::shared_mutex> lock(g_refs_mu);
  g_service.reset();
  g_server = nullptr;
  g_host.port = kvapi::kDefaultPort;
  g_host.console_mode = false;
  g_host.state = SERVICE_STOPPED;
  g_host.checkpoint = 1;
  g_host.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  g_host.status_handle = nullptr;
  g_host.forced_exit = false;
}

namespace {

// The folder of a file path, with its trailing separator.
std::string folder_of(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Gives the service's files their access at every start, whatever made them
// (an earlier version, another umask): the logs and the settings only the
// service writes; the configuration and the event store, which name the
// drives and hold their keys, only the service reads. Files created later
// get the same access when they are made.
void set_service_file_access() {
  const std::string conf = folder_of(get_config_path());
  const std::string owner_only[] = {conf + "kalvo.conf", get_event_db_path()};
  for (const std::string& folder : {conf, get_log_dir(), get_led_conf_dir()}) {
    FindData data;
    HANDLE find = find_first_file_a(folder + "*", &data);
    if (find == INVALID_HANDLE_VALUE) continue;
    std::vector<std::string> files;
    do {
      if (data.attributes != FILE_ATTRIBUTE_DIRECTORY) files.push_back(folder + data.file_name);
    } while (find_next_file_a(find, &data));
    find_close(find);
    for (const std::string& file : files) {
      // Every copy and journal beside them too ("kalvo.conf.v3", "event.db-wal").
      const bool secret = std::any_of(std::begin(owner_only), std::end(owner_only),
                                      [&](const std::string& name) { return starts_with_ignoring_case(file, name); });
      if (int rc = set_file_access(file, secret ? FileAccess::kOwnerOnly : FileAccess::kDefault); rc != 0 && rc != -2)
        spdlog::error("Failed to set the access of {}: {}", file, rc);
    }
  }
}

// Takes the machine-wide instance lock, held until the handle is closed.
// Null when another service runs on this machine (or the lock cannot be
// made): that run must leave the driver, the drives and the files alone.
HANDLE take_instance_lock() {
  HANDLE lock = create_mutex_w(nullptr, 1, kInstanceMutexName);
  const DWORD error = get_last_error();
  if (lock != nullptr && error != ERROR_ALREADY_EXISTS) return lock;
  if (lock != nullptr) close_handle(lock);
  const std::string text =
      error == ERROR_ALREADY_EXISTS
          ? "Another kalvo_server is already running on this machine; this one exits and changes nothing"
          : fmt::format("Failed to take the kalvo_server instance lock: {}", error);
  spdlog::error(text);
  std::cerr << text << std::endl;
  return nullptr;
}

// The end of a process whose service kept running after a GPU assertion: its
// gpu thread, the kernels and the drives' threads still use the singletons,
// so neither the process cleaner nor the static destructors may run. What was
// logged is flushed, then the process ends with status 1.
[[noreturn]] void leave_after_assertion() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int run_service() {
  {
    std::lock_guard<std::mutex> lock(g_run_end.mu);
    g_run_end.ended = false;
  }
  struct EndMark {
    ~EndMark() { mark_run_ended(); }
  } end_mark;
  ShutdownCleaner run_cleaner;
  // Before the kernel interface: a second service would take the first one's
  // groups in the driver for ones a killed run left behind.
  HANDLE instance_lock = take_instance_lock();
  if (instance_lock == nullptr) {
    report_status(SERVICE_STOPPED, ERROR_SERVICE_ALREADY_RUNNING, 0);
    return -16;
  }
  run_cleaner.add([instance_lock] {
    release_mutex(instance_lock);
    close_handle(instance_lock);
  });
  set_service_file_access();
  fill_nvme_qps();

  std::shared_ptr<KalvoHandle> handle = open_kernel_interface();
  if (!handle) {
    spdlog::error("Failed to open kalvo kernel interface");
    run_cleaner.run();
    report_status(SERVICE_STOPPED, 55, 0);
    return -19;
  }
  auto kernel = std::make_shared<KernelInterface>(handle);
  run_cleaner.add([&kernel, &handle] {
    kernel.reset();
    handle.reset();
  });
  spdlog::info("Kalvo Server starting v{}... (PID: {})", running_version_text(), get_current_process_id());
  std::string driver_version;
  if (kernel->kernel_get_version(driver_version) == 0) spdlog::info("kalvo kernel driver version: {}", driver_version);

  std::shared_ptr<KalvoConfig> config = get_config();
  if (!config) {
    spdlog::error("Failed to initialize kalvo config");
    run_cleaner.run();
    report_status(SERVICE_STOPPED, 6, 0);
    return -9;
  }
  const int reported_cpus = kernel->kernel_get_cpu_nr();
  spdlog::info("System have {} cpus", reported_cpus);
  const int cpu_nr = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(reported_cpus), 128));

  std::shared_ptr<KalvoService> service = std::make_shared<KalvoService>(kernel, config, cpu_nr);
  set_current_service(service);
  run_cleaner.add([&service] {
    set_current_service(nullptr);
    service.reset();
  });

  DeviceEventWindow window;
  if (g_host.console_mode) window.start(handle->os_handle());

  service->init();

  run_cleaner.add([&service] {
    set_current_service(nullptr);
    if (!service) return;
    service->shutdown();
    if (service->is_ready()) {
      // After a GPU assertion its threads may still run: the object must
      // outlive them, and only the end of the process ends them. The worker
      // is ended first, so that the run's diagnostic report is written whole.
      spdlog::error("GPU asserted: the service object is kept until the process ends");
      service->finish_after_assertion(kForcedExitWorkerLimit);
      g_host.forced_exit = true;
      (void)new std::shared_ptr<KalvoService>(std::move(service));
      return;
    }
    service.reset();
  });

  if (!g_host.console_mode && !register_device_notifications(handle->os_handle(), g_host.status_handle, false)) {
    spdlog::error("Failed to register device interface notify");
    run_cleaner.run();
    report_status(SERVICE_STOPPED, 6, 0);
    return -22;
  }
  run_cleaner.add([] { unregister_device_notifications(); });

  std::vector<std::string> configured;
  for (const auto& [id, pd] : config->record().pd_map_v3()) configured.push_back(pd.guid());
  unbind_unconfigured_nvme(configured);
  if (config->made_new()) service->report_lost_configuration();

  const std::string address = fmt::format("127.0.0.1:{}", g_host.port);
  std::unique_ptr<ApiServer> server = ApiServer::start(*service, g_host.port);
  if (!server) {
    spdlog::error("Failed to start server on {}", address);
    window.stop();
    run_cleaner.run();
    report_status(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0);
    return -98;
  }
  {
    std::unique_lock<std::shared_mutex> lock(g_refs_mu);
    g_server = server.get();
  }
  run_cleaner.add([&server] {
    {
      std::unique_lock<std::shared_mutex> lock(g_refs_mu);
      g_server = nullptr;
    }
    server.reset();
  });
  spdlog::info("Server listening on {}", address);

  DWORD starting = SERVICE_START_PENDING;
  if (g_host.state.compare_exchange_strong(starting, SERVICE_RUNNING)) {
    report_status(SERVICE_RUNNING, 0, 0);
    server->wait();
  }
  window.stop();
  spdlog::info("Shutting down...");
  run_cleaner.run();
  report_status(SERVICE_STOPPED, 0, 0);
  return 0;
}

int server_main(int argc, char16_t** argv) {
  std::unique_ptr<ProcessGlobals> globals(new (std::nothrow) ProcessGlobals);
  if (!globals) {
    std::cerr << "Failed to allocate shutdown cleaner\n";
    return -12;
  }
  // -v answers with the version alone, which the tool shows as it is, and
  // opens no log: a user who may not write the log folder gets the version
  // and nothing before it.
  if (argc >= 2 && equal_ignoring_case(argv[1], u"-v")) {
    std::cout << running_version_text() << "\n" << std::flush;
    return 0;
  }
  redirect_stdout();
  setup_logging();
  const int code = dispatch_command_line(argc, argv);
  if (g_host.forced_exit) leave_after_assertion();
  globals.reset();  // singleton resets, last made first; logging stops last of all
  if (g_stdout_log) {
    g_stdout_log->close();
    g_stdout_log.reset();
  }
  return code;
}

}  // namespace kalvo
