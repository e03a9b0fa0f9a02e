// The driver's request handlers (inside the kdriver stand-in only). Each gets
// a request whose buffer sizes control_device.cpp has already checked against
// the request table, works in the system buffer and returns a Windows error.
#pragma once

#include <cstdint>

#include "kdriver/control_device.h"
#include "win/types.h"

namespace kalvo::kdriver {

struct Call {
  ControlDevice& device;
  std::uint8_t* buffer;  // input first, output after; room for max(in, out)
  win::DWORD in;
  win::DWORD out;
  win::DWORD returned = 0;  // output bytes
};

using Handler = win::DWORD (*)(Call&);

// Memory, versions and the security requests (memory_requests.cpp).
win::DWORD get_dma_pool(Call&);
win::DWORD get_prealloc_mem(Call&);
win::DWORD map_phys(Call&);
win::DWORD unmap_phys(Call&);
win::DWORD get_cpu_nr(Call&);
win::DWORD get_version(Call&);
win::DWORD sec_send(Call&);
win::DWORD sec_recv(Call&);
win::DWORD sec_recv_not_ready(Call&);  // a drive that has no answer yet: zeros

// Physical drives (pd_requests.cpp).
win::DWORD nvme_query_info(Call&);
win::DWORD nvme_query_not_ready(Call&);
win::DWORD pci_nvme_dealloc(Call&);
win::DWORD pci_nvme_reset(Call&);
win::DWORD pci_nvme_ctrler_disable(Call&);
win::DWORD alloc_id(Call&);
win::DWORD free_id(Call&);
win::DWORD blk_create(Call&);
win::DWORD blk_destroy(Call&);
win::DWORD blk_reset(Call&);
win::DWORD dblfw_setup(Call&);
win::DWORD dblfw_clear(Call&);
win::DWORD forcekmem_set(Call&);
win::DWORD pd_set_dgid(Call&);
win::DWORD pci_internal_io(Call&);

// Drive groups and virtual drives, the payload at buffer + 8 (dg_requests.cpp).
win::DWORD dg_create(Call&);
win::DWORD dg_destroy(Call&);
win::DWORD dg_reset(Call&);
win::DWORD vd_create(Call&);
win::DWORD vd_destroy(Call&);
win::DWORD vd_resume(Call&);

}  // namespace kalvo::kdriver
