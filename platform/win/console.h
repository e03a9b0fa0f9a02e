// Console control and standard handles, shaped like SetConsoleCtrlHandler,
// GetStdHandle and SetStdHandle. SIGINT, SIGQUIT, SIGHUP and SIGTERM are
// blocked when the program loads, before any thread exists, and one thread
// waits for them and turns them into Ctrl+C, Ctrl+Break, a console close and
// a system shutdown for the registered handlers, last registered first, on
// that thread. When no handler takes the event the process ends as the
// signal ends it. SIGPIPE is ignored from load on, so a write to a closed
// pipe fails as WriteFile does on Windows, and the writer goes on (programs
// started through create_process_a get its default action back).
#pragma once

#include "win/types.h"

namespace kalvo::win {

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using HandlerRoutine = BOOL (*)(DWORD ctrl_type);

// SetConsoleCtrlHandler (a null routine is refused here). Fault
// "SetConsoleCtrlHandler" fails it.
BOOL set_console_ctrl_handler(HandlerRoutine routine, BOOL add);

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// GetStdHandle: at first the process's own standard streams. Replacing a
// handle with SetStdHandle changes what later GetStdHandle calls give, never
// the process's file descriptors, so what the C++ streams write still reaches
// whoever started the program.
HANDLE get_std_handle(DWORD which);
BOOL set_std_handle(DWORD which, HANDLE handle);

// Input modes of a console input handle (SetConsoleMode flags).
constexpr DWORD ENABLE_PROCESSED_INPUT = 0x0001;        // Ctrl+C is a control event, not a key
constexpr DWORD ENABLE_LINE_INPUT = 0x0002;             // reads return whole lines
constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;             // typed characters are echoed
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_INPUT = 0x0200;  // keys as VT sequences (arrows: ESC [ A ...)

// GetConsoleMode: the input modes of a handle on a console (here a terminal);
// ERROR_INVALID_HANDLE when the handle is not one.
BOOL get_console_mode(HANDLE handle, DWORD* mode);
// SetConsoleMode of a console input handle. Keys are then read with ReadFile.
BOOL set_console_mode(HANDLE handle, DWORD mode);

// The window part of GetConsoleScreenBufferInfo's answer, in character cells:
// the visible window of the console, its columns Left to Right inclusive.
struct ConsoleWindow {
  std::int16_t left = 0, top = 0, right = 0, bottom = 0;
};
struct ConsoleScreenBufferInfo {
  std::int16_t size_x = 0, size_y = 0;  // the buffer: here the window's size
  ConsoleWindow window;
};
// GetConsoleScreenBufferInfo of a console output handle (here a terminal:
// its window size); ERROR_INVALID_HANDLE when the handle is not one.
BOOL get_console_screen_buffer_info(HANDLE handle, ConsoleScreenBufferInfo* info);

}  // namespace kalvo::win
