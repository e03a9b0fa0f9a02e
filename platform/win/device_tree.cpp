/*
 * Builds the device list on demand from registered provider functions. Providers sit in a
 * process-wide map under one mutex, keyed by a rising id, and a snapshot copies that map and runs
 * the copies in id order, each appending to the same vector.
 */
#include "win/device_tree.h"

#include <cstring>
#include <map>
#include <mutex>

#include "builtin_devices.h"

namespace kalvo::win {

DeviceProperty DeviceProperty::string(std::u16string_view text) {
  DeviceProperty p;
  p.type = DEVPROP_TYPE_STRING;
  // resize fills with zeros, so the terminating NUL is there before the copy: "AB" gives 6 bytes,
  // 4 of text and 2 of NUL.
  p.data.resize((text.size() + 1) * sizeof(char16_t));
  std::memcpy(p.data.data(), text.data(), text.size() * sizeof(char16_t));
  return p;
}

DeviceProperty DeviceProperty::uint32(std::uint32_t value) {
  DeviceProperty p;
  p.type = DEVPROP_TYPE_UINT32;
  p.data.resize(sizeof value);
  std::memcpy(p.data.data(), &value, sizeof value);
  return p;
}

const DeviceProperty* DeviceNode::property(const DEVPROPKEY& key) const {
  // With duplicate keys the first one wins. The pointer refers into `properties` and is invalid
  // once that vector changes.
  for (const auto& [k, v] : properties)
    if (k == key) return &v;
  return nullptr;
}

namespace {

struct Providers {
  std::mutex mutex;
  int next = 0;
  std::map<int, DeviceProvider> list;
};

Providers& providers() {
  static Providers* p = new Providers;  // outlives every static destructor
  return *p;
}

}  // namespace

int add_device_provider(DeviceProvider provider) {
  auto& p = providers();
  std::lock_guard lock(p.mutex);
  p.list.emplace(++p.next, std::move(provider));
  return p.next;
}

void remove_device_provider(int id) {
  auto& p = providers();
  std::lock_guard lock(p.mutex);
  p.list.erase(id);
}

std::vector<DeviceNode> device_tree_snapshot() {
  platform::ensure_builtin_devices();
  std::map<int, DeviceProvider> copy;
  {
    auto& p = providers();
    std::lock_guard lock(p.mutex);
    // Providers run without the lock, so one may add or remove providers without deadlock.
    copy = p.list;
  }
  std::vector<DeviceNode> out;
  for (auto& [id, provider] : copy) provider(out);
  return out;
}

}  // namespace kalvo::win
