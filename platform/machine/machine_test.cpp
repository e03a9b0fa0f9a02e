#include "machine/machine.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "machine/faults.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo::machine {
namespace {

using kalvo::testing::SysrootTest;

class MachineTest : public SysrootTest {};

TEST_F(MachineTest, DefaultMachineRoundTripsWithSparseImages) {
  init_machine(default_machine(8, 256ull << 20), false);
  Machine m = load_machine();
  ASSERT_EQ(m.nvme.size(), 8u);
  ASSERT_EQ(m.gpus.size(), 1u);
  EXPECT_EQ(m.gpus[0].compute_capability, "8.9");
  EXPECT_EQ(m.gpu_backend, GpuBackend::emulated);
  EXPECT_EQ(m.nvme[3].namespaces.at(0).size, 256ull << 20);
  for (const auto& c : m.nvme) EXPECT_EQ(c.subnqn.rfind("nqn.", 0), 0u) << c.bdf;
  struct stat st;
  ASSERT_EQ(::stat(image_path(m.nvme[0].namespaces[0].image).c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 256ull << 20);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20) << "image is not sparse";
  EXPECT_EQ(read_state()["controllers"][m.nvme[0].bdf]["driver"], "inbox");
}

TEST_F(MachineTest, InitNeverOverwritesWithoutForce) {
  init_machine(default_machine(2, 128ull << 20), false);
  EXPECT_THROW(init_machine(default_machine(4, 128ull << 20), false), MachineError);
  EXPECT_EQ(load_machine().nvme.size(), 2u);
  init_machine(default_machine(4, 128ull << 20), true);
  EXPECT_EQ(load_machine().nvme.size(), 4u);
}

TEST_F(MachineTest, BrokenMachineFileNamesFileAndKey) {
  init_machine(default_machine(1, 128ull << 20), false);
  const auto file = machine_dir() / "machine.yaml";
  const std::string good = kalvo::testing::TempSysroot::read(file);
  struct Case {
    std::string from, to, key;
  };
  const Case cases[] = {
      {"numa_node: 0", "numa_node: zero", "nvme[0].numa_node"},
      {"numa_node: 0", "numa_nodes: 0", "nvme[0].numa_nodes"},
      {"driver: inbox", "driver: other", "nvme[0].driver"},
      {"image: nvme0n1.img", "image: ../../etc/passwd", "nvme[0].namespaces[0].image"},
      {"lba_size: 512", "lba_size: 1024", "nvme[0].namespaces[0].lba_size"},
      {"cpu_count: 64", "cpu_count: -3", "identity.cpu_count"},
      {"gpu_backend: emulated", "gpu_backend: real", "gpu_backend"},
      {"uuid: GPU-", "uuid: XPU-", "gpus[0].uuid"},
      {"pci_address: 0000:17:00.0", "pci_address: 17:00.0", "gpus[0].pci_address"},
      {"compute_capability: \"8.9\"", "compute_capability: \"89\"", "gpus[0].compute_capability"},
      {"cuda_driver_version: 12020", "cuda_driver_version: 12", "gpus[0].cuda_driver_version"},
      {"type: fixed", "type: tape", "volumes[0].type"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    sysroot_.write(file, text);
    try {
      load_machine();
      ADD_FAILURE() << "accepted " << c.to;
    } catch (const MachineError& e) {
      EXPECT_EQ(e.key(), c.key) << e.what();
      EXPECT_NE(std::string(e.what()).find("machine.yaml"), std::string::npos);
    }
  }
}

TEST_F(MachineTest, OlderMachineFilesLoadWithDefaults) {
  init_machine(default_machine(0), false);
  sysroot_.write(machine_dir() / "machine.yaml", "gpus:\n  - name: Old GPU\n    driver_model: WDDM\n");
  Machine m = load_machine();
  EXPECT_EQ(m.gpu_backend, GpuBackend::emulated);
  ASSERT_EQ(m.gpus.size(), 1u);
  EXPECT_EQ(m.gpus[0].name, "Old GPU");
  EXPECT_EQ(m.gpus[0].cuda_driver_version, 12020);
  EXPECT_EQ(m.gpus[0].pending_driver_model, "WDDM") << "pending defaults to the current model";
}

TEST_F(MachineTest, BrokenStateFileIsRefused) {
  init_machine(default_machine(1, 128ull << 20), false);
  sysroot_.write(machine_dir() / "state.json", "{\"controllers\": {\"0000:41:00.0\": {\"driver\": 3}}}");
  try {
    read_state();
    ADD_FAILURE();
  } catch (const MachineError& e) {
    EXPECT_EQ(e.key(), "controllers.0000:41:00.0.driver");
  }
  try {
    state_now();
    ADD_FAILURE() << "the remembered view refuses it too";
  } catch (const MachineError& e) {
    EXPECT_EQ(e.key(), "controllers.0000:41:00.0.driver");
  }
  sysroot_.write(machine_dir() / "state.json", "{not json");
  EXPECT_THROW(read_state(), MachineError);
  EXPECT_THROW(state_now(), MachineError);
}

TEST_F(MachineTest, StateChangesAreSeenByTheNextRead) {
  init_machine(default_machine(2, 128ull << 20), false);
  update_state([](nlohmann::json& s) { s["controllers"]["0000:41:00.0"]["driver"] = "kalvo"; });
  EXPECT_EQ(read_state()["controllers"]["0000:41:00.0"]["driver"], "kalvo");
  EXPECT_EQ(read_state()["controllers"]["0000:42:00.0"]["driver"], "inbox");
  EXPECT_EQ((*state_now())["controllers"]["0000:41:00.0"]["driver"], "kalvo");
  update_state([](nlohmann::json& s) { s["controllers"]["0000:41:00.0"]["driver"] = "inbox"; });
  EXPECT_EQ((*state_now())["controllers"]["0000:41:00.0"]["driver"], "inbox") << "the next version is seen";
  std::filesystem::remove(machine_dir() / "state.json");
  EXPECT_EQ(*state_now(), nlohmann::json::object()) << "no file: the empty state, as read_state gives it";
}

// The machine as the stand-ins ask for it at every call: parsed once, and
// every change another process makes seen by the next call, also edits in
// place that keep the size, made in quick succession or long after the
// last read.
TEST_F(MachineTest, MachineChangesAreSeenByTheNextCall) {
  init_machine(default_machine(2, 128ull << 20), false);
  const std::filesystem::path file = machine_dir() / "machine.yaml";
  const std::string text = kalvo::testing::TempSysroot::read(file);
  const std::size_t at = text.find("cpu_count: ");
  ASSERT_NE(at, std::string::npos);
  const std::size_t digits = at + 11;
  auto edit_in_place = [&](int count) {
    std::string changed = text;
    changed.replace(digits, text.find('\n', digits) - digits, std::to_string(count));
    ASSERT_EQ(changed.size(), text.size());
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);  // the same inode
    out.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  };
  const auto first = machine_now();
  EXPECT_EQ(machine_now(), first) << "an unchanged file is not parsed again";
  for (int count : {11, 12, 13, 14}) {
    edit_in_place(count);
    EXPECT_EQ(machine_now()->identity.cpu_count, count);
    EXPECT_EQ(load_machine().identity.cpu_count, count);
  }
  // Once the file's last change is old, its times alone tell of the next.
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto settled = [&] {
    return ::stat(file.c_str(), &st) == 0 &&
           std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_ctim.tv_sec) >
               std::chrono::seconds(2);
  };
  while (!settled()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the file's age is the event waited for
  }
  const auto old = machine_now();
  EXPECT_EQ(machine_now(), old);
  for (int count : {21, 22}) {
    edit_in_place(count);
    EXPECT_EQ(machine_now()->identity.cpu_count, count);
  }
}

// The polling stand-ins' view: one parse per version of the file. Versions
// written in quick succession with the same size (within one tick of the
// file times, where an old inode number may come back) are each seen.
TEST_F(MachineTest, TheCurrentStateIsParsedOncePerVersion) {
  init_machine(default_machine(2, 128ull << 20), false);
  const auto first = current_state();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(current_state(), first) << "an unchanged file is not parsed again";
  const char* values[] = {"a", "b", "c"};
  for (int round = 0; round < 60; ++round) {
    ASSERT_NE(current_state(), nullptr);
    for (int k = 1; k <= 2; ++k)
      update_state([&](nlohmann::json& j) { j["probe"] = values[(round + k) % 3]; });
    const auto now = current_state();
    ASSERT_NE(now, nullptr);
    ASSERT_EQ(now->value("probe", ""), values[(round + 2) % 3]) << "round " << round;
  }
  // An edit in place (not how the machine writes, but a hand-edited file).
  sysroot_.write(machine_dir() / "state.json", "{\"probe\": \"edited by hand\"}");
  ASSERT_NE(current_state(), nullptr);
  EXPECT_EQ(current_state()->value("probe", ""), "edited by hand");
  sysroot_.write(machine_dir() / "state.json", "{not json");
  EXPECT_EQ(current_state(), nullptr);
  std::filesystem::remove(machine_dir() / "state.json");
  EXPECT_EQ(current_state(), nullptr);
}

// A writer of this process reads the version it stored last without parsing
// it again: what it and the readers get must be what a parse of the file
// gives (the parser's number types included), and a version another writer
// stored since must be the one changed.
TEST_F(MachineTest, TheStoredVersionIsReadBackAsItsParseAndAnotherWritersVersionIsNotLost) {
  init_machine(default_machine(2, 128ull << 20), false);
  update_state([](nlohmann::json& j) {
    j["count"] = 5;
    j["below"] = -3;
    j["ratio"] = 1.5;
    j["nothing"] = std::nan("");
    j["list"] = nlohmann::json::array({1, -1});
  });
  update_state([](nlohmann::json& j) { j["second"] = true; });  // changes the version it did not parse
  const nlohmann::json parsed = read_state();
  const auto seen = current_state();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(*seen, parsed);
  for (const char* key : {"count", "below", "ratio", "nothing", "second"})
    EXPECT_EQ((*seen)[key].type(), parsed[key].type()) << key;
  EXPECT_EQ((*seen)["list"][0].type(), parsed["list"][0].type());
  EXPECT_TRUE(parsed["count"].is_number_unsigned());

  // Another writer's version (an edit of the file in place), then a change here.
  sysroot_.write(machine_dir() / "state.json", "{\"count\": 7}");
  update_state([](nlohmann::json& j) { j["mine"] = 1; });
  const nlohmann::json after = read_state();
  EXPECT_EQ(after.value("count", 0), 7) << "the other writer's version was changed, not the one held here";
  EXPECT_EQ(after.value("mine", 0), 1);
  EXPECT_FALSE(after.contains("second"));
  EXPECT_EQ(*current_state(), after);
}

TEST_F(MachineTest, FaultsAreConsumedByCountAndMatch) {
  init_machine(default_machine(0), false);
  EXPECT_EQ(take_fault("CreateFileA", "x"), 0u);
  add_fault({"CreateFileA", "kalvo.conf", "fail", 5, 2, 0});
  add_fault({"smart_read", "", "hang", 0, -1, 0});
  EXPECT_EQ(take_fault("CreateFileA", "C:\\other"), 0u);
  EXPECT_EQ(take_fault("CreateFileA", "C:\\kalvo.conf"), 5u);
  EXPECT_EQ(take_fault("CreateFileA", "C:\\kalvo.conf"), 5u);
  EXPECT_EQ(take_fault("CreateFileA", "C:\\kalvo.conf"), 0u);
  for (int i = 0; i < 3; ++i) {
    auto f = take_fault_entry("smart_read", "");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mode, "hang");
  }
  EXPECT_EQ(take_fault("smart_read", ""), 0u) << "a hang entry is not a failure code";
  clear_faults();
  EXPECT_FALSE(take_fault_entry("smart_read", ""));
}

// One held call can be let go while the others stay held: only the entries of
// that call with exactly that match go.
TEST_F(MachineTest, RemovingFaultsTakesOnlyTheNamedEntries) {
  init_machine(default_machine(0), false);
  add_fault({"MoveFileExA", "kalvo.conf", "hang", 0, 2, 0});
  add_fault({"MoveFileExA", "diagReport", "hang", 0, 2, 0});
  add_fault({"MoveFileExA", "", "fail", 5, 1, 0});
  EXPECT_EQ(remove_faults("MoveFileExA", "kalvo.conf"), 1u);
  EXPECT_EQ(remove_faults("CreateFileA", "diagReport"), 0u);
  const std::vector<Fault> left = list_faults();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].match, "diagReport");
  EXPECT_EQ(left[1].match, "");
  EXPECT_EQ(remove_faults("MoveFileExA", ""), 1u) << "no match is a match of its own";
  EXPECT_EQ(list_faults().size(), 1u);
}

// Stand-ins are called from static destructors too (a rig or a benchmark's
// machine made once per process), after the exiting thread's thread-local
// objects are gone: a fault lookup there still finds the faults file.
TEST_F(MachineTest, FaultsAreFoundFromAStaticDestructorAtExit) {
  init_machine(default_machine(0), false);
  add_fault({"CreateFileA", "kalvo.conf", "fail", 5, -1, 0});
  ASSERT_EQ(take_fault("CreateFileA", "kalvo.conf"), 5u);  // this thread has looked before
  const pid_t child = ::fork();
  if (child == 0) {
    static struct AtExit {
      ~AtExit() { std::_Exit(take_fault("CreateFileA", "kalvo.conf") == 5 ? 0 : 3); }
    } at_exit;
    (void)at_exit;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A lookup that found no fault table does not make the next one miss a table
// made since: one added by another process right after is met by the very
// next call, and one written by hand (which moves no change word) is met
// within a few milliseconds.
TEST_F(MachineTest, AFaultAddedAfterALookupFoundNoTableIsMetByTheNextCall) {
  init_machine(default_machine(0), false);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(take_fault("CreateFileA", "kalvo.conf"), 0u);
    ASSERT_EQ(take_fault("CreateFileA", "kalvo.conf"), 0u);  // the table's absence as last seen
    const pid_t child = ::fork();
    if (child == 0) {
      add_fault({"CreateFileA", "kalvo.conf", "fail", 5, 1, 0});
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(take_fault("CreateFileA", "kalvo.conf"), 5u);
    EXPECT_EQ(take_fault("CreateFileA", "kalvo.conf"), 0u) << "the entry was for one call";
  }
  ASSERT_EQ(take_fault("CreateFileA", "kalvo.conf"), 0u);
  std::ofstream(machine_dir() / "faults.yaml") << "faults:\n  - {call: CreateFileA, mode: fail, error: 6, count: 1}\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(take_fault("CreateFileA", "kalvo.conf"), 6u);
}

// Faults files of the wrong shape once threw out of the lookup and ended the
// process; each is one MachineError naming the file.
TEST_F(MachineTest, FaultsFileOfTheWrongShapeIsOneErrorNamingTheFile) {
  init_machine(default_machine(0), false);
  const std::filesystem::path faults = machine_dir() / "faults.yaml";
  for (const char* name : {"faults_scalar_root.yaml", "faults_list_root.yaml", "faults_scalar_entry.yaml"}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(std::filesystem::path(kalvo::testing::source_path(KALVO_MACHINE_TESTDATA)) / name, faults,
                               std::filesystem::copy_options::overwrite_existing);
    try {
      take_fault("CreateFileA", "x");
      ADD_FAILURE() << "no error";
    } catch (const MachineError& e) {
      EXPECT_EQ(e.file(), faults.string());
    }
    EXPECT_THROW(list_faults(), MachineError);
    EXPECT_THROW(add_fault({"CreateFileA", "", "fail", 5, 1, 0}), MachineError);
  }
  for (const char* text : {"", "faults:\n", "# nothing\n"}) {
    std::ofstream(faults) << text;
    EXPECT_EQ(take_fault("CreateFileA", "x"), 0u) << text;
  }
}

TEST_F(MachineTest, KernelDriverSectionDefaultsToOneActiveInterfaceAndRoundTrips) {
  Machine m = default_machine(0);
  ASSERT_EQ(m.kdriver.interfaces.size(), 1u);
  EXPECT_TRUE(m.kdriver.interfaces[0].active);
  m.kdriver.interfaces.push_back({"\\\\?\\ROOT#SCSIADAPTER#0001#{952826e2-f467-4f78-bb22-a3efc86c4a1d}", false});
  init_machine(m, false);
  Machine back = load_machine();
  ASSERT_EQ(back.kdriver.interfaces.size(), 2u);
  EXPECT_EQ(back.kdriver.interfaces[1].path, m.kdriver.interfaces[1].path);
  EXPECT_FALSE(back.kdriver.interfaces[1].active);

  const auto file = machine_dir() / "machine.yaml";
  std::string text = kalvo::testing::TempSysroot::read(file);
  text = text.substr(0, text.find("kdriver:"));
  sysroot_.write(file, text + "kdriver:\n  interfaces: []\n");
  EXPECT_TRUE(load_machine().kdriver.interfaces.empty()) << "no interfaces: no driver";
  sysroot_.write(file, text);
  EXPECT_EQ(load_machine().kdriver.interfaces.size(), 1u) << "older machine files get the default";
  sysroot_.write(file, text + "kdriver:\n  interfaces: [{path: \"C:\\\\x\"}]\n");
  try {
    load_machine();
    ADD_FAILURE();
  } catch (const MachineError& e) {
    EXPECT_EQ(e.key(), "kdriver.interfaces[0].path");
  }
}

TEST(ControllerNqn, FollowsTheIdentifyRule) {
  NvmeController c;
  c.vendor_id = 0x144d;
  c.subsystem_vendor_id = 0x1028;
  c.serial = "S1";
  c.model = "MODEL X";
  struct Case {
    std::string subnqn;
    std::uint32_t version;
    std::string nqn;
  };
  const std::string built = "nqn.2014.08.org.nvmexpress:144d1028S1                  MODEL X";
  const Case cases[] = {
      {"nqn.2019-01.com.example:sub  ", 0x10400, "nqn.2019-01.com.example:sub"},
      {"", 0x10400, built},
      {"nqn.2019-01.com.example:sub", 0, built},
      {"   ", 0x10400, built},
  };
  for (const Case& k : cases) {
    c.subnqn = k.subnqn;
    c.version = k.version;
    EXPECT_EQ(controller_nqn(c), k.nqn) << "'" << k.subnqn << "'";
  }
}

TEST(MachineSizes, ParseAndFormat) {
  EXPECT_EQ(parse_size("4GiB"), 4ull << 30);
  EXPECT_EQ(parse_size("512M"), 512ull << 20);
  EXPECT_EQ(parse_size("4096"), 4096u);
  EXPECT_FALSE(parse_size("4 GiB"));
  EXPECT_FALSE(parse_size("GiB"));
  EXPECT_FALSE(parse_size("-1"));
  EXPECT_FALSE(parse_size("99999999999T"));
  EXPECT_EQ(format_size(4ull << 30), "4GiB");
  EXPECT_EQ(format_size(1000), "1000");
}

}  // namespace
}  // namespace kalvo::machine
