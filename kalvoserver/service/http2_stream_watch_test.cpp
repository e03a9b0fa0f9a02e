// The frame headers the relay reads between a client and the server: the
// calls a client holds open, and the connection errors that end it. Every
// case runs twice: each side's bytes as one read, and one byte per read.
#include "service/http2_stream_watch.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/testing/http2_frames.h"

namespace kalvo {
namespace {

using Verdict = Http2StreamWatch::Verdict;
using testing::http2_frame;
using testing::http2_frame_header;
using testing::http2_setting;
using testing::kHttp2ClientPreface;

// Many rows rest on this value. watched_opening(kWatchLimit) uses streams 1 to 15, so the literal
// 17 in the rows is the next new id. With a limit of 9 the opening would already hold 17, and the
// later HEADERS on 17 would be trailers of an open call instead of a ninth one. The row whose
// server limit is 100 also needs this value to stay below 100.
constexpr int kWatchLimit = 8;

// Picks the watch's entry point in run_watch_case: kClient bytes go to from_client, kServer bytes
// to from_server.
enum class WatchFrom { kClient, kServer };
// One side's bytes, often several frames in a row. The steps of a case are fed in order, and the
// order between the two sides carries meaning: an acknowledgement fed before the server's SETTINGS
// must not count for them.
struct WatchStep {
  WatchFrom from;
  std::string bytes;
};

// The frame type numbers of HTTP/2, as they stand in the fourth byte of a frame header. The
// extension frame row uses 0x20, which must stay outside these.
constexpr std::uint8_t kDataFrame = 0, kHeadersFrame = 1, kRstFrame = 3, kSettingsFrame = 4, kPushPromiseFrame = 5, kPingFrame = 6,
                       kWindowUpdateFrame = 8, kContinuationFrame = 9;
// END_STREAM and ACK are the same bit, so its meaning depends on the frame type: on HEADERS or
// DATA it ends the sender's side, on SETTINGS it marks an acknowledgement.
constexpr std::uint8_t kEndStreamFlag = 0x1, kAckFlag = 0x1, kEndHeadersFlag = 0x4;
// This string and kFourZeroBytes are built at run time and kWatchCases copies them into its
// frames. Within one source file such objects are initialized in the order they are defined, so
// both must stay above the table.
const std::string kHeaderBlock = "\x82\x86\x84";  // a header block: to the watch, bytes only
// The count is given because a string made from a zero-filled literal would stop at the first zero
// and be empty. Four bytes is the payload length RST_STREAM must have, so the reset rows fail or
// pass for their stream and not for their size.
const std::string kFourZeroBytes(4, '\0');

// The preface, the client's SETTINGS, then `calls` calls on streams 1, 3, ...
std::string watched_opening(int calls, std::uint8_t flags = kEndHeadersFlag) {
  // SETTINGS must be the first frame after the preface, or the watch answers kBadFrame. With
  // `calls` 0 this is all there is, a valid start to which the frame error rows add their one bad
  // frame.
  std::string out = kHttp2ClientPreface + http2_frame(kSettingsFrame, 0, 0);
  // Call i goes on stream 1 + 2 * i, as a client's streams are odd and rising: 8 calls take 1, 3,
  // ... 15. The default flags end the header block in the same frame, so no CONTINUATION has to
  // follow, and leave the request side open.
  for (int i = 0; i < calls; ++i) out += http2_frame(kHeadersFrame, flags, 1 + 2 * static_cast<std::uint32_t>(i), kHeaderBlock);
  return out;
}

// A row of the table: what is fed to a fresh watch, and what the watch must say after the last
// byte of the last step.
struct WatchCase {
  const char* name;
  std::vector<WatchStep> steps;
  // The verdict after the last read, not the first one that differs from kGoOn.
  Verdict verdict;
  int open = 0;  // when the verdict is kGoOn
};

// Most rows about room fill the connection with 8 calls, let something happen to one of them, then
// open stream 17. If the first call was released, 8 - 1 + 1 gives 8 open and kGoOn; if it still
// counts, 17 is the ninth and the verdict is kTooManyStreams. In the row on earlier SETTINGS the
// limit comes in the server's second SETTINGS frame, so one acknowledgement (1 < 2) does not cover
// it, and the reset of stream 7 frees nothing.
const WatchCase kWatchCases[] = {
    {"a wrong preface", {{WatchFrom::kClient, "PRI * HTTP/1.1\r\n\r\n"}}, Verdict::kBadPreface},
    {"an HTTP/1.1 request", {{WatchFrom::kClient, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}}, Verdict::kBadPreface},
    {"half a preface so far", {{WatchFrom::kClient, kHttp2ClientPreface.substr(0, 10)}}, Verdict::kGoOn, 0},
    {"a frame before the client's SETTINGS", {{WatchFrom::kClient, kHttp2ClientPreface + http2_frame(kPingFrame, 0, 0, std::string(8, 'p'))}},
     Verdict::kBadFrame},
    {"calls up to the limit", {{WatchFrom::kClient, watched_opening(kWatchLimit)}}, Verdict::kGoOn, kWatchLimit},
    {"one call beyond the limit", {{WatchFrom::kClient, watched_opening(kWatchLimit + 1)}}, Verdict::kTooManyStreams},
    {"a call the server ended with HEADERS makes room",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0)},
      {WatchFrom::kClient, watched_opening(kWatchLimit)},
      {WatchFrom::kServer, http2_frame(kHeadersFrame, kEndHeadersFlag | kEndStreamFlag, 1, kHeaderBlock)},
      {WatchFrom::kClient, http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kGoOn, kWatchLimit},
    {"a call the server ended with DATA makes room",
     {{WatchFrom::kClient, watched_opening(kWatchLimit)},
      {WatchFrom::kServer, http2_frame(kDataFrame, kEndStreamFlag, 3, "answer")},
      {WatchFrom::kClient, http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kGoOn, kWatchLimit},
    {"a call the server reset makes room",
     {{WatchFrom::kClient, watched_opening(kWatchLimit)},
      {WatchFrom::kServer, http2_frame(kRstFrame, 0, 5, kFourZeroBytes)},
      {WatchFrom::kClient, http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kGoOn, kWatchLimit},
    {"a call the client reset before the server sent its limit still counts",
     {{WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kRstFrame, 0, 7, kFourZeroBytes) + http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"a call the client reset before it acknowledged the server's limit still counts",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(3, kWatchLimit))},
      {WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kRstFrame, 0, 7, kFourZeroBytes) +
                               http2_frame(kSettingsFrame, kAckFlag, 0) + http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"a call the client reset once it acknowledged the server's limit makes room",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(3, kWatchLimit))},
      {WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kSettingsFrame, kAckFlag, 0) +
                               http2_frame(kRstFrame, 0, 7, kFourZeroBytes) + http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kGoOn, kWatchLimit},
    {"calls given up one after another beside a long one never fill the connection",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(3, kWatchLimit))},
      {WatchFrom::kClient, watched_opening(1) + http2_frame(kSettingsFrame, kAckFlag, 0) + [] {
         std::string out;
         // Streams 3, 5, ... 81, which is 40 calls, each reset right after it opens, beside the
         // long call on stream 1. At most two are open at once. If the resets freed nothing, the
         // eighth of these calls, on stream 17, would be the ninth open one and end the
         // connection.
         for (std::uint32_t stream = 3; stream < 3 + 2 * 40; stream += 2)
           out += http2_frame(kHeadersFrame, kEndHeadersFlag, stream, kHeaderBlock) + http2_frame(kRstFrame, 0, stream, kFourZeroBytes);
         return out;
       }()}},
     Verdict::kGoOn, 1},
    {"an acknowledgement sent before the server's SETTINGS acknowledges nothing",
     {{WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kSettingsFrame, kAckFlag, 0)},
      {WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(3, kWatchLimit))},
      {WatchFrom::kClient, http2_frame(kRstFrame, 0, 7, kFourZeroBytes) + http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"an acknowledgement of earlier SETTINGS does not acknowledge the limit",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(4, 1 << 20)) +
                               http2_frame(kSettingsFrame, 0, 0, http2_setting(3, kWatchLimit))},
      {WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kSettingsFrame, kAckFlag, 0) +
                               http2_frame(kRstFrame, 0, 7, kFourZeroBytes) + http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"a server limit above the relay's is none the relay relies on",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(3, 100))},
      {WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kSettingsFrame, kAckFlag, 0) +
                               http2_frame(kRstFrame, 0, 7, kFourZeroBytes) + http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"a call the client reset and the server then ended makes room",
     {{WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kRstFrame, 0, 7, kFourZeroBytes)},
      {WatchFrom::kServer, http2_frame(kHeadersFrame, kEndHeadersFlag | kEndStreamFlag, 7, kHeaderBlock)},
      {WatchFrom::kClient, http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kGoOn, kWatchLimit},
    {"the server's answer headers do not end a call",
     {{WatchFrom::kClient, watched_opening(kWatchLimit)},
      {WatchFrom::kServer, http2_frame(kHeadersFrame, kEndHeadersFlag, 1, kHeaderBlock) + http2_frame(kDataFrame, 0, 1, "part")},
      {WatchFrom::kClient, http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"the client ending its request does not end a call",
     {{WatchFrom::kClient, watched_opening(kWatchLimit, kEndHeadersFlag | kEndStreamFlag) + http2_frame(kDataFrame, kEndStreamFlag, 1) +
                          http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"trailers on an open call are no new call",
     {{WatchFrom::kClient, watched_opening(kWatchLimit) + http2_frame(kHeadersFrame, kEndHeadersFlag | kEndStreamFlag, 1, kHeaderBlock)}},
     Verdict::kGoOn, kWatchLimit},
    {"an end from the server of a stream never opened changes nothing",
     {{WatchFrom::kClient, watched_opening(kWatchLimit)},
      {WatchFrom::kServer, http2_frame(kRstFrame, 0, 99, kFourZeroBytes)},
      {WatchFrom::kClient, http2_frame(kHeadersFrame, kEndHeadersFlag, 17, kHeaderBlock)}},
     Verdict::kTooManyStreams},
    {"CONTINUATION completes a header block",
     {{WatchFrom::kClient, watched_opening(0) + http2_frame(kHeadersFrame, 0, 1, kHeaderBlock) + http2_frame(kContinuationFrame, 0, 1, kHeaderBlock) +
                          http2_frame(kContinuationFrame, kEndHeadersFlag, 1, kHeaderBlock) + http2_frame(kDataFrame, kEndStreamFlag, 1, "x")}},
     Verdict::kGoOn, 1},
    {"a frame inside a header block",
     {{WatchFrom::kClient, watched_opening(0) + http2_frame(kHeadersFrame, 0, 1, kHeaderBlock) + http2_frame(kDataFrame, 0, 1, "x")}},
     Verdict::kBadFrame},
    {"CONTINUATION of another stream",
     {{WatchFrom::kClient, watched_opening(0) + http2_frame(kHeadersFrame, 0, 1, kHeaderBlock) + http2_frame(kContinuationFrame, kEndHeadersFlag, 3, kHeaderBlock)}},
     Verdict::kBadFrame},
    {"CONTINUATION with no header block",
     {{WatchFrom::kClient, watched_opening(1) + http2_frame(kContinuationFrame, kEndHeadersFlag, 1, kHeaderBlock)}},
     Verdict::kBadFrame},
    {"HEADERS on an even stream", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kHeadersFrame, kEndHeadersFlag, 2, kHeaderBlock)}},
     Verdict::kBadFrame},
    {"HEADERS on stream 0", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kHeadersFrame, kEndHeadersFlag, 0, kHeaderBlock)}},
     Verdict::kBadFrame},
    {"SETTINGS on a stream", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kSettingsFrame, 0, 1)}}, Verdict::kBadFrame},
    {"SETTINGS of 7 bytes", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kSettingsFrame, 0, 0, std::string(7, '\0'))}},
     Verdict::kBadFrame},
    {"a SETTINGS acknowledgement with settings",
     {{WatchFrom::kClient, watched_opening(0) + http2_frame(kSettingsFrame, 1, 0, http2_setting(3, 100))}}, Verdict::kBadFrame},
    {"PING of 7 bytes", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kPingFrame, 0, 0, std::string(7, '\0'))}},
     Verdict::kBadFrame},
    {"RST_STREAM on stream 0", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kRstFrame, 0, 0, kFourZeroBytes)}},
     Verdict::kBadFrame},
    {"WINDOW_UPDATE of 3 bytes", {{WatchFrom::kClient, watched_opening(0) + http2_frame(kWindowUpdateFrame, 0, 0, "abc")}},
     Verdict::kBadFrame},
    {"PUSH_PROMISE from a client",
     {{WatchFrom::kClient, watched_opening(1) + http2_frame(kPushPromiseFrame, kEndHeadersFlag, 1, kFourZeroBytes + kHeaderBlock)}},
     Verdict::kBadFrame},
    {"an extension frame is passed over",
     {{WatchFrom::kClient, watched_opening(1) + http2_frame(0x20, 0xff, 0, std::string(100, 'e'))}}, Verdict::kGoOn, 1},
    {"payload that looks like frames is payload",
     {{WatchFrom::kClient, watched_opening(1) + http2_frame(kDataFrame, 0, 1, watched_opening(kWatchLimit + 1).substr(kHttp2ClientPreface.size()))}},
     Verdict::kGoOn, 1},
    {"a frame of the default largest size",
     {{WatchFrom::kClient, watched_opening(1) + http2_frame(kDataFrame, 0, 1, std::string(16384, 'd'))}}, Verdict::kGoOn, 1},
    {"a frame beyond the default largest size", {{WatchFrom::kClient, watched_opening(1) + http2_frame_header(kDataFrame, 16385, 1)}},
     Verdict::kFrameTooLarge},
    {"a larger frame once the server has offered it",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(3, kWatchLimit) + http2_setting(5, 65536))},
      {WatchFrom::kClient, watched_opening(1) + http2_frame(kDataFrame, 0, 1, std::string(65536, 'd'))}},
     Verdict::kGoOn, 1},
    {"other settings of the server do not enlarge a frame",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(4, 1 << 20) + http2_setting(6, 1 << 20))},
      {WatchFrom::kClient, watched_opening(1) + http2_frame_header(kDataFrame, 16385, 1)}},
     Verdict::kFrameTooLarge},
    {"a frame size beyond what HTTP/2 allows is no offer",
     {{WatchFrom::kServer, http2_frame(kSettingsFrame, 0, 0, http2_setting(5, 1u << 24))},
      {WatchFrom::kClient, watched_opening(1) + http2_frame_header(kDataFrame, 16385, 1)}},
     Verdict::kFrameTooLarge},
    {"the end of a connection's error stays",
     {{WatchFrom::kClient, watched_opening(kWatchLimit + 1)},
      {WatchFrom::kServer, http2_frame(kRstFrame, 0, 1, kFourZeroBytes) + http2_frame(kRstFrame, 0, 3, kFourZeroBytes)},
      {WatchFrom::kClient, http2_frame(kPingFrame, 0, 0, std::string(8, 'p'))}},
     Verdict::kTooManyStreams},
};

// The watch belongs to the caller, which reads its open streams after the run. A case with no
// bytes at all would return kGoOn.
Verdict run_watch_case(const WatchCase& c, bool byte_at_a_time, Http2StreamWatch& watch) {
  Verdict verdict = Verdict::kGoOn;
  for (const WatchStep& step : c.steps) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(step.bytes.data());
    // Both choices divide the size evenly, so no read goes past the end of the string. A fixed
    // chunk of 2, say, would overrun a step of odd length. For an empty step the chunk may be 0,
    // but the loop below is then never entered.
    const std::size_t chunk = byte_at_a_time ? 1 : step.bytes.size();
    for (std::size_t at = 0; at < step.bytes.size(); at += chunk) {
      // The feeding goes on after a verdict that ends the connection, and each read overwrites the
      // last result. This is how the last row proves that the verdict stays: the ninth call gives
      // kTooManyStreams, and neither the server's resets of streams 1 and 3 nor a valid PING may
      // turn it back to kGoOn.
      verdict = step.from == WatchFrom::kClient ? watch.from_client(bytes + at, chunk) : watch.from_server(bytes + at, chunk);
    }
  }
  return verdict;
}

TEST(Http2StreamWatchTest, CountsTheCallsAClientHoldsAndEndsOnConnectionErrors) {
  for (const WatchCase& c : kWatchCases) {
    // The whole read puts many frames into one call. The single bytes make the watch carry the
    // preface, the 9-byte frame header and the 6-byte settings entry over from call to call.
    for (bool byte_at_a_time : {false, true}) {
      // All rows share the same two expectations, so a failure could not be told apart without the
      // row's name and the way it was split.
      SCOPED_TRACE(std::string(c.name) + (byte_at_a_time ? ", a byte per read" : ", whole"));
      // A new watch for each run, because the verdict, the open streams and the counts of SETTINGS
      // last as long as the object.
      Http2StreamWatch watch(kWatchLimit);
      // Comparing the texts makes a failure readable, but tells two verdicts apart only while
      // verdict_text gives them different texts. The case runs inside this expectation, so the
      // open streams are read below only after all bytes are in.
      EXPECT_STREQ(verdict_text(run_watch_case(c, byte_at_a_time, watch)), verdict_text(c.verdict));
      // After any other verdict the count is left unchecked: those rows keep `open` at 0, while
      // the watch may still hold streams, up to one more than the limit.
      if (c.verdict == Verdict::kGoOn) {
        EXPECT_EQ(watch.open_streams(), c.open);
      }
    }
  }
}

}  // namespace
}  // namespace kalvo
