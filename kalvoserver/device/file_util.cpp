#include "device/file_util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/os_util.h"
#include "win/file.h"
#include "win/paths.h"
#include "win/process.h"

namespace kalvo {

using namespace win;

namespace {

constexpr DWORD kChunk = 4096;

// A unique sibling of `path` for the write-then-rename replacement.
std::string temporary_sibling(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(get_current_process_id()) + "_" + std::to_string(counter++);
}

// Opens for writing as the writers do; prints the failure on standard output.
HANDLE open_for_write(const std::string& path, DWORD disposition) {
  HANDLE h = create_file_a(path, GENERIC_WRITE, 0, disposition, FILE_ATTRIBUTE_NORMAL);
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
    if (error == ERROR_SUCCESS) error = ERROR_DISK_FULL;
    spdlog::error("Failed to write file {}: {}", path, error);
    close_handle(h);
    return negated_error(error);
  }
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
    if (got == 0) break;
    text.append(chunk, got);
  }
  if (trim) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
  }
  close_handle(h);
  return 0;
}

int write_whole_file(const std::string& path, std::string_view data) {
  if (data.size() > 0xFFFFFFFFu) return negated_error(ERROR_INVALID_PARAMETER);
  if (is_device_namespace(path)) {  // a device cannot be replaced by a rename
    HANDLE h = open_for_write(path, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
    return write_all_and_close(h, path, data);
  }
  const std::string tmp = temporary_sibling(path);
  HANDLE h = open_for_write(tmp, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  if (int rc = write_all_and_close(h, path, data); rc != 0) {
    delete_file_a(tmp);
    return rc;
  }
  if (!move_file_ex_a(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = get_last_error();
    spdlog::error("Failed to write file {}: {}", path, error);
    delete_file_a(tmp);
    return negated_error(error);
  }
  return 0;
}

int write_file_at(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  HANDLE h = open_for_write(path, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return negated_error(get_last_error());
  std::int32_t high = static_cast<std::int32_t>(offset >> 32);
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
  if (read && !bounce.empty()) std::memcpy(buffer, bounce.data(), length);
  close_handle(h);
  return 0;
}

}  // namespace kalvo
