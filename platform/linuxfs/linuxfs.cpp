/*
 * Maps Linux paths onto the `linux` folder under the sysroot and works on the files there with
 * ordinary system calls. resolve() is the centre: it walks a path element by element and follows
 * links itself, and the calls that open, list, change or test something hand host_path() of its
 * result to the host. normalize() and host_path() only edit text and never look at the disk.
 * Nothing is cached here between calls. Failures come back as the errno of the failing call.
 */
#include "linuxfs/linuxfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>

#include "machine/faults.h"
#include "win/paths.h"

namespace kalvo::linuxfs {

namespace fs = std::filesystem;

namespace {

// Linux gives up after this many links in one lookup.
constexpr int kMaxLinks = 40;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_errno() { return errno_code(errno); }

// Empty elements are dropped, so "/a//b/" gives "a" and "b". "." and ".." stay in, because
// normalize() and resolve() treat them differently.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// An empty list stands for the root, which must come out as "/" and not as an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// No part may begin with a slash: std::filesystem would then replace the whole path instead of
// appending. Parts from split() contain none.
fs::path host_of(const std::vector<std::string>& parts) {
  fs::path p = view_root();
  for (const std::string& part : parts) p /= part;
  return p;
}

// Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool has_wildcard(const std::string& part) { return part.find_first_of("*?[") != std::string::npos; }

}  // namespace

fs::path view_root() { return win::sysroot() / "linux"; }

bool has_view() {
  std::error_code error;
  return fs::is_directory(view_root(), error);
}

// Works on the text alone: "/a/link/.." becomes "/a" wherever the link points. resolve() follows
// the link first and only then steps up from its target.
std::string normalize(std::string_view path) {
  std::vector<std::string> out;
  for (std::string& part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return join(out);
}

fs::path host_path(std::string_view path) { return host_of(split(normalize(path))); }

std::error_code resolve(std::string_view path, std::string& resolved, bool follow_last) {
  std::deque<std::string> todo;
  for (std::string& part : split(path)) todo.push_back(std::move(part));
  std::vector<std::string> done;
  int links = 0;
  bool missing = false;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    const bool last = todo.empty();
    // Below a missing element there is nothing to look up, so the rest is taken over as text. A
    // last element that is not to be followed is not looked up either; whether it exists shows
    // only in the caller's own system call.
    if (missing || (last && !follow_last)) continue;
    struct stat st {};
    if (::lstat(host_of(done).c_str(), &st) != 0) {
      if (errno != ENOENT) return last_errno();
      missing = true;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole lookup, not per element, so two links naming each other end at the
      // 41st step.
      if (++links > kMaxLinks) return errno_code(ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(host_of(done).c_str(), target, sizeof target - 1);
      if (n < 0) return last_errno();
      const std::string_view text(target, static_cast<std::size_t>(n));
      // A relative target counts from the folder holding the link, so the link's own name goes
      // first. For /dev/disk/by-uuid/rel with target ../../kvd0n1, `done` shrinks to dev, disk,
      // by-uuid, the two ".." leave dev, and the result is /dev/kvd0n1. An absolute target starts
      // again at the view's root.
      done.pop_back();
      if (text.starts_with('/')) done.clear();
      std::vector<std::string> parts = split(text);
      todo.insert(todo.begin(), parts.begin(), parts.end());
    } else if (!last && !S_ISDIR(st.st_mode)) {
      return errno_code(ENOTDIR);
    }
  }
  resolved = join(done);
  return {};
}

// Every failure counts as missing, a link loop as much as an absent file. lstat() suffices in both
// modes because resolve() has already followed the last link where that was asked for.
Kind kind_of(std::string_view path, bool follow_last) {
  std::string real;
  if (resolve(path, real, follow_last)) return Kind::missing;
  struct stat st {};
  if (::lstat(host_path(real).c_str(), &st) != 0) return Kind::missing;
  if (S_ISLNK(st.st_mode)) return Kind::symlink;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

int open_file(std::string_view path, int flags, unsigned mode, std::error_code& error) {
  std::string real;
  if ((error = resolve(path, real))) return -1;
  // The path is already resolved, so O_NOFOLLOW changes nothing in the normal case; if the last
  // element has become a link since, open() fails instead of letting the host follow it.
  const int fd = ::open(host_path(real).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) error = last_errno();
  return fd;
}

std::error_code lock_file(int fd) {
  int r;
  // A signal can interrupt the wait for the lock; that is no failure, so the wait starts again.
  do r = ::flock(fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  return r == 0 ? std::error_code() : last_errno();
}

void close_file(int fd) {
  if (fd >= 0) ::close(fd);
}

// `content` keeps its old value when the file cannot be opened. After a read error it holds the
// part read up to then.
std::error_code read_file(std::string_view path, std::string& content) {
  std::error_code error;
  const int fd = open_file(path, O_RDONLY, 0, error);
  if (fd < 0) return error;
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = last_errno();
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

std::error_code read_link(std::string_view path, std::string& target) {
  std::string real;
  if (std::error_code e = resolve(path, real, false)) return e;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(host_path(real).c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return last_errno();
  target.assign(buffer, static_cast<std::size_t>(n));
  return {};
}

std::error_code list_dir(std::string_view path, std::vector<std::string>& names) {
  std::string real;
  if (std::error_code e = resolve(path, real)) return e;
  DIR* dir = ::opendir(host_path(real).c_str());
  if (!dir) return last_errno();
  names.clear();
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir() promises no order; sorting makes the result the same on every file system.
  std::sort(names.begin(), names.end());
  return {};
}

// Grows a list of candidate paths one pattern element at a time. Only an element with a wildcard
// reads folders; a literal one is appended unchecked, so the candidates are tested for existence
// at the end.
std::vector<std::string> glob(std::string_view pattern) {
  std::vector<std::string> candidates{"/"};
  for (const std::string& part : split(normalize(pattern))) {
    std::vector<std::string> next;
    for (const std::string& folder : candidates) {
      const std::string prefix = folder == "/" ? "" : folder;
      if (!has_wildcard(part)) {
        next.push_back(prefix + "/" + part);
        continue;
      }
      std::vector<std::string> names;
      if (list_dir(folder, names)) continue;
      for (const std::string& name : names)
        if (::fnmatch(part.c_str(), name.c_str(), 0) == 0) next.push_back(prefix + "/" + name);
    }
    candidates = std::move(next);
  }
  std::vector<std::string> matches;
  // Links are not followed here, so a dangling link still counts as a match.
  for (const std::string& c : candidates)
    if (kind_of(c, false) != Kind::missing) matches.push_back(c);
  std::sort(matches.begin(), matches.end());
  return matches;
}

std::error_code make_dirs(std::string_view path, unsigned mode) {
  std::string real;
  if (std::error_code e = resolve(path, real)) return e;
  std::error_code error;
  // The view's own folder may not exist yet, and the loop below makes only what lies under it.
  fs::create_directories(view_root(), error);
  if (error) return error;
  std::vector<std::string> parts;
  for (std::string& part : split(real)) {
    parts.push_back(std::move(part));
    const fs::path host = host_of(parts);
    if (::mkdir(host.c_str(), mode) == 0) continue;
    // EEXIST also comes for a plain file of that name, so stat() has to tell a usable folder from
    // an obstacle.
    if (errno != EEXIST) return last_errno();
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return last_errno();
    if (!S_ISDIR(st.st_mode)) return errno_code(ENOTDIR);
  }
  return {};
}

std::error_code write_file(std::string_view path, std::string_view data, unsigned mode) {
  std::error_code error;
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode, error);
  if (fd < 0) return error;
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than offered; `done` marks where the next round goes on.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_errno();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can report a write error that came late, but an earlier error is the one kept.
  if (::close(fd) != 0 && !error) error = last_errno();
  return error;
}

// Links are followed first, so replacing through a link changes the file it names and leaves the
// link in place.
std::error_code replace_file(std::string_view path, std::string_view data, unsigned mode) {
  std::string real;
  if (std::error_code e = resolve(path, real)) return e;
  const fs::path target = host_path(real);
  // The temporary file must lie in the target's folder, since rename() cannot cross file systems.
  // For kalvo_md.conf it is named ".kalvo_md.conf.tmp-" plus six characters that mkstemp() fills
  // in.
  std::string temp = (target.parent_path() / ("." + base_name(real) + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return last_errno();
  std::error_code error;
  std::size_t done = 0;
  while (!error && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = last_errno();
    else done += static_cast<std::size_t>(n);
  }
  // mkstemp() creates the file for its owner alone, so the wanted mode is set explicitly; fchmod()
  // is not subject to the umask.
  if (!error && ::fchmod(fd, mode) != 0) error = last_errno();
  // The data must be on disk before the rename, or a crash could leave the new name with
  // incomplete content.
  if (!error && ::fsync(fd) != 0) error = last_errno();
  if (::close(fd) != 0 && !error) error = last_errno();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_errno();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // The rename itself lasts only once the folder is synced. An error from here on is reported
  // although the target already has the new content.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return last_errno();
  if (::fsync(dir) != 0) error = last_errno();
  ::close(dir);
  return error;
}

std::error_code remove(std::string_view path) {
  std::string real;
  if (std::error_code e = resolve(path, real, false)) return e;
  // Asked before the real removal, so an injected failure leaves the file where it is.
  if (const std::uint32_t injected = machine::take_fault("linux_remove", real))
    return std::error_code(static_cast<int>(injected), std::generic_category());
  if (::remove(host_path(real).c_str()) != 0) return last_errno();
  return {};
}

std::error_code make_symlink(std::string_view target, std::string_view path) {
  std::string real;
  // The last element is not followed: where `path` is already a link, symlink() fails with EEXIST
  // instead of creating something at that link's target.
  if (std::error_code e = resolve(path, real, false)) return e;
  if (::symlink(std::string(target).c_str(), host_path(real).c_str()) != 0) return last_errno();
  return {};
}

void create_skeleton() {
  for (const char* folder : {"/etc/systemd/system", "/var/lock", "/sys/block", "/dev/disk"}) make_dirs(folder, 0755);
  // write_file() truncates, so an fstab that exists must not reach it.
  if (kind_of("/etc/fstab") == Kind::missing) write_file("/etc/fstab", "", 0644);
}

}  // namespace kalvo::linuxfs
