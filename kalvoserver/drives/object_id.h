// 64-bit object ids of physical drives, drive groups and virtual drives, and
// the random values of a new configuration UUID.
#pragma once

#include <cstdint>

namespace kalvo {

enum ObjectKind : std::uint32_t {
  kObjectPd = 0,
  kObjectDg = 1,
  kObjectVd = 2,
};

// A new id: bits 0-5 the kind, 6-13 eight pseudo-random bits, 14-21 zero,
// 22-63 milliseconds since 2021-01-01 00:00:00 local standard time. At most
// one id per millisecond is handed out: a second call in the same millisecond
// waits for the next one. Thread-safe.
std::uint64_t generate_id(std::uint32_t kind);

// One value drawn uniformly from 2^61 .. 2^62, from a generator seeded by the
// system's random device.
std::uint64_t random_u64();

// Seconds since 1970 of 2021-01-01 00:00:00 in the local time zone with
// daylight saving off (the ids' epoch, fixed at process start).
std::int64_t compute_id_epoch();

}  // namespace kalvo
