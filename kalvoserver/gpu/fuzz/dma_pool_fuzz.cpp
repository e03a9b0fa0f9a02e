// The kernel driver's DMA pool record (4264 bytes, cut or zero-filled), twice:
// as create_dma_space fetches it (checked, then its pools mapped and released
// again; the preallocated table is left empty so that the slot pages are not
// mapped for every input), and as init_device_tables gets it next to the
// offsets of a DMA space mapped once from the driver's own record. The device
// tables are only ever handed a record with the pools it was mapped with, so
// there the pool addresses and sizes are the mapped ones and everything else
// (nodes, table addresses, table lengths) is the input's.
#include <algorithm>
#include <iterator>
#include <memory>

#include "engine_setup.h"
#include "gpu/device_tables.h"
#include "gpu/dma_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::Engine& e = kalvo::fuzzing::engine();
  static const std::shared_ptr<kalvo::DMASpace> mapped = kalvo::create_dma_space(e.kernel, e.gpu);
  if (!mapped) __builtin_trap();

  kalvo::DmaDescriptions d = kalvo::driver_descriptions(e.kernel);
  d.pool = [data, size](kalvo::DmaPoolRecord& r) { return kalvo::fuzzing::record_from_input(r, data, size); };
  d.prealloc = [](kalvo::PreallocTable& t) { return kalvo::fuzzing::record_from_input(t, nullptr, 0); };
  if (kalvo::create_dma_space(e.kernel, e.gpu, d)) __builtin_trap();  // no slot page can be mapped

  kalvo::DmaPoolRecord record;
  kalvo::fuzzing::record_from_input(record, data, size);
  const kalvo::DmaPoolRecord& as_mapped = mapped->pool_record();
  std::copy(std::begin(as_mapped.kern_addr), std::end(as_mapped.kern_addr), record.kern_addr);
  std::copy(std::begin(as_mapped.gpu_addr), std::end(as_mapped.gpu_addr), record.gpu_addr);
  record.kern_pgnr = as_mapped.kern_pgnr;
  record.gpu_pgnr = as_mapped.gpu_pgnr;
  kalvo::fill_nvme_qps();
  kalvo::init_device_tables(record, mapped->addr_offs());
  kalvo::free_device_buffers();
  return 0;
}
