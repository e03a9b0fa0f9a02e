// Whole-file reads and writes, zero-filling and raw disk ranges. Paths are
// Windows paths (files map into the system root; device paths reach the
// machine's devices). Results are 0 or a negative status; the file helpers give
// the negated Windows error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvo {

// Reads the whole file into `text` (emptied first). With `trim`, trailing
// blanks, tabs, carriage returns and line feeds are removed. A missing file
// gives -2 and leaves `text` as it was.
int read_whole_file(const std::string& path, std::string& text, bool trim);

// Replaces the file with `data`: written to a temporary file in the same folder,
// flushed, then renamed over the target, so a failure never leaves a truncated
// file behind. 0 means the whole content is on the disk.
// Who may use a file a writer creates: the default access of the folder's
// files (others may read, only the owner write), or its owner alone. A file
// that exists keeps its own.
enum class FileAccess { kDefault, kOwnerOnly };

int write_whole_file(const std::string& path, std::string_view data, FileAccess access = FileAccess::kDefault);

// Creates the file, empty, with `access` unless it exists: 0 or the negative
// Windows error.
int create_file_if_missing(const std::string& path, FileAccess access);

// Gives an existing file `access` (kDefault: only its owner writes, everyone
// reads), whatever it had: 0, -2 for a missing file, or the negative Windows
// error.
int set_file_access(const std::string& path, FileAccess access);

// Deletes the temporary siblings of `path` that writers stopped half-way (a
// killed process) left behind; they must not be running. The number deleted.
int remove_temporary_siblings(const std::string& path);

// Writes `length` zero bytes at `offset`, creating the file when missing and
// keeping every byte outside the range.
int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t length);

// Reads or writes `length` bytes at `offset` of a disk device. A transfer below
// 4096 bytes moves one whole zero-padded 4096-byte block. 0, -13 when the device
// cannot be opened, -5 for a positioning failure or a failed or short transfer.
int disk_rw_at(const std::string& device_path, void* buffer, std::uint64_t offset,
               std::uint32_t length, bool read);

}  // namespace kalvo
