// The tool log's file: written through at once (no buffering), rotated by
// size. When a line would make the file larger than the limit, the file is
// renamed to "<stem>-<UTC time of the rotation>.<ext>" (kalvoctl-2024-05-01T10-
// 20-30.123.log) and a new one started; the oldest backups beyond the kept
// number are removed. A line larger than the limit, and every failure to create
// the folder, open, rename or write, loses the line silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "clock/clock.h"

namespace kalvoctl::kvlog {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct RotationPolicy {
  std::uint64_t max_bytes = 100ull * 1048576;
  int max_backups = 7;
  WallClock clock = [] { return kalvo::platform::system_now(); };
};

class RotatingFile {
 public:
  RotatingFile(std::filesystem::path file, RotationPolicy policy);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line (thread-safe).
  void Write(std::string_view line);
  void Close();

  // The backup name of a rotation at `when`.
  std::filesystem::path BackupName(std::chrono::system_clock::time_point when) const;

 private:
  bool Open();
  bool Rotate();
  void RemoveOldBackups();

  std::mutex mutex_;
  const std::filesystem::path file_;
  const RotationPolicy policy_;
  std::FILE* out_ = nullptr;
  std::uint64_t size_ = 0;
};

// The spdlog sink that writes formatted lines into a RotatingFile.
class RotatingFileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit RotatingFileSink(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace kalvoctl::kvlog
