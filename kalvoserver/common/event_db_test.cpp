/*
 * Runs the event store on a database file in a temporary system root, through opening, migration,
 * adding, listing, purging and recovery after a failed open. Tests take the store from
 * get_event_db and add events through it, or use raw_sql to write rows over a second connection
 * when they need set epochs, odd keys or an old table. The process globals decide how long the
 * singleton lives, while the files live as long as the root, so replacing the globals acts as a
 * restart on the same data. Whatever the database must already contain has to be written before
 * the first get_event_db call.
 */
#include "common/event_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "clock/clock.h"
#include "common/process_globals.h"
#include "log_capture.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;

// Every case gets a fresh system root and its own process globals, so the
// singleton store is reset between cases.
class EventDbTest : public SysrootTest {
 protected:
  void SetUp() override {
    // The store creates its file but not the folder; without it the open fails with SQLite error
    // 14.
    std::filesystem::create_directories(conf());
    globals_.emplace();
  }
  // Drops the singleton here, while the folder that holds its database still exists.
  void TearDown() override { globals_.reset(); }
  // A new process start: the singleton store is dropped and opened afresh.
  void restart() {
    // A handle the test still holds would keep the old connection open, so tests let go of theirs
    // before calling this.
    globals_.reset();
    globals_.emplace();
  }
  std::filesystem::path conf() const { return sysroot_.c("Program Files/Morvane/conf"); }
  std::filesystem::path db_file() const { return conf() / "event.db"; }

  // Runs SQL on the database file directly, as an older service would have.
  void raw_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // Freeing a null message is allowed, so the success path needs no check.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  std::vector<EventRow> all(KalvoEventDB& db) {
    std::vector<EventRow> rows;
    // The end is the largest unsigned number, which list_events lowers to SQLite's largest
    // integer; with severity 0 this selects every row the tests store.
    EXPECT_EQ(db.list_events(0, ~0ull, 0, rows), 0);
    return rows;
  }

  // Optional, so that one test can end a set of globals and begin another.
  std::optional<ProcessGlobals> globals_;
};

TEST_F(EventDbTest, AddedEventsAreLoggedStoredAndListedBack) {
  // Opening the store already logs, so the capture has to come before the first get_event_db.
  LogCapture log;
  auto db = get_event_db();
  ASSERT_TRUE(db) << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Creating new events_v2 table ..."));
  EXPECT_EQ(get_event_db(), db) << "one process-wide store";

  // Quotes and backslashes must survive the JSON text the keys are stored as, and the single quote
  // must not end an SQL string.
  const std::string tricky = "it's \"quoted\" \\ back\\slash";
  ASSERT_EQ(db->add_event(20002, {{"dg_id", "1"}, {"st_old", "optimal"}}), 0);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", tricky}}), 0);
  // Severity 40 is logged as an error, severity 10 below as info.
  EXPECT_TRUE(log.contains(spdlog::level::err, "Drive Group 1 state has transitioned from optimal to degraded."));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Physical Drive " + tricky + " has been successfully created."));

  auto rows = all(*db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].event_type, 20002);
  EXPECT_EQ(rows[0].severity, 40u);
  EXPECT_EQ(rows[0].message_version, 0u);
  EXPECT_EQ(rows[0].keys, (std::map<std::string, std::string>{{"dg_id", "1"}, {"st_old", "optimal"}}));
  EXPECT_EQ(rows[1].keys.at("pd_id"), tricky) << "text values come back exactly as stored";
  EXPECT_EQ(db->count_events(), 2);
}

// Event times are the machine's: a clock moved on by a skipped pause shows.
// The events name drives: a new store is its owner's alone whatever the umask.
TEST_F(EventDbTest, ANewStoreIsItsOwnersAloneWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so owner-only access can come only from the mode the
  // store asks for. The umask belongs to the whole process and is put back before the first ASSERT
  // can leave the test.
  const mode_t umask = ::umask(0);
  auto db = get_event_db();
  ::umask(umask);
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat(db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventDbTest, AStoredTimeComesFromTheMachineClock) {
  auto db = get_event_db();
  ASSERT_TRUE(db);
  const double scale = platform::time_scale();
  // At scale 0 the sleep moves the machine clock on without waiting.
  platform::set_time_scale(0);
  platform::sleep_ms(10ull * 24 * 3600 * 1000);  // ten days pass at once
  const auto machine_now = platform::system_now();
  ASSERT_EQ(db->add_event(20002, {{"dg_id", "1"}, {"st_old", "optimal"}}), 0);
  platform::set_time_scale(scale);
  const auto rows = all(*db);
  ASSERT_EQ(rows.size(), 1u);
  const auto stored = std::chrono::system_clock::time_point(std::chrono::seconds(rows[0].epoch));
  // Stored times are whole seconds, so they may lie up to a second before the clock reading.
  EXPECT_LE(std::chrono::abs(stored - machine_now), std::chrono::seconds(2));
  // A stamp taken from the real clock would give a difference near zero; nine days instead of ten
  // leaves room for rounding.
  EXPECT_GT(stored - std::chrono::system_clock::now(), std::chrono::hours(24 * 9));
}

TEST_F(EventDbTest, UnknownCodeStoresNothing) {
  auto db = get_event_db();
  ASSERT_TRUE(db);
  LogCapture log;
  EXPECT_EQ(db->add_event(99999, {{"pd_id", "1"}}), -2);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Event type 99999 not found. Event will NOT be logged."));
  // This is what the -1 of a state without an event becomes as an unsigned code.
  EXPECT_EQ(db->add_event(static_cast<std::uint64_t>(-1), {}), -2);
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, ListingFiltersBySeverityAndEpochRange) {
  auto db = get_event_db();
  ASSERT_TRUE(db);
  raw_sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES "
          "(100, 10, 0, 10007, '{\"pd_id\":\"1\"}'), (200, 40, 0, 10001, NULL), (300, 20, 0, 10010, '{}');");
  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(0, ~0ull, 0, rows), 0);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[1].keys.empty()) << "NULL keys are an empty map";
  ASSERT_EQ(db->list_events(0, ~0ull, 20, rows), 0);
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_EQ(db->list_events(100, 200, 0, rows), 0);
  EXPECT_EQ(rows.size(), 2u) << "both ends included";
  // A reversed range is no error: it matches nothing, and the rows of the previous call are
  // cleared.
  ASSERT_EQ(db->list_events(300, 100, 0, rows), 0);
  EXPECT_TRUE(rows.empty());

  // Valid JSON but not an object, which fails the listing.
  raw_sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (400, 10, 0, 1, '[1]');");
  LogCapture log;
  EXPECT_LT(db->list_events(0, ~0ull, 0, rows), 0);
  // Rows come in id order and the bad one was inserted last, so the three before it were already
  // read.
  EXPECT_EQ(rows.size(), 3u) << "rows before the failure stay";
  EXPECT_TRUE(log.contains(spdlog::level::err, "Parse event keys failed: [1]"));

  raw_sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES "
          "(350, 10, 0, 1, '{\"n\":5,\"o\":{\"a\":\"b\"}}');");
  // The range leaves out the bad row at epoch 400, which fails only the listings that reach it.
  ASSERT_EQ(db->list_events(350, 350, 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].keys, (std::map<std::string, std::string>{{"n", "5"}, {"o", "{a:b}"}}))
      << "other values read back as their JSON text without double quotes";
}

// A row whose value nests 15,000 levels deep once overflowed the stack when
// listed; values deeper than the bound list as the text they were stored as.
TEST_F(EventDbTest, DeeplyNestedValuesListAsTheirStoredText) {
  auto db = get_event_db();
  ASSERT_TRUE(db);
  const auto fixture = [](const char* name) {
    std::ifstream in(kalvo::testing::source_path(KALVO_COMMON_TESTDATA) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string deep = fixture("deep_event_keys.json");
  // 15,000 opening and 15,000 closing brackets alone make 30,000 bytes; a fixture that could not
  // be read is empty and stops here.
  ASSERT_GT(deep.size(), 30000u);
  // The fixtures are pasted between single quotes, so they must not contain one.
  raw_sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (500, 10, 0, 1, '" +
          deep + "'), (501, 10, 0, 1, '" + fixture("deep_spaced_event_keys.json") + "');");
  std::vector<EventRow> rows;
  ASSERT_EQ(db->list_events(500, 501, 0, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].keys.at("pd_id"), "1");
  EXPECT_EQ(rows[0].keys.at("v"), std::string(15000, '[') + std::string(15000, ']'));
  std::string spaced;
  // 40 levels exceed the bound of 32. The spaces tell the two paths apart: a value that was built
  // and printed again would have lost them.
  for (int i = 0; i < 40; ++i) spaced += "[ ";
  spaced += "x";
  for (int i = 0; i < 40; ++i) spaced += " ]";
  EXPECT_EQ(rows[1].keys.at("v"), spaced) << "too deep: the stored text, without double quotes";
  // The cut applies to one top-level value at a time, so this one is built as usual beside its
  // deep neighbour.
  EXPECT_EQ(rows[1].keys.at("w"), "[[[[[1]]]]]") << "within the bound: the value's JSON text";
}

// Keys texts over the size bound are not read; the row lists without them.
TEST_F(EventDbTest, OversizedKeysListWithoutValues) {
  auto db = get_event_db();
  ASSERT_TRUE(db);
  // The text comes to 1,100,008 bytes, over the bound of 1,048,576.
  raw_sql("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES "
          "(600, 10, 0, 1, '{\"a\":\"' || printf('%.*c', 1100000, 'x') || '\"}'), (601, 10, 0, 1, '{\"b\":\"2\"}');");
  LogCapture log;
  std::vector<EventRow> rows;
  // Unlike keys that are no object, oversized keys do not end the listing, and the next row is
  // still read.
  ASSERT_EQ(db->list_events(600, 601, 0, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].keys.empty());
  EXPECT_EQ(rows[1].keys.at("b"), "2");
  EXPECT_TRUE(log.contains(spdlog::level::err, "over the limit")) << log.dump();
}

TEST_F(EventDbTest, PurgeKeepsTheNewestRows) {
  auto db = get_event_db();
  ASSERT_TRUE(db);
  // Empties the table, then adds n rows with epochs from 1000 + step to 1000 + n * step; a step of
  // 0 gives them all the same epoch. Ids are not reused after a delete, so they keep rising from
  // one fill to the next.
  auto fill = [&](int n, int epoch_step) {
    db->purge_events(0, 0);
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(n) + ") INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                      "event_keys) SELECT 1000 + i * " + std::to_string(epoch_step) + ", 10, 0, 10007, '{}' FROM n;";
    raw_sql(sql);
  };
  struct Case {
    int rows, step;
    std::int64_t epoch;
    std::int32_t entries;
    int left;
  };
  // With 1,200 rows the epochs are 1001 to 2200. A cut at 1101 deletes 100 and the limit of 1,000
  // another 100; a cut at 1301 deletes 300 and leaves 900, so the limit finds nothing more to
  // delete.
  const Case cases[] = {
      {1200, 1, 0, 0, 0},        {1200, 1, 0, -5, 1000},  {1200, 1, 0, -1, 1000},
      {1200, 1, 1101, -1, 1000}, {1200, 1, 1301, -1, 900}, {1200, 1, 1101, 0, 0},
      {50, 1, 0, 10, 10},
  };
  for (const Case& c : cases) {
    fill(c.rows, c.step);
    std::uint64_t deleted = 0;
    ASSERT_EQ(db->purge_events(c.epoch, c.entries, &deleted), 0);
    EXPECT_EQ(db->count_events(), c.left) << c.epoch << " " << c.entries;
    EXPECT_EQ(deleted, static_cast<std::uint64_t>(c.rows - c.left)) << "both cuts counted: " << c.epoch << " "
                                                                    << c.entries;
  }
  // Ties on the epoch go to the higher ids.
  fill(20, 0);
  ASSERT_EQ(db->purge_events(0, 5), 0);
  auto rows = all(*db);
  ASSERT_EQ(rows.size(), 5u);
  // Ids depend on the earlier fills, so the five expected ones are counted back from the highest.
  std::uint64_t max_id = rows.back().id;
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, max_id - 4 + i);
}

TEST_F(EventDbTest, LegacyTableIsMigratedOnce) {
  // Done before the store first opens, so the file has the old table but no events_v2. The rows
  // cover quotes, NULL columns and a byte that is not valid UTF-8.
  raw_sql(
      "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT, detail TEXT);"
      "INSERT INTO events VALUES (1600000000, 30, 'pd', '3', 'it''s \"bad\"');"
      "INSERT INTO events VALUES (1600000001, 10, NULL, '4', NULL);"
      "INSERT INTO events VALUES (1600000002, 20, 'dg', '0', CAST(X'61FF62' AS TEXT));");
  {
    // The block ends the life of this handle, so the first connection is closed before the
    // restart.
    LogCapture log;
    auto db = get_event_db();
    ASSERT_TRUE(db) << log.dump();
    EXPECT_TRUE(log.contains(spdlog::level::info, "Migrating data from table events ..."));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Migration completed"));
    auto rows = all(*db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].epoch, 1600000000u);
    EXPECT_EQ(rows[0].severity, 30u);
    EXPECT_EQ(rows[0].event_type, 0);
    EXPECT_EQ(rows[0].message_version, 0u);
    EXPECT_EQ(rows[0].keys, (std::map<std::string, std::string>{
                                {"component_id", "3"}, {"component_type", "pd"}, {"detail", "it's \"bad\""}}));
    // A NULL column becomes an empty text under its key; the key is not left out.
    EXPECT_EQ(rows[1].keys.at("component_type"), "");
    EXPECT_EQ(rows[1].keys.at("detail"), "");
    // The three bytes are the UTF-8 replacement character. The literal is split because "b" would
    // otherwise be read as part of the hexadecimal escape.
    EXPECT_EQ(rows[2].keys.at("detail"), "a\xEF\xBF\xBD" "b") << "invalid bytes are replaced";
  }
  // A second start finds the new table and neither creates nor migrates.
  restart();
  LogCapture log;
  auto db = get_event_db();
  ASSERT_TRUE(db);
  EXPECT_FALSE(log.contains("Creating new"));
  EXPECT_FALSE(log.contains("Migrating"));
  // The old table is still there, and it is the presence of events_v2 that prevents a second copy;
  // migrating again would give 6 rows.
  EXPECT_EQ(db->count_events(), 3);
}

TEST_F(EventDbTest, BrokenDatabaseOrFolderGivesNoStoreAndNoCrash) {
  // SQLite opens such a file without complaint and finds out on first reading it, so the failure
  // shows at the table check rather than at the open.
  sysroot_.write(db_file(), std::string(8192, 'x'));
  {
    LogCapture log;
    EXPECT_FALSE(get_event_db());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Table check failed: file is not a database")) << log.dump();
  }
  std::filesystem::remove_all(conf());
  LogCapture log;
  EXPECT_FALSE(get_event_db());
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to open event database: 14")) << log.dump();
  // A failed open is not kept as the singleton, so the next call starts from the beginning.
  std::filesystem::create_directories(conf());
  EXPECT_TRUE(get_event_db()) << "a failed open is tried again";
}

TEST_F(EventDbTest, BrokenCatalogueFileKeepsTheStoreFromOpening) {
  // The catalogue is loaded last, after the table has been created, so the second call finds
  // events_v2 in place and has only the catalogue left to load.
  sysroot_.write(sysroot_.c("Program Files/Morvane/l10n/en-us.json"), "{oops");
  EXPECT_FALSE(get_event_db());
  std::filesystem::remove(sysroot_.c("Program Files/Morvane/l10n/en-us.json"));
  EXPECT_TRUE(get_event_db());
}

TEST_F(EventDbTest, ConcurrentAddsAreAllStored) {
  // Opened once before the threads start, so all of them share one connection and its lock.
  auto db = get_event_db();
  ASSERT_TRUE(db);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) EXPECT_EQ(db->add_event(10009, {{"pd_id", std::to_string(t)}}), 0);
    });
  for (auto& th : threads) th.join();
  // 8 threads with 25 events each; a failed insert would also show up in its own return code.
  EXPECT_EQ(db->count_events(), 200);
}

}  // namespace
}  // namespace kalvo
