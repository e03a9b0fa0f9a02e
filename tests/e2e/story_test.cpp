// An administrator's story with the real programs on a fresh simulated
// machine, one chapter per test.
#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

class StoryTest : public E2eTest {};

// The service comes up under the service manager, answers the tool, and
// stops in order.
TEST_F(StoryTest, TheServiceStartsAnswersAndStops) {
  start_service();
  const ProgramResult version = ctl({"version"});
  EXPECT_EQ(version.status, 0) << version.out << version.err;
  EXPECT_NE(version.out.find("1.2.4-57.g4b6c41d0.010_ad"), std::string::npos) << version.out;
  stop_service();
  // With the service gone the tool says so at once.
  const ProgramResult gone = ctl({"list", "pd"});
  EXPECT_EQ(gone.status, 9) << gone.out << gone.err;
}

}  // namespace
}  // namespace kalvo::e2e
