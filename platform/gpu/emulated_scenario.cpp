/*
 * Turns the "gpu_scenario" object of the machine state into the facts the kernels report, and
 * edits that object for tools and tests. Reads share one cached parse, reused while the machine
 * hands back the same state object. Both writers change the state through machine::update_state
 * and then drop the cache.
 */
#include "gpu/emulated_scenario.h"

#include <memory>
#include <mutex>

#include "machine/state.h"

namespace kalvo::platform::gpu::emu {

namespace {

using json = nlohmann::json;
constexpr const char* kKey = "gpu_scenario";

// Anything but an array gives an empty list, and unusable elements are skipped one by one: [3, 40,
// "x"] gives {3}.
std::vector<int> instances(const json& s, const char* key) {
  std::vector<int> out;
  if (!s.contains(key) || !s[key].is_array()) return out;
  for (const json& v : s[key])
    if (v.is_number_integer() && v.get<int>() >= 0 && v.get<int>() < 32) out.push_back(v.get<int>());
  return out;
}

Scenario parse(const json& s) {
  Scenario out;
  if (!s.is_object()) return out;
  out.failed_pds = instances(s, "failed_pds");
  out.missing_pds = instances(s, "missing_pds");
  if (s.contains("dma_errors") && s["dma_errors"].is_object()) {
    for (const auto& [key, value] : s["dma_errors"].items()) {
      int inst = -1;
      try {
        inst = std::stoi(key);
      } catch (const std::exception&) {
        // A key that does not parse as a number costs only its own entry.
        continue;
      }
      if (inst >= 0 && inst < 32 && value.is_number_integer()) out.dma_errors[inst] = value.get<std::int32_t>();
    }
  }
  if (s.contains("hung_warp") && s["hung_warp"].is_object()) {
    const json& h = s["hung_warp"];
    out.hung_warp = HungWarp{h.value("grid", 0), h.value("block", 0), h.value("warp", 0)};
  }
  out.assertion_waiting = s.contains("assert") && s["assert"].is_string();
  return out;
}

// The scenario of the state version it was parsed from.
struct Cache {
  std::mutex mutex;
  Scenario scenario;
  // Holding the parsed state keeps its address from being reused, so comparing pointers is enough
  // to notice a new one.
  std::shared_ptr<const json> parsed_from;
  // Needed beside the pointer because a null parsed_from is also a real result: no machine.
  bool valid = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

void invalidate() {
  std::lock_guard lock(cache().mutex);
  cache().valid = false;
}

}  // namespace

Scenario current_scenario() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  std::shared_ptr<const json> state;
  try {
    state = machine::current_state();
  } catch (const std::exception&) {
    state = nullptr;  // no machine: nothing scripted
  }
  if (!c.valid || state != c.parsed_from) {
    const json* s = state && state->contains(kKey) ? &(*state)[kKey] : nullptr;
    c.scenario = parse(s ? *s : json::object());
    c.parsed_from = state;
    c.valid = true;
  }
  return c.scenario;
}

std::optional<std::string> take_assertion() {
  // Spares the state an update when no assertion waits.
  if (!current_scenario().assertion_waiting) return std::nullopt;
  std::optional<std::string> out;
  machine::update_state([&](json& s) {
    // Checked again on the state being edited, since another taker may have come first; the result
    // is then empty.
    if (!s.contains(kKey) || !s[kKey].is_object() || !s[kKey].contains("assert")) return;
    if (s[kKey]["assert"].is_string()) out = s[kKey]["assert"].get<std::string>();
    s[kKey].erase("assert");
  });
  invalidate();
  return out;
}

void change_scenario(const std::function<void(json&)>& change) {
  machine::update_state([&](json& s) {
    if (!s.contains(kKey) || !s[kKey].is_object()) s[kKey] = json::object();
    change(s[kKey]);
  });
  invalidate();
}

json scenario_json() {
  json s = machine::read_state();
  return s.contains(kKey) && s[kKey].is_object() ? s[kKey] : json::object();
}

}  // namespace kalvo::platform::gpu::emu

namespace kalvo::platform::gpu {

DeviceFacts device_facts() { return emu::current_scenario(); }
std::optional<std::string> take_device_assertion() { return emu::take_assertion(); }

}  // namespace kalvo::platform::gpu
