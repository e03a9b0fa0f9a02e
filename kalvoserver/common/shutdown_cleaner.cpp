#include "common/shutdown_cleaner.h"

namespace kalvo {

ShutdownCleaner::~ShutdownCleaner() { run(); }

void ShutdownCleaner::add(Callback callback) {
  std::lock_guard lock(mutex_);
  callbacks_.push_front(std::move(callback));
}

void ShutdownCleaner::run() {
  std::lock_guard lock(mutex_);
  for (auto& callback : callbacks_) callback();
  callbacks_.clear();
}

void ShutdownCleaner::dismiss() {
  std::lock_guard lock(mutex_);
  callbacks_.clear();
}

}  // namespace kalvo
