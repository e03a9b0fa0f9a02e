// The tool's argument grammar: the input is an argument vector (arguments
// separated by newlines), read by every parser the commands use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/grammar.h"

namespace {

namespace common = kalvoctl::common;

// Empty lines become empty arguments, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b", and empty input gives no arguments.
std::vector<std::string> arguments(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    args.emplace_back(text.substr(0, end));
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace

// No parser's result is looked at, so an input shows a problem only when a call crashes or a
// sanitizer stops it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = arguments({reinterpret_cast<const char*>(data), size});
  common::ExpandRangeIdListArgs(args, 0, 31);
  common::ParseRangedStr2Int32(args);
  common::ParseRangedStr2Uint32(args);
  common::CheckValidPrefix({"/dev/nvme", "nqn."}, args);
  const common::AttributeTable table = {
      {"locate", {"on", "off"}}, {"hotspare", {"<DG_ID>", "global", "none"}}, {"timeout", {"0...60000"}},
      {"member", {"<PD_ID>"}}};
  common::AttributeTable with_ids = table;
  common::ReplaceExistIDs(with_ids, {"0", "3"}, {"1", "2-5"});
  for (const std::string& a : args) {
    common::RangedAtoi(a, 0, 31);
    common::ExpandRangeArg({"/dev/nvme", "/dev/sd"}, a, 0, 255);
    common::ParseSize(a);
    common::IsValidGUID(a);
    common::GetAllMatchedPrefix({"locate", "hotspare", "timeout"}, a);
  }
  if (args.size() >= 2) {
    common::CheckValidAttr(with_ids, {args[0], args[1]});
    common::IsValidVal(args[1], args[0]);
  }
  if (!args.empty()) {
    // The last argument plays the word still being typed: "a", "b", "c" completes "c" after "a"
    // and "b". Taking end() - 1 needs at least one argument, hence the check above.
    const std::vector<std::string> typed(args.begin(), args.end() - 1);
    common::CompleteValidAttr(with_ids, typed, args.back());
    common::RemoveExistArgs(args, typed);
  }
  common::GenerateValidAttrStr(with_ids);
  return 0;
}
