// SQLite opens its files through a VFS. On Windows its "win32" VFS takes
// Windows paths; the VFS of that name here maps each path into the system
// root (win/paths.h) and leaves all file work to SQLite's own default VFS, so
// a database opened by its Windows path lands where the file calls put it.
#pragma once

namespace kalvo::win {

// The name to hand sqlite3_open_v2 as its VFS for a database named by a
// Windows path ("win32"); registered with SQLite at the first call. A path
// that names no file (a device or network path) fails the open with
// SQLITE_CANTOPEN.
const char* sqlite_windows_vfs();

}  // namespace kalvo::win
