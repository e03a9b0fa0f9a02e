// Special patterns: configured step lists expanded into eight 125 ms phases,
// shown by the lighter thread on every slot that is set to such a pattern.
#include <system_error>

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "device/nvme_identity.h"
#include "led/bdf.h"
#include "led/led_manager.h"

namespace kalvo {

namespace {

constexpr std::int32_t kPhaseMs = 125;
constexpr std::size_t kPhases = 8;

}  // namespace

void KalvoLedManager::expand_special_patterns(const LedConfig& config) {
  std::scoped_lock lock(mutex_, special_mutex_);
  for (const auto& [number, steps] : config.special_pattern()) {
    const LedPattern pattern = static_cast<LedPattern>(number);
    Phases phases;
    for (const LedPatternStep& step : steps.pattern_steps()) {
      // Counts below zero (steps from the API) give no phase; phases past the
      // eighth would never be shown.
      const std::int32_t n = static_cast<std::int32_t>(step.ms()) / kPhaseMs;
      for (std::int32_t i = 0; i < n && phases.size() < kPhases; ++i) phases.emplace_back(step.type(), step.stat());
    }
    if (phases.empty()) {  // no step as long as one phase: not a pattern that can be shown
      expanded_.erase(pattern);
      continue;
    }
    for (std::size_t j = phases.size(), o = phases.size(); j < kPhases; ++j) phases.push_back(phases[j % o]);
    expanded_[pattern] = std::move(phases);
  }
  for (const auto& [pattern, phases] : expanded_)
    for (std::size_t i = 0; i < phases.size(); ++i)
      spdlog::debug("{}-{}: {}->{}", led_pattern_text(pattern), i, led_type_text(phases[i].first),
                    led_state_text(phases[i].second));
}

std::vector<std::pair<LedType, LedState>> KalvoLedManager::expanded_phases(LedPattern pattern) {
  std::lock_guard lock(special_mutex_);
  auto it = expanded_.find(pattern);
  return it == expanded_.end() ? Phases{} : it->second;
}

void KalvoLedManager::set_special_pattern(std::uint64_t key, LedPattern pattern, const SlotLedInfo& info) {
  std::lock_guard lock(special_mutex_);
  spdlog::debug("Set ({}) LED {} special pettern.", bdf_key_text(key), led_pattern_text(pattern));
  active_patterns_[key] = pattern;
  active_slots_[key] = info;
}

void KalvoLedManager::unset_special_pattern(std::uint64_t key) {
  std::lock_guard lock(special_mutex_);
  auto it = active_patterns_.find(key);
  spdlog::debug("Unset ({}) LED {} special pettern.", bdf_key_text(key),
                led_pattern_text(it == active_patterns_.end() ? LP_NORMAL : it->second));
  active_patterns_.erase(key);
  active_slots_.erase(key);
}

void KalvoLedManager::start_lighter() {
  bool have_patterns;
  {
    std::lock_guard lock(special_mutex_);
    have_patterns = !expanded_.empty();
  }
  if (!have_patterns || running_.exchange(true)) return;  // one thread, kept once started
  try {
    lighter_ = std::thread([this] { led_lighter_thread(); });
  } catch (const std::system_error& e) {
    running_.store(false);
    spdlog::error("Failed to start the LED lighter thread: {}", e.what());
  }
}

void KalvoLedManager::led_lighter_thread() {
  spdlog::info("LED lighter thread: started");
  std::size_t phase = 0;
  while (running_.load()) {
    {
      std::lock_guard lock(special_mutex_);
      for (const auto& [key, pattern] : active_patterns_) {
        auto phases = expanded_.find(pattern);
        if (phases == expanded_.end()) continue;
        const auto [type, state] = phases->second[phase];
        const bool power = type == LT_PWR;
        set_led_state(key, active_slots_[key], power ? state : LS_OFF, power ? LS_OFF : state);
      }
    }
    platform::sleep_ms(kPhaseMs);
    phase = (phase + 1) % kPhases;
  }
}

}  // namespace kalvo
