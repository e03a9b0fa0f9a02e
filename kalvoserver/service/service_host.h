// The outer shell of kalvo_server: the program entry and its command line,
// logging, the stdout log, installation and removal of the Windows service
// "KalvoServer", the dispatcher with service_main and the control handler, and
// run_service, the service body of both modes (under the service manager and
// `debug` in a console).
#pragma once

#include <memory>

namespace kalvo {

class ApiServer;
class KalvoService;

// The program entry; returns the process exit code.
int server_main(int argc, char16_t** argv);

// The service body: opens the kernel interface, loads the configuration, builds
// and starts the one KalvoService, serves the management API on
// 127.0.0.1:<port> until a stop arrives and tears everything down in order.
// Only one runs per machine: a second one finds the instance lock taken and
// returns -16 before it opens anything.
// 0 after an orderly stop, -19 without the kernel driver, -9 without a
// configuration, -22 when the device notifications cannot be registered
// (service mode only).
int run_service();

// The service object while run_service has it, null before and after: read
// by the control handlers and the device-event routing. The caller shares
// ownership for as long as it holds the pointer, so the teardown never
// destroys the object under a device event that is still using it (the last
// holder then destroys it).
std::shared_ptr<KalvoService> current_service();
// run_service's own: names the object current_service hands out (null to
// clear it).
void set_current_service(std::shared_ptr<KalvoService> service);
// The API server while run_service has it; read by the control handlers.
ApiServer* current_server();

// The port the API listens on (50056 unless `-p` set another).
int service_port();

// The thread's last Windows error as an error event of source "KalvoServer"
// ("<function> failed with <error>").
void report_event_log_error(const char* function);

// Forgets everything a previous entry left behind (tests run the entry many
// times in one process).
void reset_service_host();

}  // namespace kalvo
