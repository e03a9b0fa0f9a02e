// Golden files of the tool's output formats (kalvoctl/testdata). A run with
// KALVO_UPDATE_GOLDEN=1 rewrites them from the actual output instead.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kalvoctl::testing {

::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual);

}  // namespace kalvoctl::testing

#define EXPECT_GOLDEN(name, actual) EXPECT_TRUE(::kalvoctl::testing::MatchesGolden(name, actual))
