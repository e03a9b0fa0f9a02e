/*
 * Exercises the hot-spare lists with test drives instead of hardware. The fixture makes drives and
 * keeps them in pds_, the tests pass them to a manager, and the outcome is read from the drives'
 * flags and states, the manager's maps and the configuration record. expect_consistent compares
 * the maps with each other after changes. The last tests go the other way and rebuild the lists
 * from the record, once after a trip through the file.
 */
#include "drives/hotspare_manager.h"

#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "log_capture.h"

namespace kalvo {
namespace {

using testing::LogCapture;
using testing::TestDrive;
using DgIds = HotspareManager::DgIdSet;
using Guids = HotspareManager::GuidSet;

// Serves both as the default drive size and as the usual request, so a default drive just
// qualifies.
constexpr std::uint64_t kSectors = 1000;

class HotspareTest : public testing::DriveGroupTest {
 protected:
  // A drive in no group with `sectors` data sectors, entered in `pds_`.
  std::shared_ptr<TestDrive> drive(const std::string& guid, std::uint64_t sectors = kSectors) {
    // Ids count up from 0 within a test, so the first drive logs as PD0; the warning checked below
    // relies on that.
    auto pd = std::make_shared<TestDrive>(testing::test_drive_config(next_id_++, guid));
    pd->set_geometry(1, sectors);
    // With no group and no spare flag the state comes out as PDS_UNCONFIGURED_GOOD, the starting
    // point the tests assume.
    pd->update_state(kPdDerive);
    pds_[guid] = pd;
    return pd;
  }
  kvapi::KalvoConfig& record() { return get_config()->record(); }
  // Reads a group's guids from the record, not from the manager. The "<absent>" marker tells a
  // group without an entry from one whose entry is empty, which gives an empty vector.
  std::vector<std::string> stored(int dg_id) {
    const auto& lists = record().hotspares();
    auto it = lists.find(dg_id);
    if (it == lists.end()) return {"<absent>"};
    return {it->second.pd_guids().begin(), it->second.pd_guids().end()};
  }
  // The lists agree with each other and with the drives' flags.
  void expect_consistent(const HotspareManager& m) {
    // Each link is followed both ways, since a one-sided update would pass a check in one
    // direction. at() throws when the other map lacks the key, which also fails the test. Emptied
    // lists pass, having no guids to look up.
    for (const auto& [guid, dgs] : m.spare_dgs()) {
      EXPECT_TRUE(m.spare_pds().count(guid)) << guid;
      for (int dg : dgs) EXPECT_TRUE(m.dg_spares().at(dg).count(guid)) << guid << " dg " << dg;
    }
    for (const auto& [dg, guids] : m.dg_spares())
      for (const auto& guid : guids) EXPECT_TRUE(m.spare_dgs().at(guid).count(dg)) << guid << " dg " << dg;
    for (const auto& [guid, pd] : m.spare_pds()) {
      EXPECT_TRUE(m.spare_dgs().count(guid)) << guid;
      EXPECT_TRUE(pd->flags() & kvapi::PDF_HOTSPARE) << guid;
    }
  }

  PdMap pds_;
  HotspareManager manager_;
  int next_id_ = 0;
};

TEST_F(HotspareTest, SetPdDgsMakesASpareOfEachGroupAndAddsToWhatItServes) {
  auto pd = drive("a");
  manager_.set_pd_dgs(pd, {2, 0});
  // The second call must add to the first: {0, 2} and {1} give {0, 1, 2}.
  manager_.set_pd_dgs(pd, {1});
  EXPECT_EQ(pd->state(), kvapi::PDS_HOTSPARE);
  DgIds dgs;
  ASSERT_EQ(manager_.get_pd_dgs("a", dgs), 0);
  EXPECT_EQ(dgs, (DgIds{0, 1, 2}));
  expect_consistent(manager_);

  manager_.remove_pd("a");
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(pd->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_TRUE(manager_.spare_pds().empty());
  EXPECT_TRUE(manager_.spare_dgs().empty());
  for (int dg : {0, 1, 2}) EXPECT_TRUE(manager_.dg_spares().at(dg).empty());  // emptied lists stay
}

TEST_F(HotspareTest, SetPdDgsWithNoGroupMakesNoSpare) {
  // Has to exist before the call whose warning it is to catch.
  LogCapture log;
  auto pd = drive("a");
  manager_.set_pd_dgs(pd, {});
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(pd->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_TRUE(manager_.spare_pds().empty());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "PD0: no drive group given; not made a hotspare")) << log.dump();
}

TEST_F(HotspareTest, NonSparesAreLeftAlone) {
  auto pd = drive("a");
  // Set behind the manager's back, so remove_pd finds no entry and returns before mark_spare. Had
  // it gone on, PDF_HOTSPARE would be cleared and only PDF_LOCATING left.
  pd->set_flags(kvapi::PDF_HOTSPARE | kvapi::PDF_LOCATING);  // flagged, but on no list
  manager_.remove_pd("a");
  EXPECT_EQ(pd->flags(), kvapi::PDF_HOTSPARE | kvapi::PDF_LOCATING);

  // The 7 is a value no call here would produce, so finding it again proves the output was not
  // written.
  DgIds dgs{7};
  EXPECT_EQ(manager_.get_pd_dgs("a", dgs), -2);
  EXPECT_EQ(dgs, DgIds{7});
  manager_.remove_dg(3);  // no list
  EXPECT_TRUE(manager_.dg_spares().empty());
}

// Which spares are offered, by lists, states and sizes.
TEST_F(HotspareTest, FindCandidates) {
  struct Spare {
    std::string guid;
    DgIds dgs;
    std::uint64_t sectors = kSectors;
    bool missing = false;
  };
  struct Case {
    const char* name;
    std::vector<Spare> spares;
    std::vector<std::string> removed;  // remove_pd after the set-up
    int dg_id;
    std::uint64_t required;
    int result;
    // The two kinds of -2 differ here: {"old"} means neither the group's list nor the global one
    // exists, {} means a list was searched and no drive on it qualified.
    Guids candidates;  // the output; {"old"} when left as it was
  };
  // In the emptied case, removing "a" leaves group 0 with an empty list, so the search moves on to
  // "g". In the missing case "a" is still listed, so "g" stays hidden and the result is -2. The
  // size limit is inclusive: for 500 required sectors, 500 passes and 499 fails.
  const Case cases[] = {
      {"no list at all", {}, {}, 0, kSectors, -2, {"old"}},
      {"only another group's list", {{"a", {1}}}, {}, 0, kSectors, -2, {"old"}},
      {"global list serves a group without one", {{"a", {-1}}}, {}, 0, kSectors, 0, {"a"}},
      {"dedicated missing spare hides the global one",
       {{"a", {0}, kSectors, true}, {"g", {-1}}}, {}, 0, kSectors, -2, {}},
      {"dedicated list emptied: global searched", {{"a", {0}}, {"g", {-1}}}, {"a"}, 0, kSectors, 0, {"g"}},
      {"dedicated before global", {{"a", {0}}, {"g", {-1}}}, {}, 0, kSectors, 0, {"a"}},
      {"equal size qualifies, one fewer does not",
       {{"eq", {0}, 500}, {"less", {0}, 499}}, {}, 0, 500, 0, {"eq"}},
      {"too small everywhere", {{"a", {0}, 10}}, {}, 0, 11, -2, {}},
      {"ascending guid order", {{"b2", {0}}, {"a9", {0}}}, {}, 0, kSectors, 0, {"a9", "b2"}},
      {"global list itself", {{"g", {-1}}}, {}, -1, kSectors, 0, {"g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, because lists left by an earlier one would change which list
    // is searched.
    HotspareManager m;
    pds_.clear();
    for (const Spare& s : c.spares) {
      auto pd = drive(s.guid, s.sectors);
      // Removed before it becomes a spare, so marking it must not turn a missing drive into one
      // that is offered.
      if (s.missing) pd->hot_removed();
      m.set_pd_dgs(pd, s.dgs);
    }
    for (const auto& guid : c.removed) m.remove_pd(guid);
    Guids out{"old"};
    EXPECT_EQ(m.find_candidates(c.dg_id, c.required, out), c.result);
    EXPECT_EQ(out, c.candidates);
    expect_consistent(m);
  }
}

// The spares of a list are offered and stored in plain byte order of their
// GUIDs: capitals before small letters, a prefix first, bytes above 0x7f last.
TEST_F(HotspareTest, GuidsAreInPlainByteOrder) {
  // std::string compares bytes as unsigned, so "\xff" sorts last even where char is signed. The
  // drives are added in another order below, so insertion order cannot pass for sorting.
  const std::vector<std::string> in_byte_order{"Z", "a", "a9", "b2", "\xff"};
  for (const char* guid : {"a9", "\xff", "a", "Z", "b2"}) manager_.set_pd_dgs(drive(guid), {0});
  Guids candidates;
  ASSERT_EQ(manager_.find_candidates(0, kSectors, candidates), 0);
  EXPECT_EQ(std::vector<std::string>(candidates.begin(), candidates.end()), in_byte_order);
  manager_.save();
  EXPECT_EQ(stored(0), in_byte_order);
}

TEST_F(HotspareTest, RemoveDgKeepsSparesOfOtherGroups) {
  auto shared = drive("shared");
  auto only = drive("only");
  auto global = drive("global");
  manager_.set_pd_dgs(shared, {1, 2});
  manager_.set_pd_dgs(only, {1});
  manager_.set_pd_dgs(global, {-1});

  // Group 1 holds both "shared" and "only". The first still serves group 2 and stays a spare; the
  // second has no group left and returns to PDS_UNCONFIGURED_GOOD.
  manager_.remove_dg(1);
  EXPECT_FALSE(manager_.dg_spares().count(1));
  EXPECT_EQ(shared->state(), kvapi::PDS_HOTSPARE);
  DgIds dgs;
  ASSERT_EQ(manager_.get_pd_dgs("shared", dgs), 0);
  EXPECT_EQ(dgs, DgIds{2});
  EXPECT_FALSE(only->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_EQ(only->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(manager_.get_pd_dgs("only", dgs), -2);

  // Groups 0 and 3 have no list, so those calls change nothing. Group 2 was the last one of
  // "shared", which now stops being a spare, while "global" stays because its list has the id -1.
  for (int dg : {0, 2, 3}) manager_.remove_dg(dg);
  ASSERT_EQ(manager_.get_pd_dgs("global", dgs), 0);
  EXPECT_EQ(dgs, DgIds{-1});
  EXPECT_EQ(global->state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(shared->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  expect_consistent(manager_);
}

TEST_F(HotspareTest, SaveWritesEveryListInOrderAndKeepsEmptiedOnes) {
  // One drive may be dedicated and global at once; it is then stored under both ids.
  manager_.set_pd_dgs(drive("b2"), {2, -1});
  manager_.set_pd_dgs(drive("a9"), {-1});
  manager_.set_pd_dgs(drive("c"), {3});
  (*record().mutable_hotspares())[1].add_pd_guids("stale");
  // Leaves group 3 with an empty list, which save must still write. Together with -1 and 2 that
  // makes the three entries expected; group 1, put into the record directly, is unknown to the
  // manager and must go.
  manager_.remove_pd("c");
  manager_.save();
  EXPECT_EQ(record().hotspares().size(), 3u);
  EXPECT_EQ(stored(-1), (std::vector<std::string>{"a9", "b2"}));
  EXPECT_EQ(stored(2), (std::vector<std::string>{"b2"}));
  EXPECT_EQ(stored(3), std::vector<std::string>{});
  EXPECT_EQ(stored(1), std::vector<std::string>{"<absent>"});
}

TEST_F(HotspareTest, LoadRebuildsTheListsAndMarksTheSpares) {
  LogCapture log;
  auto a = drive("a");
  auto g = drive("g");
  auto used = drive("used");
  // The spare flag is still set on load, but the derived state remains PDS_ONLINE, so the drive is
  // listed and yet never offered.
  used->join_dg(0, false);  // stays online: a member is no spare state
  auto& lists = *record().mutable_hotspares();
  lists[-1].add_pd_guids("g");
  lists[0].add_pd_guids("a");
  lists[0].add_pd_guids("gone");  // no such drive
  lists[1].add_pd_guids("a");
  // Indexing alone creates the entry, with no guids in it.
  lists[2];  // emptied list
  lists[3].add_pd_guids("used");

  manager_.load(pds_);
  expect_consistent(manager_);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "hotpare for dg 0: gone")) << log.dump();
  EXPECT_FALSE(manager_.spare_dgs().count("gone"));
  EXPECT_EQ(manager_.dg_spares().at(0), Guids{"a"});
  EXPECT_TRUE(manager_.dg_spares().at(2).empty());
  EXPECT_EQ(a->state(), kvapi::PDS_HOTSPARE);
  EXPECT_EQ(g->state(), kvapi::PDS_HOTSPARE);
  EXPECT_TRUE(used->flags() & kvapi::PDF_HOTSPARE);
  EXPECT_EQ(used->state(), kvapi::PDS_ONLINE);

  Guids out;
  EXPECT_EQ(manager_.find_candidates(2, kSectors, out), 0);  // empty list: the global one
  EXPECT_EQ(out, Guids{"g"});
  // List 3 is not empty, so there is no fallback to "g" even though its only drive cannot be used.
  EXPECT_EQ(manager_.find_candidates(3, kSectors, out), -2);  // its spare is online elsewhere
}

// The lists survive a save to the file and a new process's load.
TEST_F(HotspareTest, ListsSurviveTheConfigurationFile) {
  manager_.set_pd_dgs(drive("x"), {0, 3});
  manager_.set_pd_dgs(drive("g"), {-1});
  manager_.set_pd_dgs(drive("y"), {3});
  manager_.remove_pd("y");
  // Two steps are needed: the manager's save only fills the record, and the store's save writes
  // the file.
  manager_.save();
  ASSERT_EQ(get_config()->save(), 0);
  const auto before = manager_.dg_spares();

  globals_.reset();  // the store is dropped
  globals_.emplace();
  for (auto& [guid, pd] : pds_) {
    // Wipes the marks left by manager_, so a spare state seen afterwards can only come from load.
    pd->set_flags(0);
    pd->update_state(kPdDerive);
  }
  HotspareManager rebuilt;
  rebuilt.load(pds_);
  EXPECT_EQ(rebuilt.dg_spares(), before);
  EXPECT_EQ(rebuilt.spare_dgs(), manager_.spare_dgs());
  EXPECT_EQ(pds_.at("x")->state(), kvapi::PDS_HOTSPARE);
  // "y" is among the drives given to load but on no stored list, so it stays unmarked.
  EXPECT_EQ(pds_.at("y")->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

}  // namespace
}  // namespace kalvo
