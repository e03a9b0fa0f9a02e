// The diagnostic report written once per run after the GPU kernels asserted:
// the GPU's messages to the log and its work pools, gzip-compressed and
// scrambled, to a file in the log folder.
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <spdlog/spdlog.h>
#include <zlib.h>

#include "service/kalvo_service.h"
#include "clock/clock.h"
#include "common/scrambler.h"
#include "device/file_util.h"
#include "device/install_paths.h"
#include "gpu/gpu_diag.h"
#include "gpu/ipc_page.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

// The whole of `data` as one gzip stream: default level, 15 window bits with
// the gzip wrapper, memory level 8, default strategy. False when zlib fails.
bool gzip_whole(const std::uint8_t* data, std::size_t length, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    spdlog::error("Failed to init diag report compression");
    return false;
  }
  out.resize(deflateBound(&z, static_cast<uLong>(length)));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) {
    spdlog::error("Failed to compress diag report: {}", result);
    return false;
  }
  return true;
}

std::string local_time_text(std::uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

void KalvoService::write_diag_report() {
  if (!ipc_ || ipc::gpu_assert_handled(*ipc_) || ipc::gpu_assert(*ipc_) == 0) return;
  const std::uint64_t stamp =
      std::chrono::duration_cast<std::chrono::seconds>(platform::system_now().time_since_epoch()).count();
  spdlog::error("GPU assertion occured");
  read_assert_info();
  spdlog::info("Generating diagnostic report...");
  make_diag_report(stamp);
  // One report per run, whatever became of this one.
  ipc::set_gpu_assert_handled(*ipc_);
}

void KalvoService::make_diag_report(std::uint64_t stamp) {
  std::unique_ptr<std::uint8_t[]> pools(new (std::nothrow) std::uint8_t[kDiagPoolsBytes]());
  if (!pools) {
    spdlog::error("Failed to allocate diag report buffer");
    return;
  }
  if (read_diag_pools(pools.get()) < 0) {
    spdlog::error("Failed to get diag report");
    return;
  }
  std::string content(8, '\0');
  for (int i = 0; i < 8; ++i) content[i] = static_cast<char>(stamp >> (8 * i));
  std::string compressed;
  try {
    if (!gzip_whole(pools.get(), kDiagPoolsBytes, compressed)) return;
    pools.reset();
    xorshift_scramble(reinterpret_cast<std::uint8_t*>(compressed.data()), compressed.size(), stamp);
    content += compressed;
  } catch (const std::bad_alloc&) {
    spdlog::error("Failed to allocate diag report buffer");
    return;
  }
  const std::string path = get_log_dir() + "diagReport-" + local_time_text(stamp);
  if (write_whole_file(path, content) == 0) spdlog::info("Diagnostic report created: {}", path);
}

}  // namespace kalvo
