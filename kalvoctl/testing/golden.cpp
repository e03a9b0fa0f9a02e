/*
 * Compares a text byte for byte with a stored file, or overwrites that file with the text when the
 * environment asks for it; a mismatch reports both texts in full.
 */
#include "testing/golden.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_paths.h"

namespace kalvoctl::testing {

::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual) {
  const std::filesystem::path file = std::filesystem::path(kalvo::testing::source_path("kalvoctl/testdata")) / name;
  const char* update = std::getenv("KALVO_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    // Binary mode here and in the read below keeps line endings as they are, so they count in the
    // comparison.
    std::ofstream(file, std::ios::binary) << actual;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "no golden file " << file << "; actual:\n" << actual;
  std::stringstream expected;
  // An empty file leaves the buffer empty and so matches an empty text.
  expected << in.rdbuf();
  if (expected.str() == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "output differs from " << file << "\nexpected:\n"
                                       << expected.str() << "\nactual:\n" << actual;
}

}  // namespace kalvoctl::testing
