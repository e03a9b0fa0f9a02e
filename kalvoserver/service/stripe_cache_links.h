// The service's stripe-cache links: a user drive's cache_vd and the cache
// drive's cached_vd, mirrored in the service's two maps by VD key.
#pragma once

#include <map>

#include "drives/virtual_drive.h"
#include "service/kalvo_service.h"

namespace kalvo {

// Drops the link between `vd` and its cache drive (which must be set) from
// both drives and both maps.
inline void unlink_stripe_cache(VirtualDrive& vd, std::map<int, VirtualDrive*>& vd_caches,
                                std::map<int, VirtualDrive*>& cache_users) {
  VirtualDrive* cache = vd.cache_vd;
  vd.cache_vd = nullptr;
  vd_caches.erase(vd_key(vd.dg_id, vd.vd_id));
  cache->cached_vd = nullptr;
  cache_users.erase(vd_key(cache->dg_id, cache->vd_id));
}

}  // namespace kalvo
