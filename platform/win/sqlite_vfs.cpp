#include "win/sqlite_vfs.h"

#include <cstring>
#include <string>

#include <sqlite3.h>

#include "win/paths.h"

namespace kalvo::win {

namespace {

constexpr const char* kVfsName = "win32";

// The default VFS every call is handed on to.
sqlite3_vfs* base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// SQLite asks for the full path of the database before it opens it, and names
// its journal and WAL files after that full path: mapping here is enough for
// every file of the database.
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int out_size, char* out) {
  auto host = map_path(name ? name : "");
  if (!host) return SQLITE_CANTOPEN;
  const std::string mapped = host->string();
  if (mapped.size() + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
  return base(vfs)->xFullPathname(base(vfs), mapped.c_str(), out_size, out);
}

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  return base(vfs)->xOpen(base(vfs), name, file, flags, out_flags);
}
int vfs_remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base(vfs)->xDelete(base(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return base(vfs)->xAccess(base(vfs), name, flags, result);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return base(vfs)->xDlOpen(base(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) { base(vfs)->xDlError(base(vfs), size, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return base(vfs)->xDlSym(base(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { base(vfs)->xDlClose(base(vfs), handle); }
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) { return base(vfs)->xRandomness(base(vfs), size, out); }
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) { return base(vfs)->xSleep(base(vfs), microseconds); }
int vfs_current_time(sqlite3_vfs* vfs, double* now) { return base(vfs)->xCurrentTime(base(vfs), now); }
int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) { return base(vfs)->xGetLastError(base(vfs), size, out); }
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return base(vfs)->xCurrentTimeInt64(base(vfs), now);
}

sqlite3_vfs* make_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* host = sqlite3_vfs_find(nullptr);
  if (!host || host->iVersion < 2) return nullptr;
  auto* vfs = new sqlite3_vfs{};  // registered for the life of the process
  vfs->iVersion = 2;
  vfs->szOsFile = host->szOsFile;
  vfs->mxPathname = host->mxPathname;
  vfs->zName = kVfsName;
  vfs->pAppData = host;
  vfs->xOpen = vfs_open;
  vfs->xDelete = vfs_remove;
  vfs->xAccess = vfs_access;
  vfs->xFullPathname = vfs_full_pathname;
  vfs->xDlOpen = vfs_dl_open;
  vfs->xDlError = vfs_dl_error;
  vfs->xDlSym = vfs_dl_sym;
  vfs->xDlClose = vfs_dl_close;
  vfs->xRandomness = vfs_randomness;
  vfs->xSleep = vfs_sleep;
  vfs->xCurrentTime = vfs_current_time;
  vfs->xGetLastError = vfs_last_error;
  vfs->xCurrentTimeInt64 = vfs_current_time_int64;
  if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
    delete vfs;
    return nullptr;
  }
  return vfs;
}

}  // namespace

const char* sqlite_windows_vfs() {
  static sqlite3_vfs* vfs = make_vfs();
  // Without a registered VFS, an open by this name fails (SQLITE_ERROR "no
  // such vfs"), never falling back to host paths.
  return vfs ? vfs->zName : kVfsName;
}

}  // namespace kalvo::win
