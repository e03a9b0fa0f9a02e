/*
 * Turns command-line text into numbers, id lists, attribute checks, completion candidates and byte
 * counts, and hands a parse failure back as text in the result. Parsing is layered: digits become
 * 64-bit integers first, are then compared with the bounds and narrowed, and the bounded range and
 * list expanders build on that, passing the first error up unchanged. Attribute checks and device
 * arguments reuse the same list expander after a stricter test of the text's shape. Calls share no
 * changing state, only regular expressions and a unit table that stay constant once built.
 */
#include "pkg/common/grammar.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

#include "internal/kvoutput/sprintf.h"

namespace kalvoctl::common {

using kvoutput::Sprintf;

namespace {

// False for an empty string, which is how a lone "-" or an empty list item ends up as a syntax
// error.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer with an optional sign, as a 64-bit value.
Parsed<std::int64_t> ParseInt64(const std::string& text) {
  const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  // Must come before the conversion: strtoll skips leading blanks and stops quietly at the first
  // foreign character, so "1x" would read as 1.
  if (!AllDigits(sign ? text.substr(1) : text)) return Parsed<std::int64_t>::Fail(IntSyntaxError(text));
  // strtoll sets errno on overflow but never clears it; a stale ERANGE would reject a good number.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return Parsed<std::int64_t>::Fail(IntRangeError(text));
  return Parsed<std::int64_t>::Of(v);
}

// Digits only, as an unsigned 64-bit value; nullopt when it does not fit.
std::optional<std::uint64_t> ParseDigits(const std::string& digits) {
  // Refuses signs too; strtoull would accept "-1" and wrap it to a huge value.
  if (!AllDigits(digits)) return std::nullopt;
  errno = 0;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// Groups 1 and 2 hold the two ends. Callers choose between matching the whole text and searching
// inside it, and the order of the ends is left to them.
const std::regex& DigitsDashDigits() {
  static const std::regex re("([0-9]+)-([0-9]+)");
  return re;
}

// Checks shape only: "0-2,5" fits, while "1,", "+1" and "1 2" do not. "3-1" fits as well, so a
// reversed range is reported by the expander instead.
const std::regex& IdListSyntax() {
  static const std::regex re("[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*");
  return re;
}

// Keeps the order of first appearance. The search is linear, so the cost of filling a list grows
// with the square of its length.
template <class T>
void AddOnce(std::vector<T>& ids, T id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Adds first..last to ids; false when the range names more ids than allowed.
template <class T>
bool AddRange(std::vector<T>& ids, std::int64_t first, std::int64_t last) {
  // A reversed range is no error here: "5-3" adds nothing and succeeds.
  if (first > last) return true;
  // Tested before the loop so that a huge range fails at once. The difference is one less than the
  // count, hence >=: 0-4095 names 4096 ids and passes, 0-4096 fails.
  if (static_cast<std::uint64_t>(last - first) >= kMaxRangeIds) return false;
  for (std::int64_t id = first; id <= last; ++id) AddOnce(ids, static_cast<T>(id));
  return true;
}

// Constant time, but the last element moves into the gap, so order is not kept. The list must not
// be empty and i must be a valid index.
void SwapRemove(std::vector<std::string>& list, std::size_t i) {
  list[i] = list.back();
  list.pop_back();
}

}  // namespace

std::string IntSyntaxError(const std::string& text) { return "parsing \"" + text + "\": invalid syntax"; }
std::string IntRangeError(const std::string& text) { return "parsing \"" + text + "\": value out of range"; }

// Going through 64 bits lets 2147483648 be caught by the comparison instead of wrapping to a
// negative number. A value outside min and max gets the same text as one that overflows 64 bits.
Parsed<std::int32_t> ParseInt32(const std::string& text, std::int32_t min, std::int32_t max) {
  auto parsed = ParseInt64(text);
  if (!parsed.ok()) return Parsed<std::int32_t>::Fail(parsed.error);
  if (*parsed.value < min || *parsed.value > max) return Parsed<std::int32_t>::Fail(IntRangeError(text));
  return Parsed<std::int32_t>::Of(static_cast<std::int32_t>(*parsed.value));
}

// A value outside the bounds gets a message naming them, while text that is no number, or
// overflows 64 bits, keeps the integer parser's message.
Parsed<std::uint32_t> RangedAtoi(const std::string& text, std::uint32_t min, std::uint32_t max) {
  auto parsed = ParseInt64(text);
  if (!parsed.ok()) return Parsed<std::uint32_t>::Fail(parsed.error);
  // Compared at full width: 4294967296 is out of range, not id 0.
  const std::int64_t v = *parsed.value;
  if (v < static_cast<std::int64_t>(min) || v > static_cast<std::int64_t>(max))
    return Parsed<std::uint32_t>::Fail(Sprintf("Out of range: Min=%d, Max=%d, Input=%d", min, max, v));
  return Parsed<std::uint32_t>::Of(static_cast<std::uint32_t>(v));
}

Parsed<IdList> ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max) {
  std::smatch m;
  // The whole text must match, so "-1" and "+5" are not taken for ranges and go on to RangedAtoi
  // as signed numbers.
  if (std::regex_match(text, m, DigitsDashDigits())) {
    auto start = ParseDigits(m[1].str());
    auto end = ParseDigits(m[2].str());
    // Overflowing ends arrive as nullopt and share the error of reversed or out-of-bounds ranges.
    // Since start <= end, testing start against min and end against max covers every id between.
    if (start && end && *start <= *end && *start >= min && *end <= max) {
      IdList ids;
      // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and
      // never end. kMaxRangeIds is not applied here; the caller's bounds limit the size.
      for (std::uint64_t id = *start; id <= *end; ++id) ids.push_back(static_cast<std::uint32_t>(id));
      return Parsed<IdList>::Of(std::move(ids));
    }
    return Parsed<IdList>::Fail(Sprintf("Invalid ID range: Min=%d, Max=%d, Input=%s", min, max, text));
  }
  auto id = RangedAtoi(text, min, max);
  if (!id.ok()) return Parsed<IdList>::Fail(id.error);
  return Parsed<IdList>::Of({*id.value});
}

Parsed<IdList> ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max) {
  IdList ids;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // Empty items are passed on, not skipped: "1," yields "1" and then "", which fails as invalid
    // syntax, and so does an empty text.
    auto part = ExpandRangeId(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                              min, max);
    if (!part.ok()) return part;
    ids.insert(ids.end(), part.value->begin(), part.value->end());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Parsed<IdList>::Of(std::move(ids));
}

Parsed<IdList> ExpandRangeIdListArgs(const std::vector<std::string>& args, std::uint32_t min,
                                     std::uint32_t max) {
  IdList ids;
  for (const auto& arg : args) {
    auto list = ExpandRangeIdList(arg, min, max);
    if (!list.ok()) return list;
    // Drops repeats within one argument as well as across arguments: "0-2" and "1,5" give 0, 1, 2,
    // 5.
    for (std::uint32_t id : *list.value) AddOnce(ids, id);
  }
  return Parsed<IdList>::Of(std::move(ids));
}

// Ids come out in order of first mention: "3" then "1-4" gives 3, 1, 2, 4. One bad token fails the
// call, and the ids gathered so far are dropped.
Parsed<std::vector<std::int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& tokens) {
  using Result = Parsed<std::vector<std::int32_t>>;
  std::vector<std::int32_t> ids;
  for (const auto& token : tokens) {
    std::smatch m;
    // "-2" has no digits before its dash, so it falls through to the signed parser below.
    if (std::regex_match(token, m, DigitsDashDigits())) {
      auto first = ParseDigits(m[1].str());
      auto last = ParseDigits(m[2].str());
      // Both ends are limited before the cast to a signed type, which also keeps the subtraction
      // in AddRange from overflowing.
      if (!first || !last || *first > INT32_MAX || *last > INT32_MAX) return Result::Fail(token);
      if (!AddRange(ids, static_cast<std::int64_t>(*first), static_cast<std::int64_t>(*last)))
        return Result::Fail(token);
      continue;
    }
    auto v = ParseInt64(token);
    if (!v.ok() || *v.value < INT32_MIN || *v.value > INT32_MAX) return Result::Fail(token);
    AddOnce(ids, static_cast<std::int32_t>(*v.value));
  }
  return Result::Of(std::move(ids));
}

Parsed<std::vector<std::uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& tokens) {
  using Result = Parsed<std::vector<std::uint32_t>>;
  static const std::regex digit_runs("[0-9]+");
  std::vector<std::uint32_t> ids;
  for (const auto& token : tokens) {
    // Searches inside the token, unlike the signed variant, so text around the range is tolerated:
    // "v1-3" gives 1, 2, 3.
    if (std::regex_search(token, DigitsDashDigits())) {
      std::vector<std::string> runs;
      for (std::sregex_iterator it(token.begin(), token.end(), digit_runs), end; it != end; ++it)
        runs.push_back(it->str());
      // The ends are taken from all digit runs of the token, so a third run makes it ambiguous:
      // "1-2-3" fails.
      if (runs.size() != 2) return Result::Fail(token);
      auto first = ParseDigits(runs[0]);
      auto last = ParseDigits(runs[1]);
      if (!first || !last || *first > UINT32_MAX || *last > UINT32_MAX) return Result::Fail(token);
      if (!AddRange(ids, static_cast<std::int64_t>(*first), static_cast<std::int64_t>(*last)))
        return Result::Fail(token);
      continue;
    }
    // Single ids get no such tolerance: the token must be digits only, so "+1" fails.
    auto v = ParseDigits(token);
    if (!v || *v > UINT32_MAX) return Result::Fail(token);
    AddOnce(ids, static_cast<std::uint32_t>(*v));
  }
  return Result::Of(std::move(ids));
}

Parsed<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& ranged_prefixes,
                                                const std::string& text, std::uint32_t min,
                                                std::uint32_t max) {
  using Result = Parsed<std::vector<std::string>>;
  for (const auto& prefix : ranged_prefixes) {
    // The rest after the prefix must be a complete id list; "/dev/nvme0n1" leaves "0n1", matches
    // no prefix and is returned unchanged.
    if (!text.starts_with(prefix) || !std::regex_match(text.substr(prefix.size()), IdListSyntax())) continue;
    const std::size_t digits = text.find_first_of("0123456789");
    const std::string lead = text.substr(0, digits);
    auto ids = ExpandRangeIdList(text.substr(digits), min, max);
    // Once a prefix fits, its result is final: a bad range is an error and later prefixes are not
    // tried.
    if (!ids.ok()) return Result::Fail(ids.error);
    std::vector<std::string> out;
    for (std::uint32_t id : *ids.value) out.push_back(lead + std::to_string(id));
    return Result::Of(std::move(out));
  }
  return Result::Of({text});
}

// Stops at the first argument that starts with none of the prefixes. The comparison is
// case-sensitive, and an empty argument list is valid.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    bool valid = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return arg.starts_with(p); });
    if (!valid) return Sprintf("Invalid prefix: %s (Expects: %v)", arg, prefixes);
  }
  return "";
}

std::string MinArgs(const std::vector<std::string>& args, std::size_t count) {
  return args.size() < count ? Sprintf("Requires at least %d argument(s)", count) : "";
}

std::string ExactArgs(const std::vector<std::string>& args, std::size_t count) {
  return args.size() != count ? Sprintf("Requires exactly %d argument(s)", count) : "";
}

// An allowed text such as "0...3" stands for any id list within those bounds; every other text
// must equal the value exactly, case included.
bool IsValidVal(const std::string& value, const std::string& allowed) {
  static const std::regex id_range_form("([0-9]+)\\.\\.\\.([0-9]+)");
  std::smatch m;
  if (std::regex_match(allowed, m, id_range_form)) {
    auto min = ParseDigits(m[1].str());
    auto max = ParseDigits(m[2].str());
    if (!min || !max || *min > UINT32_MAX || *max > UINT32_MAX) return false;
    // The shape is tested first because the expander alone would also take a signed id such as
    // "+1".
    return std::regex_match(value, IdListSyntax()) &&
           ExpandRangeIdList(value, static_cast<std::uint32_t>(*min), static_cast<std::uint32_t>(*max)).ok();
  }
  return value == allowed;
}

std::string CheckValidAttr(const AttributeTable& table, const std::vector<std::string>& args) {
  // at() throws std::out_of_range when fewer than two arguments are given.
  const std::string& attribute = args.at(0);
  const std::string& value = args.at(1);
  auto it = table.find(attribute);
  if (it == table.end()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return Sprintf("Unknown attribute: %s (Expects: %v)", attribute, names);
  }
  for (const auto& allowed : it->second)
    if (IsValidVal(value, allowed)) return "";
  return Sprintf("Invalid %s value: %s (Expects: %v)", attribute, value, it->second);
}

std::string GenerateValidAttrStr(const AttributeTable& table) {
  std::string out = "\n<Attribute> <Value>:";
  for (const auto& [attribute, values] : table) {
    out += "\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Later values are padded to line up under the first: the 4 stands for the two leading
      // spaces plus ": ", so "marker" needs 10 spaces.
      out += i == 0 ? "  " + attribute + ": " : std::string(attribute.size() + 4, ' ');
      out += values[i] + "\n";
    }
  }
  return out;
}

void ReplaceExistIDs(AttributeTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids) {
  for (auto& [attribute, values] : table) {
    for (const auto& [placeholder, ids] : {std::pair{"<DG_ID>", &dg_ids}, std::pair{"<PD_ID>", &pd_ids}}) {
      auto it = std::find(values.begin(), values.end(), placeholder);
      if (it == values.end()) continue;
      // The swap changes the order: {global, <DG_ID>, none} becomes {global, none}, and the ids
      // then follow at the end. With no ids the placeholder just disappears.
      SwapRemove(values, static_cast<std::size_t>(it - values.begin()));
      values.insert(values.end(), ids->begin(), ids->end());
    }
  }
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& options, const std::string& typed) {
  std::vector<std::string> out;
  for (const auto& o : options)
    if (o.starts_with(typed)) out.push_back(o);
  return out;
}

std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i] == arg) {
        SwapRemove(candidates, i);
        // Each argument removes at most one candidate, so duplicates need repeated arguments. The
        // order changes: removing "a" from a, b, c, d leaves d, b, c.
        break;
      }
    }
  }
  return candidates;
}

// The number of finished arguments decides what is offered: none gives attribute names, one known
// attribute gives its values, and everything else gives no candidates with file completion turned
// off.
CompletionAnswer CompleteValidAttr(const AttributeTable& table, const std::vector<std::string>& args,
                                   const std::string& typed) {
  CompletionAnswer answer;
  if (args.empty()) {
    for (const auto& [name, values] : table)
      if (typed.empty() || name.starts_with(typed)) answer.candidates.push_back(name);
    answer.no_file_completion = true;
    return answer;
  }
  auto it = table.find(args[0]);
  if (args.size() == 1 && it != table.end()) {
    if (typed.empty()) {
      answer.candidates = it->second;
      answer.no_file_completion = true;
    } else {
      answer.candidates = GetAllMatchedPrefix(it->second, typed);
      answer.no_space = true;
    }
    return answer;
  }
  answer.no_file_completion = true;
  return answer;
}

// Looks only at the lowercase prefix; whatever follows it is not examined.
bool IsValidGUID(const std::string& id) {
  return id.starts_with("nqn.") || id.starts_with("t10.") || id.starts_with("naa.");
}

Parsed<std::uint64_t> ParseSize(const std::string& text) {
  using Result = Parsed<std::uint64_t>;
  std::size_t end = 0;
  // A leading sign is not part of the number, so "-5G" leaves it empty and fails. The cast is
  // needed because isdigit is undefined for negative char values.
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' || text[end] == ','))
    ++end;
  std::string number;
  for (char c : text.substr(0, end))
    if (c != ',') number += c;
  char* stop = nullptr;
  errno = 0;
  const long double value = number.empty() ? 0 : std::strtold(number.c_str(), &stop);
  // The empty test must come first, as stop is still null in that case. A leftover character means
  // a malformed number: "1.2.3" stops at the second dot.
  if (number.empty() || *stop != '\0' || errno == ERANGE) return Result::Fail(IntSyntaxError(number));

  std::string unit = text.substr(end);
  const auto first = unit.find_first_not_of(" \t\r\n\v\f");
  unit = first == std::string::npos ? "" : unit.substr(first, unit.find_last_not_of(" \t\r\n\v\f") - first + 1);
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Each unit maps to a base and the power it is raised to; the keys are lowercase because the
  // unit was lowered and trimmed before the lookup.
  static const std::map<std::string, std::pair<int, int>> kUnits = {
      {"", {1000, 0}},   {"b", {1000, 0}},   {"k", {1000, 1}},   {"kb", {1000, 1}},  {"ki", {1024, 1}},
      {"kib", {1024, 1}}, {"m", {1000, 2}},  {"mb", {1000, 2}},  {"mi", {1024, 2}},  {"mib", {1024, 2}},
      {"g", {1000, 3}},  {"gb", {1000, 3}},  {"gi", {1024, 3}},  {"gib", {1024, 3}}, {"t", {1000, 4}},
      {"tb", {1000, 4}}, {"ti", {1024, 4}},  {"tib", {1024, 4}}, {"p", {1000, 5}},   {"pb", {1000, 5}},
      {"pi", {1024, 5}}, {"pib", {1024, 5}}, {"e", {1000, 6}},   {"eb", {1000, 6}},  {"ei", {1024, 6}},
      {"eib", {1024, 6}},
  };
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return Result::Fail(Sprintf("unhandled size name: %v", unit));
  long double bytes = value;
  for (int i = 0; i < it->second.second; ++i) bytes *= it->second.first;
  // Fractions are cut only after scaling: "0.5Ki" gives 512, while "1.9" gives 1.
  bytes = std::trunc(bytes);
  // The limit is 2^64, the first value that does not fit. It must be tested before the cast, since
  // converting an out-of-range floating value is undefined. "16EiB" is exactly 2^64 and fails;
  // "15EiB" passes.
  if (bytes >= 18446744073709551616.0L) return Result::Fail(Sprintf("too large: %v", text));
  return Result::Of(static_cast<std::uint64_t>(bytes));
}

}  // namespace kalvoctl::common
