// PhysicalDriveDescribe: everything about one drive, its group, its hot-spare
// and locate attributes and its last SMART / health values.
#include <cstring>
#include <set>
#include <string>

#include "drives/kalvo_config.h"
#include "service/kalvo_service.h"
#include "service/pd_summary.h"
#include "service/request_gate.h"

namespace kalvo {

namespace {

// Reads a little-endian integer byte by byte, so neither the alignment of the offset nor the
// host's byte order matters. Bytes 01 02 00 00 read as a 32-bit value give 0x0201 = 513. There is
// no bounds check: the caller must keep offset + sizeof(T) within the page.
template <typename T>
T le_at(const std::uint8_t* page, std::size_t offset) {
  T value = 0;
  // The cast comes before the shift because a 64-bit value needs shifts of up to 56 bits, more
  // than a promoted int can take.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(page[offset + i]) << (8 * i);
  return value;
}

}  // namespace

// A log that is not valid leaves the message untouched, so a fresh one stays at its defaults.
void fill_smart_log(kvapi::NVMeSMARTLog& out, const SmartLog& log) {
  if (!log.valid) return;
  const std::uint8_t* p = log.page.data();
  out.set_critical_warning(p[0]);
  // Temperature comes from the log's own field, not from page bytes 1 and 2, which are in kelvin;
  // a page value of 310 is reported as 37.
  out.set_temperature(static_cast<std::uint32_t>(log.temperature));
  out.set_available_spare(p[3]);
  out.set_spare_thresh(p[4]);
  out.set_percent_used(p[5]);
  out.set_endurance_group_critical_warning_summary(p[6]);
  using Setter = void (kvapi::NVMeSMARTLog::*)(std::uint64_t);
  // Each counter is 16 bytes wide, too wide for one protobuf integer, so it is split into two
  // 64-bit halves: value = high * 2^64 + low. Offsets rise in steps of 16, and the last counter,
  // at 176, ends where the 32-bit fields begin at 192.
  struct Counter {
    // Start of the low half; the high half follows 8 bytes later.
    std::size_t offset;
    Setter low, high;
  } counters[] = {
      {32, &kvapi::NVMeSMARTLog::set_data_units_read_low, &kvapi::NVMeSMARTLog::set_data_units_read_high},
      {48, &kvapi::NVMeSMARTLog::set_data_units_written_low, &kvapi::NVMeSMARTLog::set_data_units_written_high},
      {64, &kvapi::NVMeSMARTLog::set_host_reads_low, &kvapi::NVMeSMARTLog::set_host_reads_high},
      {80, &kvapi::NVMeSMARTLog::set_host_writes_low, &kvapi::NVMeSMARTLog::set_host_writes_high},
      {96, &kvapi::NVMeSMARTLog::set_controller_busy_time_low, &kvapi::NVMeSMARTLog::set_controller_busy_time_high},
      {112, &kvapi::NVMeSMARTLog::set_power_cycles_low, &kvapi::NVMeSMARTLog::set_power_cycles_high},
      {128, &kvapi::NVMeSMARTLog::set_power_on_hours_low, &kvapi::NVMeSMARTLog::set_power_on_hours_high},
      {144, &kvapi::NVMeSMARTLog::set_unsafe_shutdown_low, &kvapi::NVMeSMARTLog::set_unsafe_shutdown_high},
      {160, &kvapi::NVMeSMARTLog::set_media_errors_low, &kvapi::NVMeSMARTLog::set_media_errors_high},
      {176, &kvapi::NVMeSMARTLog::set_number_of_error_log_entries_low,
       &kvapi::NVMeSMARTLog::set_number_of_error_log_entries_high},
  };
  for (const Counter& c : counters) {
    (out.*c.low)(le_at<std::uint64_t>(p, c.offset));
    (out.*c.high)(le_at<std::uint64_t>(p, c.offset + 8));
  }
  out.set_warning_composite_temperature_time(le_at<std::uint32_t>(p, 192));
  out.set_critical_composite_temperature_time(le_at<std::uint32_t>(p, 196));
  // Bytes 200 to 215 are not reported. The last field ends at byte 231, so the page must hold at
  // least 232 bytes.
  out.set_thermal_temperature_1_transition_count(le_at<std::uint32_t>(p, 216));
  out.set_thermal_temperature_2_transition_count(le_at<std::uint32_t>(p, 220));
  out.set_thermal_temperature_1_total_time(le_at<std::uint32_t>(p, 224));
  out.set_thermal_temperature_2_total_time(le_at<std::uint32_t>(p, 228));
}

// The groups a hot spare serves, ascending, "global" for the global list;
// empty for a drive that is no spare.
std::string KalvoService::hotspare_text(const std::string& guid) const {
  HotspareManager::DgIdSet dg_ids;
  // A non-zero result means the drive is on no list, which becomes an empty text rather than an
  // error.
  if (hotspare_manager_.get_pd_dgs(guid, dg_ids) != 0) return {};
  std::string text;
  // The global list is kept in the same set as ordinary group ids and is told apart only by its
  // special id. A spare of groups 2 and 0 reads "0, 2".
  for (const std::int32_t dg_id : dg_ids) {
    if (!text.empty()) text += ", ";
    text += dg_id == kGlobalSpareList ? "global" : std::to_string(dg_id);
  }
  return text;
}

grpc::Status KalvoService::PhysicalDriveDescribe(grpc::ServerContext*,
                                                 const kvapi::PhysicalDriveDescribeRequest* request,
                                                 kvapi::PhysicalDriveDescribeReply* reply) {
  // The gate lives until the method returns and keeps the service mutex for that time, which the
  // lookups below and the reference to the drive depend on.
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const grpc::Status not_found(grpc::StatusCode::NOT_FOUND, "PD" + std::to_string(request->pd_id()) + " not found");
  std::string guid;
  // Two steps lead to the drive: the config turns the id into a guid, and pds_ turns the guid into
  // the live drive. A record whose drive is absent fails at the second step with the same
  // NOT_FOUND as an unknown id.
  if (config_->get_pd_guid(request->pd_id(), guid) != 0) return not_found;
  const auto it = pds_.find(guid);
  if (it == pds_.end()) return not_found;
  KalvoPhysicalDrive& pd = *it->second;
  kvapi::PhysicalDriveInfo& info = *reply->mutable_physical_drive();
  fill_pd_summary(info, pd, drive_group_of(pd, dgs_), ipc_);
  (*info.mutable_attrs())["hotspare"] = hotspare_text(pd.guid());
  (*info.mutable_attrs())["locating"] = (pd.flags() & kvapi::PDF_LOCATING) ? "true" : "false";
  // The drive's SMART copy changes only under the service mutex (held here).
  fill_smart_log(*info.mutable_smart_log(), pd.smart_log());
  return grpc::Status::OK;
}

}  // namespace kalvo
