/*
 * Runs the real file lookup over a simulated machine and a file tree under a sysroot, and checks
 * which LED file it picks. A case lays out the tree with file() and folder(), sets the identity
 * with make_machine(), and reads the answer through found(). Tables of small cases drive the
 * product name, index and pattern rules. Failure cases inject faults into the simulated Windows
 * calls or remove the PCI tree, and they check the log as well, since different failures can share
 * a status. The first and last cases go on to load_led_config to see how the chosen files are
 * read.
 */
#include "led/led_selection.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "common/process_globals.h"
#include "led/led_manager.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/pci_tree.h"
#include "sysroot.h"

namespace kalvo {
namespace {

namespace fs = std::filesystem;
using kalvo::testing::LogCapture;
using kalvo::testing::SysrootTest;

// Ends in a backslash, so expected paths append the vendor folder directly.
const std::string kLedConf = "C:\\Program Files\\Morvane\\led_conf\\";

class LedSelectionTest : public SysrootTest {
 protected:
  void SetUp() override { make_machine("Morvane", "KS-2200"); }

  // The default byte 0xC0 has bits 7 and 6 set, so a case that gives no probe values runs on an
  // "xcc" machine.
  void make_machine(const std::string& vendor, const std::string& product, bool probe = true,
                    std::uint8_t sku = 0xC0) {
    machine::Machine m = machine::default_machine(0);
    m.identity.sys_vendor = vendor;
    m.identity.product_name = product;
    m.cpu_probe = machine::CpuProbe{probe, sku};
    machine::init_machine(m, true);
  }
  // A file of the led_conf tree: "vendor.yaml", "Acme/default.yaml", ...
  void file(const std::string& relative, const std::string& text = "vendor: x\n") {
    sysroot_.write(sysroot_.c("Program Files/Morvane/led_conf/" + relative), text);
  }
  void folder(const std::string& relative) {
    fs::create_directories(sysroot_.c("Program Files/Morvane/led_conf/" + relative));
  }
  // Folds path and status into one string, so that a single comparison checks both and a failure
  // shows which status came back.
  std::string found(bool use_default, std::int32_t* rc = nullptr) {
    std::string path;
    std::int32_t r = find_led_config(path, use_default);
    if (rc) *rc = r;
    return r == 0 ? path : "rc " + std::to_string(r);
  }

  ProcessGlobals globals_;  // resets the PCI access object between cases
};

TEST_F(LedSelectionTest, TheShippedTreeSelectsTheKs2200FilesForTheSimulatedMachine) {
  // Uses the tree from the build instead of made-up files, so an edit to the shipped files that
  // breaks selection or loading fails here.
  fs::copy(kalvo::testing::build_path(KALVO_LED_CONF_DIR), sysroot_.c("Program Files/Morvane/led_conf"), fs::copy_options::recursive);
  EXPECT_EQ(found(true), kLedConf + "Morvane\\default.yaml");
  EXPECT_EQ(found(false), kLedConf + "Morvane\\KS-2200\\KS-2200.yaml");

  LogCapture log;
  LedConfig config;
  EXPECT_EQ(load_led_config(config), 0);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Read Morvane default LED config")) << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::info, "Read product LED config: " + kLedConf +
                                                    "Morvane\\KS-2200\\KS-2200.yaml"));
  // The product file is read with warnings for missing keys, so this also requires the shipped
  // file to hold each key the loader warns about.
  EXPECT_FALSE(log.contains("Missing LED config key")) << log.dump();
  EXPECT_EQ(config.product(), "KS-2200");
  EXPECT_TRUE(config.init_all_led());
  EXPECT_EQ(config.special_pattern().count(LP_LOCATE), 1u);

  // The files number every slot port of the simulated machine, bay i as slot
  // i, whatever number of drives sits in the bays.
  for (int drives : {1, 8, 16, 32}) {
    const machine::Machine m = machine::default_machine(drives, 128ull << 20);
    // An assertion and not an expectation, because the loop below indexes led_bdf by slot number
    // and must not run past its end.
    ASSERT_EQ(static_cast<std::size_t>(config.led_bdf_size()), m.slots.size()) << drives << " drives";
    for (std::size_t i = 0; i < m.slots.size(); ++i) {
      const auto port = machine::parse_bdf(m.slots[i].bdf);
      ASSERT_TRUE(port) << m.slots[i].bdf;
      // The expected number packs bus, device and function: port 40:01.0 becomes 0x400100.
      EXPECT_EQ(config.led_bdf(static_cast<int>(i)),
                static_cast<std::uint64_t>(port->bus) << 16 | port->device << 8 | port->function)
          << "slot " << i << " is " << m.slots[i].bdf;
    }
    // Checks the other direction: the parent slot of each simulated drive must be among the
    // numbered slots.
    for (const machine::NvmeController& c : m.nvme)
      EXPECT_NE(std::find_if(m.slots.begin(), m.slots.end(), [&](const machine::Slot& s) { return s.bdf == c.parent_slot; }),
                m.slots.end()) << c.bdf << " sits in no bay";
  }
}

TEST_F(LedSelectionTest, VendorFolderByExactTextAndFolderName) {
  // Three folders list the same text. "Alpha" wins although "Zeta" is written first, and "morvane"
  // comes last because lower-case letters sort after capitals in byte order.
  file("vendor.yaml", "vendors:\n  Zeta: [Morvane]\n  Alpha: [Other, Morvane]\n  morvane: [Morvane]\n");
  std::string name;
  EXPECT_EQ(match_led_vendor(name, "Morvane"), 0);
  EXPECT_EQ(name, "Alpha") << "folders are walked in ascending byte order";
  // "morvane" exists as a folder key but not as a vendor text, and keys are not compared with the
  // machine's vendor.
  EXPECT_EQ(match_led_vendor(name, "morvane"), -2) << "vendor texts compare exactly";
  // vendor.yaml names Alpha, the tree has only alpha: no vendor folder.
  folder("alpha");
  file("alpha/default.yaml");
  EXPECT_EQ(found(true), "rc -2");
  // Needs a host file system that keeps "alpha" and "Alpha" apart; on one that ignores case, the
  // listing would still show just "alpha".
  folder("Alpha");
  file("Alpha/default.yaml");
  EXPECT_EQ(found(true), kLedConf + "Alpha\\default.yaml");
  fs::remove(sysroot_.c("Program Files/Morvane/led_conf/Alpha/default.yaml"));
  // The vendor folder is still there, so this -2 comes from the missing default file and not from
  // the vendor search.
  EXPECT_EQ(found(true), "rc -2");
}

TEST_F(LedSelectionTest, VendorListFailures) {
  LogCapture log;
  std::string name;
  // This -2 means there is no vendor list, and the next one means the list lacks the vendor. The
  // status is the same, so the log line tells them apart.
  EXPECT_EQ(match_led_vendor(name, "Morvane"), -2);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Missing vendor list in " + kLedConf + "vendor.yaml"));
  file("vendor.yaml", "vendors:\n  Acme: [Acme Inc.]\n");
  EXPECT_EQ(match_led_vendor(name, "Morvane"), -2);
  EXPECT_TRUE(log.contains(spdlog::level::info, "Not a LED supported vendor \"Morvane\""));
  // The value is plain text where a list is needed, so the conversion throws and the call gives
  // -5, although the text itself equals the vendor.
  file("vendor.yaml", "vendors:\n  Acme: Acme Inc.\n");
  EXPECT_EQ(match_led_vendor(name, "Acme Inc."), -5);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to parse " + kLedConf + "vendor.yaml: "));
  // A folder name that is not a plain name never becomes part of a path.
  file("vendor.yaml", "vendors:\n  \"..\": [Morvane]\n  \"a\\\\b\": [Morvane]\n");
  // Both keys list the exact vendor text but are skipped, so the search ends as if no folder had
  // matched.
  EXPECT_EQ(match_led_vendor(name, "Morvane"), -2);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Invalid vendor folder name \"..\"")) << log.dump();
}

TEST_F(LedSelectionTest, ProductFilesByNameInListingOrder) {
  file("vendor.yaml", "vendors:\n  Acme: [Acme]\n");
  struct Case {
    std::string product;
    std::vector<std::string> files;
    std::string expected;  // path below the vendor folder, or "rc N"
  };
  // In the first row "75.yaml" sorts ahead of "750.yaml" because "." (0x2E) is below "0" (0x30) at
  // the third character. The shorter name therefore wins, although the longer one fits the product
  // better.
  const Case cases[] = {
      {"ABC 750", {"750.yaml", "75.yaml"}, "75.yaml"},  // both bases occur; the listing gives 75.yaml first
      {"ABC 750", {"750.yaml"}, "750.yaml"},
      {"my default box", {"default.yaml"}, "default.yaml"},
      {"R750", {"r750.yaml"}, "rc -2"},                          // case-sensitive
      {"R750.yaml.x", {"R750.yaml.yaml"}, "R750.yaml.yaml"},     // only the first ".yaml" counts
      {"R750", {"R750.yml"}, "rc -2"},
      {"R.750", {"notes.txt", "index.yaml"}, "rc -2"},           // "." and ".." never take part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    fs::remove_all(sysroot_.c("Program Files/Morvane/led_conf/Acme"));
    folder("Acme");
    // The index content matters for product "R.750": its text contains ".", so if the "." entry
    // were not skipped, the vendor folder would be entered as a product folder and this catch-all
    // index would give a match instead of -2.
    for (const std::string& f : c.files) file("Acme/" + f, f == "index.yaml" ? "index:\n  any: {}\n" : "x: 1\n");
    make_machine("Acme", c.product);
    std::string want = c.expected.rfind("rc ", 0) == 0 ? c.expected : kLedConf + "Acme\\" + c.expected;
    EXPECT_EQ(found(false), want);
  }
}

TEST_F(LedSelectionTest, ProductFolderIndexConditions) {
  file("vendor.yaml", "vendors:\n  Acme: [Acme]\n");
  struct Case {
    const char* name;
    std::string product;
    bool probe;
    std::uint8_t sku;
    std::string index;
    std::string expected;  // entry chosen, or "rc N"
  };
  // The index sits in folder "75", which occurs in both "750" and "ABC 750", so every row gets as
  // far as the index. Rows expecting -22 have the wrong shape at the index or entry level; rows
  // expecting -5 fail to parse, convert or compile.
  const Case cases[] = {
      {"empty conditions match", "750", true, 0, "index:\n  any: {}\n", "any"},
      {"first matching entry", "750", true, 0,
       "index:\n  a: {sysinfo: {product_name: \"8.*\"}}\n  b: {sysinfo: {product_name: \"7.*\"}}\n", "b"},
      {"the whole value must match", "ABC 750", true, 0, "index:\n  a: {sysinfo: {product_name: \"7.*\"}}\n",
       "rc -2"},
      {"several attributes", "750", true, 0,
       "index:\n  a: {sysinfo: {sys_vendor: Acme, bios_version: \"2\\\\..*\"}}\n", "a"},
      {"die variant xcc", "750", true, 0xC0, "index:\n  m: {cpu_sku: mcc}\n  x: {cpu_sku: xcc}\n", "x"},
      {"die variant mcc", "750", true, 0x40, "index:\n  x: {cpu_sku: xcc}\n  m: {cpu_sku: mcc}\n", "m"},
      {"die variant none", "750", true, 0x80, "index:\n  x: {cpu_sku: xcc}\n  n: {cpu_sku: none}\n", "n"},
      {"absent probe reads as xcc", "750", false, 0, "index:\n  x: {cpu_sku: xcc}\n", "x"},
      {"brand string", "750", true, 0, "index:\n  a: {cpu_gen: \".*EPYC.*\"}\n  b: {cpu_gen: \".*Xeon.*\"}\n", "b"},
      {"a failed condition stays failed", "750", true, 0xC0,
       "index:\n  a: {sysinfo: {product_name: \"9.*\"}, cpu_sku: xcc}\n", "rc -2"},
      {"missing file is still the answer", "750", true, 0, "index:\n  nofile: {}\n", "nofile"},
      {"plain text entry", "750", true, 0, "index:\n  a: text\n  b: {}\n", "rc -22"},
      {"no header", "750", true, 0, "entries:\n  a: {}\n", "rc -22"},
      {"index is a list", "750", true, 0, "index: [a, b]\n", "rc -22"},
      {"sysinfo pattern that is no expression", "750", true, 0,
       "index:\n  a: {sysinfo: {product_name: \"[\"}}\n", "rc -5"},
      {"sysinfo that is no mapping", "750", true, 0, "index:\n  a: {sysinfo: product_name}\n", "rc -5"},
      {"pattern that is no expression", "750", true, 0, "index:\n  a: {cpu_gen: \"(\"}\n", "rc -5"},
      {"syntax error", "750", true, 0, "index: {a: [\n", "rc -5"},
      {"entry name that is no plain name", "750", true, 0, "index:\n  \"../../x\": {}\n  ok: {}\n", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's folder, so that a row is judged by its own index alone.
    fs::remove_all(sysroot_.c("Program Files/Morvane/led_conf/Acme"));
    file("Acme/75/index.yaml", c.index);
    make_machine("Acme", c.product, c.probe, c.sku);
    std::string want = c.expected.rfind("rc ", 0) == 0 ? c.expected : kLedConf + "Acme\\75\\" + c.expected + ".yaml";
    EXPECT_EQ(found(false), want);
  }
}

// Index files that once overflowed the stack or backtracked for hours with a
// backtracking matcher; each bad pattern is logged and matches nothing, and the
// lookup goes on to the next entry.
TEST_F(LedSelectionTest, PatternsThatCannotBeMatchedSafelyMatchNothing) {
  file("vendor.yaml", "vendors:\n  Acme: [Acme]\n");
  struct Case {
    const char* file;
    std::string expected;  // entry chosen
    std::string logged;
  };
  // The rows expecting "b" need the bad pattern to be logged and passed over. The backtracking row
  // has no log text to look for, since RE2 can compile such a pattern and simply finds no match
  // before "c".
  const Case cases[] = {
      {"nested_groups.yaml", "b", "longer than 1024"},
      {"long_pattern.yaml", "b", "longer than 1024"},
      {"backtracking.yaml", "c", ""},
      {"lookahead.yaml", "b", "cannot be matched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(kalvo::testing::source_path(KALVO_LED_TESTDATA) + "/index/" + c.file);
    // Copies the stored index file unchanged into the product folder, so the patterns need no
    // escaping in this source.
    file("Acme/75/index.yaml", std::string(std::istreambuf_iterator<char>(in), {}));
    make_machine("Acme", "750");
    LogCapture log;
    EXPECT_EQ(found(false), kLedConf + "Acme\\75\\" + c.expected + ".yaml");
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, c.logged)) << log.dump();
    }
  }
  // Nesting RE2 handles within the length bound still matches.
  file("Acme/75/index.yaml", "index:\n  a: {cpu_gen: \"" + std::string(300, '(') + ".*Xeon.*" + std::string(300, ')') +
                                 "\"}\n  b: {}\n");
  // The pattern is 300 + 8 + 300 = 608 bytes, below the 1024 limit. Choosing "a" proves that it
  // matched, because "b" has no conditions and would be taken otherwise.
  EXPECT_EQ(found(false), kLedConf + "Acme\\75\\a.yaml");
}

TEST_F(LedSelectionTest, IndexFailuresAreLoggedAndAProbeFailurePassesItsCondition) {
  file("vendor.yaml", "vendors:\n  Acme: [Acme]\n");
  folder("Acme/75");
  make_machine("Acme", "750");
  LogCapture log;
  EXPECT_EQ(found(false), "rc -2");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Missing index.yaml in " + kLedConf + "Acme\\75"));
  file("Acme/75/index.yaml", "index:\n  a: 5\n");
  EXPECT_EQ(found(false), "rc -22");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Invalid index.yaml attribute format in " + kLedConf + "Acme\\75"));
  // "9" is a valid pattern that does not match "750", so the index is sound and the -2 means that
  // no entry fits.
  file("Acme/75/index.yaml", "index:\n  a: {sysinfo: {product_name: \"9\"}}\n");
  EXPECT_EQ(found(false), "rc -2");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "No matched LED config in " + kLedConf + "Acme\\75"));

  // An attribute the index asks for cannot be read: the whole lookup fails.
  file("Acme/75/index.yaml", "index:\n  a: {sysinfo: {bios_version: \".*\"}}\n  b: {}\n");
  // Makes just the BIOS query fail. Vendor and product must still be readable, or find_led_config
  // would return their status before opening the index. Entry "b" would match without any
  // attribute, but the lookup stops at "a".
  machine::add_fault(machine::Fault{"ExecQuery", "WIN32_BIOS", "fail", 0x80041001u});
  EXPECT_EQ(found(false), "rc -22");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to get sysinfo attr bios_version, -1")) << log.dump();

  // A library error in the probe: the PCI tree is gone, the scan fails.
  file("Acme/75/index.yaml", "index:\n  x: {cpu_sku: mcc}\n");
  // No earlier lookup in this case asks for cpu_sku, so the first PCI scan happens with the tree
  // already gone.
  fs::remove_all(machine::pci_sysfs_path());
  log.clear();
  std::string sku;
  EXPECT_EQ(get_cpu_sku(sku), -2);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot open")) << log.dump();
  // The machine has the default byte 0xC0, which is "xcc", while the entry asks for "mcc". A
  // working probe would reject the entry, so this path shows that a failed probe lets the
  // condition pass.
  EXPECT_EQ(found(false), kLedConf + "Acme\\75\\x.yaml");
  EXPECT_TRUE(log.contains(spdlog::level::debug, "Failed to get cpu sku -2")) << log.dump();
}

TEST_F(LedSelectionTest, ListingFailuresGiveTheNegatedError) {
  file("vendor.yaml", "vendors:\n  Morvane: [Morvane]\n");
  LogCapture log;
  machine::add_fault(machine::Fault{"FindFirstFileA", "led_conf", "fail", 5});
  // Equal in number to the -5 of a parse failure; the log line below shows that it came from the
  // listing.
  EXPECT_EQ(found(true), "rc -5");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to open " + kLedConf + ": 5")) << log.dump();
  folder("Morvane");
  // Aimed at the second listing, the one of the vendor folder. The listing of led_conf has to
  // succeed first, and -3 instead of -5 shows that it did.
  machine::add_fault(machine::Fault{"FindFirstFileA", "Morvane\\*", "fail", 3});
  EXPECT_EQ(found(false), "rc -3");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to open " + kLedConf + "Morvane: 3"));
}

TEST_F(LedSelectionTest, LoadReadsTheDefaultUnderTheProductAndFallsBackToIt) {
  file("vendor.yaml", "vendors:\n  Morvane: [Morvane]\n");
  file("Morvane/default.yaml", "vendor: Morvane\nenabled_cmd: raw 6 1\nled_bdf: [0x400100]\n");
  LogCapture log;
  LedConfig config;
  EXPECT_EQ(load_led_config(config), 0) << "a default file alone is enough";
  EXPECT_EQ(config.enabled_cmd(), "raw 6 1");
  EXPECT_FALSE(log.contains("Missing LED config key")) << "the default is read quietly";

  file("Morvane/KS-2200.yaml", "vendor: Morvane\nproduct: KS-2200\nled_bdf: [0x400101]\n");
  LedConfig both;
  EXPECT_EQ(load_led_config(both), 0);
  // The list from the default file stays and the product file's entry follows it, so the order of
  // the two reads shows in the result.
  EXPECT_THAT(both.led_bdf(), ::testing::ElementsAre(0x400100u, 0x400101u));
  // The product file has no enabled_cmd, and the value from the default file does not survive.
  EXPECT_EQ(both.enabled_cmd(), "");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Missing LED config key \"enabled_cmd\""));

  file("Morvane/KS-2200.yaml", "vendor: [\n");
  LedConfig broken;
  // A product file that exists but cannot be parsed fails the load; the intact default file does
  // not stand in for it.
  EXPECT_EQ(load_led_config(broken), -5);

  fs::remove_all(sysroot_.c("Program Files/Morvane/led_conf/Morvane"));
  LedConfig none;
  // With the vendor folder gone there is neither a default nor a product file, which is the case
  // that gives -2.
  EXPECT_EQ(load_led_config(none), -2);
}

}  // namespace
}  // namespace kalvo
