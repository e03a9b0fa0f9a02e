// The runs of fields that the list and describe records share: a drive's or a
// drive group's state as shown, and a drive group's space. Each run keeps its
// JSON keys together and in the records' order.
#pragma once

#include <cstdint>

#include "internal/kvoutput/result.h"
#include "internal/kvoutput/states.h"

namespace kalvoctl::subcmd {

// "State", "Progress", "Status", appended to a record's JSON object.
inline void AppendJson(kvoutput::Json& json, const kvoutput::StateTexts& s) {
  json["State"] = s.state;
  json["Progress"] = s.progress;
  json["Status"] = s.status;
}

// A drive group's space in bytes.
struct GroupSpace {
  std::uint64_t Capacity = 0;
  std::uint64_t Free = 0;
  std::uint64_t Used = 0;
};

// From the 4096-byte block counts of a drive group's reply.
template <class Reply>
GroupSpace SpaceOfBlocks(const Reply& dg) {
  return {dg.block_num() * 4096, dg.free_block_num() * 4096, dg.used_block_num() * 4096};
}

// "Capacity", "Free", "Used", appended to a record's JSON object.
inline void AppendJson(kvoutput::Json& json, const GroupSpace& s) {
  json["Capacity"] = s.Capacity;
  json["Free"] = s.Free;
  json["Used"] = s.Used;
}

}  // namespace kalvoctl::subcmd
