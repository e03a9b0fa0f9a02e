// KalvoPhysicalDrive's metadata area and internal I/O: bounded reads and
// writes of the two metadata sub-areas, plain internal writes, the cache flush,
// the wipe, and the check whether a drive's metadata belongs to the current
// configuration.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/task_group.h"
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
  return read_area(area, buffer, length);
}

int KalvoPhysicalDrive::read_area(int area, void* buffer, std::uint64_t length) {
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
  if (int rc = internal_write(zeros.data(), meta_area_offset(data_sectors_), zeros.size()); rc != 0) return rc;
  // The locator too: it would lead a reader to the wiped area.
  if (const std::uint64_t end = meta_area_offset(whole_data_sectors_);
      whole_data_sectors_ != 0 && meta_needs_locator(meta_area_offset(data_sectors_), end))
    if (int rc = internal_write(zeros.data(), end, kMetaHeaderSize); rc != 0) return rc;
  // The spare copy too: a wiped drive must not be taken for a member again.
  return internal_write(zeros.data(), meta_area_offset(data_sectors_) + kMetadataAreas[kMetaSpareHeaderArea].offset,
                        kMetadataAreas[kMetaSpareHeaderArea].max_size);
}

int KalvoPhysicalDrive::write_area_locator() {
  if (has_flag(kvapi::PDF_NO_METADATA) || whole_data_sectors_ == 0) return 0;
  const std::uint64_t area = meta_area_offset(data_sectors_), end = meta_area_offset(whole_data_sectors_);
  if (!meta_needs_locator(area, end)) return 0;
  const MetaHeaderBytes locator = encode_meta_locator(area);
  return internal_write(locator.data(), end, locator.size());
}

namespace {

// The bytes of one metadata copy as the drive holds them: its header and, when
// the header is ours, the configuration it describes.
struct HeldCopy {
  HeldCopy(int header_sub_area, int config_sub_area) : header_area(header_sub_area), config_area(config_sub_area) {}
  int header_area;
  int config_area;
  MetaHeaderBytes header{};
  std::string config;
  bool ours = false;
};

}  // namespace

int KalvoPhysicalDrive::dealloc_keeping_metadata() {
  if (has_flag(kvapi::PDF_NO_METADATA) || pd_type_ == kvapi::PDT_FAKE) return dealloc();
  // Spare first, as a save writes them: wherever the put-back stops, the main
  // copy or the spare one is whole again.
  std::array<HeldCopy, 2> copies{HeldCopy(kMetaSpareHeaderArea, kMetaSpareConfigArea),
                                 HeldCopy(kMetaHeaderArea, kMetaConfigArea)};
  for (HeldCopy& copy : copies) {
    if (read_metadata_area(copy.header_area, copy.header.data(), copy.header.size()) != 0) {
      spdlog::error("PD{}: cannot read its metadata copies; not deallocated", pd_id_);
      return -5;
    }
    const KalvoMetaHeader header = decode_meta_header(copy.header);
    const std::uint32_t size = meta_copy_size(header);
    if (!meta_magic_matches(header) || size > kMetadataAreas[copy.config_area].max_size) continue;
    copy.config.assign(size, '\0');
    if (size != 0 && read_metadata_area(copy.config_area, copy.config.data(), size) != 0) {
      spdlog::error("PD{}: cannot read its metadata copies; not deallocated", pd_id_);
      return -5;
    }
    copy.ours = true;
  }
  const int result = dealloc();
  // Refused before the drive was touched: nothing to put back.
  if (result == kPdNotSupported || result == -19) return result;
  auto put_back = [this](int area, const void* data, std::size_t size) {
    if (size != 0 && write_metadata_area(area, data, size) != 0) return false;
    return !flushes_internally() || flush_cache() == 0;
  };
  for (const HeldCopy& copy : copies) {
    if (!copy.ours) continue;
    if (!put_back(copy.config_area, copy.config.data(), copy.config.size()) ||
        !put_back(copy.header_area, copy.header.data(), copy.header.size())) {
      spdlog::error("PD{}: failed to put its metadata copy back after the deallocation", pd_id_);
      return result != 0 ? result : -5;
    }
  }
  // The deallocation took the locator at the disk's end too; without it a
  // restore would not find the copies of a restricted drive.
  if (write_area_locator() != 0) spdlog::warn("PD{}: failed to put its metadata area locator back", pd_id_);
  return result;
}

// One copy (main or spare) read and checked up to its configuration: kIntact
// with `header` and `config` filled, or what is wrong with it.
KalvoPhysicalDrive::CopyVerdict KalvoPhysicalDrive::read_metadata_copy(bool spare, std::uint64_t uuid_high,
                                                                       std::uint64_t uuid_low,
                                                                       KalvoMetaHeader& header,
                                                                       kvapi::KalvoConfig& config) {
  const int header_area = spare ? kMetaSpareHeaderArea : kMetaHeaderArea;
  const int config_area = spare ? kMetaSpareConfigArea : kMetaConfigArea;
  MetaHeaderBytes bytes{};
  if (read_area(header_area, bytes.data(), bytes.size()) != 0) return CopyVerdict::kUnreadableHeader;
  header = decode_meta_header(bytes);
  if (!meta_magic_matches(header)) return CopyVerdict::kForeign;
  const bool old_format = is_old_meta_format(header);
  // The spare copy is only ever written in the current format.
  if (old_format && spare) return CopyVerdict::kForeign;
  if (!old_format) {
    if (header.Version != kMetaHeaderVersion) return CopyVerdict::kBadVersion;
    if (compute_header_crc(header) != header.HeaderCrc) return CopyVerdict::kBadHeaderCrc;
    if (header.UuidHigh != uuid_high || header.UuidLow != uuid_low) return CopyVerdict::kOtherConfig;
  }
  // The size comes from the drive: it is checked against the sub-area (and the
  // drive) by the read before it sizes anything beyond that bound.
  const std::uint32_t size = meta_copy_size(header);
  if (size > kMetadataAreas[config_area].max_size) return CopyVerdict::kUnreadableConfig;
  std::string copy(size, '\0');
  if (read_area(config_area, copy.data(), size) != 0) return CopyVerdict::kUnreadableConfig;
  if (!old_format && meta_crc32(copy) != header.KalvoConfCrc) return CopyVerdict::kBadConfigCrc;
  if (!config.ParseFromString(copy)) return CopyVerdict::kUnparsable;
  return CopyVerdict::kIntact;
}

// What check_metadata's reads found: the copy to judge (the main one, or the
// spare one when that is whole and the main one is not, or older).
struct KalvoPhysicalDrive::MetadataReading {
  CopyVerdict verdict = CopyVerdict::kUnreadableHeader;
  KalvoMetaHeader header{};
  kvapi::KalvoConfig config;
  bool spare_taken = false;
  bool main_intact = false;  // when the spare was taken: the main copy was only older
};

bool KalvoPhysicalDrive::metadata_check_applies() const {
  if (has_flag(kvapi::PDF_NO_METADATA)) {
    spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id_);
    return false;
  }
  // A fake drive carries no data: there is no metadata to compare.
  if (pd_type_ == kvapi::PDT_FAKE) return false;
  if (!pd_state_is_healthy(state_)) {
    spdlog::debug("PD{}: skip checking metadata in {} state", pd_id_, pd_state_text(state_));
    return false;
  }
  return true;
}

void KalvoPhysicalDrive::read_metadata_copies(std::uint64_t uuid_high, std::uint64_t uuid_low,
                                              MetadataReading& reading) {
  reading.verdict = read_metadata_copy(false, uuid_high, uuid_low, reading.header, reading.config);
  // A save stopped while it replaced the main copy leaves a whole spare one,
  // the newer of the two when the main copy was not reached.
  if (reading.verdict == CopyVerdict::kOtherConfig) return;
  const bool intact = reading.verdict == CopyVerdict::kIntact;
  if (intact && is_old_meta_format(reading.header)) return;
  KalvoMetaHeader spare_header{};
  kvapi::KalvoConfig spare;
  if (read_metadata_copy(true, uuid_high, uuid_low, spare_header, spare) != CopyVerdict::kIntact) return;
  if (intact && spare.config_epoch() <= reading.config.config_epoch()) return;
  reading.verdict = CopyVerdict::kIntact;
  reading.header = spare_header;
  reading.config = std::move(spare);
  reading.spare_taken = true;
  reading.main_intact = intact;
}

int KalvoPhysicalDrive::judge_metadata(std::uint64_t epoch, MetadataReading& reading) {
  auto mark_offline = [this] {
    if (has_flag(kvapi::PDF_DISABLED)) return;
    rebuild_pos_ = 0;
    flags_ |= kvapi::PDF_DISABLED;
    update_state(kPdDerive);
  };
  if (reading.spare_taken)
    spdlog::info("PD{}: main metadata copy {}; using the spare copy", pd_id_,
                 reading.main_intact ? "older" : "damaged");
  const KalvoMetaHeader& header = reading.header;
  const kvapi::KalvoConfig& config = reading.config;
  const CopyVerdict verdict = reading.verdict;
  // A drive on which the configuration keeps nothing (a free drive, or a
  // member to be rebuilt from its start) and that holds no copy of this
  // configuration was being made or taken into a group when the service
  // ended: a drive created, a new group's member deallocated, a replacement
  // stored before its copies landed. It stays what the configuration says it
  // is, and the save of this start gives it its copies.
  const bool keeps_nothing = !has_flag(kvapi::PDF_USED) || (has_flag(kvapi::PDF_DEGRADED) && rebuild_pos_ == 0);
  if (keeps_nothing && (verdict == CopyVerdict::kForeign || verdict == CopyVerdict::kOtherConfig)) {
    spdlog::warn("PD{}: holds no metadata copy of this configuration; {} it keeps no data of it, so it takes this "
                 "configuration's copy now",
                 pd_id_, has_flag(kvapi::PDF_USED) ? "a member to be rebuilt from its start," : "a free drive,");
    return -22;
  }
  // A member whose data the configuration relies on, without a copy to tell
  // that the data is the configuration's, is not used; the administrator is
  // told what it needs.
  auto mark_member_offline = [&] {
    mark_offline();
    if (has_flag(kvapi::PDF_USED))
      spdlog::error("PD{}: DG{} names it a member, but it holds no copy of this configuration; it stays offline "
                    "until it is replaced",
                    pd_id_, dg_id_);
  };
  switch (verdict) {
    case CopyVerdict::kIntact: break;
    case CopyVerdict::kUnreadableHeader:
      spdlog::error("PD{}: failed to read metadata header; mark offline", pd_id_);
      mark_offline();
      return -22;
    case CopyVerdict::kForeign:
      spdlog::error("PD{}: invalid metadata header; mark offline", pd_id_);
      mark_member_offline();
      return -22;
    case CopyVerdict::kBadVersion: spdlog::warn("PD{}: invalid metadata version", pd_id_); return -22;
    case CopyVerdict::kBadHeaderCrc: spdlog::warn("PD{}: invalid metadata checksum", pd_id_); return -22;
    case CopyVerdict::kOtherConfig:
      spdlog::error("PD{}: config UUID mismatch; mark offline", pd_id_);
      mark_member_offline();
      return -22;
    case CopyVerdict::kUnreadableConfig:
      spdlog::error("PD{}: failed to read config in metadata; mark offline", pd_id_);
      mark_offline();
      return -22;
    case CopyVerdict::kBadConfigCrc: spdlog::warn("PD{}: invalid config checksum in metadata", pd_id_); return -22;
    case CopyVerdict::kUnparsable: spdlog::warn("PD{}: failed to parse config in metadata", pd_id_); return -22;
  }
  if (is_old_meta_format(header)) spdlog::debug("PD{}: detected old metadata format", pd_id_);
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

int KalvoPhysicalDrive::check_metadata(std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low) {
  if (!metadata_check_applies()) return 0;
  MetadataReading reading;
  read_metadata_copies(uuid_high, uuid_low, reading);
  return judge_metadata(epoch, reading);
}

int KalvoPhysicalDrive::check_metadata_within(const std::shared_ptr<KalvoPhysicalDrive>& pd, std::uint64_t bound_ms,
                                              std::uint64_t epoch, std::uint64_t uuid_high, std::uint64_t uuid_low) {
  if (!pd->metadata_check_applies()) return 0;
  // The reading is the job's own until it ends: a late one fills it for
  // nobody.
  auto reading = std::make_shared<MetadataReading>();
  std::vector<TaskGroup::Job> reads;
  reads.push_back([pd, reading, uuid_high, uuid_low] {
    pd->read_metadata_copies(uuid_high, uuid_low, *reading);
    return 0;
  });
  if (!run_within(std::move(reads), bound_ms)[0].has_value()) {
    spdlog::error("PD{} ({}): its metadata was not read within {} s; the drive is offline for this run", pd->pd_id_,
                  pd->guid_, bound_ms / 1000);
    pd->held_out_ = true;
    pd->update_state(kPdDerive);
    return kPdNoAnswer;
  }
  return pd->judge_metadata(epoch, *reading);
}

}  // namespace kalvo
