/*
 * Writes the tool's log lines to the console, the log file or both through spdlog. Three loggers
 * share two sinks, and each of the public writing methods goes through Log, which opens or shuts
 * the sinks for that one line. The tool's level travels beside the message in a thread-local
 * variable, from which the formatters make the mark. The console sink is spdlog's kind without a
 * lock, so one ToolLog must not be used by two threads at once.
 */
#include "internal/kvlog/kvlog.h"

#include <iostream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "win/paths.h"
#include "win/process.h"

namespace kalvoctl::kvlog {

namespace {

struct LevelStyle {
  const char* mark;
  // The number of a terminal colour sequence, such as 33 in "\x1b[33m".
  int colour;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case kDebug: return {"[DEBUG]", 35};
    case kInfo: return {"[INFO]", 32};
    case kWarn: return {"[WARN]", 33};
    case kError: return {"[ERROR]", 31};
    case kDPanic: return {"[DPANIC]", 31};
    case kPanic: return {"[PANIC]", 31};
    case kFatal: return {"[FATAL]", 31};
  }
  // Reached only by a value outside the enumeration, which is shown as information.
  return {"[INFO]", 32};
}

spdlog::level::level_enum SpdlogLevel(Level level) {
  switch (level) {
    case kDebug: return spdlog::level::debug;
    case kInfo: return spdlog::level::info;
    case kWarn: return spdlog::level::warn;
    case kError: return spdlog::level::err;
    // kDPanic, kPanic and kFatal all become critical here; their marks still tell them apart in
    // the line.
    default: return spdlog::level::critical;
  }
}

// spdlog knows fewer levels than the tool; the mark of the line being written
// is handed to the formatters beside the message.
thread_local Level current_level = kInfo;

// Ignores the level in spdlog's own message, which can no longer tell the three highest levels
// apart, and uses current_level.
class MarkFlag : public spdlog::custom_flag_formatter {
 public:
  explicit MarkFlag(bool coloured) : coloured_(coloured) {}
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string mark = coloured_ ? ColouredLevelMark(current_level) : LevelMark(current_level);
    dest.append(mark.data(), mark.data() + mark.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<MarkFlag>(coloured_);
  }

 private:
  bool coloured_;
};

std::unique_ptr<spdlog::formatter> Formatter(const std::string& pattern, bool coloured) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is added before the pattern is set, because set_pattern compiles the pattern with the
  // flags known by then.
  formatter->add_flag<MarkFlag>('*', coloured).set_pattern(pattern);
  return formatter;
}

}  // namespace

std::string LevelMark(Level level) { return StyleOf(level).mark; }

// For kWarn this gives "\x1b[33m[WARN]\x1b[0m"; the reset at the end keeps the colour off the
// message.
std::string ColouredLevelMark(Level level) {
  const LevelStyle style = StyleOf(level);
  return "\x1b[" + std::to_string(style.colour) + "m" + style.mark + "\x1b[0m";
}

// Empty when the path cannot be mapped.
std::filesystem::path DefaultLogFile() {
  auto path = kalvo::win::map_path(kalvo::win::environment_variable("ProgramFiles") +
                                   "\\Morvane\\logs\\kalvoctl.log");
  return path.value_or(std::filesystem::path());
}

ToolLog::ToolLog(LogSetup setup)
    : file_(std::make_shared<RotatingFile>(setup.file, setup.rotation)) {
  // A pid of 0 means the current process. With 1234 the name is "kalvoctl[1234]", which %n puts in
  // each file line.
  const int pid = setup.pid ? setup.pid : static_cast<int>(kalvo::win::get_current_process_id());
  const std::string name = "kalvoctl[" + std::to_string(pid) + "]";
  // The sink keeps a reference to the stream, so a console given in the setup must outlive this
  // object.
  std::ostream& console = setup.console ? *setup.console : std::cerr;
  console_sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(console, true);
  console_sink_->set_formatter(Formatter("%* %v", true));
  file_sink_ = std::make_shared<RotatingFileSink>(file_);
  file_sink_->set_formatter(Formatter("[%Y-%m-%d %H:%M:%S.%e] %* %n %v", false));
  console_logger_ = std::make_unique<spdlog::logger>("", console_sink_);
  file_logger_ = std::make_unique<spdlog::logger>(name, file_sink_);
  combined_logger_ = std::make_unique<spdlog::logger>(
      name, spdlog::sinks_init_list{console_sink_, file_sink_});
  // The loggers let every level through and leave the choice to the sinks; spdlog's default level
  // would drop debug lines.
  for (auto* logger : {console_logger_.get(), file_logger_.get(), combined_logger_.get()})
    logger->set_level(spdlog::level::trace);
}

ToolLog::~ToolLog() { Free(); }

void ToolLog::Log(spdlog::logger& logger, Level level, const std::string& message, bool console,
                  bool file) {
  // Each sink follows its own setting; the one line goes to those that take it.
  console_sink_->set_level(console && ConsoleLogLvl.Enabled(level) ? spdlog::level::trace
                                                                   : spdlog::level::off);
  file_sink_->set_level(file && FileLogLvl.Enabled(level) ? spdlog::level::trace
                                                          : spdlog::level::off);
  // Set before the call below, which formats the line on this same thread. The message is passed
  // as an argument of "{}", so braces in it are printed as they are.
  current_level = level;
  logger.log(SpdlogLevel(level), "{}", message);
}

void ToolLog::Console(Level level, const std::string& message) {
  Log(*console_logger_, level, message, true, false);
}

void ToolLog::File(Level level, const std::string& message) {
  Log(*file_logger_, level, message, false, true);
}

void ToolLog::Combined(Level level, const std::string& message) {
  Log(*combined_logger_, level, message, true, true);
}

// Flushes while the file is still open, then closes it. The destructor calls this again after an
// explicit Free.
void ToolLog::Free() {
  for (auto* logger : {console_logger_.get(), file_logger_.get(), combined_logger_.get()})
    if (logger) logger->flush();
  if (file_) file_->Close();
}

}  // namespace kalvoctl::kvlog
