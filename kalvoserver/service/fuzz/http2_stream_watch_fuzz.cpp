// The frame headers the API relay reads from a connection of someone who is
// not an administrator, and from the server's side of it. Input: one byte
// choosing whether the client's preface and SETTINGS come first (so that
// most inputs reach the frames), then reads: a byte giving the side (low
// bit) and length (the rest, plus one), then that many bytes. Checks what
// the relay relies on: a client never holds more than one call beyond the
// limit, a verdict that ends the connection stays, and the largest frame
// stays within what HTTP/2 allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/http2_stream_watch.h"

namespace {

constexpr int kFuzzLimit = 8;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  using Verdict = kalvo::Http2StreamWatch::Verdict;
  kalvo::Http2StreamWatch watch(kFuzzLimit);
  Verdict last = Verdict::kGoOn;
  if (data[0] & 1) {
    static const std::string opening = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    last = watch.from_client(reinterpret_cast<const std::uint8_t*>(opening.data()), opening.size());
    require(last == Verdict::kGoOn);
  }
  for (std::size_t at = 1; at < size;) {
    const bool client = (data[at] & 1) != 0;
    const std::size_t length = std::min<std::size_t>((data[at] >> 1) + 1u, size - at - 1);
    ++at;
    const Verdict verdict = client ? watch.from_client(data + at, length) : watch.from_server(data + at, length);
    require(last == Verdict::kGoOn || verdict == last);
    last = verdict;
    at += length;
    require(watch.open_streams() <= kFuzzLimit + (verdict == Verdict::kTooManyStreams ? 1 : 0));
    require(watch.max_frame_bytes() >= 16384 && watch.max_frame_bytes() < (1u << 24));
  }
  return 0;
}
