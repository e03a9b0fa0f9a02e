// The argument grammar the commands share: ids, id ranges and lists, device
// arguments with ranges, attribute/value pairs, byte sizes, and the completion
// helpers. Every helper reports through its result and prints nothing; the
// commands wrap the texts into their own messages.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

namespace kalvoctl::common {

// An error of the grammar: its text is the message.
struct GeneralError {
  std::string ErrorMessage;
};

template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when there is no value

  bool ok() const { return value.has_value(); }
  static Parsed Fail(std::string text) { return Parsed{std::nullopt, std::move(text)}; }
  static Parsed Of(T v) { return Parsed{std::move(v), {}}; }
};

using IdList = std::vector<std::uint32_t>;

// The integer parser's errors, in the words of the tool:
// `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
std::string IntSyntaxError(const std::string& text);
std::string IntRangeError(const std::string& text);

// A decimal integer with an optional sign within min and max (a signed 32-bit
// one by default); the error is the integer parser's text.
Parsed<std::int32_t> ParseInt32(const std::string& text, std::int32_t min = INT32_MIN, std::int32_t max = INT32_MAX);
// A decimal integer with an optional sign whose value, compared at full width,
// lies within min and max.
Parsed<std::uint32_t> RangedAtoi(const std::string& text, std::uint32_t min, std::uint32_t max);
// "N" or "N-M" within min and max.
Parsed<IdList> ExpandRangeId(const std::string& text, std::uint32_t min, std::uint32_t max);
// Items of ExpandRangeId separated by ",", duplicates kept.
Parsed<IdList> ExpandRangeIdList(const std::string& text, std::uint32_t min, std::uint32_t max);
// Several id lists, repeated ids dropped (first occurrence kept).
Parsed<IdList> ExpandRangeIdListArgs(const std::vector<std::string>& args, std::uint32_t min,
                                     std::uint32_t max);

// The most ids one range of the unbounded parsers may name.
constexpr std::uint64_t kMaxRangeIds = 4096;
// Id filters without bounds: the error text is the token that failed.
Parsed<std::vector<std::int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& tokens);
Parsed<std::vector<std::uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& tokens);

// "/dev/nvme0-2,5" with the ranged prefix "/dev/nvme" gives /dev/nvme0 ...
// /dev/nvme2 and /dev/nvme5; a text no ranged prefix matches is answered as is.
Parsed<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& ranged_prefixes,
                                                const std::string& text, std::uint32_t min,
                                                std::uint32_t max);

// Error texts; empty when valid.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args);
std::string MinArgs(const std::vector<std::string>& args, std::size_t count);
std::string ExactArgs(const std::vector<std::string>& args, std::size_t count);

// Attribute name -> allowed values: literal words, "MIN...MAX" id lists, or
// the placeholders "<DG_ID>" / "<PD_ID>". Attributes keep the order they are
// declared in, in help texts and in error texts alike.
class AttributeTable : public std::vector<std::pair<std::string, std::vector<std::string>>> {
 public:
  using Base = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using Base::Base;

  const_iterator find(const std::string& name) const {
    return std::find_if(begin(), end(), [&](const auto& entry) { return entry.first == name; });
  }
  iterator find(const std::string& name) {
    return std::find_if(begin(), end(), [&](const auto& entry) { return entry.first == name; });
  }
  // The values of an attribute; std::out_of_range when there is none.
  const std::vector<std::string>& at(const std::string& name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("no attribute " + name);
    return it->second;
  }
};

bool IsValidVal(const std::string& value, const std::string& allowed);
// args: attribute, value (the caller checked the count).
std::string CheckValidAttr(const AttributeTable& table, const std::vector<std::string>& args);
std::string GenerateValidAttrStr(const AttributeTable& table);
void ReplaceExistIDs(AttributeTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& options, const std::string& typed);
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args);

struct CompletionAnswer {
  std::vector<std::string> candidates;
  bool no_file_completion = false;
  bool no_space = false;
};
CompletionAnswer CompleteValidAttr(const AttributeTable& table, const std::vector<std::string>& args,
                                   const std::string& typed);

bool IsValidGUID(const std::string& id);

// A byte size typed by the user: "10G" is 10,000,000,000, "10GiB" 10,737,418,240.
Parsed<std::uint64_t> ParseSize(const std::string& text);

}  // namespace kalvoctl::common
