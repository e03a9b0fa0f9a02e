// PCI configuration space through libpci: the process-wide library handle,
// its error callback, the PCI Express capability lookup and the plain and
// read-modify-write accesses the slot indicators need. Every access holds the
// PCI access mutex for its whole run, so a read-modify-write is never split by
// another access of the process. Library errors reach the error callback,
// which throws; the accesses catch, log and fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

struct pci_access;

namespace kalvo {

// One libpci access object. Its handle is made on first use: allocated, the
// error callback installed, the access method chosen by the platform,
// initialised and the bus scanned once; when that fails the next use tries
// again. Released with the object.
class PciAccess {
 public:
  PciAccess() = default;
  ~PciAccess();
  PciAccess(const PciAccess&) = delete;
  PciAccess& operator=(const PciAccess&) = delete;

  // The PCI access mutex; held across every use of handle().
  std::mutex& mutex() { return mutex_; }
  // The library handle; call with the mutex held. Throws std::runtime_error
  // (from pci_error_handler) when the library cannot be initialised.
  pci_access* handle();

 private:
  std::mutex mutex_;
  pci_access* access_ = nullptr;
};

// The process-wide access object, made on first use under the singleton mutex
// and released by the process cleaner; holders keep it alive past that.
std::shared_ptr<PciAccess> get_pci_access();

// libpci's error callback: formats at most 1024 bytes, logs them at error level
// and throws std::runtime_error with the text. Declared noreturn in the GNU
// form, which is part of the function's type as libpci's callback field is.
__attribute__((noreturn)) void pci_error_handler(char* format, ...);

// Offset of the function's PCI Express capability (id 0x10, normal list):
// 0 with `offset` set, -1 when absent or on a library error.
int find_pcie_capability(PciAccess& pci, std::uint64_t key, std::uint32_t* offset);

// Reads a byte, word or long (width 1, 2, 4); 0 for another width or on a
// library error.
std::uint32_t pci_config_read(PciAccess& pci, std::uint64_t key, std::uint32_t offset, int width);

// The same read telling a library error apart: 0 with `value` set, or -1 after
// logging (an unsupported width included).
int pci_config_read_checked(PciAccess& pci, std::uint64_t key, std::uint32_t offset, int width,
                            std::uint32_t* value);

// Read-modify-write of the bits of `mask` (width 1, 2, 4): only those bits
// change, and bits of `value` outside the mask are not written. A mask of all
// ones writes `value` without a read. Another width, or a library error, writes
// nothing.
void pci_config_update(PciAccess& pci, std::uint64_t key, std::uint32_t offset, std::uint32_t mask,
                       std::uint32_t value, int width);

}  // namespace kalvo
