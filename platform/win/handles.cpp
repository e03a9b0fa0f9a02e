/*
 * Keeps one process-wide, mutex-guarded table from handle numbers to shared objects, and a last
 * error for each thread. Registering stores a reference, lookup hands out another, and closing
 * drops the table's own, so an object lives on while a caller still uses it.
 */
#include "win/handles.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace kalvo::win {

DWORD HandleObject::read(void*, DWORD, DWORD* transferred) {
  if (transferred) *transferred = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD HandleObject::write(const void*, DWORD, DWORD* transferred) {
  if (transferred) *transferred = 0;
  return ERROR_INVALID_FUNCTION;
}
DWORD HandleObject::seek(std::int64_t, DWORD, std::int64_t*) { return ERROR_INVALID_FUNCTION; }
DWORD HandleObject::flush() { return ERROR_INVALID_FUNCTION; }
// An object without its own wait counts as signalled at once, whatever the timeout.
DWORD HandleObject::wait(DWORD) { return WAIT_OBJECT_0; }

namespace {

struct HandleTable {
  std::mutex mutex;
  std::uintptr_t next = 0x100;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // outlives every static destructor
  return *t;
}

thread_local DWORD last_error = 0;

}  // namespace

HANDLE register_handle(std::shared_ptr<HandleObject> object) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // The first handle is 0x104 and each later one is 4 higher. Closing does not give a number back,
  // so a stale handle does not come to name a newer object.
  std::uintptr_t id = (t.next += 4);
  t.objects.emplace(id, std::move(object));
  return reinterpret_cast<HANDLE>(id);
}

std::shared_ptr<HandleObject> lookup_handle(HANDLE handle) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

BOOL close_handle(HANDLE handle) {
  // Declared outside the locked block so that a destructor run by the last release starts after
  // the mutex is free; one that closed another handle would otherwise deadlock.
  std::shared_ptr<HandleObject> doomed;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      last_error = ERROR_INVALID_HANDLE;
      return 0;
    }
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return 1;  // the object closes when the last user lets go of it
}

std::size_t open_handle_count() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.objects.size();
}

DWORD get_last_error() { return last_error; }
void set_last_error(DWORD error) { last_error = error; }

DWORD error_from_errno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // POSIX gives ENOENT for a missing folder as well, so a caller that must report
    // ERROR_PATH_NOT_FOUND has to find that out itself.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENODEV:
    case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace kalvo::win
