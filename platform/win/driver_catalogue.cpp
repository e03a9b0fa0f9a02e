/*
 * Keeps the registered driver catalogues in a mutex-guarded map and asks them, newest first, about
 * a device. The search works on a copy, so catalogue callbacks run without the lock and may use
 * the registry themselves.
 */
#include "win/driver_catalogue.h"

#include <map>
#include <mutex>

#include "builtin_devices.h"

namespace kalvo::win {

namespace {

struct Catalogues {
  std::mutex mutex;
  int next = 0;
  std::map<int, DriverCatalogue> list;
};

Catalogues& catalogues() {
  static Catalogues* c = new Catalogues;  // outlives every static destructor
  return *c;
}

}  // namespace

int add_driver_catalogue(DriverCatalogue catalogue) {
  auto& c = catalogues();
  std::lock_guard lock(c.mutex);
  c.list.emplace(++c.next, std::move(catalogue));
  return c.next;
}

void remove_driver_catalogue(int id) {
  auto& c = catalogues();
  std::lock_guard lock(c.mutex);
  c.list.erase(id);
}

std::optional<CatalogueAnswer> find_driver_catalogue(std::u16string_view instance_id) {
  platform::ensure_builtin_devices();
  std::map<int, DriverCatalogue> copy;
  {
    auto& c = catalogues();
    std::lock_guard lock(c.mutex);
    copy = c.list;
  }
  // Ids rise, so walking the map backwards meets the newest catalogue first.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    const DriverCatalogue& catalogue = it->second;
    if (!catalogue.drivers) continue;
    // An empty list still counts as an answer and ends the search; nullopt passes the device on.
    if (auto drivers = catalogue.drivers(instance_id)) return CatalogueAnswer{catalogue, std::move(*drivers)};
  }
  return std::nullopt;
}

}  // namespace kalvo::win
