// Console control and standard handles, shaped like SetConsoleCtrlHandler,
// GetStdHandle and SetStdHandle. SIGINT, SIGQUIT and SIGHUP are blocked when
// the program loads, before any thread exists, and one thread waits for them
// and turns them into Ctrl+C, Ctrl+Break and a console close for the
// registered handlers, last registered first. When no handler takes the event
// the process ends as the signal ends it.
#pragma once

#include "win/types.h"

namespace kalvo::win {

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;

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

}  // namespace kalvo::win
