// A self-encrypting drive's replies in a session: the StartSession reply
// (SyncSession, with the drive's session number) and a method reply (results
// and status list), each read from the received ComPacket.
#include "device/opal_packet.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  const kalvo::COpalSessionResp session(data, size);
  session.status();
  session.get_tsn(0x1001);
  const kalvo::COpalMethodResp method(data, size);
  method.status();
  method.results().size();
  return 0;
}
