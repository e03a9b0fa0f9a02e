// The device notifications the service is handed: disk-interface arrival
// and removal records (a device path of 16-bit units) and the kernel
// driver's custom event (its event code and an NQN), as the system delivers
// them, a record whose own size field never claims more than the buffer
// holds. No service runs, so the records are read and nothing is acted on.
// Input: one byte choosing the event type, then the record.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "service/device_events.h"
#include "win/device_notify.h"

namespace win = kalvo::win;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  if (size < 1) return 0;
  static constexpr win::DWORD kTypes[] = {win::DBT_DEVICEARRIVAL, win::DBT_DEVICEREMOVECOMPLETE,
                                          win::DBT_CUSTOMEVENT, 0};
  const win::DWORD event_type = kTypes[data[0] % 4];
  const std::size_t length = size - 1;
  if (length < sizeof(win::DWORD)) return 0;
  // Aligned as the system's buffers are.
  std::vector<std::uint64_t> buffer((length + 7) / 8, 0);
  std::memcpy(buffer.data(), data + 1, length);
  win::DWORD claimed = 0;
  std::memcpy(&claimed, buffer.data(), sizeof claimed);
  claimed = std::min<win::DWORD>(claimed, static_cast<win::DWORD>(length));
  std::memcpy(buffer.data(), &claimed, sizeof claimed);
  kalvo::HandleDeviceEvent(event_type, buffer.data());
  return 0;
}
