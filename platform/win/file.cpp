/*
 * Implements Windows-style file, pipe, folder-search and security-descriptor calls on POSIX
 * descriptors. An open call checks for an injected fault, sends device paths to the registered
 * openers and maps other paths to a host file, then registers an object for the handle. Later
 * calls look the object up and use its virtual read, write, seek or flush. Those methods return a
 * Windows error code, which the outer functions turn into a BOOL and the last error.
 */
#include "win/file.h"

#include <poll.h>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "machine/faults.h"
#include "builtin_devices.h"
#include "win/file_security.h"
#include "win/paths.h"
#include "win/text.h"

namespace kalvo::win {

// Runs when the last shared_ptr goes, so a call that still holds the object from lookup_handle
// keeps the descriptor open.
FdObject::~FdObject() {
  if (fd_ >= 0) ::close(fd_);
}

DWORD FdObject::read(void* buffer, DWORD length, DWORD* transferred) {
  ssize_t n;
  do n = ::read(fd_, buffer, length);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (transferred) *transferred = 0;
    return error_from_errno(errno);
  }
  if (transferred) *transferred = static_cast<DWORD>(n);
  // Zero bytes from a pipe mean that the write ends are closed, which Windows reports as an error.
  // From a file they mean end of file, a success with 0 transferred. A request for 0 bytes proves
  // neither, hence the length test.
  return n == 0 && pipe_ && length > 0 ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
}

DWORD FdObject::write(const void* buffer, DWORD length, DWORD* transferred) {
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < length) {  // Windows writes a synchronous file whole or fails
    // One write may take less than it was given: if 4 of 10 bytes go out, the next pass sends the
    // other 6 from p + 4. On an error `transferred` gets the bytes written so far.
    ssize_t n = ::write(fd_, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (transferred) *transferred = done;
      return error_from_errno(errno);
    }
    done += static_cast<DWORD>(n);
  }
  if (transferred) *transferred = done;
  return ERROR_SUCCESS;
}

DWORD FdObject::seek(std::int64_t distance, DWORD method, std::int64_t* position) {
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (method > FILE_END) return ERROR_INVALID_PARAMETER;
  // Finds the absolute starting point first, so that a target before the start of the file can be
  // told from other errors. At position 100 a distance of -150 gives -50 and ERROR_NEGATIVE_SEEK,
  // where lseek alone would report just EINVAL.
  off_t base = whence == SEEK_SET ? 0 : ::lseek(fd_, 0, whence);
  if (base < 0) return error_from_errno(errno);
  if (base + distance < 0) return ERROR_NEGATIVE_SEEK;
  off_t at = ::lseek(fd_, base + distance, SEEK_SET);
  if (at < 0) return error_from_errno(errno);
  if (position) *position = at;
  return ERROR_SUCCESS;
}

DWORD FdObject::wait(DWORD timeout_ms) {
  // A console input handle is signalled while input waits to be read; other
  // files are always signalled.
  if (!::isatty(fd_)) return WAIT_OBJECT_0;
  pollfd ready{fd_, POLLIN, 0};
  // poll takes -1 as no limit. Longer finite timeouts are cut to INT32_MAX, since a value that
  // turned negative in the conversion would wait forever.
  const int timeout = timeout_ms == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(timeout_ms, INT32_MAX));
  int n;
  do {
    n = ::poll(&ready, 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WAIT_FAILED;
  return n == 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

DWORD FdObject::flush() {
  // fsync gives EINVAL for descriptors that cannot be synced, such as pipes, and EROFS on some
  // read-only ones; both count as flushed.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return error_from_errno(errno);
  return ERROR_SUCCESS;
}

namespace {

// A fault entry for `call`: the error of a "fail" entry; a "hang" entry holds
// the call while the entry stays in the table, then lets it go on.
DWORD faulted_call(std::string_view call, std::string_view detail) {
  const auto fault = machine::take_fault_entry(call, detail);
  if (!fault) return ERROR_SUCCESS;
  if (fault->mode == "hang") machine::hang_while_fault(call, detail);
  // A "hang" entry reaches this line once it is released and then reports success, so the caller
  // carries on with the real operation.
  return fault->mode == "fail" ? fault->error : ERROR_SUCCESS;
}

struct Openers {
  std::mutex mutex;
  int next = 0;
  std::map<int, DeviceOpener> list;
};

Openers& openers() {
  // Allocated once and not freed, so the registry can still be used while static objects are being
  // destroyed.
  static Openers* o = new Openers;
  return *o;
}

HANDLE fail_open(DWORD error) {
  set_last_error(error);
  return INVALID_HANDLE_VALUE;
}

BOOL fail_bool(DWORD error) {
  set_last_error(error);
  return 0;
}

// Offers the path to the openers, oldest first. An opener declines with null and
// ERROR_FILE_NOT_FOUND, which moves on to the next; another error means that it knows the device
// but cannot open it, and ends the search.
HANDLE open_device(std::string_view path, DWORD access, DWORD flags) {
  platform::ensure_builtin_devices();
  std::map<int, DeviceOpener> copy;
  {
    auto& o = openers();
    std::lock_guard lock(o.mutex);
    // Openers are called on a copy without the lock, so an opener may itself add or remove
    // openers.
    copy = o.list;
  }
  for (auto& [id, opener] : copy) {
    // Set anew for each opener, so one that returns null without touching the error counts as
    // declining.
    DWORD error = ERROR_FILE_NOT_FOUND;
    auto object = opener(path, access, flags, &error);
    if (object) return register_handle(std::move(object));
    if (error != ERROR_FILE_NOT_FOUND) return fail_open(error);
  }
  return fail_open(ERROR_FILE_NOT_FOUND);
}

// The Windows error for a missing file: 3 when its folder is missing too.
DWORD missing_error(const std::filesystem::path& host) {
  struct stat st;
  return ::stat(host.parent_path().c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND
                                                      : ERROR_PATH_NOT_FOUND;
}

}  // namespace

int add_device_opener(DeviceOpener opener) {
  auto& o = openers();
  std::lock_guard lock(o.mutex);
  // The increment comes first, so ids start at 1, and the map's order is the order of adding.
  o.list.emplace(++o.next, std::move(opener));
  return o.next;
}

void remove_device_opener(int id) {
  auto& o = openers();
  std::lock_guard lock(o.mutex);
  o.list.erase(id);
}

namespace {

// What a security descriptor of this machine says: the permission bits a
// file created with it gets.
struct SecurityDescriptor {
  // Has to equal kDescriptorMagic before `mode` is used; the functions that take a descriptor
  // refuse another value with ERROR_INVALID_PARAMETER.
  std::uint32_t magic;
  mode_t mode;
};
constexpr std::uint32_t kDescriptorMagic = 0x53444331;  // "SDC1"

// Shared body of the CreateFile variants; `call` is the name that faults are looked up under. The
// order matters: a bad descriptor fails before a fault is used up, and a fault applies to device
// paths as well as files. Device paths leave before the disposition is examined, so that argument
// has no effect on them.
HANDLE create_file(std::string_view call, std::string_view path, DWORD access, DWORD disposition,
                   DWORD flags, const SECURITY_ATTRIBUTES* security = nullptr) {
  mode_t mode = 0644;
  if (security && security->lpSecurityDescriptor) {
    const auto* descriptor = static_cast<const SecurityDescriptor*>(security->lpSecurityDescriptor);
    if (security->nLength < sizeof(SECURITY_ATTRIBUTES) || descriptor->magic != kDescriptorMagic)
      return fail_open(ERROR_INVALID_PARAMETER);
    mode = descriptor->mode;
  }
  if (DWORD injected = machine::take_fault(call, path)) return fail_open(injected);
  if (is_device_namespace(path)) return open_device(path, access, flags);
  auto host = map_path(path);
  if (!host) return fail_open(ERROR_PATH_NOT_FOUND);

  int oflags = O_CLOEXEC;
  bool rd = access & GENERIC_READ, wr = access & GENERIC_WRITE;
  oflags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: return fail_open(ERROR_INVALID_PARAMETER);
  }
  // POSIX leaves O_TRUNC with O_RDONLY undefined, so CREATE_ALWAYS and TRUNCATE_EXISTING are
  // refused without GENERIC_WRITE.
  if ((oflags & O_TRUNC) && !wr) return fail_open(ERROR_INVALID_PARAMETER);

  struct stat st;
  // Taken before the open, which may create the file; afterwards a new file could no longer be
  // told from an old one. It also catches folders, which a read-only POSIX open would accept.
  const bool existed = ::stat(host->c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return fail_open(ERROR_ACCESS_DENIED);
  int fd = ::open(host->c_str(), oflags, mode);
  if (fd < 0) {
    int err = errno;
    // With O_CREAT a missing file would have been created, so ENOENT points to the folder. Without
    // it missing_error decides: opening C:\a\b.txt gives 2 when C:\a exists and 3 when it does
    // not.
    if (err == ENOENT) return fail_open((oflags & O_CREAT) ? ERROR_PATH_NOT_FOUND : missing_error(*host));
    return fail_open(error_from_errno(err));
  }
  // A new file takes the descriptor's access whatever the umask; an existing one keeps its own.
  if (!existed && security && security->lpSecurityDescriptor) ::fchmod(fd, mode);
  set_last_error(ERROR_SUCCESS);
  // The object keeps the Windows path, not the host one, because flush_file_buffers matches faults
  // against it.
  return register_handle(std::make_shared<FdObject>(fd, false, std::string(path)));
}

}  // namespace

// The share mode is ignored, so a second open of the same file is not refused because of it.
HANDLE create_file_a(std::string_view path, DWORD access, DWORD /*share*/, DWORD disposition,
                     DWORD flags) {
  return create_file("CreateFileA", path, access, disposition, flags);
}

HANDLE create_file_a(std::string_view path, DWORD access, DWORD /*share*/, const SECURITY_ATTRIBUTES* security,
                     DWORD disposition, DWORD flags) {
  return create_file("CreateFileA", path, access, disposition, flags, security);
}

BOOL convert_string_security_descriptor_to_security_descriptor_a(std::string_view sddl, DWORD revision,
                                                                 void** descriptor, DWORD* size) {
  // The text is compared as a whole, not parsed: two exact strings are known, one giving mode 0600
  // and the other 0644, and anything else is an invalid parameter.
  const bool owner_only = sddl == kOwnerOnlySddl;
  if (!descriptor || revision != SDDL_REVISION_1 || (!owner_only && sddl != kOwnerWritesSddl))
    return fail_bool(ERROR_INVALID_PARAMETER);
  // Comes from malloc and belongs to the caller once it is stored in `descriptor`.
  auto* made = static_cast<SecurityDescriptor*>(std::malloc(sizeof(SecurityDescriptor)));
  if (!made) return fail_bool(ERROR_NOT_ENOUGH_MEMORY);
  *made = {kDescriptorMagic, owner_only ? mode_t{0600} : mode_t{0644}};
  *descriptor = made;
  if (size) *size = sizeof(SecurityDescriptor);
  return 1;
}

BOOL set_file_security_a(std::string_view path, DWORD information, void* descriptor) {
  const auto* made = static_cast<const SecurityDescriptor*>(descriptor);
  if (information != DACL_SECURITY_INFORMATION || !made || made->magic != kDescriptorMagic)
    return fail_bool(ERROR_INVALID_PARAMETER);
  if (DWORD injected = machine::take_fault("SetFileSecurityA", path)) return fail_bool(injected);
  auto host = map_path(path);
  if (!host) return fail_bool(ERROR_PATH_NOT_FOUND);
  // Unlike the mode given to open, chmod is not reduced by the umask, so the file gets exactly the
  // descriptor's bits.
  if (::chmod(host->c_str(), made->mode) != 0) {
    const int err = errno;
    return fail_bool(err == ENOENT ? missing_error(*host) : error_from_errno(err));
  }
  set_last_error(ERROR_SUCCESS);
  return 1;
}

HANDLE create_file_w(std::u16string_view path, DWORD access, DWORD /*share*/, DWORD disposition,
                     DWORD flags) {
  return create_file("CreateFileW", to_utf8(path), access, disposition, flags);
}

// The object returned by the lookup stays alive for the whole read, even if another thread closes
// the handle meanwhile.
BOOL read_file(HANDLE handle, void* buffer, DWORD length, DWORD* transferred) {
  auto object = lookup_handle(handle);
  if (!object) return fail_bool(ERROR_INVALID_HANDLE);
  DWORD error = object->read(buffer, length, transferred);
  return error == ERROR_SUCCESS ? 1 : fail_bool(error);
}

BOOL write_file(HANDLE handle, const void* buffer, DWORD length, DWORD* transferred) {
  auto object = lookup_handle(handle);
  if (!object) return fail_bool(ERROR_INVALID_HANDLE);
  if (DWORD injected = machine::take_fault("WriteFile", {})) {
    // An injected failure writes nothing, so the count is cleared; a caller does not see a stale
    // value.
    if (transferred) *transferred = 0;
    return fail_bool(injected);
  }
  DWORD error = object->write(buffer, length, transferred);
  return error == ERROR_SUCCESS ? 1 : fail_bool(error);
}

BOOL flush_file_buffers(HANDLE handle) {
  auto object = lookup_handle(handle);
  if (!object) return fail_bool(ERROR_INVALID_HANDLE);
  // The cast serves only to find a path for the fault lookup. Objects that are not FdObjects are
  // still flushed, with an empty detail.
  const auto file = std::dynamic_pointer_cast<FdObject>(object);
  if (DWORD injected = faulted_call("FlushFileBuffers", file ? file->path() : std::string())) return fail_bool(injected);
  DWORD error = object->flush();
  return error == ERROR_SUCCESS ? 1 : fail_bool(error);
}

BOOL set_file_pointer_ex(HANDLE handle, std::int64_t distance, std::int64_t* new_position,
                         DWORD method) {
  auto object = lookup_handle(handle);
  if (!object) return fail_bool(ERROR_INVALID_HANDLE);
  // Seeks into a local, so the caller's position stays untouched on failure.
  std::int64_t at = 0;
  DWORD error = object->seek(distance, method, &at);
  if (error != ERROR_SUCCESS) return fail_bool(error);
  if (new_position) *new_position = at;
  return 1;
}

DWORD set_file_pointer(HANDLE handle, std::int32_t distance_low, std::int32_t* distance_high,
                       DWORD method) {
  // With a high half, the low half must be widened as unsigned: high 0 and low -1 then mean
  // 4294967295, where sign extension would set the upper bits and give -1. Without a high half the
  // low one is a signed distance, so -10 moves back ten bytes.
  std::int64_t distance =
      distance_high ? (static_cast<std::int64_t>(*distance_high) << 32) |
                          static_cast<std::uint32_t>(distance_low)
                    : static_cast<std::int64_t>(distance_low);
  std::int64_t at = 0;
  if (!set_file_pointer_ex(handle, distance, &at, method)) return INVALID_SET_FILE_POINTER;
  if (distance_high) *distance_high = static_cast<std::int32_t>(at >> 32);
  set_last_error(ERROR_SUCCESS);  // a low half of 0xFFFFFFFF is told apart by the error
  return static_cast<DWORD>(at & 0xFFFFFFFFu);
}

BOOL get_file_size_ex(HANDLE handle, std::int64_t* size) {
  auto object = lookup_handle(handle);
  if (!object) return fail_bool(ERROR_INVALID_HANDLE);
  std::int64_t here = 0, end = 0;
  // The current position must be read before the seek to the end, as it is what the last seek
  // restores. An object that cannot seek, such as a pipe, fails here with its position unchanged.
  if (DWORD e = object->seek(0, FILE_CURRENT, &here)) return fail_bool(e);
  if (DWORD e = object->seek(0, FILE_END, &end)) return fail_bool(e);
  object->seek(here, FILE_BEGIN, nullptr);
  *size = end;
  return 1;
}

BOOL move_file_ex_a(std::string_view from, std::string_view to, DWORD flags) {
  if (DWORD injected = faulted_call("MoveFileExA", from)) return fail_bool(injected);
  auto src = map_path(from), dst = map_path(to);
  if (!src || !dst) return fail_bool(ERROR_PATH_NOT_FOUND);
  struct stat st;
  // rename replaces an existing target without asking, so the missing flag has to be enforced
  // beforehand.
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::stat(dst->c_str(), &st) == 0)
    return fail_bool(ERROR_ALREADY_EXISTS);
  if (::rename(src->c_str(), dst->c_str()) != 0) return fail_bool(error_from_errno(errno));
  // A rename changes the folder, not the file's data, so the target's folder is what gets synced.
  // The move has already happened by then, and trouble with the sync does not turn it into a
  // failure.
  if (flags & MOVEFILE_WRITE_THROUGH) {
    int dir = ::open(dst->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return 1;
}

BOOL delete_file_a(std::string_view path) {
  auto host = map_path(path);
  if (!host) return fail_bool(ERROR_PATH_NOT_FOUND);
  // unlink removes the name; handles already open on the file go on working.
  if (::unlink(host->c_str()) != 0) return fail_bool(error_from_errno(errno));
  return 1;
}

BOOL create_directory_a(std::string_view path) {
  auto host = map_path(path);
  if (!host) return fail_bool(ERROR_PATH_NOT_FOUND);
  // Makes one level only. ENOENT therefore means a missing parent folder, which Windows calls a
  // path error.
  if (::mkdir(host->c_str(), 0755) != 0)
    return fail_bool(errno == EEXIST ? ERROR_ALREADY_EXISTS
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : error_from_errno(errno));
  return 1;
}

// Both ends are marked as pipes, which is what lets a read report ERROR_BROKEN_PIPE once the write
// end is closed and the data is drained.
BOOL create_pipe(HANDLE* read_end, HANDLE* write_end) {
  if (DWORD injected = machine::take_fault("CreatePipe", {})) return fail_bool(injected);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_bool(error_from_errno(errno));
  *read_end = register_handle(std::make_shared<FdObject>(fds[0], true));
  *write_end = register_handle(std::make_shared<FdObject>(fds[1], true));
  return 1;
}

namespace {

// An open folder search: the matching entries, taken at FindFirstFileA.
class FindObject : public HandleObject {
 public:
  explicit FindObject(std::vector<FindData> entries) : entries_(std::move(entries)) {}
  // The lock makes taking an entry and moving on one step, so threads that share a search handle
  // do not get the same entry twice. At the end `data` is left as it was.
  bool next(FindData* data) {
    std::lock_guard lock(mutex_);
    if (at_ >= entries_.size()) return false;
    *data = entries_[at_++];
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<FindData> entries_;
  // Index of the entry to hand out next; equal to the size once the search is used up.
  std::size_t at_ = 0;
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because toupper is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Orders without regard to case, then by the exact name, so that "A" and "a", which can coexist on
// the host, have a fixed order whatever readdir returns.
bool name_order(const FindData& a, const FindData& b) {
  std::string ua = upper(a.file_name), ub = upper(b.file_name);
  return ua != ub ? ua < ub : a.file_name < b.file_name;
}

}  // namespace

HANDLE find_first_file_a(std::string_view pattern, FindData* data) {
  if (DWORD injected = machine::take_fault("FindFirstFileA", pattern)) return fail_open(injected);
  // Splits at the last separator: "C:\logs\*.txt" searches "C:\logs" for "*.txt". Wildcards are
  // matched in the last part only.
  std::size_t cut = pattern.find_last_of("\\/");
  std::string_view folder = cut == std::string_view::npos ? std::string_view{} : pattern.substr(0, cut);
  std::string name_pattern(cut == std::string_view::npos ? pattern : pattern.substr(cut + 1));
  // A pattern without a folder part searches the root, not a current directory.
  auto host = map_path(folder.empty() ? std::string_view("\\") : folder);
  if (!host || name_pattern.empty()) return fail_open(ERROR_PATH_NOT_FOUND);
  DIR* dir = ::opendir(host->c_str());
  if (!dir) return fail_open(errno == ENOTDIR ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
  // "." and ".." are kept apart so that they come first; in a single sort a name such as "!a"
  // would go before them, as '!' is below '.'.
  std::vector<FindData> dots, names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // FNM_CASEFOLD lets "*.TXT" match a.txt, as on Windows, though host names are case-sensitive.
    if (::fnmatch(name_pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat st;
    // stat follows links, so a link to a folder is listed as a folder. An entry whose stat fails,
    // such as a dangling link, is listed as a normal file.
    bool is_dir = ::stat((*host / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    FindData entry{is_dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL, name};
    (name == "." || name == ".." ? dots : names).push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(dots.begin(), dots.end(), name_order);
  std::sort(names.begin(), names.end(), name_order);
  dots.insert(dots.end(), names.begin(), names.end());
  if (dots.empty()) return fail_open(ERROR_FILE_NOT_FOUND);
  auto search = std::make_shared<FindObject>(std::move(dots));
  // Takes the first entry now, so find_next_file_a goes on with the second. The list is known not
  // to be empty here.
  search->next(data);
  set_last_error(ERROR_SUCCESS);
  return register_handle(std::move(search));
}

BOOL find_next_file_a(HANDLE find, FindData* data) {
  auto search = std::dynamic_pointer_cast<FindObject>(lookup_handle(find));
  if (!search) return fail_bool(ERROR_INVALID_HANDLE);
  return search->next(data) ? 1 : fail_bool(ERROR_NO_MORE_FILES);
}

BOOL find_close(HANDLE find) {
  // The type check keeps other kinds of handle from being closed through this call.
  if (!std::dynamic_pointer_cast<FindObject>(lookup_handle(find))) return fail_bool(ERROR_INVALID_HANDLE);
  return close_handle(find);
}

// Follows the C runtime's convention: failure is -1 with errno set, and the Windows last error is
// not set here. A path that cannot be mapped is reported like a missing file.
int crt_stat(std::string_view path, CrtStat* status) {
  auto host = map_path(path);
  if (!host) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (::stat(host->c_str(), &st) != 0) return -1;
  // The type bits are translated and the nine permission bits copied; something that is neither
  // folder nor regular file, such as a FIFO, gets no type bits.
  status->mode = (S_ISDIR(st.st_mode) ? CRT_S_IFDIR : S_ISREG(st.st_mode) ? CRT_S_IFREG : 0u) |
                 (st.st_mode & 0777);
  status->size = st.st_size;
  return 0;
}

}  // namespace kalvo::win
