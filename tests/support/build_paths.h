// Where the checkout and the build tree lie, for tests that read fixtures or
// run programs of the build. Kept out of compile definitions, so that no
// object depends on where a clone lies and ccache hits across clones.
#pragma once

#include <string>
#include <string_view>

namespace kalvo::testing {

// The path of `relative` inside the checkout ("kalvoserver/gpu/testdata").
std::string source_path(std::string_view relative);
// The path of `relative` inside the build tree ("tools/kalvo-sim/kalvo-sim").
std::string build_path(std::string_view relative);

}  // namespace kalvo::testing
