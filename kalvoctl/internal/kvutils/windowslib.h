// The Windows calls of the restore command: handing the product driver's NVMe
// controllers to another compatible driver, listing the physical disks, and
// reading a disk. Diagnostic lines go to the stream given, as the command
// prints them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "win/setupapi.h"
#include "win/storage.h"
#include "win/types.h"

namespace kalvoctl::kvutils {

namespace kw = kalvo::win;

// The system's text for a Windows error, without its line end; "winapi error
// #N" for a code without one.
std::string ErrorText(kw::DWORD code);

// Every present device of the storage-port interface class whose driver
// description is `description` (ignoring case) gets the first other driver of
// its compatible-driver list (UnbindDriverByDevice); a device without another
// driver is left alone. Each failure prints one line on `out` and the walk
// goes on.
void FindAndUnbindDriver(const std::string& description, std::ostream& out);

// Installs on the device the first compatible driver whose description is not
// `description` (ignoring case). False, with a line on `out`, when the driver
// list cannot be built or the installation fails. A restart the installation
// asks for is not reported.
bool UnbindDriverByDevice(kw::HDEVINFO set, kw::SP_DEVINFO_DATA* device, const std::u16string& description,
                          std::ostream& out);

// One physical disk: "\\.\PhysicalDrive3".
struct DevInfo {
  std::string DevPath;
  // A virtual drive of this product (vendor KALVO): no drive's metadata lies
  // on it.
  bool ProductVirtualDrive = false;
};

// The present disks in interface order, each named by its device number and
// marked when its vendor is KALVO. A disk that cannot be opened prints a line
// on `out` and is left out; one without a device number is left out silently.
// False when the interface list cannot be read.
bool EnumPhysicalDrives(std::vector<DevInfo>& drives, std::ostream& out);

// Reading one disk. Each call returns ERROR_SUCCESS or the Windows error.
class DiskReader {
 public:
  virtual ~DiskReader() = default;
  virtual kw::DWORD Open(const std::string& path) = 0;
  virtual kw::DWORD ReadCapacity(kw::STORAGE_READ_CAPACITY& capacity) = 0;
  // Moves to `offset` bytes from the beginning.
  virtual kw::DWORD Seek(std::uint64_t offset) = 0;
  // Reads `length` bytes; fewer is ERROR_HANDLE_EOF.
  virtual kw::DWORD Read(void* buffer, kw::DWORD length) = 0;
  virtual void Close() = 0;
};

// The disk through CreateFile (read access, read and write sharing),
// IOCTL_STORAGE_READ_CAPACITY, SetFilePointer and ReadFile. Not copyable.
class WindowsDiskReader : public DiskReader {
 public:
  WindowsDiskReader() = default;
  ~WindowsDiskReader() override { Close(); }
  WindowsDiskReader(const WindowsDiskReader&) = delete;
  WindowsDiskReader& operator=(const WindowsDiskReader&) = delete;

  kw::DWORD Open(const std::string& path) override;
  kw::DWORD ReadCapacity(kw::STORAGE_READ_CAPACITY& capacity) override;
  kw::DWORD Seek(std::uint64_t offset) override;
  kw::DWORD Read(void* buffer, kw::DWORD length) override;
  void Close() override;

 private:
  kw::HANDLE handle_ = kw::INVALID_HANDLE_VALUE;
};

}  // namespace kalvoctl::kvutils
