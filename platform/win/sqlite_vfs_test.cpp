/*
 * Opens SQLite databases by Windows path through the VFS that sqlite_windows_vfs registers, and
 * checks where the files land in the system root. One test writes through that VFS and reads back
 * through SQLite's own to show that both reach the same file; the other covers paths that must not
 * open.
 */
#include "win/sqlite_vfs.h"

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sysroot.h"

namespace kalvo::win {
namespace {

using kalvo::testing::SysrootTest;

class SqliteVfsTest : public SysrootTest {
 protected:
  int open(const char* path, sqlite3** db) {
    return sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, sqlite_windows_vfs());
  }
};

TEST_F(SqliteVfsTest, ADatabaseNamedByItsWindowsPathLivesInTheSystemRoot) {
  // SQLite creates the database file but not its folder, so the folder has to be there first.
  std::filesystem::create_directories(sysroot_.c("data"));
  sqlite3* db = nullptr;
  ASSERT_EQ(open("C:\\data\\..\\data\\store.db", &db), SQLITE_OK);
  // A transaction makes SQLite create and remove its journal beside the file.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN; CREATE TABLE t(x); INSERT INTO t VALUES(42); COMMIT;", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // SQLite keeps the name returned by the full-path step, so it reports the mapped host path with
  // the dot-dot part resolved.
  EXPECT_EQ(std::string(sqlite3_db_filename(db, "main")), sysroot_.c("data/store.db").string());
  sqlite3_close(db);
  EXPECT_TRUE(std::filesystem::exists(sysroot_.c("data/store.db")));
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("data/store.db-journal")));

  // The same file through its host path, with SQLite's own VFS.
  ASSERT_EQ(sqlite3_open_v2(sysroot_.c("data/store.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 42);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(SqliteVfsTest, PathsThatNameNoFileDoNotOpen) {
  for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\server\\share\\x.db"}) {
    sqlite3* db = nullptr;
    EXPECT_EQ(open(path, &db), SQLITE_CANTOPEN) << path;
    // sqlite3_open_v2 usually hands out a connection even when it fails, and that must be closed
    // too.
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(open("C:\\missing folder\\x.db", &db), SQLITE_CANTOPEN) << "a missing folder is not made";
  sqlite3_close(db);
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("missing folder")));
}

}  // namespace
}  // namespace kalvo::win
