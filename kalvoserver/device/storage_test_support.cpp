/*
 * Registers an opener for one fixed device path and hands each control request on the opened
 * device to the function the test supplied. The function is held by shared pointer in the disk,
 * the opener and each opened device, so a handle still open when the disk object goes away keeps a
 * valid function.
 */
#include "storage_test_support.h"

#include <algorithm>
#include <cstring>

#include "win/file.h"
#include "win/text.h"

namespace kalvo::testing {

using namespace win;

namespace {

class Canned : public DeviceObject {
 public:
  explicit Canned(std::shared_ptr<CannedAnswer> answer) : DeviceObject(false), answer_(std::move(answer)) {}
  Answer control(DWORD code, std::uint8_t* buffer, DWORD in, DWORD out) override {
    return (*answer_)(code, buffer, in, out);
  }

 private:
  std::shared_ptr<CannedAnswer> answer_;
};

}  // namespace

CannedDisk::CannedDisk(CannedAnswer answer) : answer_(std::make_shared<CannedAnswer>(std::move(answer))) {
  opener_ = add_device_opener([a = answer_](std::string_view path, DWORD, DWORD, DWORD*) -> std::shared_ptr<HandleObject> {
    // A null result declines the path, so this opener answers for the canned disk alone.
    if (path != to_utf8(kPath)) return nullptr;
    return std::make_shared<Canned>(a);
  });
}

CannedDisk::~CannedDisk() { remove_device_opener(opener_); }

HANDLE CannedDisk::open() {
  return create_file_w(kPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
}

CannedAnswer reply_with(std::vector<std::uint8_t> reply, long returned) {
  return [reply = std::move(reply), returned](DWORD, std::uint8_t* buffer, DWORD in, DWORD out) -> DeviceObject::Answer {
    const DWORD room = std::max(in, out);
    const DWORD n = std::min<DWORD>(room, static_cast<DWORD>(reply.size()));
    if (n) std::memcpy(buffer, reply.data(), n);
    // The count reported is independent of the bytes copied, so a test can claim more than it
    // wrote: a 10-byte reply with `returned` 64 and an output length of 32 copies 10 and reports
    // 32.
    DWORD r = returned < 0 ? static_cast<DWORD>(reply.size()) : static_cast<DWORD>(returned);
    return {ERROR_SUCCESS, std::min(r, out)};
  };
}

}  // namespace kalvo::testing
