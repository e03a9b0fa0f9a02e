/*
 * Builds two fixed configuration messages and turns messages into repeatable bytes. Small fill
 * functions each set one kind of record in place, and the two public builders put those records
 * under their map keys and add the top-level fields. No clock, random source or outside state is
 * read, so two calls give equal messages. Changing any value here changes the encoded bytes, and
 * the stored fixtures then no longer match.
 */
#include "golden_records.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace kalvo::golden {

namespace {

using namespace kvapi;

// Uses all 64 bits, so a field narrowed to fewer bits could not hold it.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Fills both the drive stored under its guid and the one stored under its number. The parameters
// are what tells the two apart; the other fields are equal in both.
void fill_pd(PhysicalDriveConfig& pd, int pd_id, const std::string& guid, std::uint64_t uuid) {
  pd.set_pd_id(pd_id);
  pd.set_dg_id(2);
  pd.set_guid(guid);
  pd.set_flags(PDF_USED | PDF_DBLFWD | PDF_NO_METADATA);
  pd.set_rebuild_pos(kAllOnes);
  pd.set_backup_slot_bdf(0x3A0100);
  pd.set_pd_type(PDT_NVME_PCI);
  pd.set_sed_key("range0-key-text");
  pd.set_timeout_ms(120000);
  pd.set_restricted_nr_sects(1953125000);
  pd.set_backup_slot_domain(3);
  pd.set_uuid(uuid);
}

// The ids 2 and 3 repeat the keys under which this record is stored: group 2, then entry 3 of that
// group's virtual drive map.
void fill_vd(VirtualDriveConfig& vd) {
  vd.set_dg_id(2);
  vd.set_vd_id(3);
  vd.set_name("vd-three");
  vd.set_nqn("nqn.2024-01.com.example:kalvo:dg2:vd3");
  vd.set_vender("KALVO");
  vd.set_model("Kalvo Virtual Drive");
  vd.set_serial("SN-0203");
  vd.set_fw_rev("1.4.2");
  vd.set_block_num(100000);
  vd.set_dev_path("\\\\?\\scsi#disk&ven_kalvo#dg2vd3");
  vd.set_state(DGS_RESYNC);
  vd.set_description("scratch volume");
  vd.set_block_offset(25000);
  // Negative, so the sign has to survive storage as well.
  vd.set_cache_dg_vd_id(-1);
  vd.set_exported(true);
  vd.set_uuid(0x0200000000000203ull);
}

// The block counts add up: 150000 free and 100000 used make 250000, and the used part equals the
// size of the one virtual drive.
void fill_dg(DriveGroupConfig& dg) {
  dg.set_dg_id(2);
  dg.set_name("dg-two");
  dg.set_mode(DGM_RAID5);
  dg.set_block_num(250000);
  dg.set_free_block_num(150000);
  dg.set_used_block_num(100000);
  dg.set_flags(DGF_INIT | DGF_DIRTY | DGF_SKIP_HEAD_STRIPE);
  auto& members = *dg.mutable_physical_drives_map();
  members[0] = "nqn.2014-08.com.example:nvme:drive-5";
  members[1] = "nqn.2014-08.com.example:nvme:drive-6";
  members[2] = "nqn.2014-08.com.example:nvme:drive-7";
  fill_vd((*dg.mutable_virtual_drives_map())[3]);
  dg.set_description("three-member parity group");
  dg.set_rebuild_speed(RBS_HIGH);
  dg.set_sync_pos(8192);
  dg.set_init_type(DGIT_FORCE_CLEAN);
  dg.set_uuid(0x0100000000000002ull);
  // The reference points into the list element owned by the group, so the setters below change the
  // group itself.
  LostBlockRun& lost = *dg.add_lost_blocks();
  lost.set_first_row(0x0100000000000010ull);
  lost.set_rows(3);
  // 0x5 sets bits 0 and 2; 0x4 below is bit 2 alone, a subset of it.
  lost.set_positions(0x5);
  lost.set_unmarked(0x4);
  lost.set_unrecoverable(true);
}

void fill_target(NVMeoFTarget& t) {
  t.set_target_id(3);
  t.set_trans_type("tcp");
  t.set_trans_addr("192.0.2.10");
  t.set_addr_fam("ipv4");
  t.set_srvc_id("4420");
  t.set_uuid(0x0400000000000003ull);
}

// Transport, address family and service id differ from those in fill_target, so the two kinds of
// target cannot be mistaken for each other in the bytes.
void fill_exported(ExportedTarget& e) {
  e.set_port_id(2);
  e.mutable_iface_ip()->set_interface("eth1");
  e.mutable_iface_ip()->set_ip("192.0.2.20");
  e.set_trans_type("rdma");
  e.set_addr_fam("ipv6");
  e.set_srvc_id("4421");
  ExportedTarget::Subsystem& s = (*e.mutable_subsystems())["kalvo-dg2-vd3"];
  s.set_target_name("nqn.2024-01.com.example:export:dg2vd3");
  s.set_dg_id(2);
  s.set_vd_id(3);
  s.set_enable(true);
  s.set_dev_path("/dev/kalvo/dg2vd3");
}

// Sets all three values of a step in one call; the steps keep the order in which they were added.
void fill_step(LedPatternStep& step, LedType type, LedState stat, std::uint32_t ms) {
  step.set_type(type);
  step.set_stat(stat);
  step.set_ms(ms);
}

void fill_led(LedConfig& led) {
  led.set_auto_import(true);
  led.set_vendor("Example Systems");
  led.set_product("R2000 Storage Server");
  led.set_enabled_cmd("0x30 0x70 0x01");
  led.set_init_all_led(true);
  led.add_led_bdf(0x3A0100);
  led.add_led_bdf(0x3A0200);
  led.mutable_pwr_reg()->set_addr(0x18);
  led.mutable_pwr_reg()->set_mask(0x300);
  led.mutable_attn_reg()->set_addr(0x1A);
  led.mutable_attn_reg()->set_mask(0xC0);
  (*led.mutable_pwr_state())[LS_ON] = 0x100;
  (*led.mutable_pwr_state())[LS_BLINK] = 0x200;
  (*led.mutable_attn_state())[LS_ON] = 0x40;
  led.set_slot_id_offset(4);
  led.set_use_conf_addr(true);
  LedPairState& locate = (*led.mutable_pattern())[LP_LOCATE];
  locate.set_pwr(LS_ON);
  locate.set_attn(LS_BLINK);
  led.set_use_conf_pattern(true);
  // Zero is fine as a list element: it is still encoded, and the check for unset fields looks only
  // at whether the list is empty.
  led.add_led_domain(0);
  led.add_led_domain(1);
  LedPatternSteps& rebuild = (*led.mutable_special_pattern())[LP_REBUILD];
  fill_step(*rebuild.add_pattern_steps(), LT_ATTN, LS_BLINK, 500);
  fill_step(*rebuild.add_pattern_steps(), LT_UNKNOWN, LS_ON, 125);
  led.set_reset_pattern_before_set("normal");
}

void fill_sub_task(CCSubTask& sub, std::uint32_t dg_id, std::uint64_t dg_uuid) {
  sub.set_dg_id(dg_id);
  sub.set_cur_pos(40000);
  sub.set_end_pos(250000);
  sub.set_started_epoch(1700000100);
  sub.set_end_epoch(1700002000);
  sub.set_aborted(true);
  sub.set_nr_cc_errors(7);
  sub.set_dg_uuid(dg_uuid);
}

// The two sub-tasks, for groups 2 and 6, differ only in group id and uuid. The current index of 5
// is just a distinct number and points at neither of them.
void fill_cc(CCConfig& cc) {
  cc.set_schedule_mode(CCS_WEEKLY);
  cc.set_base_epoch(1700000000);
  cc.set_policy(CCP_STOP_ON_ERROR);
  cc.add_excluded_dgs(1);
  cc.add_excluded_dgs(3);
  CCTask& task = *cc.mutable_cur_task();
  task.set_running(true);
  task.set_started_epoch(1700000050);
  // Negative to cover the sign, not a real end time.
  task.set_end_epoch(-1700003700);
  task.set_policy(CCP_AUTO_FIX);
  task.set_cur_idx(5);
  fill_sub_task(*task.add_sub_tasks(), 2, 0x0100000000000002ull);
  fill_sub_task(*task.add_sub_tasks(), 6, 0x0100000000000006ull);
  (*cc.mutable_dg_cc_error())[2] = true;
}

}  // namespace

// Drive 9 goes into the guid-keyed map and drive 5 into the number-keyed one, so both layouts are
// covered. Asking twice for hot spare key -1 returns the same entry, which ends up with two guids,
// while key 2 holds one.
kvapi::KalvoConfig kalvo_config() {
  KalvoConfig c;
  const std::string legacy_guid = "nqn.2014-08.com.example:nvme:legacy-drive";
  fill_pd((*c.mutable_pd_map())[legacy_guid], 9, legacy_guid, 0x00A0000000000009ull);
  (*c.mutable_pd_id_map())[9] = legacy_guid;
  fill_dg((*c.mutable_dg_map())[2]);
  fill_target((*c.mutable_target_map())[3]);
  (*c.mutable_hotspares())[-1].add_pd_guids("nqn.2014-08.com.example:nvme:spare-a");
  (*c.mutable_hotspares())[-1].add_pd_guids("nqn.2014-08.com.example:nvme:spare-b");
  (*c.mutable_hotspares())[2].add_pd_guids("nqn.2014-08.com.example:nvme:spare-c");
  fill_led(*c.mutable_led_conf());
  c.set_config_ver(4);
  SedKey& key = (*c.mutable_sed_conf()->mutable_key_map())["nqn.2014-08.com.example:nvme:drive-5"];
  (*key.mutable_range_key())[0] = "obscured-range-0";
  (*key.mutable_range_key())[1] = "obscured-range-1";
  c.set_config_epoch(1234567);
  fill_pd((*c.mutable_pd_map_v3())[5], 5, "nqn.2014-08.com.example:nvme:drive-5",
          0x00A0000000000005ull);
  fill_exported((*c.mutable_exported_map())[2]);
  fill_cc(*c.mutable_cc_conf());
  // The low and high halves have different bytes, so swapping them would show.
  c.set_uuid_low(0x0123456789ABCDEFull);
  c.set_uuid_high(0xFEDCBA9876543210ull);
  // Packs four numbers into one: 77 from bit 0, 2 from bit 16, 4 from bit 32 and 1 from bit 40,
  // giving 0x1040002004D. The 64-bit literals are needed because shifts of 32 and 40 do not fit an
  // int.
  c.set_kalvo_ver((1ull << 40) | (4ull << 32) | (2ull << 16) | 77);
  return c;
}

kvapi::MDConfig md_config() {
  MDConfig c;
  MDPhysicalDrive& pd = (*c.mutable_pd_map())[32];
  pd.set_id(32);
  // The spaces at both ends are part of the value: they must be stored untrimmed. The group's own
  // drive map below holds the guid without them.
  pd.set_guid("  nqn.2014-08.com.example:nvme:md-member  ");
  pd.set_dg_id(4);
  pd.set_model("Example NVMe SSD    ");
  pd.set_slot_id("Bay 7");
  pd.set_capacity(3840755982336ull);
  // The length is given because the third byte is zero; without it the string would end after two
  // bytes.
  pd.set_part_table(std::string("\x55\xAA\x00\x01\xFF", 5));
  (*pd.mutable_md_part_map())["md127"] = 2;
  MDDriveGroup& dg = (*c.mutable_dg_map())[4];
  dg.set_id(4);
  dg.set_mode("raid1");
  (*dg.mutable_pds())[32] = "nqn.2014-08.com.example:nvme:md-member";
  MDVirtualDrive& vd = (*dg.mutable_vds())[1];
  vd.set_id(1);
  vd.set_md_uuid("1b2c3d4e:5f607182:93a4b5c6:d7e8f901");
  vd.set_dg_id(4);
  vd.set_capacity(1000204886016ull);
  // 4096 less than the drive's capacity, so the two capacities differ.
  dg.set_capacity(3840755982336ull - 4096);
  return c;
}

std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string bytes;
  {
    // The inner scope matters: the coded stream is destroyed first and hands its unused buffer
    // space back to the string stream, which trims the string. Returning before that could leave
    // extra bytes at the end.
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    // Must be set before serializing; otherwise map entries may come out in a different order from
    // run to run.
    out.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&out);
  }
  return bytes;
}

}  // namespace kalvo::golden
