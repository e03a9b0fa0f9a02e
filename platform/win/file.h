// File, pipe and device-opening calls shaped like their Windows namesakes. A
// failing call returns INVALID_HANDLE_VALUE or false and leaves the Windows error
// for get_last_error, as Windows does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "win/handles.h"
#include "win/types.h"

namespace kalvo::win {

// CreateFileA. File paths map into the system root (see paths.h); device
// namespace paths are offered to the registered device openers in turn.
HANDLE create_file_a(std::string_view path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags);
// CreateFileW: the same for UTF-16 paths (device openers see the path as UTF-8).
HANDLE create_file_w(std::u16string_view path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags);

BOOL read_file(HANDLE handle, void* buffer, DWORD length, DWORD* transferred);
BOOL write_file(HANDLE handle, const void* buffer, DWORD length, DWORD* transferred);
BOOL flush_file_buffers(HANDLE handle);

// SetFilePointerEx: `new_position` may be null.
BOOL set_file_pointer_ex(HANDLE handle, std::int64_t distance, std::int64_t* new_position,
                         DWORD method);
// SetFilePointer: the high half of the distance goes in and the high half of the
// new position comes out through `distance_high` (may be null); returns the low
// half, or INVALID_SET_FILE_POINTER with the last error set on failure.
DWORD set_file_pointer(HANDLE handle, std::int32_t distance_low, std::int32_t* distance_high,
                       DWORD method);

BOOL get_file_size_ex(HANDLE handle, std::int64_t* size);

// MoveFileExA with MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH.
BOOL move_file_ex_a(std::string_view from, std::string_view to, DWORD flags);
BOOL delete_file_a(std::string_view path);
// CreateDirectoryA: one level, as on Windows.
BOOL create_directory_a(std::string_view path);

// What FindFirstFileA and FindNextFileA report of one folder entry.
struct FindData {
  DWORD attributes = 0;  // FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL
  std::string file_name;
};

// FindFirstFileA over "folder\pattern": the entries whose names match the
// pattern ('*' and '?' wildcards, case-insensitive), "." and ".." first, then in
// the folder's name order (case-insensitive, as NTFS keeps it). A missing folder
// fails with ERROR_PATH_NOT_FOUND, no match with ERROR_FILE_NOT_FOUND.
HANDLE find_first_file_a(std::string_view pattern, FindData* data);
// FindNextFileA: false with ERROR_NO_MORE_FILES after the last entry.
BOOL find_next_file_a(HANDLE find, FindData* data);
BOOL find_close(HANDLE find);

// The C runtime's stat: what it reports of a path, or -1 with errno set.
constexpr unsigned CRT_S_IFDIR = 0x4000;
constexpr unsigned CRT_S_IFREG = 0x8000;
struct CrtStat {
  unsigned mode = 0;  // CRT_S_IFDIR or CRT_S_IFREG, plus permission bits
  std::int64_t size = 0;
};
int crt_stat(std::string_view path, CrtStat* status);

// CreatePipe: both ends are plain handles here; inheritance is decided per
// process creation (only the handles given as standard handles reach a child).
BOOL create_pipe(HANDLE* read_end, HANDLE* write_end);

// A device namespace opener: returns an object for the path, or null with
// `*error` set (ERROR_FILE_NOT_FOUND when the path is not its own). `flags` are
// CreateFile's (FILE_FLAG_OVERLAPPED among them). Openers are asked in the
// order they were added; the machine's own devices (platform/builtin_devices.h)
// add theirs at the first device open.
using DeviceOpener = std::function<std::shared_ptr<HandleObject>(
    std::string_view path, DWORD access, DWORD flags, DWORD* error)>;
// Adds an opener; returns an id for remove_device_opener.
int add_device_opener(DeviceOpener opener);
void remove_device_opener(int id);

// A handle object over a host file descriptor (files and pipe ends). Owns the
// descriptor.
class FdObject : public HandleObject {
 public:
  // A pipe's read end reports the end of the data as ERROR_BROKEN_PIPE.
  // `path` is the Windows path the file was opened by (empty for pipes); the
  // fault table matches calls on the handle against it.
  explicit FdObject(int fd, bool pipe = false, std::string path = {})
      : fd_(fd), pipe_(pipe), path_(std::move(path)) {}
  ~FdObject() override;
  FdObject(const FdObject&) = delete;
  FdObject& operator=(const FdObject&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  DWORD read(void* buffer, DWORD length, DWORD* transferred) override;
  DWORD write(const void* buffer, DWORD length, DWORD* transferred) override;
  DWORD seek(std::int64_t distance, DWORD method, std::int64_t* position) override;
  DWORD flush() override;
  // A terminal (a console input handle) is signalled while input waits.
  DWORD wait(DWORD timeout_ms) override;

 private:
  int fd_;
  bool pipe_;
  std::string path_;
};

}  // namespace kalvo::win
