// The SCSI data disk the PD request tests add beside the machine's system
// disk: sdb, 256 MiB, with an NAA designator.
#pragma once

#include "machine/machine.h"

namespace kalvo::testing {

// The WWID the service reads from the disk.
inline constexpr char kDataDiskNaa[] = "naa.500A0751E5A1B2D4";

inline void add_data_disk(machine::Machine& machine) {
  machine::ScsiDisk data;
  data.id = "sdb";
  data.naa = kDataDiskNaa + 4;
  data.image = "sdb.img";
  data.size = 256ull << 20;
  machine.scsi.push_back(data);
}

}  // namespace kalvo::testing
