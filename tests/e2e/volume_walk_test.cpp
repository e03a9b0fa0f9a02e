// Volumes that lie on no disk through the real programs: a DVD drive with a
// disc, an empty one, and a request for disk extents that every volume
// refuses as a CD/DVD drive does. Free drives stay free for creation; a drive
// that carries a data volume stays busy while the other volumes can be read.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "machine/machine.h"

namespace kalvo::e2e {
namespace {

class VolumeWalkTest : public E2eTest {
 protected:
  VolumeWalkTest() : E2eTest(3, "128M") {}
};

TEST_F(VolumeWalkTest, VolumesOnNoDiskLeaveFreeDrivesFree) {
  machine::Machine m = machine::load_machine();
  machine::Volume dvd;
  dvd.name = "E:";
  dvd.type = "optical";
  machine::Volume empty = dvd;
  empty.name = "F:";
  empty.medium = false;
  machine::Volume data;  // a mounted data volume on the third drive
  data.name = "D:";
  data.disk = m.nvme[2].bdf;
  m.volumes.insert(m.volumes.end(), {dvd, empty, data});
  machine::save_machine(m);
  const std::string shown = sim({"show"}).out;
  EXPECT_NE(shown.find("volume E: on an optical drive"), std::string::npos) << shown;
  EXPECT_NE(shown.find("volume F: on an optical drive (no medium)"), std::string::npos) << shown;

  start_service();
  ctl_ok({"create", "pd", machine::controller_nqn(m.nvme[0]), "-q"});
  const ProgramResult busy = ctl({"create", "pd", machine::controller_nqn(m.nvme[2]), "-q"});
  EXPECT_NE(busy.status, 0);
  EXPECT_NE((busy.out + busy.err).find("is busy"), std::string::npos) << busy.out << busy.err;

  // Every volume answers the extents request with ERROR_INVALID_FUNCTION, as
  // a CD/DVD drive or a BMC's virtual media does.
  sim({"fault", "add", "DeviceIoControl:0x560000", "--mode", "fail", "--error", "1", "--count", "-1"});
  ctl_ok({"create", "pd", machine::controller_nqn(m.nvme[1]), "-q"});
  EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), 2u);
  // The data volume gone, the third drive is free; an unexplained failure of
  // the fixed system volume's extents still leaves no drive to take.
  sim({"fault", "clear"});
  m.volumes.pop_back();
  machine::save_machine(m);
  sim({"fault", "add", "DeviceIoControl:0x560000", "--match", "Volume", "--mode", "fail", "--error", "1117",
       "--count", "-1"});
  const ProgramResult unknown = ctl({"create", "pd", machine::controller_nqn(m.nvme[2]), "-q"});
  EXPECT_NE(unknown.status, 0) << unknown.out;
  EXPECT_NE((unknown.out + unknown.err).find("is busy"), std::string::npos) << unknown.out << unknown.err;
  sim({"fault", "clear"});
  ctl_ok({"create", "pd", machine::controller_nqn(m.nvme[2]), "-q"});
}

}  // namespace
}  // namespace kalvo::e2e
