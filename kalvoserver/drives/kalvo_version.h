// The service's version numbers: the packed form stored in the configuration
// (major << 40 | minor << 32 | patch << 16 | build), its text, and the running
// version parsed from the build's version text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvo {

// The packed version. A major or minor of 256 or more, or a patch or build of
// 65536 or more, is a broken invariant: the process ends (bug check).
std::uint64_t kalvo_version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                            std::uint64_t build);

// "major.minor.patch-build".
std::string version_text(std::uint64_t version);

// The packed version of a version text of the form
// "MAJOR.MINOR.PATCH[extra]-BUILD[rest]"; a build above 65535 counts as 65535.
// -1 when the text has another form.
std::int64_t parse_version_text(std::string_view text);

// The build's own version text and its packed value (-1 when it cannot be
// parsed, which is logged).
std::string_view running_version_text();
std::int64_t get_running_version();

// Logs "BUGCHECK FAILED: {function} : {line}" and ends the process with exit
// code 999.
[[noreturn]] void bug_check(std::string_view function, int line);

}  // namespace kalvo
