// KalvoPhysicalDrive's metadata area and internal I/O: bounded reads and
// writes of the two metadata sub-areas, plain internal writes, the cache flush,
// the wipe, and the check whether a drive's metadata belongs to the current
// configuration.
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "drives/physical_drive.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"

namespace kalvo {
namespace {

// Bytes the wipe zeroes: the header and the first 28 KiB of the copy.
constexpr std::uint64_t kWipeBytes = 32768;
// The flush request carries a length the driver expects, without data.
constexpr std::uint64_t kFlushLength = 4096;

// The length checks every internal transfer passes before any I/O: kGo, kDone
// for an empty transfer, or kPdTooLong. `op` is "read" or "write".
constexpr int kGo = 1, kDone = 0;
int check_transfer_length(std::int32_t pd_id, const char* op, std::uint64_t length, std::uint64_t pd_bytes) {
  if (length == 0) {
    spdlog::warn("PD{}: Internal {} size = 0", pd_id, op);
    return kDone;
  }
  if (length > pd_bytes) {
    spdlog::error("PD{}: Internal {} size = {} exceeds PD size = {}", pd_id, op, length, pd_bytes);
    return kPdTooLong;
  }
  return kGo;
}

}  // namespace

int KalvoPhysicalDrive::read_metadata_area(int area, void* buffer, std::uint64_t length) {
  if (has_flag(kvapi::PDF_NO_METADATA)) {
    spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id_);
    return -1;
  }
  const MetadataArea& a = kMetadataAreas.at(static_cast<std::size_t>(area));
  if (length > a.max_size) {
    spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id_, a.name, length, a.max_size);
    return kPdTooLong;
  }
  const std::uint64_t pd_bytes = meta_area_offset(data_sectors_);
  if (int rc = check_transfer_length(pd_id_, "read", length, pd_bytes); rc != kGo) return rc;
  InternalIoRequest request{};
  request.type = kInternalRead;
  request.buffer = reinterpret_cast<std::uintptr_t>(buffer);
  request.offset = pd_bytes + a.offset;
  request.length = length;
  return internal_io(request);
}

int KalvoPhysicalDrive::internal_write(const void* data, std::uint64_t offset, std::uint64_t length) {
  if (int rc = check_transfer_length(pd_id_, "write", length, meta_area_offset(data_sectors_)); rc != kGo)
    return rc;
  InternalIoRequest request{};
  request.type = kInternalWrite;
  request.buffer = reinterpret_cast<std::uintptr_t>(data);
  request.offset = offset;
  request.length = length;
  return internal_io(request);
}

int KalvoPhysicalDrive::write_metadata_area(int area, const void* data, std::uint64_t length) {
  if (has_flag(kvapi::PDF_NO_METADATA)) {
    spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id_);
    return 0;
  }
  const MetadataArea& a = kMetadataAreas.at(static_cast<std::size_t>(area));
  if (length > a.max_size) {
    spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id_, a.name, length, a.max_size);
    return kPdTooLong;
  }
  return internal_write(data, meta_area_offset(data_sectors_) + a.offset, length);
}

int KalvoPhysicalDrive::flush_cache() {
  InternalIoRequest request{};
  request.type = kInternalFlush;
  request.length = kFlushLength;
  return internal_io(request);
}

int KalvoPhysicalDrive::wipe_metadata() {
  // A drive without a metadata area has nothing there to wipe: the bytes
  // behind its data area are not ours.
  if (has_flag(kvapi::PDF_NO_METADATA)) return 0;
  if (!pd_state_is_healthy(state_)) {
    spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id_, pd_state_text(state_));
    return 0;
  }
  const std::vector<std::uint8_t> zeros(kWipeBytes, 0);
  return internal_write(zeros.data(), meta_area_offset(data_sectors_), zeros.size());
}

int KalvoPhysicalDrive::check_metadata(std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low) {
  auto mark_offline = [this] {
    if (has_flag(kvapi::PDF_DISABLED)) return;
    rebuild_pos_ = 0;
    flags_ |= kvapi::PDF_DISABLED;
    update_state(kPdDerive);
  };
  if (has_flag(kvapi::PDF_NO_METADATA)) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id_);
    return 0;
  }
  // A fake drive carries no data: there is no metadata to compare.
  if (pd_type_ == kvapi::PDT_FAKE) return 0;
  if (!pd_state_is_healthy(state_)) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id_, pd_state_text(state_));
    return 0;
  }
  MetaHeaderBytes bytes{};
  if (read_metadata_area(kMetaHeaderArea, bytes.data(), bytes.size()) != 0) {
    spdlog::error("PD{}: failed to read metadata header; mark offline", pd_id_);
    mark_offline();
    return -22;
  }
  const KalvoMetaHeader header = decode_meta_header(bytes);
  if (!meta_magic_matches(header)) {
    spdlog::error("PD{}: invalid metadata header; mark offline", pd_id_);
    mark_offline();
    return -22;
  }
  const bool old_format = is_old_meta_format(header);
  if (old_format) {
    spdlog::debug("PD{}: detected old metadata format", pd_id_);
  } else {
    if (header.Version != kMetaHeaderVersion) {
      spdlog::warn("PD{}: invalid metadata version", pd_id_);
      return -22;
    }
    if (compute_header_crc(header) != header.HeaderCrc) {
      spdlog::warn("PD{}: invalid metadata checksum", pd_id_);
      return -22;
    }
    if (header.UuidHigh != uuid_high || header.UuidLow != uuid_low) {
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id_);
      mark_offline();
      return -22;
    }
  }
  // The size comes from the drive: it is checked against the sub-area (and the
  // drive) by the read before it sizes anything beyond that bound.
  const std::uint32_t size = meta_copy_size(header);
  std::string copy;
  int rc = size > kMetadataAreas[kMetaConfigArea].max_size ? kPdTooLong : 0;
  if (rc == 0) {
    copy.resize(size);
    rc = read_metadata_area(kMetaConfigArea, copy.data(), size);
  }
  if (rc != 0) {
    spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id_);
    mark_offline();
    return -22;
  }
  if (!old_format && meta_crc32(copy) != header.KalvoConfCrc) {
    spdlog::warn("PD{}: invalid config checksum in metadata", pd_id_);
    return -22;
  }
  kvapi::KalvoConfig config;
  if (!config.ParseFromString(copy)) {
    spdlog::warn("PD{}: failed to parse config in metadata", pd_id_);
    return -22;
  }
  if (config.config_epoch() < epoch) {
    spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id_, config.config_epoch(), epoch);
    return -22;
  }
  if (config.config_epoch() > epoch) {
    spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id_, config.config_epoch(), epoch);
    return -22;
  }
  spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id_);
  return 0;
}

}  // namespace kalvo
