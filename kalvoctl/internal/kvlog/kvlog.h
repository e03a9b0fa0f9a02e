// The tool's loggers: a console logger on standard error with coloured level
// marks, a file logger on the rotating "kalvoctl.log" named after the process
// ("kalvoctl[4242]"), and the two combined. Each sink writes a line when its
// level is at or above its setting (ConsoleLogLvl, FileLogLvl), which may change
// at any time.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <spdlog/logger.h>

#include "internal/kvlog/rotating_file.h"
#include "internal/kvoutput/sprintf.h"

namespace kalvoctl::kvlog {

enum Level : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// A level setting read atomically by every log call.
class LevelSetting {
 public:
  void Set(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level Get() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const { return level >= Get(); }

 private:
  std::atomic<int> level_{kInfo};
};

// "[INFO]"; on the console between the colour escape and the reset.
std::string LevelMark(Level level);
std::string ColouredLevelMark(Level level);

// The log file: %ProgramFiles%\Morvane\logs\kalvoctl.log on the machine.
std::filesystem::path DefaultLogFile();

struct LogSetup {
  std::ostream* console = nullptr;  // standard error
  std::filesystem::path file = DefaultLogFile();
  RotationPolicy rotation;
  int pid = 0;  // 0: this process's id
};

class ToolLog {
 public:
  // New: the three loggers, both levels at info. Nothing is opened until the
  // first line is written.
  explicit ToolLog(LogSetup setup);
  ~ToolLog();
  ToolLog(const ToolLog&) = delete;
  ToolLog& operator=(const ToolLog&) = delete;

  LevelSetting ConsoleLogLvl;
  LevelSetting FileLogLvl;

  void Console(Level level, const std::string& message);
  void File(Level level, const std::string& message);
  void Combined(Level level, const std::string& message);

  // An info line through the file logger only.
  template <class... Args>
  void FileInfof(std::string_view format, const Args&... args) {
    File(kInfo, kvoutput::Sprintf(format, args...));
  }

  // Flushes the loggers and closes the file.
  void Free();

 private:
  void Log(spdlog::logger& logger, Level level, const std::string& message, bool console,
           bool file);

  std::shared_ptr<RotatingFile> file_;
  std::shared_ptr<spdlog::sinks::sink> console_sink_;
  std::shared_ptr<spdlog::sinks::sink> file_sink_;
  std::unique_ptr<spdlog::logger> console_logger_;
  std::unique_ptr<spdlog::logger> file_logger_;
  std::unique_ptr<spdlog::logger> combined_logger_;
};

}  // namespace kalvoctl::kvlog
