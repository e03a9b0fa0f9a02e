// The process-wide recursive mutex under which every singleton is created, and
// the process-wide shutdown cleaner that resets the singletons at exit.
#pragma once

#include <functional>
#include <mutex>

#include "common/shutdown_cleaner.h"

namespace kalvo {

// The mutex every process-wide singleton is created under.
std::recursive_mutex& singleton_mutex();

// The process-wide cleaner, or null before the entry point made it (and after
// it has run).
ShutdownCleaner* process_cleaner();

// Registers a singleton's reset with the process-wide cleaner; call it while
// holding singleton_mutex(), once, when the singleton is first made. Without a
// process cleaner (a test or tool that made none) nothing is registered.
void add_singleton_reset(std::function<void()> reset);

// Made by the program's entry point before any other thread exists; its
// destruction runs the singleton resets, last made first, then forgets the
// cleaner. Tests make one to reset the singletons between cases.
class ProcessGlobals {
 public:
  ProcessGlobals();
  ~ProcessGlobals();
  ProcessGlobals(const ProcessGlobals&) = delete;
  ProcessGlobals& operator=(const ProcessGlobals&) = delete;

 private:
  ShutdownCleaner cleaner_;
};

}  // namespace kalvo
