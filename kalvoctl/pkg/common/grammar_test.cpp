/*
 * Pins the accepted forms and the exact error texts of the argument grammar, along with the path
 * and exit status of the service program. Most cases pass literal text to one helper and compare
 * either the value or the message, so a change of wording fails here just as a change of result
 * does. The attribute tests build small tables of their own, and one of them changes its table
 * midway, which makes the order of its checks matter.
 */
#include "pkg/common/grammar.h"

#include <chrono>

#include <gtest/gtest.h>

#include "pkg/common/service_program.h"
#include "sysroot.h"

namespace kalvoctl::common {
namespace {

// Gives "<ok>" for a success, so a case that expected an error shows a readable mismatch instead
// of an empty string.
template <class T>
std::string ErrorOf(const Parsed<T>& p) {
  return p.ok() ? "<ok>" : p.error;
}

TEST(Ids, RangedAtoiComparesTheFullValue) {
  EXPECT_EQ(*RangedAtoi("31", 0, 31).value, 31u);
  EXPECT_EQ(*RangedAtoi("+5", 0, 31).value, 5u);
  // The sign parses well, so the complaint is about the range and not the syntax.
  EXPECT_EQ(ErrorOf(RangedAtoi("-1", 0, 31)), "Out of range: Min=0, Max=31, Input=-1");
  EXPECT_EQ(ErrorOf(RangedAtoi("4294967296", 0, 31)), "Out of range: Min=0, Max=31, Input=4294967296")
      << "never id 0";
  EXPECT_EQ(ErrorOf(RangedAtoi("32", 0, 31)), "Out of range: Min=0, Max=31, Input=32");
  EXPECT_EQ(ErrorOf(RangedAtoi("1x", 0, 31)), "parsing \"1x\": invalid syntax");
  // Twenty nines do not fit in 64 bits, so the integer parser fails before the bounds are looked
  // at and its own text comes through.
  EXPECT_EQ(ErrorOf(RangedAtoi("99999999999999999999", 0, 31)),
            "parsing \"99999999999999999999\": value out of range");
}

TEST(Ids, RangesAndLists) {
  // The 1 named by both arguments appears once, at its first position; the next check shows the
  // single-list helper keeping it.
  EXPECT_EQ(*ExpandRangeIdListArgs({"0-2", "1,5"}, 0, 31).value, (IdList{0, 1, 2, 5}));
  EXPECT_EQ(*ExpandRangeIdList("0-2,1", 0, 31).value, (IdList{0, 1, 2, 1})) << "duplicates kept";
  EXPECT_EQ(ErrorOf(ExpandRangeIdListArgs({"2-0"}, 0, 31)), "Invalid ID range: Min=0, Max=31, Input=2-0");
  EXPECT_EQ(ErrorOf(ExpandRangeIdList("0-32", 0, 31)), "Invalid ID range: Min=0, Max=31, Input=0-32");
  // 4294967296 is 2^32: cut to 32 bits it would become 0 and the range would look valid.
  EXPECT_EQ(ErrorOf(ExpandRangeIdList("0-4294967296", 0, 31)),
            "Invalid ID range: Min=0, Max=31, Input=0-4294967296");
  // The quoted text is empty because the failing item is the one after the comma, not the whole
  // list.
  EXPECT_EQ(ErrorOf(ExpandRangeIdList("1,", 0, 31)), "parsing \"\": invalid syntax");
  EXPECT_EQ(ErrorOf(ExpandRangeIdList("1,,2", 0, 31)), "parsing \"\": invalid syntax");
  EXPECT_EQ(ErrorOf(ExpandRangeIdListArgs({"0", "x"}, 0, 31)), "parsing \"x\": invalid syntax");
}

TEST(Ids, UnboundedFilters) {
  // The bounded helpers reject a reversed range, whereas the filters accept it as naming no ids.
  EXPECT_EQ(*ParseRangedStr2Int32({"5-3"}).value, std::vector<std::int32_t>{});
  EXPECT_EQ(ErrorOf(ParseRangedStr2Int32({"abc"})), "abc");
  // The 3 inside 1-4 is skipped because it was already added, and "-2" is read as a negative id,
  // not as a range.
  EXPECT_EQ(*ParseRangedStr2Int32({"3", "1-4", "-2", "+7"}).value, (std::vector<std::int32_t>{3, 1, 2, 4, -2, 7}));
  EXPECT_EQ(ErrorOf(ParseRangedStr2Int32({"1", "2147483648"})), "2147483648");
  EXPECT_EQ(ErrorOf(ParseRangedStr2Int32({"-"})), "-");
  // The letter is ignored only because the token holds a range; the result keeps the order of the
  // tokens.
  EXPECT_EQ(*ParseRangedStr2Uint32({"v1-3", "0"}).value, (std::vector<std::uint32_t>{1, 2, 3, 0}));
  EXPECT_EQ(ErrorOf(ParseRangedStr2Uint32({"1-2-3"})), "1-2-3");
  EXPECT_EQ(ErrorOf(ParseRangedStr2Uint32({"+1"})), "+1");
  EXPECT_EQ(ErrorOf(ParseRangedStr2Uint32({"4294967296"})), "4294967296");
  // The largest 32-bit id still passes, next to the failing value one above it.
  EXPECT_EQ(ParseRangedStr2Uint32({"4294967295"}).value->at(0), 4294967295u);
}

// The limit has to be applied before any id is added; walking two thousand million ids would break
// the one-second bound.
TEST(Ids, HugeRangesAnswerAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(ParseRangedStr2Int32({"0-2147483647"})), "0-2147483647");
  EXPECT_EQ(ErrorOf(ParseRangedStr2Uint32({"0-4294967295"})), "0-4294967295");
  // These two sit on either side of kMaxRangeIds: 4096 ids pass, 4097 fail.
  EXPECT_EQ(ParseRangedStr2Int32({"0-4095"}).value->size(), 4096u);
  EXPECT_EQ(ErrorOf(ParseRangedStr2Int32({"0-4096"})), "0-4096");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(DeviceArgs, RangedPrefixes) {
  EXPECT_EQ(*ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-2,5", 0, 127).value,
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"}));
  // "0n1" is not an id list, so the name is returned as typed and not treated as an error.
  EXPECT_EQ(*ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127).value, std::vector<std::string>{"/dev/nvme0n1"});
  // "3-1" has the shape of a list, so the prefix applies and the reversed order becomes an error.
  EXPECT_EQ(ErrorOf(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme3-1", 0, 127)),
            "Invalid ID range: Min=0, Max=127, Input=3-1");
  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/"}, {"nqn.x", "NQN.y"}), "Invalid prefix: NQN.y (Expects: [nqn. /dev/])");
  EXPECT_EQ(CheckValidPrefix({"nqn."}, {"nqn.x"}), "");
  EXPECT_EQ(MinArgs({"a"}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(MinArgs({"a", "b", "c"}, 2), "");
  EXPECT_EQ(ExactArgs({"a", "b", "c"}, 2), "Requires exactly 2 argument(s)");
  EXPECT_TRUE(IsValidGUID("naa.5000") && IsValidGUID("t10.x") && IsValidGUID("nqn.y"));
  EXPECT_FALSE(IsValidGUID("kalvo.fake:x"));
}

TEST(Attributes, ValidationHelpAndPlaceholders) {
  AttributeTable table{{"marker", {"offline", "bad"}}, {"hotspare", {"global", "<DG_ID>", "none"}},
                       {"members", {"0...3"}}};
  EXPECT_EQ(CheckValidAttr(table, {"marker", "bad"}), "");
  EXPECT_EQ(CheckValidAttr(table, {"marker", "Bad"}), "Invalid marker value: Bad (Expects: [offline bad])");
  EXPECT_EQ(CheckValidAttr(table, {"color", "x"}), "Unknown attribute: color (Expects: [marker hotspare members])");
  EXPECT_EQ(CheckValidAttr(table, {"members", "0-2,3"}), "");
  // 4 lies outside 0...3, which spoils the whole list although 0 to 3 would be allowed.
  EXPECT_NE(CheckValidAttr(table, {"members", "0-4"}), "");
  EXPECT_NE(CheckValidAttr(table, {"members", "1 2"}), "");
  // The second value is indented by 10 spaces, the width of "  marker: ", and a blank line parts
  // the attributes.
  EXPECT_EQ(GenerateValidAttrStr({{"marker", {"offline", "bad"}}, {"x", {"y"}}}),
            "\n<Attribute> <Value>:\n  marker: offline\n          bad\n\n  x: y\n");
  // From here on the table is changed: "none" moves into the place of <DG_ID> and the ids go to
  // the end. The "9" goes nowhere, as no attribute holds <PD_ID>.
  ReplaceExistIDs(table, {"0", "2"}, {"9"});
  EXPECT_EQ(table.at("hotspare"), (std::vector<std::string>{"global", "none", "0", "2"}));
  // "2" is accepted only because the placeholder was replaced above.
  EXPECT_EQ(CheckValidAttr(table, {"hotspare", "2"}), "");
}

TEST(Attributes, Completion) {
  AttributeTable table{{"marker", {"offline", "bad"}}, {"rebuild_speed", {"low", "normal", "high"}}};
  auto a = CompleteValidAttr(table, {}, "re");
  EXPECT_EQ(a.candidates, std::vector<std::string>{"rebuild_speed"});
  EXPECT_TRUE(a.no_file_completion);
  // An empty typed word offers all values without setting no_space; a partly typed one, as below,
  // sets it.
  a = CompleteValidAttr(table, {"rebuild_speed"}, "");
  EXPECT_EQ(a.candidates, (std::vector<std::string>{"low", "normal", "high"}));
  EXPECT_TRUE(a.no_file_completion && !a.no_space);
  a = CompleteValidAttr(table, {"rebuild_speed"}, "n");
  EXPECT_EQ(a.candidates, std::vector<std::string>{"normal"});
  EXPECT_TRUE(a.no_space);
  // With attribute and value both given nothing is left to offer, and file names are still kept
  // out.
  a = CompleteValidAttr(table, {"marker", "bad"}, "");
  EXPECT_TRUE(a.candidates.empty() && a.no_file_completion);
  EXPECT_EQ(GetAllMatchedPrefix({"ab", "b", "abc"}, "ab"), (std::vector<std::string>{"ab", "abc"}));
  // "d" comes first because the last candidate fills the gap left by "a".
  EXPECT_EQ(RemoveExistArgs({"a", "b", "c", "d"}, {"a"}), (std::vector<std::string>{"d", "b", "c"}));
}

TEST(Sizes, TheSizeGrammar) {
  struct Case {
    std::string text;
    std::string expected;  // bytes or the error
  };
  // The cases cover dropped commas, blanks before the unit, either letter case, decimal against
  // binary units, cut fractions and both sides of the 2^64 limit: 15EiB is 15 * 2^60 and fits,
  // 16EiB is 2^64 and does not.
  const Case cases[] = {
      {"100", "100"},
      {"1,024 KB", "1024000"},
      {"10G", "10000000000"},
      {"10GiB", "10737418240"},
      {"1.5 t", "1500000000000"},
      {"2b", "2"},
      {"1.9", "1"},
      {"0.5Ki", "512"},
      {"16EiB", "too large: 16EiB"},
      {"15EiB", "17293822569102704640"},
      {"-5G", "parsing \"\": invalid syntax"},
      {"G", "parsing \"\": invalid syntax"},
      {"1.2.3G", "parsing \"1.2.3\": invalid syntax"},
      {"5 xb", "unhandled size name: xb"},
  };
  for (const Case& c : cases) {
    auto p = ParseSize(c.text);
    EXPECT_EQ(p.ok() ? std::to_string(*p.value) : p.error, c.expected) << c.text;
  }
}

TEST(ServiceProgram, UnderTheProgramFilesFolder) {
  kalvo::testing::TempSysroot root;
  ::unsetenv("ProgramFiles");
  // With ProgramFiles unset, the path is expected to fall back to the folder on drive C.
  EXPECT_EQ(KalvoServerBin(), "C:\\Program Files\\Morvane\\bin\\kalvo_server.exe");
  std::string output;
  auto status = RunProgram(KalvoServerBin(), {"-v"}, output);
  // A program that is not there has to show up as status code 2.
  EXPECT_EQ(status.code(), 2u) << "not installed";
}

}  // namespace
}  // namespace kalvoctl::common
