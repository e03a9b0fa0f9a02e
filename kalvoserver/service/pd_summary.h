// The fields a PD's list entry and its description share, filled from the
// drive, its drive group (when the DG map holds it) and the IPCPage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "drives/dg_geometry.h"
#include "drives/drive_group.h"
#include "drives/physical_drive.h"
#include "gpu/ipc_page.h"
#include "service/kalvo_service.h"

namespace kalvo {

// The drive group a drive names, or null (no group, or one the map lost).
inline const KalvoDriveGroup* drive_group_of(const KalvoPhysicalDrive& pd, const DgMap& dgs) {
  const auto it = dgs.find(pd.dg_id());
  return it == dgs.end() ? nullptr : it->second.get();
}

// The NVMe SMART / health log page, little-endian, each 128-bit counter split
// into its low and high halves; zeros for a drive that has read none.
void fill_smart_log(kvapi::NVMeSMARTLog& out, const SmartLog& log);

// `Record` is kvapi::PhysicalDriveAbstract or kvapi::PhysicalDriveInfo.
template <typename Record>
void fill_pd_summary(Record& out, KalvoPhysicalDrive& pd, const KalvoDriveGroup* dg, const IPCPage* ipc) {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  out.set_slot_id(pd.slot_id());
  out.set_pd_id(pd.pd_id());
  out.set_dg_id(pd.dg_id());
  out.set_guid(pd.guid());
  out.set_model(pd.model());
  out.set_sector_num(pd.data_sectors());
  out.set_state(pd.state());
  out.set_rebuild_cur_pos(progress_rows_to_sects(pd.rebuild_pos()));
  // The GPU writes the progress word; it is read once, as it stands.
  out.set_rebuilding_dg_id(
      ipc ? std::atomic_ref<const std::int16_t>(ipc->bg_dg_id).load(std::memory_order_relaxed) : -1);
  out.set_dg_state(dg ? dg->state : kvapi::DGS_UNKNOWN);
  out.set_sync_cur_pos(dg ? progress_rows_to_sects(dg->progress) : kNone);
  out.set_sync_end_pos(dg ? dg->get_pd_used_sects() : kNone);
  out.set_devpath(pd.devpath());
  out.set_rebuild_end_pos(dg ? dg->get_required_pd_sects() : kNone);
  out.set_numa_node(pd.get_numa_node());
  out.set_uuid(pd.uuid());
}

}  // namespace kalvo
