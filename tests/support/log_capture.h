// Captures what the code under test logs through the default spdlog logger, so
// tests can assert on the exact log texts. Installs a logger named
// "kalvo_server" at trace level and puts the previous default back afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace kalvo::testing {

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
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kalvo::testing
