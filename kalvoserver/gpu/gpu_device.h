// The one GPU that runs the storage engine: prepared for persistent kernels
// (device chosen, mapped host memory allowed, primary context held,
// process-exclusive compute mode, stack limit), with what the rest of the
// engine needs of it (PCI address, UUID text, the addresses of the
// consistency-check event variables), and the keeper of every registration of
// host memory with the GPU.
//
// Every call goes through the GPU seam (platform/gpu/gpu_api.h). Nothing here
// throws to the caller: failures are logged and answered with null, a zero
// descriptor, false, 0 or a negative code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/kernel_interface.h"
#include "gpu/gpu_types.h"
#include "gpu/page_desc.h"

namespace kalvo {

class GPUDevice {
 public:
  // One registration: the range the driver mapped into the process (with the
  // address and length it was mapped with, which undo that mapping) and the
  // part of it registered with the GPU.
  struct Mapping {
    std::uint64_t mapped_addr = 0;  // kernel_map_phys result
    std::uint64_t length = 0;       // as requested, also the mapped length
    std::uint64_t host_addr = 0;    // the registered address (mapped_addr, or +4096 for registers)
    std::uint64_t device_addr = 0;
  };

  static constexpr std::size_t kEventBufferBytes = 65536;

  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;
  // Flushes the unmap queue and releases the primary context. Registrations
  // still in place are left to their owners, who release them first.
  ~GPUDevice();

  // Makes this GPU current on the calling thread: 0, or -5 after logging.
  int select_device();

  // SM clock in MHz, 0 on failure; the NVML handle is looked up on each call.
  unsigned read_clock();
  // Locks the GPU clock to `mhz` (lower and upper limit).
  void set_locked_clocks(unsigned mhz);

  // Maps the driver's range [phys, phys + len) into the process and registers
  // it with the GPU as mapped memory. `host_mem` false means a controller's
  // register range: of a range longer than 4096 bytes only its second 4 KiB
  // page is registered, and the descriptor names that page. Mapping a
  // registered address again with the same length answers the registration in
  // place (and cancels a queued unmapping of it); with another length it fails.
  // An all-zero descriptor on failure.
  PageDesc map_host_mem(std::uint64_t phys, std::uint64_t len, bool host_mem);
  // Queues the registration of `phys` for unregistering at the next
  // flush_unmap_queue; the GPU may keep using it until then.
  void unmap_host_mem(std::uint64_t phys);
  // Unregisters `phys` at once. The range is unregistered and unmapped with
  // the address and length it was mapped with; `len` is the caller's
  // expectation of that length (a different one is logged).
  void unmap_host_mem_now(std::uint64_t phys, std::uint64_t len);
  // Unregisters every queued range in ascending physical address; only while
  // no kernel runs.
  void flush_unmap_queue();

  int cuda_index() const { return cuda_index_; }
  int pci_domain() const { return pci_domain_; }
  int pci_bus() const { return pci_bus_; }
  int pci_device() const { return pci_device_; }
  // "0000:65:00.0".
  std::string pci_text() const;
  // "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the form NVML takes.
  const std::string& uuid_text() const { return uuid_text_; }
  platform::gpu::DevicePtr cc_event_nr_addr() const { return cc_event_nr_addr_; }
  platform::gpu::DevicePtr cc_event_list_addr() const { return cc_event_list_addr_; }
  // Host buffer for fetched consistency-check events.
  std::uint8_t* event_buffer() { return event_buffer_.data(); }
  bool bar1_supported() const { return bar1_supported_; }
  std::uint64_t bar1_base() const { return bar1_base_; }
  std::uint64_t bar1_size() const { return bar1_size_; }
  const KernelInterface& kernel() const { return kernel_; }

  // Inspection: the registration of `phys`, and whether it is queued.
  bool find_mapping(std::uint64_t phys, Mapping* out) const;
  bool unmap_queued(std::uint64_t phys) const;
  std::size_t mapping_count() const;

 private:
  friend std::shared_ptr<GPUDevice> create_gpu_device(const KernelInterface& kernel, int cuda_index);
  GPUDevice(const KernelInterface& kernel, int cuda_index);

  // Unregisters and unmaps one registration; under map_mutex_.
  void release_locked(std::uint64_t phys, const Mapping& m);
  platform::gpu::NvmlDevice nvml_handle();

  int pci_domain_ = 0;
  int pci_bus_ = 0;
  int pci_device_ = 0;
  int cuda_index_ = 0;
  std::uint64_t bar1_base_ = 0;
  std::uint64_t bar1_size_ = 0;
  bool bar1_supported_ = false;
  KernelInterface kernel_;
  mutable std::mutex map_mutex_;  // guards mappings_ and unmap_queue_; no other lock is taken under it
  std::map<std::uint64_t, Mapping> mappings_;
  std::map<std::uint64_t, Mapping> unmap_queue_;
  std::string uuid_text_;
  platform::gpu::DevicePtr cc_event_nr_addr_ = 0;
  platform::gpu::DevicePtr cc_event_list_addr_ = 0;
  std::vector<std::uint8_t> event_buffer_;
};

// Prepares the GPU of `cuda_index` for the engine; null after logging why.
// Initialises NVML first when this process has not yet.
std::shared_ptr<GPUDevice> create_gpu_device(const KernelInterface& kernel, int cuda_index);

// Switches the GPU to the TCC driver model when it runs WDDM. True when it
// runs another model already (need_reboot false) or after the switch
// (need_reboot true: the switch takes effect at the next boot); false after
// logging a failure. Initialises NVML first when this process has not yet.
bool set_tcc_mode(int cuda_index, bool& need_reboot);

// Process-wide values set by create_gpu_device, read when the kernels are
// launched: the GPU's multiprocessor count and compute-capability major number.
int gpu_multiprocessor_count();
int gpu_compute_major();

// NVML is initialised once per process, by the first set_tcc_mode or
// create_gpu_device. For tests that replace the GPU backend: the next of
// those initialises it again.
void forget_nvml_init();

// GPU memory in the GPU's BAR1 window, for queue pages the drives reach
// directly. This platform never enables BAR1, so bar1_dma_alloc answers -12
// at once; the remaining checks serve a platform that does.
int bar1_dma_alloc(GPUDevice& gpu, platform::gpu::DevicePtr* pointer, std::uint64_t len,
                   std::vector<std::uint64_t>* pages);
void bar1_dma_free(GPUDevice& gpu, platform::gpu::DevicePtr pointer, std::vector<std::uint64_t>& pages);

}  // namespace kalvo
