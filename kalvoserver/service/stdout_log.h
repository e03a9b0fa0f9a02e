// The stdout log and the coloured console sink that writes the service's log
// lines into it.
//
// The log is size-rotated as the server log is: when a line would take the
// file past its limit, "kalvo_server.stdout.log" becomes
// "kalvo_server.stdout.1.log" (the older ones move one place up, the oldest
// kept is dropped) and a new file takes its place as the standard-output
// handle.
//
// Durability: every line goes to the file in one write call, with no buffer
// of the process in between, so a line that was logged survives a crash of
// the process. Putting it on the disk (FlushFileBuffers) is the flush's job,
// which the logger asks for after every line of level info and above and
// every 3 s; the sink does that at most once a second, so a burst of refused
// requests costs one disk flush, and the logger's periodic flush puts the
// rest of a burst on the disk within a few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "win/types.h"

namespace kalvo {

class StdoutLog {
 public:
  static constexpr std::uint64_t kMaxFileBytes = 104857600;
  static constexpr int kKeptFiles = 7;

  // `path`: the Windows path of the current file. Not opened yet.
  explicit StdoutLog(std::string path, std::uint64_t max_bytes = kMaxFileBytes, int kept_files = kKeptFiles);
  ~StdoutLog();
  StdoutLog(const StdoutLog&) = delete;
  StdoutLog& operator=(const StdoutLog&) = delete;

  // Opens the file for appending, created when missing (a file already at its
  // limit is rotated first), writes `banner` and makes the file the
  // standard-output handle. False when the file cannot be opened.
  bool open(std::string_view banner);
  bool is_open() const { return handle_ != nullptr; }

  // Appends `text`, rotating first when it would take the file past the
  // limit. Not thread-safe: the sink serialises its calls.
  void write(std::string_view text);
  // Puts what was written on the disk.
  void sync();
  void close();

  // The name of the `index`th older file: "x.log" -> "x.1.log".
  std::string rotated_path(int index) const;

 private:
  void rotate();
  bool open_current();

  std::string path_;
  std::uint64_t max_bytes_;
  int kept_files_;
  win::HANDLE handle_ = nullptr;
  std::uint64_t size_ = 0;
};

// The console sink: coloured lines on `log` when it is open, else on the
// standard-output handle it was given.
class StdHandleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::chrono::milliseconds kSyncInterval{1000};

  StdHandleSink(std::shared_ptr<StdoutLog> log, win::HANDLE console) : log_(std::move(log)), console_(console) {}

  // How many disk flushes the sink made (tests).
  std::uint64_t syncs() const { return syncs_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  static const char* colour(spdlog::level::level_enum level);

  std::shared_ptr<StdoutLog> log_;  // may be none
  win::HANDLE console_;
  bool unsynced_ = false;
  std::chrono::steady_clock::time_point last_sync_{};
  std::uint64_t syncs_ = 0;
};

}  // namespace kalvo
