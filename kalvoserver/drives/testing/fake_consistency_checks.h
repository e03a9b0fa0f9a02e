// A consistency-check manager double: a scripted running check per group and
// a record of the cleared error marks. Installs itself while it lives.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "drives/consistency_checks.h"

namespace kalvo::testing {

class FakeConsistencyChecks : public ConsistencyChecks {
 public:
  std::optional<RunningCheck> running_check(int dg_id) override {
    auto it = running.find(dg_id);
    if (it == running.end()) return std::nullopt;
    return it->second;
  }
  void clear_dg_cc_error(int dg_id) override { cleared.push_back(dg_id); }

  std::map<int, RunningCheck> running;
  std::vector<int> cleared;
};

// Makes a double and registers it; unregisters at scope end.
class ScopedConsistencyChecks {
 public:
  ScopedConsistencyChecks() : checks_(std::make_shared<FakeConsistencyChecks>()) { set_consistency_checks(checks_); }
  ~ScopedConsistencyChecks() { set_consistency_checks(nullptr); }
  ScopedConsistencyChecks(const ScopedConsistencyChecks&) = delete;
  ScopedConsistencyChecks& operator=(const ScopedConsistencyChecks&) = delete;
  FakeConsistencyChecks* operator->() const { return checks_.get(); }

 private:
  std::shared_ptr<FakeConsistencyChecks> checks_;
};

}  // namespace kalvo::testing
