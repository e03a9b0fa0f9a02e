#include "win/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "machine/faults.h"
#include "machine/machine.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

namespace fs = std::filesystem;

class MutexObject final : public HandleObject {
 public:
  // `fd` holds a shared lock on the object's file while the handle is open
  // (-1 for an unnamed mutex).
  MutexObject(int fd, bool owned) : fd_(fd) {
    if (owned) owner_ = std::this_thread::get_id();
  }
  ~MutexObject() override {
    if (fd_ >= 0) ::close(fd_);
  }
  MutexObject(const MutexObject&) = delete;
  MutexObject& operator=(const MutexObject&) = delete;

  bool release() {
    if (owner_ != std::this_thread::get_id()) return false;
    owner_ = std::thread::id();
    return true;
  }

 private:
  int fd_;
  std::thread::id owner_;
};

// The object's file name: the name with every character outside a small
// portable set written as %XXXX, so no name can leave its folder.
std::string escaped(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                       c == u'-' || c == u'_' || c == u'.';
    if (plain && !(c == u'.' && out.empty())) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:04X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

int open_locked(const fs::path& path, int operation) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

HANDLE create_mutex_w(const void*, BOOL initial_owner, const char16_t* name) {
  if (name == nullptr) {
    set_last_error(ERROR_SUCCESS);
    return register_handle(std::make_shared<MutexObject>(-1, initial_owner != 0));
  }
  const std::u16string full(name);
  if (DWORD err = machine::take_fault("CreateMutexW", to_utf8(full))) {
    set_last_error(err);
    return nullptr;
  }
  std::u16string_view rest = full;
  std::string space = "Local";
  for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
    const std::u16string_view p(prefix);
    if (rest.substr(0, p.size()) == p) {
      space = p.size() == 7 ? "Global" : "Local";
      rest.remove_prefix(p.size());
      break;
    }
  }
  if (rest.find(u'\\') != std::u16string_view::npos) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const fs::path dir = machine::machine_dir() / "objects" / space;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    set_last_error(error_from_errno(ec.value()));
    return nullptr;
  }
  const fs::path object = dir / escaped(rest);
  // One creator at a time decides whether the object exists: the guard keeps
  // another from testing between this one's test and its shared hold.
  const int guard = open_locked(fs::path(object).concat(".guard"), LOCK_EX);
  if (guard < 0) {
    set_last_error(error_from_errno(errno));
    return nullptr;
  }
  // Every open handle holds the file shared: an exclusive hold succeeds only
  // while nobody has the object open.
  int fd = open_locked(object, LOCK_EX | LOCK_NB);
  const bool created = fd >= 0;
  if (created) {
    ::flock(fd, LOCK_SH);
  } else {
    fd = open_locked(object, LOCK_SH);
  }
  const int err = errno;
  ::close(guard);
  if (fd < 0) {
    set_last_error(error_from_errno(err));
    return nullptr;
  }
  HANDLE handle = register_handle(std::make_shared<MutexObject>(fd, created && initial_owner != 0));
  set_last_error(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

BOOL release_mutex(HANDLE mutex) {
  auto object = std::dynamic_pointer_cast<MutexObject>(lookup_handle(mutex));
  if (!object) {
    set_last_error(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!object->release()) {
    set_last_error(ERROR_NOT_OWNER);
    return 0;
  }
  return 1;
}

}  // namespace kalvo::win
