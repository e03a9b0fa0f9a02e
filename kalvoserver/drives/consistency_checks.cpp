/*
 * Keeps one process-wide manager pointer behind a mutex. Callers get their own shared_ptr copy, so
 * a replaced manager lives on until the last of them releases it.
 */
#include "drives/consistency_checks.h"

#include <mutex>

namespace kalvo {

namespace {

std::mutex& checks_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ConsistencyChecks>& checks_slot() {
  static std::shared_ptr<ConsistencyChecks> checks;
  return checks;
}

}  // namespace

void set_consistency_checks(std::shared_ptr<ConsistencyChecks> checks) {
  std::lock_guard lock(checks_mutex());
  checks_slot() = std::move(checks);
}

std::shared_ptr<ConsistencyChecks> consistency_checks() {
  std::lock_guard lock(checks_mutex());
  return checks_slot();
}

}  // namespace kalvo
