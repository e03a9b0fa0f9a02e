/*
 * Runs the edit commands through the fixture and checks exit code, output and the edit requests
 * that reached the server. SetUp stores the replies the drive tests need; tests that send a drive
 * group or config edit add that reply before their first Run. Requests pile up over the runs of
 * one test, so counts and indexes include earlier commands. The key tests also check that a typed
 * key stays out of the error text and the log.
 */
#include <gtest/gtest.h>

#include "internal/subcmd/edit/edit_records.h"
#include "testing/command_fixture.h"
#include "testing/golden.h"

namespace kalvoctl::edit {
namespace {

using testing::Text;

class EditTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The gap at 2 is used below: 0-2 is a proper range of ids, yet fails because DG2 does not
    // exist.
    server_.Reply("DriveGroupListID", Text<::kvapi::DriveGroupListIDReply>("dg_ids: [0, 1, 3]"));
    server_.Reply("PhysicalDriveEdit", ::kvapi::PhysicalDriveEditReply());
  }
  std::vector<::kvapi::PhysicalDriveEditRequest> Edits() {
    return server_.RequestsOf<::kvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit");
  }
};

TEST_F(EditTest, ArgumentErrorsSendNoEdit) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string first_line;
  };
  // The hotspare rows take two ways: 7 is outside 0 to 3 and is judged as a word, while 0-2
  // expands and fails at 2. The last row has a good GUID but no answer waiting in the prompter, so
  // reading the key fails.
  const Case cases[] = {
      {{"edit", "dg", "0", "rebuild_speed"}, 3, "Edit drive group failed: Requires exactly 3 argument(s)"},
      {{"edit", "dg", "x", "rebuild_speed", "high"}, 3,
       "Edit drive group failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"edit", "dg", "0", "rebuild_speed", "fast"}, 3,
       "Edit drive group failed: Invalid rebuild_speed value: fast (Expects: [low normal high])"},
      {{"edit", "dg", "0", "speed", "high"}, 3, "Edit drive group failed: Unknown attribute: speed (Expects: "},
      {{"edit", "pd", "0", "marker"}, 3, "Edit physical drive failed: Requires at least 3 argument(s)"},
      {{"edit", "pd", "32", "marker", "bad"}, 3, "Edit physical drive failed: Specified PD ID incorrect format: "},
      {{"edit", "pd", "0", "hotspare", "7"}, 3,
       "Edit physical drive failed: Invalid hotspare value: 7 (Expects: [none global 0 1 3])"},
      {{"edit", "pd", "0", "hotspare", "0-2"}, 3, "Edit physical drive failed: Invalid hotspare value: 2"},
      {{"edit", "pd", "0", "marker", "broken"}, 3, "Edit physical drive failed: Invalid marker value: broken"},
      {{"edit", "config"}, 3, "Edit config failed: Requires at least 1 argument(s)"},
      {{"edit", "config", "led", "x"}, 5, "Edit config failed: Unknown config:  led"},
      {{"edit", "config", "sed"}, 3, "Edit config failed: Requires at least 2 argument(s)"},
      {{"edit", "config", "sed", "nqn.a", "b"}, 3, "Edit config failed: Requires exactly 2 argument(s)"},
      {{"edit", "config", "sed", "eui.a"}, 9, "Edit config failed: Invalid GUID: eui.a"},
      {{"edit", "config", "sed", "file"}, 3, "Edit config failed: Requires exactly 3 argument(s)"},
      {{"edit", "config", "sed", "nqn.a"}, 3, "Edit config failed: Failed to read key"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.words);
    EXPECT_EQ(o.code, c.code) << c.words.back();
    const std::string line = o.err.substr(0, o.err.find('\n'));
    // Compared as a prefix, since some rows leave off the end of the message, such as the list of
    // attributes.
    EXPECT_TRUE(line.starts_with(c.first_line)) << line;
  }
  // Methods() would not do here: the drive check asks the server for the group ids before it
  // refuses a value, so just the edit methods are looked at.
  EXPECT_TRUE(Edits().empty());
  EXPECT_TRUE(server_.RequestsOf<::kvapi::DriveGroupEditRequest>("DriveGroupEdit").empty());
  EXPECT_TRUE(server_.RequestsOf<::kvapi::ConfigEditRequest>("ConfigEdit").empty());
}

TEST_F(EditTest, DriveGroupValueAsTyped) {
  server_.Reply("DriveGroupEdit", ::kvapi::DriveGroupEditReply());
  Outcome o = Run({"edit", "dg", "0", "locating", "start"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "Edit drive group successfully.\n");
  auto requests = server_.RequestsOf<::kvapi::DriveGroupEditRequest>("DriveGroupEdit");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].attr(), "locating");
  EXPECT_EQ(requests[0].val(), "start");
}

TEST_F(EditTest, PhysicalDrivesOneRequestEach) {
  // One request for each of three drives; the group words 0-1 and 3 are joined to the value
  // "0,1,3", the same in all three.
  Outcome o = Run({"edit", "pd", "0-2", "hotspare", "0-1", "3"});
  EXPECT_EQ(o.code, 0) << o.err;
  auto edits = Edits();
  ASSERT_EQ(edits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(edits[i].pd_id(), static_cast<int>(i));
    EXPECT_EQ(edits[i].attr(), "hotspare");
    EXPECT_EQ(edits[i].val(), "0,1,3");
  }
  Run({"edit", "pd", "0", "hotspare", "global"});
  Run({"edit", "pd", "0,0", "marker", "bad"});
  edits = Edits();
  // Three from before, one for global and two for 0,0, which keeps its duplicate.
  ASSERT_EQ(edits.size(), 6u);
  EXPECT_EQ(edits[3].val(), "global");
  EXPECT_EQ(edits[4].pd_id(), 0);
  EXPECT_EQ(edits[5].pd_id(), 0);
  // The text is compared whole, which fixes the order of the two lists, the indent, and null for
  // the list without entries.
  EXPECT_EQ(Run({"edit", "pd", "0", "marker", "bad", "--format", "json"}).out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"SuccessfulPdIds\": [\n"
            "            0\n        ],\n        \"FailedPdIds\": null\n    }\n}\n");
}

TEST_F(EditTest, ABatchGoesOnAfterAFailedDrive) {
  // The failure holds for the calls that follow. The command ends with 1001, the code of a partial
  // failure, and not with the 5 of a single drive.
  server_.Fail("PhysicalDriveEdit", 5, "PD not found");
  Outcome o = Run({"edit", "pd", "4-5", "locating", "start"});
  EXPECT_EQ(o.code, 1001);
  EXPECT_EQ(o.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD4 failed: PD not found\nEdit physical drive PD5 failed: PD not found\n");
  // Two requests show that PD5 was sent after PD4 had failed; the JSON run below would add a
  // third.
  EXPECT_EQ(Edits().size(), 2u);
  EXPECT_GOLDEN("edit_pd_failed_json.txt", Run({"edit", "pd", "4", "locating", "stop", "--format", "json"}).out);
}

TEST_F(EditTest, SedKeyTypedUnechoed) {
  server_.Reply("ConfigEdit", ::kvapi::ConfigEditReply());
  // Must be queued before Run, which takes it when the command asks for the key.
  prompter_->Add(std::string("s3cr3t-key"));
  Outcome o = Run({"edit", "config", "sed", "nqn.drive"});
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(prompter_->asked().size(), 1u);
  EXPECT_EQ(prompter_->asked()[0].message, "Enter Key: ");
  EXPECT_EQ(o.err.find("s3cr3t"), std::string::npos);
  const std::string log = kalvo::testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvoctl.log"));
  // Without this check the next one would prove little, as an empty log holds no key either.
  EXPECT_NE(log.find("edit config sed nqn.drive"), std::string::npos) << "the command line is logged";
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << "the key is not";
  auto requests = server_.RequestsOf<::kvapi::ConfigEditRequest>("ConfigEdit");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type(), ::kvapi::CT_SED);
  EXPECT_EQ(requests[0].sed_conf().key_map().at("nqn.drive").range_key().at(0), "s3cr3t-key");
}

TEST_F(EditTest, SedKeyFiles) {
  server_.Reply("ConfigEdit", ::kvapi::ConfigEditReply());
  // Mixes line ends, has an empty line and blanks around commas, and names nqn.a twice: three
  // entries give two keys, and the later nqn.a wins.
  sysroot_.write(sysroot_.c("keys/keys.txt"), "nqn.a ,key one\r\n\r\nt10.b , k2\nnqn.a,replaced\n");
  Outcome o = Run({"edit", "config", "sed", "file", "C:\\keys\\keys.txt"});
  EXPECT_EQ(o.code, 0) << o.err;
  auto requests = server_.RequestsOf<::kvapi::ConfigEditRequest>("ConfigEdit");
  ASSERT_EQ(requests.size(), 1u);
  const auto& keys = requests[0].sed_conf().key_map();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("nqn.a").range_key().at(0), "replaced");
  EXPECT_EQ(keys.at("t10.b").range_key().at(0), "k2");

  const std::string no_comma = "C:\\bad.txt";
  sysroot_.write(sysroot_.c("bad.txt"), "nqn.secret-line-text\n");
  Outcome bad = Run({"edit", "config", "sed", "file", no_comma});
  EXPECT_EQ(bad.code, 3);
  EXPECT_NE(bad.err.find("line 1 of " + no_comma), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("secret-line-text"), std::string::npos) << "the line is never repeated";
  const std::string eui = "eui.txt";  // relative: the system drive's root
  sysroot_.write(sysroot_.c("eui.txt"), "eui.1,k\n");
  EXPECT_TRUE(Run({"edit", "config", "sed", "file", eui}).err.starts_with(
      "Edit config failed: Invalid GUID: eui.1: " + eui + "\n"));
  // Still the one request of the good file: neither bad file led to another.
  EXPECT_EQ(server_.RequestsOf<::kvapi::ConfigEditRequest>("ConfigEdit").size(), 1u);
}

TEST_F(EditTest, AKeyFileIsAWindowsPathAndAMissingOneIsNamed) {
  // A host path outside the system drive is not this host's file: it maps
  // below the system drive, where there is none.
  const std::string host = sysroot_.write(sysroot_.path() / "host-keys.txt", "nqn.a,k\n").string();
  Outcome o = Run({"edit", "config", "sed", "file", host});
  EXPECT_EQ(o.code, 3);
  // The two system texts differ: here a directory on the way is lacking, in the second run just
  // the file in an existing root.
  EXPECT_TRUE(o.err.starts_with("Edit config failed: open " + host + ": The system cannot find the path specified.: " +
                                 host + "\n"))
      << o.err;
  o = Run({"edit", "config", "sed", "file", "C:\\none.txt"});
  EXPECT_TRUE(o.err.starts_with(
      "Edit config failed: open C:\\none.txt: The system cannot find the file specified.: C:\\none.txt\n"))
      << o.err;
  EXPECT_TRUE(server_.RequestsOf<::kvapi::ConfigEditRequest>("ConfigEdit").empty());
}

}  // namespace
}  // namespace kalvoctl::edit
