// What one HTTP/2 connection's client has open, read from the frames that
// pass between it and the server: only the client preface and the 9-byte
// frame headers (length, type, flags, stream id), never a header block. gRPC
// takes every call a client opens before the client acknowledges the
// server's limit of calls per connection, so the relay in front of the server
// counts them itself: a stream is open from the client's HEADERS on a new
// stream id until the server resets it or ends its side, or the client
// resets it. A stream the client resets before it has acknowledged the
// server's limit stays counted: until then the server takes any number of
// calls, and a client that opened and reset calls at once would make it take
// them all. Once acknowledged, the server refuses a stream beyond its limit
// itself and, as HTTP/2 has it, no longer counts a stream the client reset
// against it: neither does the watch, so a client that gives up calls (a
// deadline ran out) and opens new ones on the same connection is never taken
// for one that holds too many. A client
// that holds more open than the limit, sends anything but the preface first,
// a frame header HTTP/2 makes a connection error, or a frame larger than the
// server takes, gets a verdict that ends the connection (HTTP/2 allows a
// connection error for each of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalvo {

class Http2StreamWatch {
 public:
  enum class Verdict { kGoOn, kBadPreface, kBadFrame, kFrameTooLarge, kTooManyStreams };

  // The server takes `max_streams` open calls per connection.
  explicit Http2StreamWatch(int max_streams);

  // The next bytes the client sent, or the server, split anywhere. The
  // verdict on everything so far: once it is not kGoOn it stays, and the
  // bytes it came with must not reach the other side.
  Verdict from_client(const std::uint8_t* data, std::size_t size);
  Verdict from_server(const std::uint8_t* data, std::size_t size);

  int open_streams() const { return static_cast<int>(open_.size()); }
  // The id of the last stream the client opened, 0 before its first: it
  // grows with every call the client makes.
  std::uint32_t last_client_stream() const { return last_client_stream_; }
  // The largest frame the client may send now.
  std::uint32_t max_frame_bytes() const { return max_frame_bytes_; }

 private:
  struct FrameHeader {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
  };
  // Where one direction's bytes stand between frames.
  struct Reader {
    std::size_t preface_left = 0;  // bytes of the client preface still to come
    std::uint8_t header[9] = {};
    std::size_t header_bytes = 0;  // of the frame header being read
    FrameHeader frame;
    std::uint32_t payload_left = 0;  // of the frame whose header was read
    std::uint8_t setting[6] = {};    // of the server's SETTINGS entry being read
    std::size_t setting_bytes = 0;
  };

  Verdict feed(Reader& reader, bool client, const std::uint8_t* data, std::size_t size);
  Verdict on_client_frame(const FrameHeader& frame);
  void on_server_frame(const FrameHeader& frame);
  void on_server_setting(const std::uint8_t* entry);
  // True once the client has acknowledged the server's SETTINGS that set
  // its limit of calls.
  bool limit_acknowledged() const { return limit_settings_ != 0 && client_acks_ >= limit_settings_; }
  void end_stream(std::uint32_t stream);

  const std::size_t max_streams_;
  Verdict verdict_ = Verdict::kGoOn;
  Reader client_, server_;
  bool client_settings_seen_ = false;
  std::uint32_t header_block_stream_ = 0;  // a client header block is open on it: CONTINUATION follows
  std::uint32_t last_client_stream_ = 0;
  std::uint32_t max_frame_bytes_;
  // SETTINGS frames (not acknowledgements) the server sent, the ordinal of
  // the first that set the limit of calls (0: none yet), and the client's
  // acknowledgements of them: HTTP/2 acknowledges SETTINGS in order.
  std::uint32_t server_settings_ = 0;
  std::uint32_t limit_settings_ = 0;
  std::uint32_t client_acks_ = 0;
  std::vector<std::uint32_t> open_;  // at most max_streams_ + 1
};

// A short text of `verdict` for the log.
const char* verdict_text(Http2StreamWatch::Verdict verdict);

}  // namespace kalvo
