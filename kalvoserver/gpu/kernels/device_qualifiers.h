// The few CUDA qualifiers and device built-ins the device code uses, mapped for
// its host build, where the GPU seam runs each persistent grid on one host
// thread. Under nvcc they are the real ones.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)

#define KALVO_GLOBAL __global__
#define KALVO_DEVICE __device__
#define KALVO_DEVICE_VAR __device__
#define KALVO_HOST_DEVICE __host__ __device__

namespace kalvo::kernels {

template <typename T>
__device__ inline T load_shared(const T* p) {
  return *static_cast<const volatile T*>(p);
}
template <typename T>
__device__ inline void store_shared(T* p, T value) {
  *static_cast<volatile T*>(p) = value;
}
// Orders the writes before it ahead of those after it, as seen by the host.
__device__ inline void system_fence() { __threadfence_system(); }

}  // namespace kalvo::kernels

#else

#define KALVO_GLOBAL
#define KALVO_DEVICE
#define KALVO_DEVICE_VAR
#define KALVO_HOST_DEVICE

namespace kalvo::kernels {

// Host build: the page is shared with host threads that use std::atomic_ref,
// so the device side's volatile accesses become acquire loads and release
// stores of the same width.
template <typename T>
inline T load_shared(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void store_shared(T* p, T value) {
  __atomic_store_n(p, value, __ATOMIC_RELEASE);
}
inline void system_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

}  // namespace kalvo::kernels

#endif
