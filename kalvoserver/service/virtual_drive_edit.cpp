// VirtualDriveEdit: attaches another virtual drive as a drive's stripe cache,
// or detaches it, keeping the drives' links, the service's link maps and the
// stored record in step.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_interfaces.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/virtual_drive.h"
#include "service/kalvo_service.h"
#include "service/object_texts.h"
#include "service/request_bounds.h"
#include "service/request_gate.h"
#include "service/stripe_cache_links.h"
#include "win/handles.h"
#include "win/messages.h"
#include "win/text.h"

namespace kalvo {

namespace {

// Both spellings of the operation stand in the log.
constexpr char kEditVdPrefix[] = "EditVD: ";
constexpr char kSpacedPrefix[] = "Edit VD: ";
// The comparison below is a strict less-than, so a cache drive of exactly 1,073,741,824 bytes is
// accepted and one byte less is refused.
constexpr std::uint64_t kMinCacheBytes = 1ull << 30;
constexpr char kVdDiskMark[] = "/dev/kvd";

// Answers for the attach checks, which all end in FAILED_PRECONDITION. The prefix goes to the log
// line only; the client gets the bare text.
grpc::Status refused(const std::string& text, const char* prefix = kEditVdPrefix,
                     spdlog::level::level_enum level = spdlog::level::err) {
  return refuse(grpc::StatusCode::FAILED_PRECONDITION, prefix, level, text);
}

// Why a disk's size could not be read: the system's text of the error its
// open or its length request left; without one, the step that failed.
std::string size_query_failure(int rc, win::DWORD error) {
  // Zero means that no error was left behind, so the return code has to name the failed step
  // instead.
  if (error != 0) {
    char16_t text[512];
    // No arguments are passed for placeholders such as %1 in a system message, so inserts must be
    // ignored. The result is the length without the terminator, or 0 when there is no text for the
    // code.
    win::DWORD n = win::format_message_w(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr, error, 0, text, 512, nullptr);
    while (n > 0 && (text[n - 1] == u'\r' || text[n - 1] == u'\n')) --n;
    if (n > 0) return win::to_utf8(std::u16string_view(text, n));
    return fmt::format("Windows error {}", error);
  }
  return rc == -13 ? "the disk cannot be opened" : "the disk's length cannot be read";
}

}  // namespace

grpc::Status KalvoService::VirtualDriveEdit(grpc::ServerContext*, const kvapi::VirtualDriveEditRequest* request,
                                            kvapi::VirtualDriveEditReply*) {
  // No other lock is taken below, so the gate has to live until the return: the drives, their
  // links and both maps are read and changed under it.
  RequestGate gate(RequestGate::Kind::kFull, mutex_, ready_, need_reboot_, &start_failure_);
  if (!gate.open()) return gate.status();
  const int dg_id = request->dg_id();
  const int vd_id = request->vd_id();
  const auto it = dgs_.find(dg_id);
  if (it == dgs_.end()) return refuse(grpc::StatusCode::NOT_FOUND, kEditVdPrefix, spdlog::level::warn, dg_not_found(dg_id));
  VirtualDrive* vd = it->second->find_vd(vd_id);
  const std::string name = dg_vd_name(dg_id, vd_id);
  if (vd == nullptr) return refuse(grpc::StatusCode::NOT_FOUND, kEditVdPrefix, spdlog::level::warn, name + " not found");
  // The lookups come first, so an unknown drive is reported even when the attribute is wrong too.
  // The match is exact: "StripeCache" is refused.
  if (request->attr() != "stripecache")
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, kSpacedPrefix, spdlog::level::err,
                  "Unknown VD attribute " + echoed(request->attr()));
  const std::string& value = request->value();

  // Only this exact spelling detaches. "None" is taken for a disk path and ends in the failed
  // search below.
  if (value == "none") {
    if (vd->cache_vd == nullptr)
      return refuse(grpc::StatusCode::NOT_FOUND, kEditVdPrefix, spdlog::level::err, "No stripe cache configured");
    double flushed = 0;
    int status = 0;
    // A forced detach starts no flush and passes false to the removal. Otherwise the flush must
    // start with status 0 before the removal is tried, and a failed start leaves the links as they
    // are.
    if (request->force()) {
      status = vd->remove_stripe_cache(false, flushed);
    } else {
      status = vd->start_cache_flush();
      if (status == 0) status = vd->remove_stripe_cache(true, flushed);
    }
    // A flush command that ran and failed is a failure too, not a detach.
    if (status != 0)
      return refuse(grpc::StatusCode::INTERNAL, kEditVdPrefix, spdlog::level::err,
                    status == -11 ? fmt::format("Cached data have not been completely flushed: {:.6g}%", flushed * 100)
                                  : "Failed to remove stripe cache");
    // Reached only with status 0. The links go before update_vd, which records the drive as it
    // stands then; in the other order the record would keep the old cache drive's id.
    unlink_stripe_cache(*vd, vd_caches_, cache_users_);
    config_->update_vd(*vd);
    return store_config(kEditVdPrefix);
  }

  // Attach: `value` names the would-be cache drive's disk.
  if (!dg_state_is_active(vd->get_state()))
    return refused(name + " not in active state: " + dg_state_text(vd->get_state()));
  if (vd->cache_vd != nullptr) return refused(name + " has configured stripe-cache already");
  if (vd->exported != 0) return refused(name + " can not configure stripe-cache that is already exported.");
  VirtualDrive* cache = nullptr;
  // Read once and reused for every candidate, because each read enumerates the system's disks.
  const OwnDiskTable disks = list_own_disks();
  for (auto& [other_dg_id, other_dg] : dgs_) {
    for (auto& [other_vd_id, candidate] : other_dg->vds) {
      // A drive without a disk answers a placeholder no path can equal.
      const std::string path = candidate.get_disk_path(disks);
      if (path == "N/A" || path != value) continue;
      if (candidate.exported != 0)
        return refused(echoed(value) + " can not configure stripe-cache that is already exported.", kEditVdPrefix,
                       spdlog::level::warn);
      // The edited drive is among the candidates too. Its own exported flag was refused earlier,
      // so naming its own path gets this text and not the one about exporting.
      if (&candidate == vd) return refused("Cannot add self as the stripe cache", kSpacedPrefix);
      cache = &candidate;
      break;
    }
  }
  if (cache == nullptr) return refused("Failed to find the corresponding VD of " + echoed(value), kSpacedPrefix);
  // A cache drive serves one drive at a time, and cached_vd points back to that drive.
  if (const VirtualDrive* user = cache->cached_vd)
    return refused(echoed(value) + " has already been set as the strip-cache for " + dg_vd_name(user->dg_id, user->vd_id));
  if (!dg_state_is_active(cache->get_state()))
    return refused(dg_vd_name(cache->dg_id, cache->vd_id) + " is not in active state: " +
                       dg_state_text(cache->get_state()),
                   kSpacedPrefix);
  std::uint64_t bytes = 0;
  // Cleared so that an error left by an earlier call is not reported as the reason for this one.
  win::set_last_error(0);
  if (const int rc = get_disk_size(value, bytes); rc != 0)
    return refused(fmt::format("Failed to open {}: {}", echoed(value), size_query_failure(rc, win::get_last_error())));
  if (bytes < kMinCacheBytes) return refused("sripe cache cannot be smaller than 1 GiB");
  if (value.find(kVdDiskMark) == std::string::npos) return refused(echoed(value) + " is not a KALVO virtual drive");

  // Set before setup_stripe_cache, which is handed only a flag, and taken back if that fails. The
  // back link and the maps follow only on success, so a failed set-up has nothing else to undo.
  vd->cache_vd = cache;
  if (vd->setup_stripe_cache(true) < 0) {
    vd->cache_vd = nullptr;
    return refuse(grpc::StatusCode::INTERNAL, kEditVdPrefix, spdlog::level::err, "Failed to add stripe cache");
  }
  cache->cached_vd = vd;
  // The two maps mirror each other: cache_users_ goes from the cache drive's key to its user,
  // vd_caches_ from the user's key to its cache drive. Both hold plain pointers to drives inside
  // dgs_, so an entry must not outlive its drive.
  cache_users_[vd_key(cache->dg_id, cache->vd_id)] = vd;
  vd_caches_[vd_key(dg_id, vd_id)] = cache;
  config_->update_vd(*vd);
  return store_config(kEditVdPrefix);
}

}  // namespace kalvo
