/*
 * Brings diagnostic data from GPU memory to the host: consistency-check events, the RAID command
 * and parity job pools, and the messages device code writes into a printf ring. The copying
 * functions create a stream of their own, queue asynchronous copies and wait for them before the
 * data is used. Events pass through the device's event buffer, which a fetch fills and a clear
 * zeroes. The ring is process-wide: set_printf_buffer must name it first, then two readers advance
 * separate positions in it under one mutex.
 */
#include "gpu/gpu_diag.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>


#include "gpu/gpu_api.h"

namespace kalvo {

namespace {

namespace pg = platform::gpu;
using pg::CudaError;
using pg::DeviceVar;
using pg::DevicePtr;

// Answers failed copies and waits, and also a fetch that finds no events.
constexpr int kDiagEio = -5;
constexpr int kEinval = -22;
constexpr std::uint16_t kRecordMark = 0xC811;
constexpr std::size_t kRecordBytes = 256;
// Mark in bytes 0 and 1, text length in bytes 2 and 3; the text starts at byte 8, which leaves 248
// bytes for it.
constexpr std::size_t kRecordHeader = 8;
constexpr std::size_t kRingBytes = 65536;
// 65536 / 256 = 256 slots.
constexpr std::size_t kRecords = kRingBytes / kRecordBytes;

// The printf ring of the current run and how far the host has read it.
struct PrintfRing {
  // Guards the three positions. A reader holds it through the device copy and decoding, so the
  // ring cannot be replaced under it.
  std::mutex mutex;
  DevicePtr start = 0;
  DevicePtr read_pos = 0;    // read after an assertion
  DevicePtr logged_pos = 0;  // logged as it came; an assertion's read still starts at read_pos
};

PrintfRing& ring() {
  static PrintfRing r;
  return r;
}

const char* text(CudaError e) { return pg::gpu_api().error_string(e); }

// Waits for and destroys a stream after a failure; the caller's result.
int abandon(pg::Stream stream, int result) {
  // Waiting comes first because queued copies may still write to the caller's locals or buffers,
  // which can be gone once it returns.
  pg::gpu_api().stream_synchronize(stream);
  pg::gpu_api().stream_destroy(stream);
  return result;
}

// Waits for the stream's copies and releases it. Both event-list operations
// report a failed wait with the same text.
int finish_stream(pg::Stream stream) {
  if (const CudaError e = pg::gpu_api().stream_synchronize(stream); e != CudaError::success) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}", text(e));
    return abandon(stream, kDiagEio);
  }
  pg::gpu_api().stream_destroy(stream);
  return 0;
}

int make_stream(EngineDevice& device, const char* op, pg::Stream* stream) {
  // Streams are created on the device current on the calling thread, so it is selected first.
  // After a failure here there is no stream to release, and callers return the code directly.
  if (const int rc = device.select_device(); rc != 0) {
    spdlog::error("{} Failed to select device", op);
    return rc;
  }
  if (const CudaError e = pg::gpu_api().stream_create(stream); e != CudaError::success) {
    spdlog::error("{} Failed to create copy stream, {}", op, text(e));
    return kDiagEio;
  }
  return 0;
}

// One message of the ring; the bytes came from the GPU and are bounded and
// cleaned before use. Empty when the slot holds no record.
std::string decode_record(const std::uint8_t* record) {
  // Little-endian: bytes 0x11, 0xC8 give the mark 0xC811.
  const std::uint16_t mark = static_cast<std::uint16_t>(record[0] | (record[1] << 8));
  if (mark != kRecordMark) return {};
  std::size_t length = static_cast<std::size_t>(record[2] | (record[3] << 8));
  // A claimed length of 300 is cut to 248, so the read stays inside this record.
  length = std::min(length, kRecordBytes - kRecordHeader);
  std::string out(reinterpret_cast<const char*>(record + kRecordHeader), length);
  if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

// Record slot of a device position, or -1 when the position lies outside
// the ring or between records.
long slot_of(DevicePtr start, DevicePtr pos) {
  // With a start of S, S + 512 is slot 2, while S + 100 and S + 65536 give -1.
  if (pos < start || pos >= start + kRingBytes || (pos - start) % kRecordBytes != 0) return -1;
  return static_cast<long>((pos - start) / kRecordBytes);
}

}  // namespace

// Both readers restart at the beginning of the new ring. A start of 0 means no ring, and reading
// then yields no messages.
void set_printf_buffer(DevicePtr start) {
  std::lock_guard lock(ring().mutex);
  ring().start = start;
  ring().read_pos = start;
  ring().logged_pos = start;
}

// Copies the event count first, then just that many 8-byte entries. Count and entries are 0 and
// null unless the answer is 0.
int fetch_event_list(EngineDevice& device, std::uint32_t* count, const std::uint64_t** entries) {
  *count = 0;
  *entries = nullptr;
  pg::Stream stream = nullptr;
  if (const int rc = make_stream(device, "fetch_event_list", &stream); rc != 0) return rc;
  pg::GpuApi& gpu = pg::gpu_api();
  std::uint32_t n = 0;
  // n is usable only after the wait. A failed copy reports its own code; a failed wait is
  // described by the runtime's last error.
  if (const CudaError e = gpu.memcpy_from_symbol_async(&n, DeviceVar::cc_event_nr, 4, 0, stream);
      e != CudaError::success || (gpu.stream_synchronize(stream) != CudaError::success)) {
    spdlog::error("Unable to copy cc_event_nr from device, {}", text(e != CudaError::success ? e : gpu.get_last_error()));
    return abandon(stream, kDiagEio);
  }
  // No events is answered with kDiagEio too, but without a log line.
  if (n == 0) return abandon(stream, kDiagEio);
  // The count comes from the GPU and sets the size of the next copy, so it is bounded before n * 8
  // bytes go into the event buffer.
  if (n > kCcEventMax) {
    spdlog::error("Reported invalid event number: {}", n);
    return abandon(stream, kDiagEio);
  }
  if (const CudaError e =
          gpu.memcpy_from_symbol_async(device.event_buffer(), DeviceVar::cc_event_list, n * 8ull, 0, stream);
      e != CudaError::success) {
    spdlog::error("Unable to copy cc_event_list from device, {}", text(e));
    return abandon(stream, kDiagEio);
  }
  // The outputs are set only once the copy has finished. The entries stay in the device's event
  // buffer, so they last until the next fetch or clear.
  if (const int rc = finish_stream(stream); rc != 0) return rc;
  *count = n;
  *entries = reinterpret_cast<const std::uint64_t*>(device.event_buffer());
  return 0;
}

// Zeroes the first n entries on the device, then the count; n = 3 writes 24 zero bytes. With n = 0
// only the count is reset.
int clear_event_list(EngineDevice& device, std::uint32_t n) {
  if (n > kCcEventMax) {
    spdlog::error("Invalid event number: {}", n);
    return kEinval;
  }
  pg::Stream stream = nullptr;
  if (const int rc = make_stream(device, "clear_event_list", &stream); rc != 0) return rc;
  pg::GpuApi& gpu = pg::gpu_api();
  // This buffer is the source of the zeroes, so entries from an earlier fetch are lost here.
  std::memset(device.event_buffer(), 0, kEventBufferBytes);
  if (n != 0) {
    if (const CudaError e = gpu.memcpy_to_symbol_async(DeviceVar::cc_event_list, device.event_buffer(), n * 8ull, 0,
                                                       stream);
        e != CudaError::success) {
      spdlog::error("Unable to zero out cc_event_list, {}", text(e));
      return abandon(stream, kDiagEio);
    }
  }
  static const std::uint32_t kZero = 0;
  if (const CudaError e = gpu.memcpy_to_symbol_async(DeviceVar::cc_event_nr, &kZero, 4, 0, stream);
      e != CudaError::success) {
    spdlog::error("Unable to zero out cc_event_nr, {}", text(e));
    return abandon(stream, kDiagEio);
  }
  if (const int rc = finish_stream(stream); rc != 0) return rc;
  return 0;
}

// Does not select a device, so the caller must have made the GPU current. The buffer must reach to
// kDiagPjobPoolAt plus the size of pjob_pool.
int read_diag_pools(std::uint8_t* buffer) {
  pg::GpuApi& gpu = pg::gpu_api();
  pg::Stream stream = nullptr;
  if (const CudaError e = gpu.stream_create(&stream); e != CudaError::success) {
    spdlog::error("Failed to create diag stream, {}", e);
    return -1;
  }
  struct Copy {
    DeviceVar var;
    std::size_t at;
    const char* failure;
  };
  for (const Copy& c : {Copy{DeviceVar::raid_pool_used, 0, "Failed to copy RCMD pool used, {}"},
                        Copy{DeviceVar::raid_cmd_pool, kDiagRaidCmdPoolAt, "Failed to copy RCMD pool, {}"},
                        Copy{DeviceVar::pjob_pool, kDiagPjobPoolAt, "Failed to copy Parity Job pool, {}"}}) {
    const std::size_t size = pg::device_var_info(c.var).size;
    if (const CudaError e = gpu.memcpy_from_symbol_async(buffer + c.at, c.var, size, 0, stream);
        e != CudaError::success) {
      // The text is chosen at run time, which fmt accepts only through fmt::runtime.
      spdlog::error(fmt::runtime(c.failure), e);
      abandon(stream, -1);
      return -1;
    }
  }
  gpu.stream_synchronize(stream);
  gpu.stream_destroy(stream);
  return 0;
}

namespace {

// The records the device wrote since `pos` of the ring, which moves on.
std::vector<std::string> take_device_records(DevicePtr PrintfRing::*pos, bool report_failure) {
  // The pos argument picks which reader's position is used and advanced, so one reader does not
  // consume the other's messages.
  pg::GpuApi& gpu = pg::gpu_api();
  PrintfRing& r = ring();
  std::lock_guard lock(r.mutex);
  pg::Stream stream = nullptr;
  const CudaError made = gpu.stream_create(&stream);
  // A missing ring has no error code of its own and is reported as missing_configuration.
  if (made != CudaError::success || r.start == 0) {
    if (report_failure)
      spdlog::error("Failed to get assert info, {}",
                    made != CudaError::success ? made : CudaError::missing_configuration);
    if (made == CudaError::success) gpu.stream_destroy(stream);
    return {};
  }
  std::vector<std::string> lines;
  // Stays 0 if the copy delivers nothing; that lies below any ring start, so slot_of rejects it.
  DevicePtr device_pos = 0;
  gpu.memcpy_from_symbol_async(&device_pos, DeviceVar::printfBufferPtr, 8, 0, stream);
  gpu.stream_synchronize(stream);
  if (device_pos != r.*pos) {
    std::vector<std::uint8_t> copy(kRingBytes);
    gpu.memcpy_dtoh_async(copy.data(), r.start, kRingBytes, stream);
    gpu.stream_synchronize(stream);
    const long to = slot_of(r.start, device_pos);
    const long from = slot_of(r.start, r.*pos);
    // The reader's position is left unchanged when either slot is invalid.
    if (to < 0 || from < 0) {
      spdlog::error("Invalid device printf position {:#x}", device_pos);
    } else {
      // Wraps at the end of the ring: from slot 254 to slot 1 it reads 254, 255 and 0. The slot at
      // the device's position is not read.
      for (long s = from; s != to; s = (s + 1) % static_cast<long>(kRecords))
        if (std::string line = decode_record(copy.data() + s * kRecordBytes); !line.empty())
          lines.push_back(std::move(line));
      r.*pos = device_pos;
    }
  }
  gpu.stream_destroy(stream);
  return lines;
}

}  // namespace

void read_assert_info() {
  for (const std::string& line : take_device_records(&PrintfRing::read_pos, true)) spdlog::error("{}", line);
}

// Silent when no ring is set or no stream can be made, so it may be called before
// set_printf_buffer.
void log_device_messages() {
  for (const std::string& line : take_device_records(&PrintfRing::logged_pos, false)) {
    spdlog::warn("GPU: {}", line);
  }
}

}  // namespace kalvo
