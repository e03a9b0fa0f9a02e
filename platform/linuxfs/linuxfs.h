// The machine's Linux view: the folders a Linux host would show under /etc,
// /sys, /dev and /var/lock, kept in <sysroot>/linux/. Every absolute Linux
// path the tool or the service opens goes through these calls, so nothing
// ever reaches the host's own /etc, /sys or /dev.
//
// Paths are Linux paths ("/sys/block/nvme0n1/device/subsysnqn"). ".." never
// climbs above the view's root. Symbolic links inside the view are followed
// by these calls, never by the host: a target, relative or absolute, resolves
// inside the view ("/dev/kvd0n1" is <sysroot>/linux/dev/kvd0n1), so a link
// cannot lead outside it either.
//
// Errors are std::error_code values of the generic category (the errno the
// same call gives on Linux: no_such_file_or_directory, not_a_directory,
// too_many_symbolic_link_levels, ...).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kalvo::linuxfs {

// <sysroot>/linux.
std::filesystem::path view_root();

// Whether the machine has a Linux view (the folder exists).
bool has_view();

// The absolute Linux path with ".", ".." and repeated slashes taken out;
// a relative path counts from "/".
std::string normalize(std::string_view path);

// Where a Linux path lies in the view, without following any link.
std::filesystem::path host_path(std::string_view path);

// The Linux path with every symbolic link along it followed inside the view.
// `follow_last` false leaves a link in the last element as it is. Elements
// past the first missing one are kept as written (the result may name a file
// to create); a link that cannot be followed gives an error.
std::error_code resolve(std::string_view path, std::string& resolved, bool follow_last = true);

// What lstat (follow_last false) or stat says of a path.
enum class Kind { missing, file, directory, symlink, other };
Kind kind_of(std::string_view path, bool follow_last = true);

// The whole content of a file (links followed).
std::error_code read_file(std::string_view path, std::string& content);

// The target of a symbolic link, as stored.
std::error_code read_link(std::string_view path, std::string& target);

// The names in a folder, "." and ".." left out, in byte order.
std::error_code list_dir(std::string_view path, std::vector<std::string>& names);

// The paths matching a pattern of absolute path elements with shell
// wildcards (*, ?, [...]; none crosses a "/"), in byte order. A folder that
// cannot be listed contributes nothing.
std::vector<std::string> glob(std::string_view pattern);

// mkdir -p with `mode` for the folders it makes.
std::error_code make_dirs(std::string_view path, unsigned mode);

// Opens a file inside the view (open(2) flags and mode); -1 with `error` set on
// failure. The caller owns the descriptor.
int open_file(std::string_view path, int flags, unsigned mode, std::error_code& error);

// Takes an exclusive advisory lock on an open file, waiting for it (flock(2)).
std::error_code lock_file(int fd);
// Closes a descriptor from open_file; closing releases its lock.
void close_file(int fd);

// Creates or truncates the file and writes `data` (mode for a new file).
std::error_code write_file(std::string_view path, std::string_view data, unsigned mode);

// Replaces the file so that a reader sees the old or the new content, never
// a part: a temporary file in the same folder, written, synced, renamed over
// the target, then the folder synced.
std::error_code replace_file(std::string_view path, std::string_view data, unsigned mode);

// Removes a file, a link or an empty folder. Fault "linux_remove" (matched
// against the resolved Linux path) fails it with the entry's errno, as an
// immutable folder (chattr +i) makes unlink fail with EPERM.
std::error_code remove(std::string_view path);

// Creates a symbolic link `path` holding `target` as written.
std::error_code make_symlink(std::string_view target, std::string_view path);

// The folders any Linux machine has: an empty /etc/fstab, /var/lock,
// /sys/block, /dev/disk and /etc/systemd/system. Keeps what exists.
void create_skeleton();

}  // namespace kalvo::linuxfs
