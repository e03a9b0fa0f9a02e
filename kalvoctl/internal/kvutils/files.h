// The tool's own files (the event list it writes, the SED key files it reads)
// through CreateFile, ReadFile and WriteFile, so that their paths are Windows
// paths like every other path the product opens.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "win/types.h"

namespace kalvoctl::kvutils {

// Reads the whole file `path` into `content`. Returns ERROR_SUCCESS or the
// Windows error of the open or the read.
kalvo::win::DWORD ReadWholeFile(const std::string& path, std::string& content);

// A stream that writes into a file, through WriteFile. Writing stops at the
// first failed write (the stream goes bad); the file is closed with the
// stream. Not copyable.
class FileOutput : public std::ostream {
 public:
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Creates `path`, or truncates it when it exists; a new file is readable and
  // writable by its owner only. Null with `*error` set to the Windows error
  // when the file cannot be opened.
  static std::unique_ptr<FileOutput> CreateOwnerOnly(const std::string& path, kalvo::win::DWORD* error);

 private:
  class Buffer;
  explicit FileOutput(std::unique_ptr<Buffer> buffer);
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace kalvoctl::kvutils
