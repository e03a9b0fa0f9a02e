/*
 * Maps Unix signals and terminal settings onto console events, modes and standard handles. A
 * static object blocks the signals at load and starts a detached thread, which waits for them and
 * calls the handlers. The handler list and the three standard handle slots each have their own
 * mutex. The mode and window size calls keep no state here: they resolve the handle to a
 * descriptor and ask the terminal.
 */
#include "win/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/faults.h"
#include "win/file.h"
#include "win/handles.h"

namespace kalvo::win {

namespace {

std::mutex g_mu;
std::vector<HandlerRoutine> g_handlers;  // in registration order

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

DWORD ctrl_type_of(int sig) {
  switch (sig) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGTERM: return CTRL_SHUTDOWN_EVENT;
    default: return CTRL_CLOSE_EVENT;
  }
}

void deliver(int sig) {
  std::vector<HandlerRoutine> handlers;
  {
    // Handlers are called on a copy, without the lock, so one may register or remove handlers
    // without deadlocking. A handler removed just after the copy can still be called for this
    // event.
    std::lock_guard<std::mutex> lock(g_mu);
    handlers = g_handlers;
  }
  // The first handler to return nonzero ends the delivery, and the thread goes back to waiting.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if ((*it)(ctrl_type_of(sig))) return;
  // Nobody took it: the default handler ends the process.
  ::signal(sig, SIG_DFL);
  // This thread has the signal blocked as well, so it must be unblocked before raise can end the
  // process. The _exit is reached only if raise returns; for SIGINT it would give 130.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Blocks the console signals in the loading thread, so every thread made
// later inherits the mask, and starts the one thread that takes them. A write
// to a pipe whose reader is gone fails (ERROR_NO_DATA on Windows) instead of
// ending the process: SIGPIPE is ignored.
struct ConsoleSignals {
  ConsoleSignals() {
    ::signal(SIGPIPE, SIG_IGN);
    // sigwait needs these signals blocked, and the mask has to be set before the thread is created
    // so that the thread inherits it.
    sigset_t set = console_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The set is captured by value because the detached thread outlives this constructor.
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) deliver(sig);
      }
    }).detach();
  }
};
// Keep this below g_mu and g_handlers: statics here are initialised in order of definition, and
// the thread it starts uses both.
const ConsoleSignals g_console_signals;

std::mutex g_std_mu;
std::array<HANDLE, 3> g_std = {nullptr, nullptr, nullptr};
// A separate flag is needed because null is a possible stored handle, from a failed dup or from
// set_std_handle.
std::array<bool, 3> g_std_made = {false, false, false};

// The index is also the Unix descriptor number, which get_std_handle relies on when it duplicates
// it.
int std_index(DWORD which) {
  if (which == STD_INPUT_HANDLE) return 0;
  if (which == STD_OUTPUT_HANDLE) return 1;
  if (which == STD_ERROR_HANDLE) return 2;
  return -1;
}

}  // namespace

BOOL set_console_ctrl_handler(HandlerRoutine routine, BOOL add) {
  if (!routine) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD err = machine::take_fault("SetConsoleCtrlHandler", "")) {
    set_last_error(err);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (add) {
    // Duplicates are kept: a routine added twice is asked twice and has to be removed twice.
    g_handlers.push_back(routine);
    return 1;
  }
  for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it) {
    if (*it == routine) {
      // erase needs a forward iterator, and the base of the next reverse position points at the
      // same element. Removing A from {A, B, A} erases index 2, the latest registration.
      g_handlers.erase(std::next(it).base());
      return 1;
    }
  }
  set_last_error(ERROR_INVALID_PARAMETER);
  return 0;
}

HANDLE get_std_handle(DWORD which) {
  int i = std_index(which);
  if (i < 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(g_std_mu);
  if (!g_std_made[i]) {
    g_std_made[i] = true;
    // The handle gets a descriptor of its own rather than sharing the number the C++ streams use.
    // A failed dup is remembered as null and not tried again.
    int fd = ::dup(i);
    g_std[i] = fd < 0 ? nullptr : register_handle(std::make_shared<FdObject>(fd));
  }
  return g_std[i];
}

BOOL set_std_handle(DWORD which, HANDLE handle) {
  int i = std_index(which);
  if (i < 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_std_mu);
  // Set even if the stream was never asked for, so a later get returns this handle instead of
  // making one. The handle replaced is not closed.
  g_std_made[i] = true;
  g_std[i] = handle;
  return 1;
}

namespace {

// The terminal behind a console handle, or -1 (with the last error set).
int console_fd(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<FdObject>(lookup_handle(handle));
  if (!object || !::isatty(object->fd())) {
    set_last_error(ERROR_INVALID_HANDLE);
    return -1;
  }
  return object->fd();
}

}  // namespace

BOOL get_console_mode(HANDLE handle, DWORD* mode) {
  const int fd = console_fd(handle);
  // Line input and virtual terminal input both come from ICANON, so exactly one of them is
  // reported.
  termios t{};
  if (fd < 0 || !mode || ::tcgetattr(fd, &t) != 0) return 0;
  *mode = ((t.c_lflag & ISIG) ? ENABLE_PROCESSED_INPUT : 0) | ((t.c_lflag & ICANON) ? ENABLE_LINE_INPUT : 0) |
          ((t.c_lflag & ECHO) ? ENABLE_ECHO_INPUT : 0) | ((t.c_lflag & ICANON) ? 0 : ENABLE_VIRTUAL_TERMINAL_INPUT);
  return 1;
}

BOOL get_console_screen_buffer_info(HANDLE handle, ConsoleScreenBufferInfo* info) {
  const int fd = console_fd(handle);
  winsize size{};
  if (fd < 0 || !info || ::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    // With a negative fd, console_fd has already set the error.
    if (fd >= 0) set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The terminal's sizes are unsigned 16-bit: 40000 becomes 32767 instead of turning negative.
  const auto cells = [](unsigned short n) { return static_cast<std::int16_t>(n > 32767 ? 32767 : n); };
  info->size_x = cells(size.ws_col);
  info->size_y = cells(size.ws_row);
  // The edges are inclusive, so 80 by 24 cells gives right 79 and bottom 23.
  info->window = {0, 0, static_cast<std::int16_t>(info->size_x - 1), static_cast<std::int16_t>(info->size_y - 1)};
  return 1;
}

BOOL set_console_mode(HANDLE handle, DWORD mode) {
  const int fd = console_fd(handle);
  termios t{};
  if (fd < 0 || ::tcgetattr(fd, &t) != 0) return 0;
  // Starting from the current settings, only the listed bits change and the rest of the terminal's
  // setup is kept.
  auto set = [&](tcflag_t& field, tcflag_t bits, bool on) { field = on ? (field | bits) : (field & ~bits); };
  set(t.c_lflag, ISIG, mode & ENABLE_PROCESSED_INPUT);
  set(t.c_lflag, ICANON | IEXTEN, mode & ENABLE_LINE_INPUT);
  set(t.c_iflag, IXON | ICRNL, mode & ENABLE_LINE_INPUT);
  set(t.c_lflag, ECHO, mode & ENABLE_ECHO_INPUT);
  // Without line input, a read now blocks until at least one byte arrives, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

}  // namespace kalvo::win
