// Captures what the code under test logs through the default spdlog logger, so
// tests can assert on the exact log texts. A default logger named
// "kalvo_server" at trace level is installed for good as the program starts;
// while a capture lives it gets every line (the newest of nested captures),
// otherwise the logger that was the default before does. Safe while other
// threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace kalvo::testing {

class CaptureSwitch;

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // True when some line contains `text` (at `level`, when given).
  bool contains(std::string_view text) const;
  bool contains(spdlog::level::level_enum level, std::string_view text) const;
  std::size_t count(std::string_view text) const;
  void clear();
  // All lines, one per line, for failure messages.
  std::string dump() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  CaptureSwitch* switch_;
};

}  // namespace kalvo::testing
