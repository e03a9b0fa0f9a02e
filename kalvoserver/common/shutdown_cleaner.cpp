#include "common/shutdown_cleaner.h"

namespace kalvo {

ShutdownCleaner::~ShutdownCleaner() { run(); }

void ShutdownCleaner::add(Callback callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_front(std::move(callback));
}

void ShutdownCleaner::run() {
  // The callbacks run without the cleaner's mutex: a reset takes its
  // singleton's lock, and code holding that lock may be adding to this list.
  std::list<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
}

void ShutdownCleaner::dismiss() {
  std::lock_guard lock(mutex_);
  callbacks_.clear();
}

}  // namespace kalvo
