/*
 * Plays the service manager through files and a socket. Service records and status reports live in
 * the machine's services folder, where any process of the machine can look them up by lower-case
 * key. A service process runs a Dispatcher: one thread accepts control requests, one runs the
 * service's main function, and the calling thread runs the handler on queued controls. The service
 * registers its handler before controls can reach it, and reports its status by appending lines
 * that read_status_reports reads back. Failures set the last error, except in
 * send_service_control, which returns its result directly.
 */
#include "win/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/notifications.h"
#include "machine/state.h"
#include "win/handles.h"
#include "win/paths.h"
#include "win/text.h"

namespace kalvo::win {

namespace fs = std::filesystem;

namespace {

fs::path services_dir() { return machine::machine_dir() / "services"; }
fs::path record_path(const std::string& name) { return services_dir() / (name + ".json"); }
fs::path status_path(const std::string& name) { return services_dir() / (name + ".status"); }

// Service names compare without case on Windows; records are kept under the
// lower-case name.
std::string record_key(std::u16string_view name) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // UTF-8 bytes can be as plain char. "MyService" and "MYSERVICE" both give "myservice".
  std::string key = to_utf8(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}
std::string record_key(const std::string& name) { return record_key(to_utf16(name)); }

// The manager's and services' handles.
struct ManagerObject : HandleObject {};
struct ServiceObject : HandleObject {
  std::string key;
  DWORD access = 0;
};

// False means no usable record: the file is missing, is not JSON or is not an object. Absent
// fields take defaults, and an absent name falls back to the key.
bool load_record(const std::string& key, ServiceRecord* record) {
  std::ifstream in(record_path(key));
  if (!in) return false;
  // With exceptions turned off, a parse error gives a discarded value, which the is_object test
  // rejects.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return false;
  record->name = j.value("name", key);
  record->display_name = j.value("display_name", "");
  record->binary_path = j.value("binary_path", "");
  record->service_type = j.value("service_type", DWORD{0});
  record->start_type = j.value("start_type", DWORD{0});
  record->error_control = j.value("error_control", DWORD{0});
  record->account = j.value("account", "");
  record->preshutdown_timeout_ms = j.value("preshutdown_timeout_ms", DWORD{0});
  return true;
}

void store_record(const std::string& key, const ServiceRecord& r) {
  fs::create_directories(services_dir());
  nlohmann::json j = {{"name", r.name},
                      {"display_name", r.display_name},
                      {"binary_path", r.binary_path},
                      {"service_type", r.service_type},
                      {"start_type", r.start_type},
                      {"error_control", r.error_control},
                      {"account", r.account},
                      {"preshutdown_timeout_ms", r.preshutdown_timeout_ms}};
  // Written beside the record and then renamed over it, so a concurrent load_record sees the old
  // or the new record and not a half-written one.
  const fs::path tmp = record_path(key).string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
  }
  fs::rename(tmp, record_path(key));
}

// The control channel of a running dispatcher: an abstract socket named after
// the machine folder and the service, so two machines never meet.
sockaddr_un control_address(const std::string& key, socklen_t* length) {
  std::error_code ec;
  // Resolving the folder first makes different spellings of one machine folder lead to the same
  // address.
  fs::path dir = fs::weakly_canonical(machine::machine_dir(), ec);
  std::string name = "kalvo-scm-" + std::to_string(std::hash<std::string>{}(dir.string())) + "-" + key;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading zero byte puts the name in Linux's abstract namespace, so no socket file is left
  // behind when the process dies. Each byte within the length counts as part of such a name, so
  // the length covers just the zero byte and the n name bytes, not the whole array. Both ends must
  // compute it alike.
  addr.sun_path[0] = '\0';
  std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// One control on its way to the handler.
struct PendingControl {
  DWORD control = 0;
  DWORD event_type = 0;
  std::vector<std::uint8_t> record;
  int reply_fd = -1;  // the requester's connection, answered with the result
  std::uint64_t notification = 0;  // the machine notification it carries
};

// Closing the connection is part of the answer: the requester reads until end of stream.
// MSG_NOSIGNAL keeps a requester that has already left from killing the service with SIGPIPE.
void reply(int fd, DWORD result) {
  if (fd < 0) return;
  std::string text = std::to_string(result) + "\n";
  [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::close(fd);
}

// The one dispatched service of this process.
class Dispatcher {
 public:
  std::string key;
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  HANDLE status_handle = nullptr;
  DWORD controls_accepted = 0;

  // Guards the queue, service_ended, and the handler, context, status handle and accepted
  // controls. The key is set before the dispatcher is published and not changed afterwards, so it
  // is read without the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PendingControl> queue;
  bool service_ended = false;

  void push(PendingControl c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      queue.push_back(std::move(c));
    }
    cv.notify_all();
  }

  // Runs controls on the calling thread until the service thread has ended.
  void serve() {
    for (;;) {
      PendingControl c;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The end of the service does not cut the queue short: controls already waiting are still
        // run, and the loop returns only once the queue is empty.
        cv.wait(lock, [&] { return service_ended || !queue.empty(); });
        if (queue.empty()) return;
        c = std::move(queue.front());
        queue.pop_front();
      }
      // The handler runs without mu held, because it may call set_service_status, which takes that
      // lock. The requester gets its answer only after the handler has returned.
      reply(c.reply_fd, run(c));
      if (c.notification != 0) machine::mark_notification_handled(c.notification);
    }
  }

  // Answers requests that arrived after serve had returned, so their senders do not wait forever.
  // It is called once the listener has been joined and can push no more.
  void drain() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& c : queue) reply(c.reply_fd, ERROR_SERVICE_NOT_ACTIVE);
    queue.clear();
  }

 private:
  DWORD run(PendingControl& c) {
    HandlerFunctionEx h;
    void* ctx;
    DWORD accepted;
    {
      // The handler and its settings are copied under the lock, so a registration or status change
      // on the service thread cannot mix old and new values.
      std::lock_guard<std::mutex> lock(mu);
      h = handler;
      ctx = context;
      accepted = controls_accepted;
    }
    if (!h) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // Interrogation, device events and the user-defined codes 128 to 255 need no accepted bit.
    // Stop, preshutdown and power events need theirs in the latest reported status. Code 127, for
    // example, is refused unless it is one of the named controls.
    const bool allowed = c.control == SERVICE_CONTROL_INTERROGATE || c.control == SERVICE_CONTROL_DEVICEEVENT ||
                         (c.control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP)) ||
                         (c.control == SERVICE_CONTROL_PRESHUTDOWN && (accepted & SERVICE_ACCEPT_PRESHUTDOWN)) ||
                         (c.control == SERVICE_CONTROL_POWEREVENT && (accepted & SERVICE_ACCEPT_POWEREVENT)) ||
                         (c.control >= 128 && c.control <= 255);
    if (!allowed) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return h(c.control, c.event_type, c.record.empty() ? nullptr : c.record.data(), ctx);
  }
};

std::mutex g_dispatcher_mu;
std::shared_ptr<Dispatcher> g_dispatcher;

// Returns a shared copy, so the dispatcher stays alive for the caller even if it is unpublished
// meanwhile.
std::shared_ptr<Dispatcher> current_dispatcher() {
  std::lock_guard<std::mutex> lock(g_dispatcher_mu);
  return g_dispatcher;
}

// Has no state; a status handle is recognised by comparing it with the one the dispatcher stores.
struct StatusObject : HandleObject {};

// Accepts control requests from other processes until `stop_fd` is readable.
void listen_for_controls(int listen_fd, int stop_fd, Dispatcher* d) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping is checked before a new connection is accepted, so a pending request cannot delay
    // the end.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    char buf[64] = {};
    // One byte is held back, so the zeroed buffer stays terminated for strtoul. A request is a
    // decimal number and a newline: "128\n" gives 128.
    ssize_t n = ::recv(conn, buf, sizeof(buf) - 1, 0);
    char* end = nullptr;
    unsigned long code = n > 0 ? std::strtoul(buf, &end, 10) : 0;
    // An end pointer still at the start means no digits were found. The range check keeps a larger
    // number from being cut down to a valid-looking 32-bit code.
    if (n <= 0 || end == buf || code > 0xFFFFFFFFul) {
      reply(conn, ERROR_INVALID_SERVICE_CONTROL);
      continue;
    }
    // The connection now belongs to the queue entry and is answered by serve or drain.
    d->push({static_cast<DWORD>(code), 0, {}, conn});
  }
}

std::string host_to_windows_path(const fs::path& host) {
  fs::path root = fs::weakly_canonical(sysroot());
  fs::path p = host.lexically_normal();
  auto r = root.begin();
  auto it = p.begin();
  // Comparing whole components keeps /srv/root2 from passing as a path inside /srv/root.
  for (; r != root.end(); ++r, ++it)
    if (it == p.end() || *r != *it) return {};
  if (it == p.end()) return {};
  std::string drive = it->string();
  if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0]))) return {};
  std::string out = drive + ":";
  for (++it; it != p.end(); ++it) out += "\\" + it->string();
  // A drive with nothing below it needs its backslash, since "C:" alone means the current folder
  // on that drive.
  if (out.size() == 2) out += "\\";
  return out;
}

}  // namespace

SC_HANDLE open_sc_manager_w(const char16_t* machine_name, const char16_t*, DWORD) {
  // Only the local machine is served, so a null or empty name is the only one accepted.
  if (machine_name && *machine_name) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD err = machine::take_fault("OpenSCManagerW", "")) {
    set_last_error(err);
    return nullptr;
  }
  return register_handle(std::make_shared<ManagerObject>());
}

SC_HANDLE create_service_w(SC_HANDLE manager, std::u16string_view name, std::u16string_view display_name, DWORD access,
                           DWORD service_type, DWORD start_type, DWORD error_control, std::u16string_view binary_path,
                           const char16_t*, const char16_t* account, const char16_t*) {
  if (!std::dynamic_pointer_cast<ManagerObject>(lookup_handle(manager))) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name.empty() || binary_path.empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The fault comes after the argument checks and before anything is stored, so an injected
  // failure leaves no record behind.
  if (DWORD err = machine::take_fault("CreateServiceW", to_utf8(name))) {
    set_last_error(err);
    return nullptr;
  }
  const std::string key = record_key(name);
  ServiceRecord existing;
  // Looked up by key, so a name differing only in ASCII case counts as existing.
  if (load_record(key, &existing)) {
    set_last_error(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  ServiceRecord r;
  r.name = to_utf8(name);
  r.display_name = to_utf8(display_name);
  r.binary_path = to_utf8(binary_path);
  r.service_type = service_type;
  r.start_type = start_type;
  r.error_control = error_control;
  r.account = account ? to_utf8(account) : "LocalSystem";
  store_record(key, r);
  auto obj = std::make_shared<ServiceObject>();
  obj->key = key;
  obj->access = access;
  return register_handle(obj);
}

// Needs an existing record. The requested access is kept in the handle, and delete_service checks
// it there.
SC_HANDLE open_service_w(SC_HANDLE manager, std::u16string_view name, DWORD access) {
  if (!std::dynamic_pointer_cast<ManagerObject>(lookup_handle(manager))) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (DWORD err = machine::take_fault("OpenServiceW", to_utf8(name))) {
    set_last_error(err);
    return nullptr;
  }
  const std::string key = record_key(name);
  ServiceRecord r;
  if (!load_record(key, &r)) {
    set_last_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto obj = std::make_shared<ServiceObject>();
  obj->key = key;
  obj->access = access;
  return register_handle(obj);
}

BOOL delete_service(SC_HANDLE service) {
  auto obj = std::dynamic_pointer_cast<ServiceObject>(lookup_handle(service));
  if (!obj) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!(obj->access & SERVICE_DELETE_ACCESS)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (DWORD err = machine::take_fault("DeleteService", obj->key)) {
    set_last_error(err);
    return 0;
  }
  std::error_code ec;
  // Removes the record but not the status file. Handles opened earlier stay valid, though later
  // changes through them fail because the record is gone.
  if (!fs::remove(record_path(obj->key), ec)) {
    set_last_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  return 1;
}

BOOL change_service_config2_w(SC_HANDLE service, DWORD info_level, const void* info) {
  auto obj = std::dynamic_pointer_cast<ServiceObject>(lookup_handle(service));
  if (!obj) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (info_level != SERVICE_CONFIG_PRESHUTDOWN_INFO || !info) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD err = machine::take_fault("ChangeServiceConfig2W", obj->key)) {
    set_last_error(err);
    return 0;
  }
  // The whole record is loaded, one field changed and everything stored again, so the other
  // settings survive.
  ServiceRecord r;
  if (!load_record(obj->key, &r)) {
    set_last_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return 0;
  }
  r.preshutdown_timeout_ms = static_cast<const SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout;
  store_record(obj->key, r);
  return 1;
}

BOOL close_service_handle(SC_HANDLE handle) {
  auto obj = lookup_handle(handle);
  // Handles of other kinds, a status handle among them, are refused here, and so is one that is
  // not registered.
  if (!std::dynamic_pointer_cast<ManagerObject>(obj) && !std::dynamic_pointer_cast<ServiceObject>(obj)) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  return close_handle(handle);
}

// Blocks until the service's main function has returned and the queue is empty. Only the first
// table entry is used.
BOOL start_service_ctrl_dispatcher_w(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table->lpServiceName || !table->lpServiceProc) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* started_for = std::getenv(kServiceStartedByManager);
  const std::string key = record_key(std::u16string_view(table->lpServiceName));
  // The environment variable must name this same service, compared by key. A program started by
  // hand, or a second dispatcher in the process, is turned away.
  if (!started_for || record_key(std::string(started_for)) != key || current_dispatcher()) {
    set_last_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return 0;
  }

  socklen_t len = 0;
  sockaddr_un addr = control_address(key, &len);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding doubles as the check for a running instance, because only one socket can hold the name
  // at a time.
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    if (listen_fd >= 0) ::close(listen_fd);
    set_last_error(ERROR_SERVICE_ALREADY_RUNNING);
    return 0;
  }
  // Writing to this pipe is how the listener, blocked in poll, is told to stop.
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    ::close(listen_fd);
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }

  auto d = std::make_shared<Dispatcher>();
  d->key = key;
  {
    // Published before the service thread starts, since the service's main function looks the
    // dispatcher up to register its handler.
    std::lock_guard<std::mutex> lock(g_dispatcher_mu);
    g_dispatcher = d;
  }
  // The raw pointer stays valid because this function holds d until after the listener has been
  // joined.
  std::thread listener(listen_for_controls, listen_fd, stop_pipe[0], d.get());
  ServiceMainFunction service_main = table->lpServiceProc;
  std::u16string name(table->lpServiceName);
  // The name is captured by value, and mutable lets argv point at writable characters.
  std::thread service([d, service_main, name]() mutable {
    char16_t* argv[] = {name.data(), nullptr};
    service_main(1, argv);
    {
      // Setting the flag under mu keeps serve from missing it between testing its condition and
      // going to sleep.
      std::lock_guard<std::mutex> lock(d->mu);
      d->service_ended = true;
    }
    d->cv.notify_all();
  });

  // The order matters: once serve returns the service thread is joined, then the listener is woken
  // and joined. Only then are its descriptors closed and the remaining requests drained, so it
  // neither polls a closed descriptor nor adds to a drained queue.
  d->serve();
  service.join();
  [[maybe_unused]] ssize_t w = ::write(stop_pipe[1], "x", 1);
  listener.join();
  ::close(listen_fd);
  ::close(stop_pipe[0]);
  ::close(stop_pipe[1]);
  d->drain();
  {
    std::lock_guard<std::mutex> lock(g_dispatcher_mu);
    g_dispatcher.reset();
  }
  return 1;
}

SERVICE_STATUS_HANDLE register_service_ctrl_handler_ex_w(std::u16string_view name, HandlerFunctionEx handler,
                                                         void* context) {
  auto d = current_dispatcher();
  if (!d || record_key(name) != d->key) {
    set_last_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD err = machine::take_fault("RegisterServiceCtrlHandlerExW", d->key)) {
    set_last_error(err);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(d->mu);
  d->handler = handler;
  d->context = context;
  // Registering again replaces the handler and context but keeps the first status handle, so a
  // service that stored it can go on using it.
  if (!d->status_handle) d->status_handle = register_handle(std::make_shared<StatusObject>());
  return d->status_handle;
}

// Takes the dispatcher's lock, so it must not be called with that lock held.
bool is_service_status_handle(HANDLE handle) {
  auto d = current_dispatcher();
  if (!d || !handle) return false;
  std::lock_guard<std::mutex> lock(d->mu);
  return d->status_handle == handle;
}

BOOL set_service_status(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  auto d = current_dispatcher();
  if (!status || !d || !is_service_status_handle(handle)) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > 7) {
    set_last_error(ERROR_INVALID_DATA);
    return 0;
  }
  {
    // The accepted controls are updated before the line is written, so whoever reads the new
    // status and sends a control at once is judged by the matching set.
    std::lock_guard<std::mutex> lock(d->mu);
    d->controls_accepted = status->dwControlsAccepted;
  }
  nlohmann::json j = {{"state", status->dwCurrentState},
                      {"controls_accepted", status->dwControlsAccepted},
                      {"win32_exit_code", status->dwWin32ExitCode},
                      {"service_exit_code", status->dwServiceSpecificExitCode},
                      {"check_point", status->dwCheckPoint},
                      {"wait_hint", status->dwWaitHint},
                      {"pid", static_cast<int>(::getpid())}};
  std::string line = j.dump() + "\n";
  std::error_code ec;
  fs::create_directories(services_dir(), ec);
  // Reports are appended, which keeps the history of states rather than just the last one.
  int fd = ::open(status_path(d->key).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_last_error(error_from_errno(errno));
    return 0;
  }
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return 1;
}

void post_service_device_event(SERVICE_STATUS_HANDLE handle, DWORD event_type, std::vector<std::uint8_t> record,
                               std::uint64_t notification) {
  auto d = current_dispatcher();
  if (!d || !is_service_status_handle(handle)) return;
  // No requester waits for this, hence the -1. The notification number goes along so that serve
  // can mark it handled after the handler has run.
  d->push({SERVICE_CONTROL_DEVICEEVENT, event_type, std::move(record), -1, notification});
}

DWORD get_module_file_name_w(HANDLE module, char16_t* buffer, DWORD size) {
  if (module) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The program as it was started: kalvo-sim and the tests start installed
  // programs through their place in the system root.
  std::string argv0;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // Arguments in this file are separated by zero bytes, so reading up to the first gives
    // argv[0].
    std::getline(in, argv0, '\0');
  }
  std::error_code ec;
  // A name without a slash was found through the search path and does not tell where the program
  // is, so it ends in ERROR_FILE_NOT_FOUND.
  fs::path started = argv0.find('/') == std::string::npos ? fs::path() : fs::absolute(argv0, ec);
  std::string windows = started.empty() ? std::string() : host_to_windows_path(started);
  if (windows.empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string w = to_utf16(windows);
  if (!buffer || size == 0) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Room for the terminator is needed too. For a 10-character path, size 10 stores 9 characters
  // and the terminator and returns 10; size 11 stores it all and also returns 10. The caller tells
  // them apart by the last error, which is why success sets it as well.
  if (w.size() >= size) {
    std::copy_n(w.begin(), size - 1, buffer);
    buffer[size - 1] = u'\0';
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = u'\0';
  set_last_error(ERROR_SUCCESS);
  return static_cast<DWORD>(w.size());
}

bool read_service_record(const std::string& name, ServiceRecord* record) {
  return load_record(record_key(name), record);
}

// Reports come back oldest first, and a missing file gives an empty list. Lines that are not JSON
// objects are skipped.
std::vector<StatusReport> read_status_reports(const std::string& name) {
  std::vector<StatusReport> out;
  std::ifstream in(status_path(record_key(name)));
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    StatusReport r;
    // The service type is not in the file, so this fixed value is filled in.
    r.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    r.status.dwCurrentState = j.value("state", DWORD{0});
    r.status.dwControlsAccepted = j.value("controls_accepted", DWORD{0});
    r.status.dwWin32ExitCode = j.value("win32_exit_code", DWORD{0});
    r.status.dwServiceSpecificExitCode = j.value("service_exit_code", DWORD{0});
    r.status.dwCheckPoint = j.value("check_point", DWORD{0});
    r.status.dwWaitHint = j.value("wait_hint", DWORD{0});
    r.pid = j.value("pid", 0);
    out.push_back(r);
  }
  return out;
}

void clear_status_reports(const std::string& name) {
  // The error code overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove(status_path(record_key(name)), ec);
}

// Blocks until the handler has finished, because the answer is sent only then. The result is the
// handler's own return value or the dispatcher's refusal.
DWORD send_service_control(const std::string& name, DWORD control) {
  socklen_t len = 0;
  sockaddr_un addr = control_address(record_key(name), &len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  // No listener at the address means no dispatcher is running for this service.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  std::string text = std::to_string(control) + "\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  std::string answer;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The connection closed without an answer, as when the service process died before replying.
  if (answer.empty()) return ERROR_SERVICE_NOT_ACTIVE;
  return static_cast<DWORD>(std::strtoul(answer.c_str(), nullptr, 10));
}

std::string service_state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    // States 5 to 7 are written as numbers, within the range set_service_status accepts. A value
    // outside the list is shown as its number, so 9 gives "9".
    case 5: return "CONTINUE_PENDING";
    case 6: return "PAUSE_PENDING";
    case 7: return "PAUSED";
    default: return std::to_string(state);
  }
}

}  // namespace kalvo::win
