// How the request handlers name drive groups and virtual drives in their
// replies.
#pragma once

#include <string>

namespace kalvo {

// "DG<n> not found".
inline std::string dg_not_found(int dg_id) { return "DG" + std::to_string(dg_id) + " not found"; }
// "DG<d>/VD<v>".
inline std::string dg_vd_name(int dg_id, int vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

}  // namespace kalvo
