#include "log_capture.h"

#include <algorithm>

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

// The sink of the one default logger the captures install. The code under test
// logs from its own threads (the GPU monitor, workers) through
// spdlog::default_logger_raw(), which is not safe against a concurrent
// set_default_logger (the replaced logger is freed under the logging thread):
// so the logger is installed once and never replaced, and a capture only
// switches where this sink sends the lines. The newest capture gets them; with
// none, the logger that was the default before gets them.
class CaptureSwitch : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSwitch(std::shared_ptr<spdlog::logger> fallback) : fallback_(std::move(fallback)) {}

  void push(std::shared_ptr<spdlog::sinks::sink> capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(capture));
  }
  void remove(const spdlog::sinks::sink* capture) {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(captures_.begin(), captures_.end(), [capture](const auto& c) { return c.get() == capture; });
    if (it != captures_.end()) captures_.erase(it);
  }

  // The switch behind the default logger, installed as the program starts
  // (and again when something else has made another logger the default
  // since). Neither is ever freed: threads may log until the process ends.
  static CaptureSwitch& installed() {
    struct Installed {
      std::mutex mutex;
      std::vector<std::shared_ptr<spdlog::logger>> loggers;  // the last is the default
      std::vector<std::shared_ptr<CaptureSwitch>> switches;
    };
    static auto* all = new Installed;
    std::lock_guard lock(all->mutex);
    if (all->loggers.empty() || spdlog::default_logger_raw() != all->loggers.back().get()) {
      auto sink = std::make_shared<CaptureSwitch>(spdlog::default_logger());
      auto logger = std::make_shared<spdlog::logger>("kalvo_server", sink);
      logger->set_level(spdlog::level::trace);
      spdlog::set_default_logger(logger);
      all->loggers.push_back(std::move(logger));
      all->switches.push_back(std::move(sink));
    }
    return *all->switches.back();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!captures_.empty()) {
      captures_.back()->log(msg);
    } else if (fallback_ && fallback_->should_log(msg.level)) {
      fallback_->log(msg.time, msg.source, msg.level, msg.payload);
    }
  }
  void flush_() override {
    if (captures_.empty() && fallback_) fallback_->flush();
  }

 private:
  std::shared_ptr<spdlog::logger> fallback_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> captures_;
};

namespace {

// Installed as the program starts, before any thread of the code under test
// can log: the first capture may be made while such threads run.
[[maybe_unused]] const CaptureSwitch& g_installed_at_start = CaptureSwitch::installed();

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), switch_(&CaptureSwitch::installed()) {
  switch_->push(sink_);
}

LogCapture::~LogCapture() { switch_->remove(sink_.get()); }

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
