#include "common/process_globals.h"

#include <atomic>

namespace kalvo {

namespace {

std::atomic<ShutdownCleaner*> g_cleaner{nullptr};

}  // namespace

std::recursive_mutex& singleton_mutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;  // lives past every static destructor
  return *m;
}

ShutdownCleaner* process_cleaner() { return g_cleaner.load(); }

void add_singleton_reset(std::function<void()> reset) {
  std::lock_guard lock(singleton_mutex());
  if (ShutdownCleaner* c = g_cleaner.load()) c->add(std::move(reset));
}

ProcessGlobals::ProcessGlobals() {
  g_cleaner.store(&cleaner_);
  // Added first, so it runs last: after every singleton reset.
  cleaner_.add([] { g_cleaner.store(nullptr); });
}

ProcessGlobals::~ProcessGlobals() {
  // Singleton resets take the singleton mutex themselves; hold it across the run
  // so that no singleton is made again halfway through.
  std::lock_guard lock(singleton_mutex());
  cleaner_.run();
}

}  // namespace kalvo
