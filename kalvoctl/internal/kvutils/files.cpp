/*
 * Reads and writes files through the Windows file calls. ReadWholeFile opens, reads in chunks and
 * closes within one call. FileOutput is an ostream over a Buffer that owns the file handle:
 * CreateOwnerOnly opens the file and hands the handle over, and destroying the stream flushes what
 * is left and closes it.
 */
#include "internal/kvutils/files.h"

#include <streambuf>
#include <vector>

#include "win/file.h"
#include "win/file_security.h"
#include "win/handles.h"
#include "win/secret.h"

namespace kalvoctl::kvutils {

namespace kw = kalvo::win;

kw::DWORD ReadWholeFile(const std::string& path, std::string& content) {
  // A failed open therefore leaves content empty, while a failed read leaves the part read so far.
  content.clear();
  kw::HANDLE file =
      kw::create_file_a(path, kw::GENERIC_READ, kw::FILE_SHARE_READ, kw::OPEN_EXISTING, kw::FILE_ATTRIBUTE_NORMAL);
  if (file == kw::INVALID_HANDLE_VALUE) return kw::get_last_error();
  kw::DWORD error = kw::ERROR_SUCCESS;
  char chunk[4096];
  while (true) {
    kw::DWORD got = 0;
    if (!kw::read_file(file, chunk, sizeof chunk, &got)) {
      // Fetched before close_handle, which may replace the last error.
      error = kw::get_last_error();
      break;
    }
    // A successful read of 0 bytes marks the end of the file.
    if (got == 0) break;
    content.append(chunk, got);
  }
  kw::close_handle(file);
  return error;
}

// Holds what is written until it is full or synced, then hands it to WriteFile.
class FileOutput::Buffer : public std::streambuf {
 public:
  explicit Buffer(kw::HANDLE file) : file_(file), data_(4096) { setp(data_.data(), data_.data() + data_.size()); }
  ~Buffer() override {
    sync();
    kw::close_handle(file_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    // A successful sync has emptied the buffer, so there is room to store c directly.
    if (sync() != 0) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override {
    // Taken before setp, which moves the write position back to the start.
    const kw::DWORD length = static_cast<kw::DWORD>(pptr() - pbase());
    setp(data_.data(), data_.data() + data_.size());
    if (failed_) return -1;
    kw::DWORD written = 0;
    // A short write counts as a failure. The flag is never reset, so later data is dropped instead
    // of being written after a gap.
    if (length > 0 && (!kw::write_file(file_, data_.data(), length, &written) || written != length)) failed_ = true;
    return failed_ ? -1 : 0;
  }

 private:
  kw::HANDLE file_;
  std::vector<char> data_;
  bool failed_ = false;
};

FileOutput::FileOutput(std::unique_ptr<Buffer> buffer) : std::ostream(buffer.get()), buffer_(std::move(buffer)) {}

// Errors of this last flush reach nobody; a caller that needs the outcome must flush and check the
// stream first. The buffer is detached because buffer_ is destroyed before the ostream base.
FileOutput::~FileOutput() {
  flush();
  rdbuf(nullptr);
}

std::unique_ptr<FileOutput> FileOutput::CreateOwnerOnly(const std::string& path, kw::DWORD* error) {
  void* descriptor = nullptr;
  if (!kw::convert_string_security_descriptor_to_security_descriptor_a(kw::kOwnerOnlySddl, kw::SDDL_REVISION_1,
                                                                        &descriptor, nullptr)) {
    *error = kw::get_last_error();
    return nullptr;
  }
  kw::SECURITY_ATTRIBUTES security;
  security.lpSecurityDescriptor = descriptor;
  kw::HANDLE file = kw::create_file_a(path, kw::GENERIC_WRITE, kw::FILE_SHARE_READ, &security, kw::CREATE_ALWAYS,
                                      kw::FILE_ATTRIBUTE_NORMAL);
  *error = file == kw::INVALID_HANDLE_VALUE ? kw::get_last_error() : kw::ERROR_SUCCESS;
  // The descriptor is needed only for the create call, and is freed on both outcomes after the
  // error has been saved.
  kw::local_free(descriptor);
  if (file == kw::INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<FileOutput>(new FileOutput(std::make_unique<Buffer>(file)));
}

}  // namespace kalvoctl::kvutils
