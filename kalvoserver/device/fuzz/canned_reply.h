// A canned device whose every answer is the fuzz input: the bytes are copied
// to the start of the request's system buffer (cut to its size) and reported
// as returned (cut to the output length).
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage_test_support.h"

namespace kalvo::fuzzing {

inline testing::CannedAnswer answer_with(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> reply(data, data + size);
  return [reply](win::DWORD, std::uint8_t* buffer, win::DWORD in, win::DWORD out) -> win::DeviceObject::Answer {
    if (!reply.empty()) std::memcpy(buffer, reply.data(), std::min<std::size_t>(reply.size(), std::max(in, out)));
    return {win::ERROR_SUCCESS, static_cast<win::DWORD>(std::min<std::size_t>(reply.size(), out))};
  };
}

}  // namespace kalvo::fuzzing
