#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>

namespace kalvo::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("kalvo_server", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

bool LogCapture::contains(spdlog::level::level_enum level, std::string_view text) const {
  for (const auto& l : sink_->lines())
    if (l.level == level && l.text.find(text) != std::string::npos) return true;
  return false;
}

std::size_t LogCapture::count(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& l : sink_->lines())
    if (l.text.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() { sink_->clear(); }

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : sink_->lines()) {
    out += spdlog::level::to_string_view(l.level).data();
    out += ": " + l.text + "\n";
  }
  return out;
}

}  // namespace kalvo::testing
