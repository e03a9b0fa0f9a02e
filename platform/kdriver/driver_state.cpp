/*
 * Keeps a pool of numbered driver instances and their marks in the "kdriver" object of a JSON
 * document that the caller owns. Lookups read through a const reference; changes go through a
 * pointer that is null in a view, so there they throw. An nvme entry holds its number only while
 * its controller is present on the product driver: reconcile() releases the others, and
 * take_instance() can then hand their numbers out again.
 */
#include "kdriver/driver_state.h"

#include <stdexcept>

#include "kdriver/requests.h"

namespace kalvo::kdriver {

namespace {

// Replaces a missing or non-object member with an empty object, so the result can be indexed by
// key.
nlohmann::json& object_member(nlohmann::json& parent, const char* name) {
  nlohmann::json& child = parent[name];
  if (!child.is_object()) child = nlohmann::json::object();
  return child;
}

// `name` of `parent`, or an empty object when it has none.
const nlohmann::json& read_member(const nlohmann::json& parent, const char* name) {
  // Allocated once and never freed, so a reference held by a view stays valid even during program
  // exit.
  static const nlohmann::json* const empty = new nlohmann::json(nlohmann::json::object());
  const auto it = parent.find(name);
  return it != parent.end() && it->is_object() ? *it : *empty;
}

}  // namespace

// The state's entry overrides `c` field by field. With c.driver "kalvo", an entry holding only
// "present": false gives false, and one holding only "driver": "inbox" does too.
bool on_product_driver(const nlohmann::json& state, const machine::NvmeController& c) {
  const nlohmann::json* entry = nullptr;
  if (state.contains("controllers") && state["controllers"].contains(c.bdf)) entry = &state["controllers"][c.bdf];
  const std::string driver = entry ? entry->value("driver", c.driver) : c.driver;
  const bool present = entry ? entry->value("present", true) : true;
  return present && driver == "kalvo";
}

DriverState::DriverState(nlohmann::json& state) : DriverState(&object_member(state, "kdriver"), state) {}

DriverState::DriverState(nlohmann::json* root, const nlohmann::json& state)
    : root_(root), read_root_(root ? *root : read_member(state, "kdriver")), state_(state) {}

const DriverState DriverState::view(const nlohmann::json& state) { return DriverState(nullptr, state); }

nlohmann::json& DriverState::mutable_root() {
  if (!root_) throw std::logic_error("the driver state is only read here");
  return *root_;
}

nlohmann::json& DriverState::section(const char* name) { return object_member(mutable_root(), name); }

bool DriverState::has(const char* name, const std::string& key) const {
  // operator[] on const JSON requires the key to exist, so each level is tested before it is
  // indexed.
  return read_root_.contains(name) && read_root_[name].is_object() && read_root_[name].contains(key);
}

std::optional<Instance> DriverState::instance(std::uint32_t n) const {
  const std::string key = std::to_string(n);
  if (n >= kPdInstances || !has("instances", key)) return std::nullopt;
  const nlohmann::json& j = read_root_["instances"][key];
  return Instance{j.value("kind", ""), j.value("bdf", ""), j.value("disk", ""), j.value("queues", 0u)};
}

std::optional<std::uint32_t> DriverState::take_instance(const Instance& what) {
  nlohmann::json& instances = section("instances");
  for (std::uint32_t n = 0; n < kPdInstances; ++n) {
    const std::string key = std::to_string(n);
    if (instances.contains(key)) continue;
    nlohmann::json j = {{"kind", what.kind}};
    // Empty and zero fields are left out; instance() reads them back as the same defaults.
    if (!what.bdf.empty()) j["bdf"] = what.bdf;
    if (!what.disk.empty()) j["disk"] = what.disk;
    if (what.queues != 0) j["queues"] = what.queues;
    instances[key] = std::move(j);
    return n;
  }
  return std::nullopt;
}

void DriverState::release_instance(std::uint32_t n) {
  const std::string key = std::to_string(n);
  // The marks are keyed by the same number, so leaving them would pass them on to its next holder.
  // Erasing an absent key does nothing.
  for (const char* name : {"instances", "doorbell_forwarding", "disabled"}) section(name).erase(key);
}

std::optional<std::uint32_t> DriverState::find_instance(const std::string& kind, const std::string& owner) const {
  if (!read_root_.contains("instances")) return std::nullopt;
  for (auto it = read_root_["instances"].begin(); it != read_root_["instances"].end(); ++it) {
    const std::string& k = it->value("kind", "");
    const std::string o = it->value(kind == "nvme" ? "bdf" : "disk", "");
    if (k == kind && o == owner) return static_cast<std::uint32_t>(std::stoul(it.key()));
  }
  return std::nullopt;
}

std::vector<std::uint32_t> DriverState::unbound_instances(const machine::Machine& m) const {
  std::vector<std::uint32_t> gone;
  if (!read_root_.contains("instances")) return gone;
  for (auto it = read_root_["instances"].begin(); it != read_root_["instances"].end(); ++it) {
    // Block and id entries depend on no controller, so they are never reported as unbound.
    if (it->value("kind", "") != "nvme") continue;
    const std::string bdf = it->value("bdf", "");
    bool bound = false;
    for (const auto& c : m.nvme) bound = bound || (c.bdf == bdf && on_product_driver(state_, c));
    if (!bound) gone.push_back(static_cast<std::uint32_t>(std::stoul(it.key())));
  }
  return gone;
}

void DriverState::reconcile(const machine::Machine& m) {
  // The list is complete before the first erase, so no iterator over "instances" is invalidated.
  for (std::uint32_t n : unbound_instances(m)) release_instance(n);
}

bool DriverState::reconciled(const machine::Machine& m) const { return unbound_instances(m).empty(); }

bool DriverState::holds_member_instance(const machine::Machine& m) const {
  if (!read_root_.contains("instances")) return false;
  // With three entries of which one is unbound, 3 > 1 holds; with two entries, both unbound, 2 > 2
  // does not.
  return read_root_["instances"].size() > unbound_instances(m).size();
}

}  // namespace kalvo::kdriver
