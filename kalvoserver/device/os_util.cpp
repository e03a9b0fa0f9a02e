/*
 * Runs command lines with their output captured through a pipe, and holds small helpers for
 * sleeping, handles, Windows errors and device paths. In os_exec the calling thread drains the
 * pipe while a watchdog thread waits for the deadline; they share `finished` and `killed`, and
 * killing the process is what ends a blocked read. The sleeps go through the platform clock, as
 * the deadline does, so a change of its time scale reaches them all.
 */
#include "device/os_util.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "win/file.h"
#include "win/messages.h"
#include "win/process.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

int os_exec(const std::string& command_line, std::string& output, DWORD* exit_code) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!create_pipe(&read_end, &write_end)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", get_last_error());
    return -40;
  }
  StartupInfo startup;
  startup.flags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.show_window = SW_HIDE;
  startup.std_output = write_end;
  ProcessInformation info;
  if (!create_process_a({}, command_line, 1, 0, startup, &info)) {
    DWORD error = get_last_error();
    spdlog::debug("os_exec ({})\n", command_line);
    spdlog::error("os_exec launch failed. ({})\n", error);
    close_handle(read_end);
    close_handle(write_end);
    return -40;
  }
  close_handle(info.thread);
  close_handle(write_end);  // so the pipe ends when the command's copies close

  // The command may hang (a BMC that does not answer) while a caller holds a
  // lock: past the deadline it is killed, which also ends its output.
  std::mutex m;
  std::condition_variable ended;
  bool finished = false, killed = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    const auto deadline = platform::steady_now() + std::chrono::milliseconds(kExecDeadlineMs);
    while (!finished) {
      const auto now = platform::steady_now();
      if (now >= deadline) {
        killed = terminate_process(info.process, 1) != 0;
        if (!killed) spdlog::error("os_exec ({}): TerminateProcess failed. ({})", command_line, get_last_error());
        return;
      }
      // The cast drops fractions of a millisecond, so 0.4 ms left would become a wait of 0 and the
      // loop would spin; adding 1 makes it wait past the deadline instead.
      platform::wait_ms(ended, lock,
                        static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
    }
  });

  output.clear();
  char chunk[64];
  for (;;) {
    DWORD got = 0;
    if (!read_file(read_end, chunk, sizeof chunk, &got) || got == 0) break;
    // Each read is cut at its own first NUL, but later reads are still appended: a chunk of "abc",
    // NUL and more text adds just 3 bytes.
    const void* nul = std::memchr(chunk, '\0', got);
    output.append(chunk, nul ? static_cast<const char*>(nul) - chunk : got);
  }
  // A command may close its output and run on, so the end of the pipe does not mean it has ended.
  // The watchdog is still armed during this wait, which bounds it too.
  wait_for_single_object(info.process, INFINITE);
  {
    // Set under the mutex, so the change cannot fall between the watchdog's check of `finished`
    // and its wait, where the notification would be lost.
    std::lock_guard lock(m);
    finished = true;
  }
  ended.notify_all();
  // The join comes before the process handle is closed because the watchdog may still use it;
  // after the join `killed` can be read without the lock.
  watchdog.join();
  if (exit_code && !get_exit_code_process(info.process, exit_code)) *exit_code = STILL_ACTIVE;
  close_handle(info.process);
  close_handle(read_end);
  if (killed) {
    spdlog::error("os_exec ({}) did not end within {} ms: killed", command_line, kExecDeadlineMs);
    return -110;
  }
  return 0;
}

void sleep_seconds(unsigned seconds) { platform::sleep_ms(std::uint64_t{seconds} * 1000); }

void sleep_ms(unsigned milliseconds) { platform::sleep_ms(milliseconds); }

void close_handle_if_valid(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) close_handle(handle);
  handle = INVALID_HANDLE_VALUE;
}

int negated_error(DWORD error) {
  // For example 5 gives -5, while 0x80070005 is above INT_MAX and gives -ERROR_GEN_FAILURE.
  if (error == 0 || error > static_cast<DWORD>(std::numeric_limits<int>::max()))
    return -static_cast<int>(ERROR_GEN_FAILURE);
  return -static_cast<int>(error);
}

std::string system_error_text(DWORD error) {
  char16_t text[512];
  DWORD n = format_message_w(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             512, nullptr);
  while (n > 0 && (text[n - 1] == u'\r' || text[n - 1] == u'\n' || text[n - 1] == u' ')) --n;
  if (n > 0) return to_utf8(std::u16string_view(text, n));
  return "Windows error " + std::to_string(error);
}

bool is_device_interface_path(std::string_view text) {
  return text.size() >= 4 && text.substr(0, 4) == "\\\\?\\";
}

}  // namespace kalvo
