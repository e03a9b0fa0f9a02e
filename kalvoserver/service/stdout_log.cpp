/*
 * Keeps a size-limited log file that also serves as the process's standard output, and feeds it
 * formatted, coloured log lines. A line passes from the sink's `sink_it_` to `write`, which may
 * first call `rotate`, and that goes back through `open_current` to get a fresh file. `handle_` is
 * the shared state: null means closed, and the sink then uses its console handle instead.
 */
#include "service/stdout_log.h"

#include "clock/clock.h"
#include "win/console.h"
#include "win/file.h"
#include "win/handles.h"

namespace kalvo {

using namespace win;

StdoutLog::StdoutLog(std::string path, std::uint64_t max_bytes, int kept_files)
    : path_(std::move(path)), max_bytes_(max_bytes), kept_files_(kept_files) {}

StdoutLog::~StdoutLog() { close(); }

std::string StdoutLog::rotated_path(int index) const {
  const std::size_t slash = path_.find_last_of("\\/");
  const std::size_t dot = path_.rfind('.');
  // The dot must come after the first character of the file name. For "C:\a.b\log" the slash is at
  // 6 and the dot at 4, so the result is "C:\a.b\log.1"; a name such as ".log" becomes ".log.1".
  const bool has_extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  if (!has_extension) return path_ + "." + std::to_string(index);
  return path_.substr(0, dot) + "." + std::to_string(index) + path_.substr(dot);
}

bool StdoutLog::open_current() {
  HANDLE h = create_file_a(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::int64_t end = 0;
  set_file_pointer_ex(h, 0, &end, FILE_END);
  handle_ = h;
  // Starts from the existing length, so bytes of earlier runs count towards the limit.
  size_ = static_cast<std::uint64_t>(end);
  set_std_handle(STD_OUTPUT_HANDLE, h);
  return true;
}

bool StdoutLog::open(std::string_view banner) {
  if (!open_current()) return false;
  if (size_ > 0 && size_ + banner.size() > max_bytes_) rotate();
  write(banner);
  return is_open();
}

void StdoutLog::rotate() {
  // Closed before the renames, because the file was opened without delete sharing and Windows
  // would refuse to move it.
  close_handle(handle_);
  handle_ = nullptr;
  // The oldest kept file goes, each other moves one place up, the current one
  // becomes the first older file.
  delete_file_a(rotated_path(kept_files_));
  // Runs from the highest index down so each target name is already free; upwards, file 1 would
  // overwrite file 2 before that had moved.
  for (int index = kept_files_ - 1; index >= 1; --index)
    move_file_ex_a(rotated_path(index), rotated_path(index + 1), MOVEFILE_REPLACE_EXISTING);
  if (kept_files_ > 0) move_file_ex_a(path_, rotated_path(1), MOVEFILE_REPLACE_EXISTING);
  else delete_file_a(path_);
  // `handle_` stays null here, and standard output must not keep naming the closed handle.
  if (!open_current()) set_std_handle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
}

void StdoutLog::write(std::string_view text) {
  if (!handle_) return;
  // With a limit of 100, a 7-byte banner and 32-byte lines, the size goes 39, 71, and the third
  // line would make 103, so it opens a new file. An empty file takes text of any length, since
  // rotating it would gain no room.
  if (size_ > 0 && size_ + text.size() > max_bytes_) {
    rotate();
    if (!handle_) return;
  }
  DWORD written = 0;
  write_file(handle_, text.data(), static_cast<DWORD>(text.size()), &written);
  size_ += written;
}

void StdoutLog::sync() {
  if (handle_) flush_file_buffers(handle_);
}

void StdoutLog::close() {
  if (!handle_) return;
  close_handle(handle_);
  handle_ = nullptr;
}

void StdHandleSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  // Must precede the range checks: formatting sets the colour range, as offsets into `formatted`.
  formatter_->format(msg, formatted);
  std::string text;
  if (msg.color_range_end > msg.color_range_start) {
    text.append(formatted.data(), msg.color_range_start);
    text += colour(msg.level);
    text.append(formatted.data() + msg.color_range_start, msg.color_range_end - msg.color_range_start);
    text += "\033[m";
    text.append(formatted.data() + msg.color_range_end, formatted.size() - msg.color_range_end);
  } else {
    text.assign(formatted.data(), formatted.size());
  }
  if (log_ && log_->is_open()) {
    log_->write(text);
  } else {
    DWORD written = 0;
    write_file(console_, text.data(), static_cast<DWORD>(text.size()), &written);
  }
  unsynced_ = true;
}

void StdHandleSink::flush_() {
  if (!unsynced_) return;
  const auto now = platform::steady_now();
  // The first flush is never held back. An early return leaves `unsynced_` set, so a later flush
  // still covers these lines.
  if (syncs_ > 0 && now - last_sync_ < kSyncInterval) return;
  if (log_ && log_->is_open()) log_->sync();
  else flush_file_buffers(console_);
  unsynced_ = false;
  last_sync_ = now;
  ++syncs_;
}

const char* StdHandleSink::colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\033[37m";
    case spdlog::level::debug: return "\033[36m";
    case spdlog::level::info: return "\033[32m";
    case spdlog::level::warn: return "\033[33m\033[1m";
    case spdlog::level::err: return "\033[31m\033[1m";
    case spdlog::level::critical: return "\033[1m\033[41m";
    default: return "";
  }
}

}  // namespace kalvo
