#include "service/http2_stream_watch.h"

#include <algorithm>
#include <cstring>

namespace kalvo {
namespace {

constexpr char kClientPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kClientPrefaceBytes = sizeof kClientPreface - 1;
constexpr std::size_t kFrameHeaderBytes = 9;

// HTTP/2's default, and the bounds of what SETTINGS_MAX_FRAME_SIZE may set.
constexpr std::uint32_t kDefaultMaxFrame = 16384;
constexpr std::uint32_t kLargestMaxFrame = (1u << 24) - 1;

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
constexpr std::uint8_t kEndStream = 0x1;  // DATA, HEADERS
constexpr std::uint8_t kAck = 0x1;        // SETTINGS, PING
constexpr std::uint8_t kEndHeaders = 0x4;  // HEADERS, CONTINUATION
constexpr std::uint16_t kSettingMaxConcurrentStreams = 0x3;
constexpr std::uint16_t kSettingMaxFrameSize = 0x5;

// Which stream ids a frame type may carry, and the lengths it may have: a
// frame header outside them is a connection error. Types not listed are
// extensions, which a receiver ignores.
enum class StreamRule { kConnection, kStream, kEither };
struct FrameRule {
  std::uint8_t type;
  StreamRule stream;
  std::uint32_t min_length, max_length;
};
constexpr std::uint32_t kAnyLength = ~std::uint32_t{0};
constexpr FrameRule kFrameRules[] = {
    {kData, StreamRule::kStream, 0, kAnyLength},
    {kHeaders, StreamRule::kStream, 0, kAnyLength},
    {kPriority, StreamRule::kStream, 5, 5},
    {kRstStream, StreamRule::kStream, 4, 4},
    {kSettings, StreamRule::kConnection, 0, kAnyLength},
    {kPing, StreamRule::kConnection, 8, 8},
    {kGoaway, StreamRule::kConnection, 8, kAnyLength},
    {kWindowUpdate, StreamRule::kEither, 4, 4},
    {kContinuation, StreamRule::kStream, 0, kAnyLength},
};

std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool client_frame_header_fits(std::uint8_t type, std::uint8_t flags, std::uint32_t length, std::uint32_t stream) {
  if (type == kPushPromise) return false;  // only a server promises
  const FrameRule* rule = std::find_if(std::begin(kFrameRules), std::end(kFrameRules),
                                       [type](const FrameRule& r) { return r.type == type; });
  if (rule == std::end(kFrameRules)) return true;
  if (rule->stream == StreamRule::kConnection && stream != 0) return false;
  if (rule->stream == StreamRule::kStream && stream == 0) return false;
  if (length < rule->min_length || length > rule->max_length) return false;
  if (type == kSettings) return (flags & kAck) ? length == 0 : length % 6 == 0;
  return true;
}

}  // namespace

Http2StreamWatch::Http2StreamWatch(int max_streams)
    : max_streams_(static_cast<std::size_t>(std::max(max_streams, 0))), max_frame_bytes_(kDefaultMaxFrame) {
  client_.preface_left = kClientPrefaceBytes;
  open_.reserve(max_streams_ + 1);
}

Http2StreamWatch::Verdict Http2StreamWatch::from_client(const std::uint8_t* data, std::size_t size) {
  return feed(client_, true, data, size);
}

Http2StreamWatch::Verdict Http2StreamWatch::from_server(const std::uint8_t* data, std::size_t size) {
  return feed(server_, false, data, size);
}

Http2StreamWatch::Verdict Http2StreamWatch::feed(Reader& r, bool client, const std::uint8_t* data, std::size_t size) {
  while (verdict_ == Verdict::kGoOn && size > 0) {
    if (r.preface_left > 0) {
      const std::size_t take = std::min(size, r.preface_left);
      if (std::memcmp(data, kClientPreface + (kClientPrefaceBytes - r.preface_left), take) != 0)
        verdict_ = Verdict::kBadPreface;
      r.preface_left -= take;
      data += take;
      size -= take;
    } else if (r.header_bytes < kFrameHeaderBytes) {
      const std::size_t take = std::min(size, kFrameHeaderBytes - r.header_bytes);
      std::memcpy(r.header + r.header_bytes, data, take);
      r.header_bytes += take;
      data += take;
      size -= take;
      if (r.header_bytes < kFrameHeaderBytes) break;
      r.frame = {read_be32(r.header) >> 8, r.header[3], r.header[4], read_be32(r.header + 5) & 0x7fffffffu};
      r.payload_left = r.frame.length;
      r.setting_bytes = 0;
      if (client)
        verdict_ = on_client_frame(r.frame);
      else
        on_server_frame(r.frame);
      if (r.payload_left == 0) r.header_bytes = 0;
    } else {
      const std::size_t take = std::min<std::size_t>(size, r.payload_left);
      // The server's settings say how large a frame the client may send.
      if (!client && r.frame.type == kSettings && !(r.frame.flags & kAck) && r.frame.stream == 0) {
        for (std::size_t i = 0; i < take; ++i) {
          r.setting[r.setting_bytes++] = data[i];
          if (r.setting_bytes == sizeof r.setting) {
            on_server_setting(r.setting);
            r.setting_bytes = 0;
          }
        }
      }
      r.payload_left -= static_cast<std::uint32_t>(take);
      data += take;
      size -= take;
      if (r.payload_left == 0) r.header_bytes = 0;
    }
  }
  return verdict_;
}

Http2StreamWatch::Verdict Http2StreamWatch::on_client_frame(const FrameHeader& frame) {
  if (frame.length > max_frame_bytes_) return Verdict::kFrameTooLarge;
  // The preface ends with the client's SETTINGS.
  if (!client_settings_seen_) {
    if (frame.type != kSettings || (frame.flags & kAck)) return Verdict::kBadFrame;
    client_settings_seen_ = true;
  }
  // A header block is one HEADERS and the CONTINUATION frames that follow
  // it on its stream, with no other frame between them.
  if (header_block_stream_ != 0) {
    if (frame.type != kContinuation || frame.stream != header_block_stream_) return Verdict::kBadFrame;
    if (frame.flags & kEndHeaders) header_block_stream_ = 0;
    return Verdict::kGoOn;
  }
  if (!client_frame_header_fits(frame.type, frame.flags, frame.length, frame.stream)) return Verdict::kBadFrame;
  switch (frame.type) {
    case kHeaders:
      if (frame.stream % 2 == 0) return Verdict::kBadFrame;  // a client opens odd streams only
      if (!(frame.flags & kEndHeaders)) header_block_stream_ = frame.stream;
      // HEADERS on a stream opened before are its trailers.
      if (frame.stream > last_client_stream_) {
        last_client_stream_ = frame.stream;
        open_.push_back(frame.stream);
        if (open_.size() > max_streams_) return Verdict::kTooManyStreams;
      }
      return Verdict::kGoOn;
    case kContinuation:
      return Verdict::kBadFrame;  // no header block is open
    case kRstStream:
      // The server says nothing more on a stream the client reset. Before
      // the client has acknowledged the server's limit, the call still
      // counts: the server takes any number of calls then. After it, the
      // server counts the stream ended, and refuses any beyond its limit
      // itself: what the calls it still carries out hold is bounded by its
      // own threads, not by this connection.
      if (limit_acknowledged()) end_stream(frame.stream);
      return Verdict::kGoOn;
    case kSettings:
      // An acknowledgement counts only for SETTINGS the server has sent
      // before it, as the bytes pass here: the server applies its settings
      // once a later acknowledgement comes.
      if ((frame.flags & kAck) && client_acks_ < server_settings_) ++client_acks_;
      return Verdict::kGoOn;
    default:
      return Verdict::kGoOn;
  }
}

// A stream the server has ended its side of no longer counts, although the
// client may still send on it: the server has answered the call, and the
// client is only told of that by these very bytes, so it can never count
// fewer open than this.
void Http2StreamWatch::on_server_frame(const FrameHeader& frame) {
  if (frame.type == kSettings && !(frame.flags & kAck) && frame.stream == 0) ++server_settings_;
  if (frame.type == kRstStream || ((frame.type == kHeaders || frame.type == kData) && (frame.flags & kEndStream)))
    end_stream(frame.stream);
}

void Http2StreamWatch::on_server_setting(const std::uint8_t* entry) {
  const std::uint16_t id = static_cast<std::uint16_t>(entry[0] << 8 | entry[1]);
  const std::uint32_t value = read_be32(entry + 2);
  // A larger frame the server takes once the client has acknowledged it;
  // the relay takes it at once, as it cannot see when that is.
  if (id == kSettingMaxFrameSize && value <= kLargestMaxFrame) max_frame_bytes_ = std::max(max_frame_bytes_, value);
  // The limit of calls the relay holds the client to is never above the
  // server's own: the server's limit is in force once acknowledged.
  if (id == kSettingMaxConcurrentStreams && limit_settings_ == 0 && value <= max_streams_)
    limit_settings_ = server_settings_;
}

void Http2StreamWatch::end_stream(std::uint32_t stream) {
  const auto it = std::find(open_.begin(), open_.end(), stream);
  if (it != open_.end()) open_.erase(it);
}

const char* verdict_text(Http2StreamWatch::Verdict verdict) {
  switch (verdict) {
    case Http2StreamWatch::Verdict::kGoOn:
      return "going on";
    case Http2StreamWatch::Verdict::kBadPreface:
      return "no HTTP/2 client preface";
    case Http2StreamWatch::Verdict::kBadFrame:
      return "a malformed frame";
    case Http2StreamWatch::Verdict::kFrameTooLarge:
      return "a frame larger than the server takes";
    case Http2StreamWatch::Verdict::kTooManyStreams:
      return "more calls open than the server takes";
  }
  return "?";
}

}  // namespace kalvo
