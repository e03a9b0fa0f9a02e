/*
 * Exercises the event catalogue in three parts: loading it, rendering message templates, and
 * mapping drive and drive group states to event codes. The loading tests run in a temporary system
 * root, where a test either leaves the catalogue file out to get the built-in text or writes one
 * and calls load_event_catalogue. The rendering and state tests are plain function checks that
 * need no files. A log capture has to exist before the load whose messages it is asked about.
 */
#include "common/event_catalogue.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;

class EventCatalogueTest : public SysrootTest {
 protected:
  // Writes to the path the loader reads, inside the test's own root; a second call replaces the
  // text of the first.
  void catalogue_file(const std::string& text) {
    sysroot_.write(sysroot_.c("Program Files/Morvane/l10n/en-us.json"), text);
  }
};

TEST_F(EventCatalogueTest, BuiltInCatalogueIsCompleteAndCompact) {
  // The exact size is pinned, so an edit to the built-in text, even of one space, needs this
  // number changed with it.
  EXPECT_EQ(kBuiltinEventCatalogueSize, 13543u);
  LogCapture log;
  EventCatalogue c;
  ASSERT_TRUE(load_event_catalogue(c));
  EXPECT_TRUE(log.contains(spdlog::level::info, "No L10N file found, using built-in EN-US"));
  EXPECT_EQ(c.event_types.size(), 73u);
  // One map is by code and the other by key: equal sizes mean that no two keys share a code.
  EXPECT_EQ(c.event_catalogue.size(), 73u);
  const auto& legacy = c.event_catalogue.at("mv.raid.legacy");
  // Code 0 is a real entry: rows migrated from the old events table are stored with event type 0
  // and version 0.
  EXPECT_EQ(legacy.code(), 0u);
  EXPECT_EQ(legacy.severity(), "info");
  EXPECT_EQ(c.event_types.at(0).message, "");
  EXPECT_EQ(c.event_types.at(20000).severity, 50u);  // fatal
  EXPECT_EQ(c.event_types.at(10001).severity, 40u);  // critical
  EXPECT_EQ(c.event_types.at(10010).severity, 20u);  // warning
  for (std::uint64_t code : {0, 10006, 10019, 20030, 30007, 40001, 40012, 40013})
    EXPECT_TRUE(c.event_types.count(code)) << code;
}

TEST_F(EventCatalogueTest, EveryBuiltInPlaceholderIsANamedValue) {
  EventCatalogue c;
  ASSERT_TRUE(parse_event_catalogue(std::string(kBuiltinEventCatalogue, kBuiltinEventCatalogueSize), c));
  std::map<std::string, std::string> all;
  for (const char* k : {"avail_spare", "config_uuid", "ctlr_id", "curr_temp", "cx_new", "cx_old", "dg_id", "dg_inters",
                        "dg_offset", "dg_st", "drive_count", "error_code", "pd_id", "pd_ids", "replaynr", "spare_thresh",
                        "st_old", "threshold_temp", "threshold_wearout", "vd_id", "vd_offset", "vd_offsets",
                        "wearout"})
    all[k] = std::string("<") + k + ">";
  for (const auto& [code, type] : c.event_types) {
    // The inserted values look like "<pd_id>" and contain neither searched text, so a hit can come
    // only from the template.
    std::string text = render_event_message(type.message, all);
    EXPECT_EQ(text.find("???"), std::string::npos) << code << ": " << text;
    EXPECT_EQ(text.find("${"), std::string::npos) << code << ": " << text;
  }
  // The new state is fixed text of the template for each code; only the old one is passed in.
  EXPECT_EQ(render_event_message(c.event_types.at(20002).message, {{"dg_id", "1"}, {"st_old", "optimal"}}),
            "Drive Group 1 state has transitioned from optimal to degraded.");
  EXPECT_EQ(render_event_message(c.event_types.at(10000).message, {{"pd_id", "3"}, {"st_old", "online"}}),
            "Physical Drive 3 state has transitioned from online to unconfigure bad.");
}

TEST(EventRendering, PlaceholderRules) {
  const std::map<std::string, std::string> keys = {{"a", "1"}, {"evil", "${a}"}, {"b", ""}};
  struct Case {
    const char* in;
    const char* out;
  };
  // In "$${a}}" the first "$" and the last "}" belong to no placeholder and are copied, which
  // leaves "$1}". An empty name and an unclosed brace are copied as they stand.
  const Case cases[] = {
      {"x ${a} y", "x 1 y"},
      {"${missing}", "???"},
      {"${evil}", "${a}"},  // inserted text is not scanned again
      {"${} ${a", "${} ${a"},
      {"$${a}}", "$1}"},
      {"${b}${a}${a}", "11"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(render_event_message(c.in, keys), c.out) << c.in;
}

// A catalogue file is outside data: a template of any length renders in one
// pass (a backtracking matcher overflowed the stack here).
TEST(EventRendering, AMegabyteTemplate) {
  const std::string open_only = "${" + std::string(1 << 20, 'x');
  EXPECT_EQ(render_event_message(open_only, {}), open_only);
  const std::string closed = "${" + std::string(1 << 20, 'x') + "} ${a}";
  EXPECT_EQ(render_event_message(closed, {{"a", "1"}}), "??? 1");
}

TEST_F(EventCatalogueTest, FileReplacesTheBuiltInCatalogueWhole) {
  catalogue_file(R"({"mv.raid.pd.created":{"code":10007,"severity":"Warning",
      "messages":{"0":"old ${pd_id}","2":"new ${pd_id}"}}})");
  EventCatalogue c;
  ASSERT_TRUE(load_event_catalogue(c));
  // One entry, not 73 or more: the file is not merged with the built-in catalogue.
  ASSERT_EQ(c.event_types.size(), 1u);
  const EventTypeInfo& t = c.event_types.at(10007);
  // The highest version number wins, and the gap at 1 does no harm.
  EXPECT_EQ(t.message_version, 2u);
  EXPECT_EQ(t.message, "new ${pd_id}");
  EXPECT_EQ(t.severity, 10u) << "severity texts are case-sensitive";
  EXPECT_EQ(c.event_catalogue.at("mv.raid.pd.created").severity(), "Warning");
  EXPECT_EQ(c.event_catalogue.at("mv.raid.pd.created").messages().size(), 2u);
}

TEST_F(EventCatalogueTest, BrokenCatalogueFilesAreRefusedWithoutFallback) {
  // Besides the cut-off text, the comment and the top-level array, each case spoils one field of a
  // valid entry: the code, the severity, a version key such as "02", or the messages.
  const char* broken[] = {
      "{",
      R"({"k":{"severity":"info","messages":{"0":""}}})",
      R"({"k":{"code":-1,"severity":"info","messages":{"0":""}}})",
      R"({"k":{"code":"1","severity":"info","messages":{"0":""}}})",
      R"({"k":{"code":1,"severity":3,"messages":{"0":""}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"x":""}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"02":""}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"0":5}}})",
      R"({"k":{"code":1,"severity":"info"}})",
      R"(/* comment */ {})",
      "[]",
  };
  for (const char* text : broken) {
    catalogue_file(text);
    // Made anew for each text, so that an earlier failure's message cannot satisfy this pass.
    LogCapture log;
    EventCatalogue c;
    EXPECT_FALSE(load_event_catalogue(c)) << text;
    EXPECT_TRUE(log.contains(spdlog::level::err, "Parsing L10N json file failed: ")) << text;
  }
  std::filesystem::remove(sysroot_.c("Program Files/Morvane/l10n/en-us.json"));
  EventCatalogue c;
  EXPECT_TRUE(load_event_catalogue(c));
  EXPECT_EQ(c.event_types.size(), 73u);
}

TEST(EventCodes, StateTables) {
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_ONLINE), 10004);
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_FAILED), 10001);
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_OFFLINE), 10002);
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_REBUILD), 10005);
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_MISSING), 10003);
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_UNCONFIGURED_GOOD), 10006);
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_UNCONFIGURED_BAD), 10000);
  // A state without an event gives -1, which is no code: passed on to add_event it would turn into
  // the largest unsigned number and be refused.
  EXPECT_EQ(pd_state_event_code(kvapi::PDS_HOTSPARE), -1);
  EXPECT_EQ(pd_state_event_code(static_cast<kvapi::PhysicalDriveState>(0)), -1);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_OFFLINE), 20001);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_OPTIMAL), 20005);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_DEGRADED), 20002);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_PARTIALLY_DEGRADED), 20004);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_RECOVERY), 20006);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_FAILED), 20000);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_INIT), 20007);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_RESYNC), 20008);
  EXPECT_EQ(dg_state_event_code(kvapi::DGS_RESCUE), 20003);
  EXPECT_EQ(dg_state_event_code(static_cast<kvapi::DriveGroupState>(0)), -1);
}

}  // namespace
}  // namespace kalvo
