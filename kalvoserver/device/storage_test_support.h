// A canned storage device for tests: "\\.\CannedDisk" answers every request
// with the function the test sets, so malformed answers can be fed to the
// device layer's parsers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "win/device_io.h"

namespace kalvo::testing {

// Gets the request's code and system buffer (input already in it); returns
// the answer.
using CannedAnswer = std::function<win::DeviceObject::Answer(win::DWORD code, std::uint8_t* buffer,
                                                             win::DWORD input_length, win::DWORD output_length)>;

class CannedDisk {
 public:
  static constexpr const char16_t* kPath = u"\\\\.\\CannedDisk";
  explicit CannedDisk(CannedAnswer answer);
  ~CannedDisk();
  CannedDisk(const CannedDisk&) = delete;
  CannedDisk& operator=(const CannedDisk&) = delete;

  win::HANDLE open();  // the caller closes it

 private:
  std::shared_ptr<CannedAnswer> answer_;
  int opener_ = 0;
};

// An answer that copies `reply` to the start of the buffer (cut to the output
// length) and reports `returned` bytes (the reply's size when -1).
CannedAnswer reply_with(std::vector<std::uint8_t> reply, long returned = -1);

}  // namespace kalvo::testing
