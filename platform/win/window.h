// Hidden windows and their message queues, shaped like RegisterClassW,
// CreateWindowExW, GetMessageW, DispatchMessageW and PostMessageW: enough for
// a thread that only receives broadcast messages. Each window belongs to the
// thread that made it; messages posted to it wait in that thread's queue.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "win/types.h"

namespace kalvo::win {

using HWND = void*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);

struct MSG {
  HWND hwnd = nullptr;
  unsigned message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

constexpr unsigned WM_DESTROY = 0x0002;
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_QUIT = 0x0012;
constexpr unsigned WM_POWERBROADCAST = 0x0218;
constexpr unsigned WM_DEVICECHANGE = 0x0219;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;

// RegisterClassW with a class name and a procedure; returns the class atom,
// 0 with ERROR_CLASS_ALREADY_EXISTS when the name is taken.
std::uint16_t register_class_w(std::u16string_view class_name, WNDPROC procedure);
BOOL unregister_class_w(std::u16string_view class_name);

// CreateWindowExW for a top-level window that is never shown.
HWND create_window_ex_w(DWORD ex_style, std::u16string_view class_name, std::u16string_view window_name,
                        DWORD style);

// DestroyWindow: sends WM_DESTROY to the window's procedure (on its own thread only).
BOOL destroy_window(HWND window);
bool is_window(HWND window);

// GetMessageW for the calling thread: waits for the next message; 0 for
// WM_QUIT, -1 for a bad window filter.
int get_message_w(MSG* message, HWND window, unsigned filter_min, unsigned filter_max);
BOOL translate_message(const MSG* message);
// DispatchMessageW: calls the window's procedure.
LRESULT dispatch_message_w(const MSG* message);
// PostMessageW: queues the message for the window's thread and returns.
BOOL post_message_w(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);
// PostQuitMessage for the calling thread's queue.
void post_quit_message(int exit_code);
LRESULT def_window_proc_w(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);

// Posts a message whose lParam points to `data`, which the queue keeps alive
// until the receiving thread's next get_message_w call (how broadcast records
// reach a window here).
// `notification`: the machine notification the message carries, marked
// handled once the window procedure has returned (0: none).
BOOL post_message_with_data(HWND window, unsigned message, WPARAM wparam, std::vector<std::uint8_t> data,
                            std::uint64_t notification = 0);

}  // namespace kalvo::win
