// The kernel driver's preallocated-memory table (43840 bytes, cut or
// zero-filled), mapped slot by slot into a DMA space with the driver's own
// pool record.
#include "engine_setup.h"
#include "gpu/dma_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::Engine& e = kalvo::fuzzing::engine();
  kalvo::DmaDescriptions d = kalvo::driver_descriptions(e.kernel);
  d.prealloc = [data, size](kalvo::PreallocTable& r) { return kalvo::fuzzing::record_from_input(r, data, size); };
  kalvo::create_dma_space(e.kernel, e.gpu, d);
  return 0;
}
