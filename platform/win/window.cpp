/*
 * Gives each thread a message queue and lets windows, kept as handle objects, receive messages
 * through it. Creating a window ties it to the creating thread's queue; posting from another
 * thread finds the window by its handle, appends to that queue and wakes the owner. The owner
 * takes messages with get_message_w and passes them to dispatch_message_w, which runs the window
 * procedure. Data sent along with a message lives in thread-local state between those two calls,
 * so a message has to be dispatched before the next one is taken.
 */
#include "win/window.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "machine/notifications.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

// `data` owns the bytes that `msg.lParam` points to; moving a Posted moves only the pointer, so
// that address stays valid.
struct Posted {
  MSG msg;
  std::shared_ptr<std::vector<std::uint8_t>> data;
  std::uint64_t notification = 0;
};

struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Posted> messages;
};

// Holding the queue itself lets other threads post without looking in g_queues or taking
// g_window_mu.
struct WindowObject : HandleObject {
  WNDPROC procedure = nullptr;
  std::thread::id owner;
  std::shared_ptr<ThreadQueue> queue;
};

// Guards both maps below. It is not recursive and is released before a queue's own mutex is taken
// or a window procedure runs, so a procedure may itself register classes or create windows.
std::mutex g_window_mu;
std::map<std::u16string, WNDPROC> g_classes;
std::map<std::thread::id, std::shared_ptr<ThreadQueue>> g_queues;

std::shared_ptr<ThreadQueue> queue_of_this_thread() {
  std::lock_guard<std::mutex> lock(g_window_mu);
  auto& q = g_queues[std::this_thread::get_id()];
  if (!q) q = std::make_shared<ThreadQueue>();
  return q;
}

// The data of the message this thread took last; kept until it takes the next.
thread_local std::shared_ptr<std::vector<std::uint8_t>> t_current_data;
// Nonzero while the message taken last carries a notification not yet marked handled.
thread_local std::uint64_t t_current_notification = 0;

// The cast gives null for a handle to another kind of object, so callers treat it like an unknown
// handle.
std::shared_ptr<WindowObject> window_object(HWND window) {
  return std::dynamic_pointer_cast<WindowObject>(lookup_handle(window));
}

BOOL post(HWND window, Posted p) {
  auto w = window_object(window);
  if (!w) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(w->queue->mu);
    w->queue->messages.push_back(std::move(p));
  }
  w->queue->cv.notify_all();
  return 1;
}

}  // namespace

std::uint16_t register_class_w(std::u16string_view class_name, WNDPROC procedure) {
  if (class_name.empty() || !procedure) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_window_mu);
  if (!g_classes.emplace(std::u16string(class_name), procedure).second) {
    set_last_error(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return static_cast<std::uint16_t>(0xC000 + g_classes.size());
}

BOOL unregister_class_w(std::u16string_view class_name) {
  std::lock_guard<std::mutex> lock(g_window_mu);
  if (g_classes.erase(std::u16string(class_name)) == 0) {
    set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
    return 0;
  }
  return 1;
}

HWND create_window_ex_w(DWORD, std::u16string_view class_name, std::u16string_view, DWORD) {
  WNDPROC proc = nullptr;
  {
    // The lock ends with this block because queue_of_this_thread takes the same mutex further
    // down.
    std::lock_guard<std::mutex> lock(g_window_mu);
    auto it = g_classes.find(std::u16string(class_name));
    if (it != g_classes.end()) proc = it->second;
  }
  if (!proc) {
    set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto w = std::make_shared<WindowObject>();
  // The procedure is copied, so a window keeps working after its class is unregistered.
  w->procedure = proc;
  w->owner = std::this_thread::get_id();
  w->queue = queue_of_this_thread();
  return register_handle(w);
}

BOOL destroy_window(HWND window) {
  auto w = window_object(window);
  if (!w || w->owner != std::this_thread::get_id()) {
    set_last_error(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return 0;
  }
  // The handle is closed only after the procedure returns, so the procedure can still use the
  // window during WM_DESTROY. Messages left in the queue find no window when dispatched and give
  // 0.
  w->procedure(window, WM_DESTROY, 0, 0);
  return close_handle(window);
}

bool is_window(HWND window) { return window_object(window) != nullptr; }

int get_message_w(MSG* message, HWND window, unsigned, unsigned) {
  if (!message || (window && !window_object(window))) {
    set_last_error(ERROR_INVALID_HANDLE);
    return -1;
  }
  auto q = queue_of_this_thread();
  std::unique_lock<std::mutex> lock(q->mu);
  // The predicate is needed because a wait can wake with nothing queued.
  q->cv.wait(lock, [&] { return !q->messages.empty(); });
  Posted p = std::move(q->messages.front());
  q->messages.pop_front();
  lock.unlock();
  // Replacing the pointer frees the previous message's data, so an lParam kept from that message
  // dangles from here on.
  t_current_data = std::move(p.data);
  t_current_notification = p.notification;
  *message = p.msg;
  return message->message == WM_QUIT ? 0 : 1;
}

BOOL translate_message(const MSG*) { return 0; }

LRESULT dispatch_message_w(const MSG* message) {
  if (!message) return 0;
  auto w = window_object(message->hwnd);
  if (!w) return 0;
  const LRESULT result = w->procedure(message->hwnd, message->message, message->wParam, message->lParam);
  // The lParam match shows that this is the message taken last, not some other one passed in. The
  // exchange resets the id, so dispatching the same message twice marks it once.
  if (t_current_notification != 0 && t_current_data &&
      message->lParam == reinterpret_cast<LPARAM>(t_current_data->data())) {
    machine::mark_notification_handled(std::exchange(t_current_notification, 0));
  }
  return result;
}

BOOL post_message_w(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
  return post(window, {{window, message, wparam, lparam}, nullptr});
}

BOOL post_message_with_data(HWND window, unsigned message, WPARAM wparam, std::vector<std::uint8_t> data,
                            std::uint64_t notification) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  // The address is read before `owned` is moved from; afterwards `owned` would be null.
  LPARAM lparam = reinterpret_cast<LPARAM>(owned->data());
  return post(window, {{window, message, wparam, lparam}, std::move(owned), notification});
}

void post_quit_message(int exit_code) {
  auto q = queue_of_this_thread();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    // Joins the end of the queue, so messages posted earlier are still delivered before
    // get_message_w returns 0.
    q->messages.push_back({{nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0}, nullptr});
  }
  q->cv.notify_all();
}

LRESULT def_window_proc_w(HWND, unsigned, WPARAM, LPARAM) { return 0; }

}  // namespace kalvo::win
