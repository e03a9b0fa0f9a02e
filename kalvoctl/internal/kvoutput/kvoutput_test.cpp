/*
 * Pins down the texts users see: formatted messages, result lines, the JSON envelope, sizes, drive
 * states and tables. Short texts are compared in place, while longer output is collected into one
 * string and compared with a golden file. A deliberate change to wording or layout therefore needs
 * the matching golden file changed too. Commands write into string streams, which keeps standard
 * output and standard error apart.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "internal/kvoutput/result.h"
#include "internal/kvoutput/sprintf.h"
#include "internal/kvoutput/states.h"
#include "internal/kvoutput/table.h"
#include "testing/golden.h"

namespace kalvoctl::kvoutput {
namespace {

// Besides ordinary conversions, the cases fix what happens on a mismatch: a missing argument or a
// wrong type leaves a visible "%!d(...)" mark in the text and does not throw. In the width case,
// 12.3456 is rounded to two decimals, and the minimum width of 2 has no effect.
TEST(Sprintf, PrintfConversionsAndDefaultValues) {
  struct Case {
    std::string actual, expected;
  };
  const std::vector<std::string> prefixes{"nqn.", "/dev/nvme"};
  const Case cases[] = {
      {Sprintf("Out of range: Min=%d, Max=%d, Input=%d", 0u, 31u, -1), "Out of range: Min=0, Max=31, Input=-1"},
      {Sprintf("Invalid prefix: %s (Expects: %v)", "NQN.x", prefixes), "Invalid prefix: NQN.x (Expects: [nqn. /dev/nvme])"},
      {Sprintf("%v and %v", std::vector<int>{0, 1, 2}, std::vector<std::string>{}), "[0 1 2] and []"},
      {Sprintf("%2.2f%%", 12.3456), "12.35%"},
      {Sprintf("%v|%-5s|%5s|%x|%04d", 7, "ab", "ab", 255, 42), "7|ab   |   ab|ff|0042"},
      {Sprintf("%d left %d", 1), "1 left %!d(MISSING)"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("100%% %v", true), "100% true"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The verb comes from the parent's name, so a command right under the root gets "Kalvoctl" and the
// root itself, having no parent, gets an empty verb.
TEST(CommandTexts, VerbAndObjectFromTheCanonicalNames) {
  EXPECT_EQ((CommandInfo{"physical_drive", "create"}.VerbText()), "Create");
  EXPECT_EQ((CommandInfo{"drive_group", "icreate"}.VerbText()), "Icreate");
  EXPECT_EQ((CommandInfo{"version", "kalvoctl"}.VerbText()), "Kalvoctl");
  EXPECT_EQ((CommandInfo{"kalvoctl", ""}.VerbText()), "");
  EXPECT_EQ((CommandInfo{"consistency_check", "set"}.ObjectText()), "consistency check");
  EXPECT_EQ((CommandInfo{"a_b_c_d_e", "x"}.ObjectText()), "a b c d_e") << "only the first three";
}

// The output member holds references to the two streams, so they are declared first and live as
// long as it does. Each case makes a new one to start with empty streams and the default format.
struct Streams {
  std::ostringstream out, err;
  Output output{out, err};
};

struct Entry {
  std::string Name;
  std::int64_t Count;
};
// Found by the JSON library through the namespace of Entry, which is what lets the typed
// OutputCommandResult convert it. The keys keep this order because Json is the ordered variant.
void to_json(Json& json, const Entry& e) { json = Json{{"Name", e.Name}, {"Count", e.Count}}; }

// Every way a command reports, one after another, as the user sees it.
TEST(CommandResult, ResultLinesAndJsonEnvelopes) {
  CommandInfo create_dg{"drive_group", "create"};
  std::string transcript;
  // Standard error is put first in every section, whatever order the command wrote in; the
  // transcript does not show how the two streams interleave.
  auto record = [&](const std::string& title, Streams& s) {
    transcript += "== " + title + "\n-- stderr\n" + s.err.str() + "-- stdout\n" + s.out.str();
  };
  {
    Streams s;
    std::function<void(Output&, const CommandInfo&, const Entry&)> printer =
        [](Output& o, const CommandInfo& c, const Entry& e) {
          // The printer reports through the same result line, so standard error gets two lines,
          // the general one and then one named "DG0", and standard output stays empty.
          PrintCommandResult(o, c, Status(), Sprintf("DG%d", e.Count));
        };
    OutputCommandResult<Entry>(s.output, create_dg, Status(), Entry{"x", 0}, printer);
    record("default, success, with a printer", s);
  }
  {
    Streams s;
    s.output.format = "json";
    OutputCommandResult<Entry>(s.output, create_dg, Status(), Entry{"<a> & \"b\"", 3}, {});
    record("json, success, escaped", s);
  }
  {
    Streams s;
    s.output.format = "json";
    // No result is passed, so "Result" must appear as null and not be left out.
    OutputCommandResult(s.output, CommandInfo{"physical_drive", "list"},
                        Status(kUnavailable, "Service not activated"));
    record("json, a failed request", s);
  }
  {
    Streams s;
    // In the default format a failure without a result leaves standard output empty; the message
    // goes to standard error only.
    OutputCommandResult(s.output, CommandInfo{"physical_drive", "list"},
                        Status(kUnavailable, "Service not activated"));
    record("default, a failed request", s);
  }
  {
    Streams s;
    s.output.format = "json";
    // The entry becomes an object through the to_json of FailedIdStatus, inside an array even
    // though there is just one.
    Json failed = Json::array({FailedIdStatus{1, 5, "not found"}});
    Json result = Json::array();
    result.push_back(Json{{"Deleted", Json::array({0, 2})}, {"Failed", failed}});
    // The status is a failure, yet the result is passed as well: ids 0 and 2 were deleted and 1
    // was not, and a script reading the JSON needs both lists.
    OutputCommandResult(s.output, CommandInfo{"virtual_drive", "delete"},
                        CommandPartialError("%d of %d failed", 1, 3), &result);
    record("json, partial failure keeps the result", s);
  }
  {
    Streams s;
    s.output.format = "json";
    // Neither byte can occur in valid UTF-8. The JSON library's default is to throw on them, which
    // would cost the user the whole output.
    Json result = Json{{"Model", std::string("bad \xff\xfe utf8")}, {"Empty", Json::array()}};
    OutputCommandResult(s.output, CommandInfo{"physical_drive", "describe"}, Status(), &result);
    record("json, invalid UTF-8 replaced", s);
  }
  EXPECT_GOLDEN("result_lines.txt", transcript);
}

// The helpers print and hand back the same status, so a command can report and return in one
// statement. Each has its own code, though the printed lines share one form.
TEST(CommandResult, PrintHelpersReturnTheirStatus) {
  Streams s;
  CommandInfo info{"drive_group", "create"};
  EXPECT_EQ(PrintSyntaxError(s.output, info, "Invalid mode %s", "RAID7").code(), kInvalidArgument);
  EXPECT_EQ(PrintOperationCanceled(s.output, info, "operation canceled").code(), kCancelled);
  EXPECT_EQ(PrintGeneralError(s.output, info, "device %s missing", "x").code(), kFailedPrecondition);
  EXPECT_EQ(s.err.str(),
            "Create drive group failed: Invalid mode RAID7\n"
            "Create drive group failed: operation canceled\n"
            "Create drive group failed: device x missing\n");
  EXPECT_EQ(s.out.str(), "");
}

TEST(Sizes, SiAndIecTexts) {
  // Mostly values at or next to a change of unit or of digits, such as 999 and 1000, along with
  // zero and the largest 64-bit number.
  const std::uint64_t counts[] = {0,          9,           10,          999,
                                  1000,       999999,      1000000,     16000000000ull,
                                  1073741824, 1500000000000ull, 999999999999999ull, 18446744073709551615ull};
  std::string text;
  for (std::uint64_t c : counts)
    text += std::to_string(c) + " = " + SizeText(c, SizeUnits::kSI) + " | " + SizeText(c, SizeUnits::kIEC) + "\n";
  EXPECT_GOLDEN("sizes.txt", text);
  // Rounding happens after the unit is chosen, so a value just below the next unit shows as 1000
  // of the smaller one.
  EXPECT_EQ(SizeText(999999999999999ull), "1000 TB");
  // 1,500,000,000,000 divided by 2^40 is about 1.36, shown with one decimal.
  EXPECT_EQ(SizeText(1500000000000ull, SizeUnits::kIEC), "1.4 TiB");
}

// Only the part up to the first underscore is removed; later ones stay. A state number without a
// name is shown as the number, and an end position of zero gives 0.00% where a division would have
// no answer.
TEST(States, TransformStateAndUnknownNumbers) {
  EXPECT_EQ(TransformState("PDS_UNCONFIGURED_GOOD"), "UNCONFIGURED_GOOD");
  EXPECT_EQ(TransformState("DGS_PARTIALLY_DEGRADED"), "PARTIALLY_DEGRADED");
  EXPECT_EQ(PhysicalDriveStateText(77), "77");
  EXPECT_EQ(ProgressText(1, 0), "0.00%") << "no end position yet";
  EXPECT_EQ(ProgressText(1, 3), "33.33%");
}

// Drives and groups in the states whose texts differ, in one table.
TEST(States, StateTable) {
  std::vector<Row> rows;
  // Every drive stands at position 250 of 1000, so differences between the rows come from the
  // states and group ids alone.
  auto pd = [&](int id, kvapi::PhysicalDriveState st, kvapi::DriveGroupState dg_st, int dg, int rebuilding) {
    kvapi::PhysicalDriveAbstract p;
    p.set_pd_id(id);
    p.set_state(st);
    p.set_dg_state(dg_st);
    p.set_dg_id(dg);
    p.set_rebuilding_dg_id(rebuilding);
    p.set_rebuild_cur_pos(250);
    p.set_rebuild_end_pos(1000);
    StateTexts t = GetPDAState(p);
    rows.push_back({std::string("PD") + std::to_string(id), t.state, t.progress, t.status});
  };
  pd(0, kvapi::PDS_ONLINE, kvapi::DGS_OPTIMAL, 0, -1);
  pd(1, kvapi::PDS_REBUILD, kvapi::DGS_RECOVERY, 0, 0);
  // This drive belongs to group 1 while group 0 is the one rebuilding, unlike the rows around it,
  // where the two ids agree.
  pd(2, kvapi::PDS_REBUILD, kvapi::DGS_RECOVERY, 1, 0);
  pd(3, kvapi::PDS_REBUILD, kvapi::DGS_RESCUE, 1, 1);
  pd(4, kvapi::PDS_REBUILD, kvapi::DGS_RESYNC, 1, 1);
  pd(5, kvapi::PDS_REBUILD, kvapi::DGS_DEGRADED, 1, 1);
  auto dg = [&](int id, kvapi::DriveGroupState st, int rebuilding, bool cc_running, bool cc_error,
                std::uint64_t end) {
    kvapi::DriveGroupAbstract d;
    d.set_dg_id(id);
    d.set_state(st);
    d.set_rebuilding_dg_id(rebuilding);
    d.set_cc_running(cc_running);
    d.set_cc_error(cc_error);
    d.set_sync_cur_pos(1);
    d.set_sync_end_pos(end);
    StateTexts t = GetDGAState(d);
    rows.push_back({std::string("DG") + std::to_string(id), t.state, t.progress, t.status});
  };
  dg(0, kvapi::DGS_OPTIMAL, -1, true, false, 8);
  // The consistency check is running and has an error as well; the next row has the error without
  // the run.
  dg(1, kvapi::DGS_OPTIMAL, -1, true, true, 8);
  dg(2, kvapi::DGS_DEGRADED, -1, false, true, 8);
  dg(3, kvapi::DGS_RECOVERY, 3, false, false, 8);
  dg(0, kvapi::DGS_INIT, 3, false, false, 8);
  // A resync whose end position is still zero, the table's counterpart of ProgressText(1, 0).
  dg(1, kvapi::DGS_RESYNC, 1, false, false, 0);
  std::ostringstream out;
  PrintTable(out, {"NAME", "STATE", "PROGRESS", "STATUS"}, rows);
  EXPECT_GOLDEN("state_table.txt", out.str());
}

TEST(Tables, RowCountFromFourRowsAlignmentAndWrapping) {
  std::vector<Row> rows = {
      {std::int64_t{0}, "nqn.2014-08.org.nvmexpress:uuid:0001", true, "ONLINE"},
      {std::int64_t{12}, "naa.5000c500a1b2c3d4", false, "UNCONFIGURED_GOOD"},
      {std::int64_t{-1}, "kalvo.fake:disk", false, "MISSING"},
  };
  std::ostringstream three, four, wrapped, lined;
  PrintTable(three, {"PD_ID", "GUID", "LOCATING", "STATE"}, rows);
  // Added after the first table is printed, so the two differ only by this row, the one that
  // brings in the count. Its text has 13 characters in 16 bytes, so padding by bytes would shift
  // the columns after it.
  rows.push_back({std::int64_t{1234567}, "Ünïcode wïdth", true, "OFFLINE"});
  PrintTable(four, {"PD_ID", "GUID", "LOCATING", "STATE"}, rows);
  // At a width of 12 the first text can break at its spaces, but the 21-letter word has none and
  // must not be cut.
  PrintTable(wrapped, {"ID", "DESCRIPTION", "NOTE"},
             {{std::int64_t{1}, "a long text that breaks at its spaces", "x"},
              {std::int64_t{2}, "averyveryverylongword stays whole", "y"}},
             12);
  PrintTable(lined, {"A", "B"}, {{"1", "2"}, {"3", "4"}}, 0, true);
  EXPECT_GOLDEN("table_3_rows.txt", three.str());
  EXPECT_GOLDEN("table_4_rows.txt", four.str());
  EXPECT_GOLDEN("table_wrapped.txt", wrapped.str());
  EXPECT_GOLDEN("table_row_lines.txt", lined.str());
  EXPECT_EQ(three.str().find("(3)"), std::string::npos);
  EXPECT_NE(four.str().find("PD ID (4)"), std::string::npos);
}

}  // namespace
}  // namespace kalvoctl::kvoutput
