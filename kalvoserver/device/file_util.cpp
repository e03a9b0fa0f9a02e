/*
 * Reads, replaces and zero-fills files and transfers raw disk ranges through the Windows file
 * calls, turning failures into negative results. Replacing a file goes through a uniquely named
 * sibling that is written, flushed and closed before it is renamed over the target; device paths
 * are written in place. Siblings left by an interrupted write are found again by the same name
 * pattern, so that cleanup and the naming must change together. Every function opens its own
 * handle and closes it on each way out, so nothing is shared between calls except the counter
 * behind the temporary names.
 */
#include "device/file_util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/os_util.h"
#include "win/file.h"
#include "win/file_security.h"
#include "win/paths.h"
#include "win/process.h"
#include "win/secret.h"

namespace kalvo {

using namespace win;

namespace {

// Serves as the read buffer, as the step for zero-filling and as the smallest transfer disk_rw_at
// makes, so changing it also changes how much a short disk write overwrites.
constexpr DWORD kChunk = 4096;

// A unique sibling of `path` for the write-then-rename replacement.
std::string temporary_sibling(const std::string& path) {
  // The process id separates processes and the atomic counter separates threads and repeated
  // writes within one. The first name for f in process 1234 is f.tmp1234_0.
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(get_current_process_id()) + "_" + std::to_string(counter++);
}

// Opens for writing as the writers do; prints the failure on standard output.
// A file it creates with `access` kOwnerOnly only its owner may read or write.
HANDLE open_for_write(const std::string& path, DWORD disposition, FileAccess access = FileAccess::kDefault) {
  void* descriptor = nullptr;
  if (access == FileAccess::kOwnerOnly &&
      !convert_string_security_descriptor_to_security_descriptor_a(kOwnerOnlySddl, SDDL_REVISION_1, &descriptor,
                                                                    nullptr)) {
    std::fputs("Failed to CreateFile\n", stdout);
    std::fflush(stdout);
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES security;
  security.lpSecurityDescriptor = descriptor;
  // The share mode is 0, so nobody else can open the file while it is being written, and the open
  // itself fails when another handle is in the way.
  HANDLE h = create_file_a(path, GENERIC_WRITE, 0, descriptor ? &security : nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL);
  if (descriptor) local_free(descriptor);
  if (h == INVALID_HANDLE_VALUE) {
    std::fputs("Failed to CreateFile\n", stdout);
    std::fflush(stdout);
  }
  return h;
}

// Writes data whole into an open handle, flushes and closes it.
int write_all_and_close(HANDLE h, const std::string& path, std::string_view data) {
  DWORD written = 0;
  if (!write_file(h, data.data(), static_cast<DWORD>(data.size()), &written) ||
      written != data.size()) {
    DWORD error = get_last_error();
    // A short write can succeed without setting an error. Negating that would give 0, which
    // callers read as success, so it is reported as a full disk.
    if (error == ERROR_SUCCESS) error = ERROR_DISK_FULL;
    spdlog::error("Failed to write file {}: {}", path, error);
    close_handle(h);
    return negated_error(error);
  }
  // The flush comes before the close and before any rename, because a result of 0 promises that
  // the data has reached the disk.
  if (!flush_file_buffers(h)) {
    DWORD error = get_last_error();
    spdlog::error("Failed to write file {}: {}", path, error);
    close_handle(h);
    return negated_error(error);
  }
  close_handle(h);
  return 0;
}

}  // namespace

int read_whole_file(const std::string& path, std::string& text, bool trim) {
  HANDLE h = create_file_a(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = get_last_error();
    spdlog::debug("Failed to open file {}: {}", path, error);
    return negated_error(error);
  }
  // Emptied only once the file is open, which is why a missing file leaves the caller's text
  // alone. A read that fails later leaves the part read so far.
  text.clear();
  char chunk[kChunk];
  for (;;) {
    DWORD got = 0;
    if (!read_file(h, chunk, kChunk, &got)) {
      DWORD error = get_last_error();
      spdlog::debug("Failed to read file {}: {}", path, error);
      close_handle(h);
      return negated_error(error);
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    text.append(chunk, got);
  }
  if (trim) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    // Cuts behind the last character worth keeping: for "a \r\n" that is index 0, so the erase
    // starts at 1. Text made up of blanks alone finds none and is erased from 0.
    text.erase(end == std::string::npos ? 0 : end + 1);
  }
  close_handle(h);
  return 0;
}

int create_file_if_missing(const std::string& path, FileAccess access) {
  HANDLE h = open_for_write(path, OPEN_ALWAYS, access);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  close_handle(h);
  return 0;
}

int set_file_access(const std::string& path, FileAccess access) {
  void* descriptor = nullptr;
  if (!convert_string_security_descriptor_to_security_descriptor_a(
          access == FileAccess::kOwnerOnly ? kOwnerOnlySddl : kOwnerWritesSddl, SDDL_REVISION_1, &descriptor,
          nullptr))
    return negated_error(get_last_error());
  const bool set = set_file_security_a(path, DACL_SECURITY_INFORMATION, descriptor);
  // The error is taken before local_free, which could replace it.
  const DWORD error = set ? ERROR_SUCCESS : get_last_error();
  local_free(descriptor);
  return set ? 0 : negated_error(error);
}

int write_whole_file(const std::string& path, std::string_view data, FileAccess access) {
  // The write call takes a 32-bit count; a size of 0x100000000 would be cast to 0.
  if (data.size() > 0xFFFFFFFFu) return negated_error(ERROR_INVALID_PARAMETER);
  if (is_device_namespace(path)) {  // a device cannot be replaced by a rename
    HANDLE h = open_for_write(path, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
    return write_all_and_close(h, path, data);
  }
  const std::string tmp = temporary_sibling(path);
  // CREATE_NEW refuses a name that already exists, so a leftover or another writer's temporary
  // file is never overwritten.
  HANDLE h = open_for_write(tmp, CREATE_NEW, access);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  if (int rc = write_all_and_close(h, path, data); rc != 0) {
    delete_file_a(tmp);
    return rc;
  }
  if (!move_file_ex_a(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Read before the deletion below, whose own outcome would otherwise replace the reason for the
    // failed rename.
    DWORD error = get_last_error();
    spdlog::error("Failed to write file {}: {}", path, error);
    delete_file_a(tmp);
    return negated_error(error);
  }
  return 0;
}

int remove_temporary_siblings(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string prefix = (cut == std::string::npos ? path : path.substr(cut + 1)) + ".tmp";
  FindData data;
  HANDLE find = find_first_file_a(path + ".tmp*", &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  // Names are gathered first and deleted after the search is closed, so the deletions cannot
  // disturb the walk.
  std::vector<std::string> left;
  do {
    // The pattern ignores case; only the writers' own names are taken.
    if (data.attributes != FILE_ATTRIBUTE_DIRECTORY && data.file_name.rfind(prefix, 0) == 0)
      left.push_back(folder + data.file_name);
  } while (find_next_file_a(find, &data));
  find_close(find);
  int removed = 0;
  for (const std::string& file : left) {
    if (delete_file_a(file)) {
      spdlog::info("Removed {} left by a write that did not finish", file);
      ++removed;
    } else {
      spdlog::warn("Failed to remove {}: {}", file, get_last_error());
    }
  }
  return removed;
}

int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  HANDLE h = open_for_write(path, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  // The seek takes the offset in two halves: 5 GiB + 3 is 0x140000003, giving a high half of 1 and
  // a low half of 0x40000003.
  std::int32_t high = static_cast<std::int32_t>(offset >> 32);
  // A low half of 0xFFFFFFFF is both a valid position and the failure marker. Only the last error
  // tells them apart, so a stale one must be cleared first.
  set_last_error(ERROR_SUCCESS);
  DWORD low = set_file_pointer(h, static_cast<std::int32_t>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && get_last_error() != ERROR_SUCCESS) {
    DWORD error = get_last_error();
    spdlog::error("Failed to seek file to {}", offset);
    close_handle(h);
    return negated_error(error);
  }
  static const char zeros[kChunk] = {};
  while (length > 0) {
    // A length of 10000 is written as 4096, 4096 and 1808 bytes; a length of 0 writes nothing but
    // still creates the file.
    DWORD n = static_cast<DWORD>(length < kChunk ? length : kChunk);
    DWORD written = 0;
    if (!write_file(h, zeros, n, &written) || written != n) {
      DWORD error = get_last_error();
      if (error == ERROR_SUCCESS) error = ERROR_DISK_FULL;
      spdlog::error("Failed to write file {}: {}", path, error);
      close_handle(h);
      return negated_error(error);
    }
    length -= n;
  }
  if (!flush_file_buffers(h)) {
    DWORD error = get_last_error();
    close_handle(h);
    return negated_error(error);
  }
  close_handle(h);
  return 0;
}

int disk_rw_at(const std::string& device_path, void* buffer, std::uint64_t offset,
               std::uint32_t length, bool read) {
  HANDLE h = create_file_a(device_path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", device_path, get_last_error());
    return -13;
  }
  if (offset != 0) {
    std::int64_t reached = -1;
    if (!set_file_pointer_ex(h, static_cast<std::int64_t>(offset), &reached, FILE_BEGIN) ||
        static_cast<std::uint64_t>(reached) != offset) {
      spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", offset, reached);
      close_handle(h);
      return -5;
    }
  }
  std::vector<unsigned char> bounce;
  void* io = buffer;
  DWORD io_length = length;
  // Writing 512 bytes at 8192 therefore also zeroes the 3584 bytes behind them, up to 12288.
  // Lengths of 4096 and above go straight from the caller's buffer.
  if (length < kChunk) {
    bounce.assign(kChunk, 0);
    if (!read) std::memcpy(bounce.data(), buffer, length);
    io = bounce.data();
    io_length = kChunk;
  }
  DWORD moved = 0;
  BOOL ok = read ? read_file(h, io, io_length, &moved) : write_file(h, io, io_length, &moved);
  if (!ok) {
    DWORD error = get_last_error();
    if (read) spdlog::error("Failed to read offset({})-({})bytes => {}", offset, io_length, error);
    else spdlog::error("Failed to write offset({})-({})bytes => {}", offset, io_length, error);
    close_handle(h);
    return -5;
  }
  if (moved != io_length) {
    // A short transfer means the range ran past the end of the device: the data
    // the caller asked for is not all there.
    if (read) spdlog::error("Short read offset({})-({})bytes => {} bytes", offset, io_length, moved);
    else spdlog::error("Short write offset({})-({})bytes => {} bytes", offset, io_length, moved);
    close_handle(h);
    return -5;
  }
  // Copies only the bytes asked for, and only after the whole block has arrived, so a failed short
  // read leaves the caller's buffer untouched.
  if (read && !bounce.empty()) std::memcpy(buffer, bounce.data(), length);
  close_handle(h);
  return 0;
}

}  // namespace kalvo
