// flush_dma: the ordering point between the device code's writes to host
// memory (queue entries, doorbells, the IPCPage) and what follows them.
#include "gpu/kernels/queue_state.h"

namespace kalvo::kernels {

KALVO_DEVICE void flush_dma() { system_fence(); }

}  // namespace kalvo::kernels
