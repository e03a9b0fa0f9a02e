/*
 * Reads and changes PCI configuration registers through one shared libpci handle. Each access
 * locks the object's mutex, has handle() build the library handle if there is none yet, looks the
 * function up by its key, does its work and frees the lookup before the lock goes. A libpci error
 * leaves the library as an exception from pci_error_handler, which the access logs and turns into
 * a failure result. handle() does not lock by itself, so its callers must hold the mutex.
 */
#include "led/pci_access.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include <spdlog/spdlog.h>

extern "C" {
#include <pci/pci.h>
}

#include "common/process_globals.h"
#include "device/nvme_identity.h"
#include "led/bdf.h"
#include "pci/pci_method.h"

namespace kalvo {

namespace {

constexpr std::size_t kMessageLimit = 1024;
constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

std::string format_message(const char* format, va_list args) {
  char text[kMessageLimit];
  std::vsnprintf(text, sizeof text, format, args);  // longer messages are cut
  return text;
}

void pci_warning_handler(char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_message(format, args);
  va_end(args);
  // Passing the text as an argument keeps braces in it from being read as format fields.
  spdlog::warn("{}", text);
}

// A device looked up for one access and freed after it.
class Device {
 public:
  Device(pci_access* access, std::uint64_t key) {
    const PciFunction f = pci_function_of(key);
    dev_ = pci_get_dev(access, f.domain, f.bus, f.device, f.function);
  }
  ~Device() {
    if (dev_) pci_free_dev(dev_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  pci_dev* get() const { return dev_; }

 private:
  pci_dev* dev_ = nullptr;
};

bool supported(int width) {
  if (width == 1 || width == 2 || width == 4) return true;
  spdlog::error("Not a supported width: {}", width);
  return false;
}

// A width other than 1 or 2 is read as four bytes, so callers check it with supported() first.
std::uint32_t read_width(pci_dev* dev, std::uint32_t offset, int width) {
  const int at = static_cast<int>(offset);
  return width == 1 ? pci_read_byte(dev, at) : width == 2 ? pci_read_word(dev, at) : pci_read_long(dev, at);
}

bool write_width(pci_dev* dev, std::uint32_t offset, std::uint32_t value, int width) {
  const int at = static_cast<int>(offset);
  return width == 1   ? pci_write_byte(dev, at, static_cast<std::uint8_t>(value))
         : width == 2 ? pci_write_word(dev, at, static_cast<std::uint16_t>(value))
                      : pci_write_long(dev, at, value);
}

}  // namespace

void pci_error_handler(char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_message(format, args);
  va_end(args);
  spdlog::error("{}", text);
  // libpci expects this callback not to return; the throw carries control back to the C++ caller.
  throw std::runtime_error(text);
}

PciAccess::~PciAccess() {
  std::lock_guard lock(mutex_);
  if (access_) pci_cleanup(access_);
}

pci_access* PciAccess::handle() {
  if (access_) return access_;
  pci_access* a = pci_alloc();
  // The callbacks go in before pci_init, because libpci's default error callback ends the process.
  a->error = pci_error_handler;
  a->warning = pci_warning_handler;
  platform::select_pci_access_method(a);
  try {
    pci_init(a);
    pci_scan_bus(a);
  } catch (...) {
    // access_ is still null here, so the half-built object is freed and the next call starts over.
    pci_cleanup(a);
    throw;
  }
  access_ = a;
  return access_;
}

std::shared_ptr<PciAccess> get_pci_access() {
  static auto* holder = new std::shared_ptr<PciAccess>;  // outlives every static destructor
  std::lock_guard lock(singleton_mutex());
  if (!*holder) {
    *holder = std::make_shared<PciAccess>();
    add_singleton_reset([] {
      std::lock_guard again(singleton_mutex());
      holder->reset();
    });
  }
  return *holder;
}

int find_pcie_capability(PciAccess& pci, std::uint64_t key, std::uint32_t* offset) {
  std::lock_guard lock(pci.mutex());
  try {
    Device dev(pci.handle(), key);
    // The capability record belongs to the device, so its address is copied out before dev is
    // freed.
    pci_cap* cap = pci_find_cap(dev.get(), PCI_CAP_ID_EXP, PCI_CAP_NORMAL);
    if (!cap) return -1;
    *offset = cap->addr;
    return 0;
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
    return -1;
  }
}

int pci_config_read_checked(PciAccess& pci, std::uint64_t key, std::uint32_t offset, int width,
                            std::uint32_t* value) {
  if (!supported(width)) return -1;
  std::lock_guard lock(pci.mutex());
  try {
    Device dev(pci.handle(), key);
    *value = read_width(dev.get(), offset, width);
    return 0;
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
    return -1;
  }
}

std::uint32_t pci_config_read(PciAccess& pci, std::uint64_t key, std::uint32_t offset, int width) {
  std::uint32_t value = 0;
  // A failed read and a register holding 0 look the same to the caller.
  return pci_config_read_checked(pci, key, offset, width, &value) == 0 ? value : 0;
}

void pci_config_update(PciAccess& pci, std::uint64_t key, std::uint32_t offset, std::uint32_t mask,
                       std::uint32_t value, int width) {
  if (!supported(width)) return;
  std::lock_guard lock(pci.mutex());
  try {
    Device dev(pci.handle(), key);
    std::uint32_t updated = value;
    // With mask 0xC0, value 0x40 and a register byte of 0xD3 this gives 0x40 | 0x13 = 0x53.
    if (mask != kAllOnes) updated = (value & mask) | (read_width(dev.get(), offset, width) & ~mask);
    if (!write_width(dev.get(), offset, updated, width))
      spdlog::error("Failed to write PCI config of {} at 0x{:x}", bdf_key_text(key), offset);
  } catch (const std::runtime_error& e) {
    spdlog::error("{}", e.what());
  }
}

}  // namespace kalvo
