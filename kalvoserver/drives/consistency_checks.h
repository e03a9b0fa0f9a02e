// What a drive group needs of the consistency-check manager: the check running
// on it, and forgetting the errors a past check found on it. The manager
// registers itself here when it is made; without one no check runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace kalvo {

// The check that is running on a group now.
struct RunningCheck {
  std::uint8_t policy = 0;    // CCPolicy
  std::uint64_t position = 0;  // where the check continues
};

class ConsistencyChecks {
 public:
  virtual ~ConsistencyChecks() = default;
  // The running task's current sub-task, when it is the group `dg_id`.
  virtual std::optional<RunningCheck> running_check(int dg_id) = 0;
  // Forgets that the last check found errors on the group.
  virtual void clear_dg_cc_error(int dg_id) = 0;
};

// The manager the drive groups ask; null (the default) means none. Set by the
// manager at its creation and by tests, under the service mutex.
void set_consistency_checks(std::shared_ptr<ConsistencyChecks> checks);
std::shared_ptr<ConsistencyChecks> consistency_checks();

}  // namespace kalvo
