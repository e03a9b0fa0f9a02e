/*
 * Checks the Opal client from the bottom up: key derivation, the reading of Discovery data, the
 * command exchanges against scripted replies, and the entry points against a simulated drive
 * behind the kernel driver. Discovery bytes come from a small builder and go straight into
 * read_discovery, which also prepares the device for the scripted tests. Those tests share one
 * script object between test and transport, so answers go in and sent buffers come out of the same
 * place. The simulated-drive tests instead judge by return codes, log text, the drive's own
 * command log and its try counter.
 */
#include "device/opal_device.h"

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "kdriver/opal_drive.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"
#include "testing/guarded_bytes.h"
#include "testing/opal_replies.h"
#include "testing/scripted_invoker.h"
#include "win/crypt.h"

namespace kalvo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kalvo::testing::LogCapture;

// Lower-case hex, two digits a byte, so 32 bytes give the 64 characters that the expected strings
// have.
std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// Runs the system-provider derivation with the constants the unlock uses. The output vector starts
// empty, so this also relies on the vector overload growing it to 32 bytes before it derives.
std::string derive_hex(const std::string& password) {
  COpalPwdHash_Win32 hash;
  std::vector<std::uint8_t> out;
  const Bytes salt(kOpalSaltSize, 0);
  EXPECT_EQ(hash.derive(Bytes(password.begin(), password.end()), kOpalIterations, salt, out), 0);
  return hex(out.data(), out.size());
}

// The credential a drive is set up with, as kalvo-sim derives it.
std::string drive_credential(const std::string& key) {
  // OpenSSL computes this value, not COpalPwdHash_Win32. A successful unlock of the simulated
  // drive therefore shows that two separate implementations agree on 20 zero salt bytes, 75000
  // rounds of HMAC-SHA1 and 32 bytes of output.
  std::uint8_t out[32];
  const std::uint8_t salt[20] = {};
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, 20, 75000, EVP_sha1(), 32, out), 1);
  return hex(out, 32);
}

class OpalPwdHashTest : public kalvo::testing::SysrootTest {};

TEST_F(OpalPwdHashTest, DerivesTheKnownCredentials) {
  EXPECT_EQ(derive_hex("password"), "44bf288480c509345e58927634ce99a3f99bf7643488b3320de6601acb5ebf46");
  // Longer than an HMAC block: the key is its digest first.
  EXPECT_EQ(derive_hex(std::string(65, 'a')), "968625d446b4ac5a290c161227ccd59f58a412003a9dbbd634627b7ad49d737b");
  // Each derivation duplicates many hash states, so a single missed release would show up here as
  // a count above zero.
  EXPECT_EQ(win::open_crypt_handle_count(), 0u);
}

TEST_F(OpalPwdHashTest, BadArgumentsAndAFailingProvider) {
  COpalPwdHash_Win32 hash;
  const std::uint8_t pw[] = {'k'}, salt[4] = {};
  std::uint8_t out[32];
  EXPECT_EQ(hash.derive(pw, 1, 0, salt, 4, out, 32), -1);
  EXPECT_EQ(hash.derive(pw, 1, 1, salt, 4, out, 0), 0);
  EXPECT_EQ(hash.derive(pw, 1, 1, salt, 4, nullptr, 32), -1);
  // SHA-1 yields 20 bytes, so these two lengths take exactly one and two PBKDF2 blocks.
  std::uint8_t one_block[20], two_blocks[40];
  ASSERT_EQ(hash.derive(pw, 1, 3, salt, 4, one_block, 20), 0);
  ASSERT_EQ(hash.derive(pw, 1, 3, salt, 4, two_blocks, 40), 0);
  EXPECT_EQ(hex(one_block, 20), hex(two_blocks, 20));  // block 1 does not depend on the length asked

  machine::init_machine(machine::default_machine(0), false);
  for (const char* call : {"CryptAcquireContextW", "CryptCreateHash"}) {
    SCOPED_TRACE(call);
    machine::add_fault({call, "", "fail", win::NTE_BAD_ALGID, 1, 0});
    // Filled with a non-zero pattern first, because otherwise the all-zero check below could pass
    // on a buffer the failed derivation had never touched.
    std::fill(std::begin(out), std::end(out), 0xEE);
    EXPECT_EQ(hash.derive(pw, 1, 10, salt, 4, out, 32), -1);
    EXPECT_EQ(hex(out, 32), std::string(64, '0'));
  }
  EXPECT_EQ(win::open_crypt_handle_count(), 0u);
}

// ---- Discovery ----

class DiscoveryBuilder {
 public:
  DiscoveryBuilder() : bytes_(2048, 0) {}
  // Appends one descriptor: a big-endian code, a fixed version byte, a one-byte length and the
  // data. `length` replaces only the declared length, so a test can make a descriptor claim more
  // than it holds. Data must be at most 255 bytes for the length byte to be true, and must fit in
  // the 2048-byte buffer.
  DiscoveryBuilder& feature(std::uint16_t code, Bytes data, int length = -1) {
    bytes_[at_] = static_cast<std::uint8_t>(code >> 8);
    bytes_[at_ + 1] = static_cast<std::uint8_t>(code);
    bytes_[at_ + 2] = 0x10;
    bytes_[at_ + 3] = static_cast<std::uint8_t>(length < 0 ? data.size() : length);
    std::copy(data.begin(), data.end(), bytes_.begin() + at_ + 4);
    // Advances by the declared length and not by the data size, which is how a reader of the
    // descriptors would step.
    at_ += 4 + bytes_[at_ + 3];
    return *this;
  }
  // Writes the big-endian length at the front and returns a copy. The length does not count its
  // own four bytes: with descriptors ending at offset 84 it is 80. Passing a value cuts the walk
  // short while the descriptors stay in the buffer.
  Bytes build(int header_length = -1) {
    const std::uint32_t l = header_length < 0 ? static_cast<std::uint32_t>(at_ - 4) : header_length;
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(l >> (24 - 8 * i));
    return bytes_;
  }

 private:
  Bytes bytes_;
  // Descriptors start after the 48-byte Discovery header.
  std::size_t at_ = 48;
};

// A descriptor's data: the given first bytes, then zeros up to `n`. `start` must not be longer
// than `n`, as the copy has no bound of its own.
Bytes area(std::size_t n, std::initializer_list<std::uint8_t> start) {
  Bytes b(n, 0);
  std::copy(start.begin(), start.end(), b.begin());
  return b;
}

// Feeds built Discovery answers to a device and checks lock state, class and ComID together. The
// lock state needs both a known class and both lock bits, so a locked descriptor without a class
// counts as not locked. With the length cut to 60, the data ends at offset 64: the Locking
// descriptor fits exactly, the class descriptor after it is out of reach, and the result is
// unlocked with ComID 0.
TEST(OpalDiscoveryTest, LockStateAndComIdFromTheDescriptors) {
  // In the first data byte, 0x02 is LockingEnabled and 0x04 is Locked. 0x07 has both set, 0x03
  // lacks Locked and 0x05 lacks LockingEnabled.
  const Bytes locked = area(12, {0x07}), enabled_only = area(12, {0x03}), locked_only = area(12, {0x05});
  const Bytes opal1 = area(4, {0x07, 0xFE}), opal2 = area(16, {0x10, 0x00}), enterprise = area(16, {0x08, 0x00});
  struct Case {
    const char* what;
    Bytes discovery;
    bool locked;
    std::uint16_t ssc, comid;
  } cases[] = {
      {"Opal SSC 2 wins over Opal SSC 1",
       DiscoveryBuilder().feature(1, area(12, {1})).feature(2, locked).feature(0x200, opal1).feature(0x203, opal2).build(),
       true, 0x203, 0x1000},
      {"Opal SSC 1 wins over Enterprise",
       DiscoveryBuilder().feature(0x200, opal1).feature(0x100, enterprise).feature(2, locked).build(), true, 0x200,
       0x07FE},
      {"Enterprise alone", DiscoveryBuilder().feature(0x100, enterprise).feature(2, locked).build(), true, 0x100, 0x0800},
      {"LockingEnabled without Locked", DiscoveryBuilder().feature(2, enabled_only).feature(0x203, opal2).build(), false,
       0x203, 0x1000},
      {"Locked without LockingEnabled", DiscoveryBuilder().feature(2, locked_only).feature(0x203, opal2).build(), false,
       0x203, 0x1000},
      {"no security subsystem class", DiscoveryBuilder().feature(1, area(12, {1})).feature(2, locked).build(), false, 0,
       0},
      {"length field ends before the first descriptor",
       DiscoveryBuilder().feature(2, locked).feature(0x203, opal2).build(40), false, 0, 0},
      {"length field ends inside the walk", DiscoveryBuilder().feature(2, locked).feature(0x203, opal2).build(60), false,
       0, 0},
      {"unknown descriptors are stepped over",
       DiscoveryBuilder().feature(0x0404, Bytes(28, 0xFF)).feature(2, locked).feature(0x203, opal2).build(), true, 0x203,
       0x1000},
      {"a long descriptor fills only its area", DiscoveryBuilder().feature(2, locked).feature(0x203, area(60, {0x12, 0x34})).build(),
       true, 0x203, 0x1234},
      {"a descriptor running past the buffer is not read",
       [&] {
         // The Locking descriptor ends at 64 and seven fillers of 259 bytes each bring the offset
         // to 1877. The last descriptor then claims 200 bytes, so it would end at 2081, beyond the
         // 2048 bytes, although its 16 real bytes are inside.
         DiscoveryBuilder d;
         d.feature(2, locked);
         for (int i = 0; i < 7; ++i) d.feature(0x0404, Bytes(255, 0));  // up to byte 1877
         return d.feature(0x203, opal2, 200).build();
       }(),
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CKalvoOpalDevice device(0, std::make_unique<testing::ScriptedInvoker>(std::make_shared<testing::ScriptedExchange>()));
    device.read_discovery(c.discovery.data(), c.discovery.size());
    EXPECT_EQ(device.is_locked(), c.locked);
    EXPECT_EQ(device.ssc, c.ssc);
    EXPECT_EQ(device.get_comid(), c.comid);
  }
}

// Throws random bytes of random sizes, from empty to the full 2048, at the reader. The generator
// has a fixed seed, so a failing round can be repeated. Apart from the memory access itself, only
// the class is checked, since it must be 0 or a known code whatever the input.
TEST(OpalDiscoveryTest, RandomDiscoveryDataNeverReadsPastItsBytes) {
  testing::GuardedBytes guard(2048);
  std::mt19937 random(1114);
  for (int round = 0; round < 4000; ++round) {
    Bytes b(round % 4 == 0 ? 2048 : random() % 2049);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    // A fully random 32-bit length is nearly always enormous. Here the upper bytes are cleared and
    // the third is 0 to 8, giving lengths up to 2303, so the walk may end inside the data or be
    // told to run past it.
    if (b.size() >= 4 && round % 2) {  // a length field that lets the walk run
      b[0] = b[1] = 0;
      b[2] = static_cast<std::uint8_t>(random() % 9);
    }
    CKalvoOpalDevice device(0, std::make_unique<testing::ScriptedInvoker>(std::make_shared<testing::ScriptedExchange>()));
    device.read_discovery(guard.place(b), b.size());
    EXPECT_TRUE(device.ssc == 0 || device.ssc == 0x100 || device.ssc == 0x200 || device.ssc == 0x203);
  }
}

// ---- scripted exchanges ----

using testing::opal_reply;

// The reply to StartSession. Only a success carries results, with the drive's session number in
// the last four bytes. Just its low 16 bits are written: 0x2000 becomes 0, 0, 0x20, 0.
Bytes sync_session(std::uint8_t status, std::uint32_t tsn) {
  Bytes results;
  if (status == 0) results = {0x82, 0x01, 0x01, 0x84, 0, 0, static_cast<std::uint8_t>(tsn >> 8), static_cast<std::uint8_t>(tsn)};
  return opal_reply(testing::opal_sync_session(results, status));
}

// A method reply with an empty result list and the given status. Its session numbers are fixed,
// even in cases where the session was started with number 9.
Bytes method_reply(std::uint8_t status) { return opal_reply({0xF0, 0xF1, 0xF9, 0xF0, status, 0, 0, 0xF1}, 0x2000, 257); }

// Drives CKalvoOpalDevice over a scripted transport, without kernel or drive. An exchange waits
// between send and receive, so the time scale is set to 0 for each test and put back afterwards.
class OpalExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_scale_ = platform::time_scale();
    platform::set_time_scale(0);
    fresh_device();
  }
  void TearDown() override { platform::set_time_scale(saved_scale_); }

  // A device that has read the Discovery of a locked Opal SSC 2 drive.
  void fresh_device() {
    // The new transport gets the same script object, so sends recorded for an earlier device stay
    // in it until a test clears them.
    device_ = std::make_unique<CKalvoOpalDevice>(3, std::make_unique<testing::ScriptedInvoker>(script_));
    const Bytes d = DiscoveryBuilder().feature(2, area(12, {0x07})).feature(0x203, area(16, {0x10, 0x00})).build();
    device_->read_discovery(d.data(), d.size());
  }

  // The payload's first byte of the n-th send.
  std::uint8_t sent_payload(std::size_t n) const { return script_->sent.at(n).bytes.at(56); }

  std::shared_ptr<testing::ScriptedExchange> script_ = std::make_shared<testing::ScriptedExchange>();
  std::unique_ptr<CKalvoOpalDevice> device_;
  double saved_scale_ = 1;
};

TEST_F(OpalExchangeTest, UnlockRunsStartSessionSetAndEndSession) {
  script_->receives = {{0, sync_session(0, 0x2000)}, {0, method_reply(0)}, {0, opal_reply({0xFA}, 0x2000, 257)}};
  EXPECT_EQ(device_->UnlockGlobalRange(""), 0);
  EXPECT_EQ(device_->status, 0);
  EXPECT_EQ(device_->tsn(), 0x2000u);
  ASSERT_EQ(script_->sent.size(), 3u);
  for (const auto& s : script_->sent) {
    EXPECT_EQ(s.bytes.size(), kOpalBufferSize);  // the whole buffer goes every time
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.comid, 0x1000);
  }
  EXPECT_EQ(sent_payload(0), 0xF8);
  EXPECT_EQ(sent_payload(2), 0xFA);
  // Bytes 20 to 23 are the drive's session number in the packet header, big-endian, so 0x2000 puts
  // 0x20 in byte 22 and 0 in byte 23.
  EXPECT_EQ(script_->sent[1].bytes[23], 0x00);  // the Set goes in the drive's session
  EXPECT_EQ(script_->sent[1].bytes[22], 0x20);
}

// Pins the error, the last status and the number of sends for each point of failure. Once a
// session is open there are three sends, because EndSession follows even a failed Set, and it
// leaves the Set's status in place. A failed receive keeps the earlier status, so StartSession's 0
// remains; an empty reply is read and becomes 0x3F.
TEST_F(OpalExchangeTest, FailuresAndWhatFollowsThem) {
  struct Case {
    const char* what;
    std::deque<testing::ScriptedExchange::Answer> receives;
    win::DWORD send_error;
    int result;
    std::int32_t status;
    std::size_t sends;
  } cases[] = {
      {"refused session: no EndSession", {{0, sync_session(0x01, 0)}}, 0, 1380, 1, 1},
      {"no reply yet", {{0, Bytes(kOpalBufferSize, 0)}}, 0, 1380, 0x3F, 1},
      {"session receive fails", {{1117, {}}}, 0, 1117, 0x3F, 1},
      {"session send fails", {}, 31, 31, 0x3F, 0},
      {"Set refused: the session still ends", {{0, sync_session(0, 9)}, {0, method_reply(0x01)}}, 0, 1359, 1, 3},
      {"Set receive fails: the session still ends", {{0, sync_session(0, 9)}, {1117, {}}}, 0, 1117, 0, 3},
      {"Set unanswered", {{0, sync_session(0, 9)}}, 0, 1359, 0x3F, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A device keeps its status between calls, so each case needs a new one to begin at 0x3F.
    fresh_device();
    script_->sent.clear();
    script_->receives = c.receives;
    script_->send_error = c.send_error;
    EXPECT_EQ(device_->UnlockGlobalRange(""), c.result);
    EXPECT_EQ(device_->status, c.status);
    EXPECT_EQ(script_->sent.size(), c.sends);
    if (c.sends == 3) {
      EXPECT_EQ(sent_payload(2), 0xFA);
    }
  }
}

TEST_F(OpalExchangeTest, AFailedDerivationSendsNothing) {
  // The fixture has no sysroot of its own, so the machine state and the fault get a temporary one
  // here.
  kalvo::testing::TempSysroot root;
  machine::init_machine(machine::default_machine(0), false);
  machine::add_fault({"CryptAcquireContextW", "", "fail", win::NTE_BAD_ALGID, 1, 0});
  EXPECT_EQ(device_->UnlockGlobalRange("k"), -1);
  EXPECT_TRUE(script_->sent.empty());
  EXPECT_EQ(device_->status, 0x3F);
}

// ---- the simulated drive behind the kernel driver ----

constexpr const char* kKey = "correct horse";

// Runs the public entry points against one simulated locked drive bound to the kalvo driver. SetUp
// finds the drive's instance number by asking the kernel for its NQN, as the entry points take
// only that number.
class OpalDriveTest : public kalvo::testing::SysrootTest {
 protected:
  static const std::string& credential() {
    // Static, so the 75000 rounds run once for the whole test program and not for each test.
    static const std::string c = drive_credential(kKey);
    return c;
  }

  void SetUp() override {
    saved_scale_ = platform::time_scale();
    platform::set_time_scale(0);
    machine::Machine m = machine::default_machine(1, 128ull << 20);
    m.nvme[0].driver = "kalvo";
    m.nvme[0].opal = {true, true, true, credential(), 0};
    machine::init_machine(m, false);
    controller_ = m.nvme[0];
    kernel_ = KernelInterface(open_kernel_interface());
    NVMeDriveInfo info{};
    ASSERT_EQ(fill_text_field(info.nqn, sizeof info.nqn - 1, machine::controller_nqn(controller_)), 0);
    ASSERT_EQ(kernel_.kernel_nvme_query_info(info), 0);
    instance_ = static_cast<std::int32_t>(info.instance);
  }
  void TearDown() override { platform::set_time_scale(saved_scale_); }

  // Loads the saved machine and changes only the Opal settings, leaving the rest as SetUp made it.
  // The last field is the try limit, with 0 for none.
  void set_opal(const machine::Opal& opal) {
    machine::Machine m = machine::load_machine();
    m.nvme[0].opal = opal;
    machine::save_machine(m);
  }
  kdriver::OpalRuntime runtime() const { return kdriver::opal_runtime(machine::read_state(), controller_); }
  std::vector<std::string> drive_log() const { return kdriver::opal_drive_log(controller_.bdf); }
  int read_data() {
    std::vector<std::uint8_t> data(4096);
    InternalIoRequest read{0, static_cast<std::uint32_t>(instance_), kInternalRead, 0,
                           reinterpret_cast<std::uintptr_t>(data.data()), 0, data.size()};
    return kernel_.kernel_pci_internal_io(read);
  }
  // Sends a Discovery of its own, so each call adds an entry to the drive log that the expected
  // logs must count.
  bool locked() {
    bool is = false;
    EXPECT_EQ(sed_is_locked(kernel_, instance_, is), 0);
    return is;
  }

  machine::NvmeController controller_;
  KernelInterface kernel_;
  std::int32_t instance_ = -1;
  LogCapture log_;
  double saved_scale_ = 1;
};

using Log = std::vector<std::string>;

TEST_F(OpalDriveTest, TheRightKeyUnlocksAndTheDataComesBack) {
  EXPECT_TRUE(locked());
  EXPECT_EQ(read_data(), -5);  // a locked drive refuses its media
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0) << log_.dump();
  EXPECT_FALSE(locked());
  EXPECT_EQ(read_data(), 0);
  // The first Discovery is from locked(), the next four entries are the unlock, and the last is
  // from locked() again. The media reads leave no entry.
  EXPECT_EQ(drive_log(), (Log{"Discovery", "Discovery", "StartSession", "Set", "EndSession", "Discovery"}));
  EXPECT_EQ(runtime().tries, 0);
  EXPECT_FALSE(log_.contains(kKey));
  // Unlocked already: nothing but Discovery is sent.
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
  EXPECT_EQ(drive_log().back(), "Discovery");
}

// An Anybody session may read the counter but not unlock: a Set in it is
// refused and the drive stays locked.
TEST_F(OpalDriveTest, ReadingTheTriesSendsNoKeyAndUnlocksNothing) {
  // A limit of 5 differs from the 0 tries, so swapped outputs would be noticed.
  set_opal({true, true, true, credential(), 5});
  int tries = -1;
  int limit = -1;
  EXPECT_EQ(sed_read_tries(kernel_, instance_, tries, limit), 0) << log_.dump();
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(limit, 5);
  EXPECT_EQ(drive_log(), (Log{"Discovery", "StartSession", "Get", "EndSession"}));
  EXPECT_TRUE(locked());
}

TEST_F(OpalDriveTest, AWrongKeyIsRefusedAndCountsATry) {
  EXPECT_EQ(sed_unlock(kernel_, instance_, "wrong"), -13);
  // The first number is the Windows error, the second the drive's method status: 1 here for a
  // refused key.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "UnlockGlobalRange failed(1380) (1)")) << log_.dump();
  EXPECT_EQ(drive_log(), (Log{"Discovery", "StartSession"}));  // no EndSession for a session never opened
  EXPECT_EQ(runtime().tries, 1);
  EXPECT_TRUE(runtime().locked);
  EXPECT_FALSE(log_.contains("wrong"));
}

// With a limit of 2, both wrong keys are answered as refused and bring the counter to 2. Only the
// third attempt reports the lockout, with status 18 in place of 1, even though its key is right.
TEST_F(OpalDriveTest, TheAuthorityLocksOutAtTheTryLimit) {
  set_opal({true, true, true, credential(), 2});
  SedRefusal why = SedRefusal::none;
  EXPECT_EQ(sed_unlock(kernel_, instance_, "wrong", &why), -13);
  EXPECT_EQ(why, SedRefusal::key_refused);
  EXPECT_EQ(sed_unlock(kernel_, instance_, "wrong again", &why), -13);
  EXPECT_EQ(why, SedRefusal::key_refused);
  EXPECT_EQ(runtime().tries, 2);
  // The counter as an unauthenticated session reads it: no try spent.
  int tries = -1;
  int limit = -1;
  EXPECT_EQ(sed_read_tries(kernel_, instance_, tries, limit), 0) << log_.dump();
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(limit, 2);
  EXPECT_EQ(runtime().tries, 2);
  EXPECT_EQ(drive_log().back(), "EndSession");
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey, &why), -13);
  EXPECT_EQ(why, SedRefusal::locked_out) << "the right key, too late: the drive takes none until a power cycle";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "UnlockGlobalRange failed(1380) (18)")) << log_.dump();
  EXPECT_TRUE(locked());
}

TEST_F(OpalDriveTest, NoReplyInTimeIsARefusedSession) {
  // The first fault is spent on Discovery, the second on the StartSession reply. With no reply to
  // read, the status is 63 (0x3F) and the session counts as refused.
  machine::add_fault({"DeviceIoControl:0x42478", "", "delay", 0, 1, 0});  // Discovery passes
  machine::add_fault({"DeviceIoControl:0x42478", "", "not_ready", 0, 1, 0});
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "UnlockGlobalRange failed(1380) (63)")) << log_.dump();
  EXPECT_TRUE(locked());
}

TEST_F(OpalDriveTest, AFailedSetStillEndsTheSession) {
  machine::add_fault({"opal_set", controller_.bdf, "fail", 0x3F, 1, 0});
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
  // 1359 marks a failed Set, where a refused session gives 1380.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "UnlockGlobalRange failed(1359) (63)")) << log_.dump();
  EXPECT_EQ(drive_log(), (Log{"Discovery", "StartSession", "Set", "EndSession"}));
  EXPECT_TRUE(locked());
}

TEST_F(OpalDriveTest, AFailingProviderSendsNothing) {
  machine::add_fault({"CryptAcquireContextW", "", "fail", win::NTE_BAD_ALGID, 1, 0});
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
  // 63 is the status from before any reply, as the derivation fails ahead of the first method
  // call. Discovery still runs, because the key is derived only once the drive is known to be
  // locked.
  EXPECT_TRUE(log_.contains(spdlog::level::err, "UnlockGlobalRange failed(-1) (63)")) << log_.dump();
  EXPECT_EQ(drive_log(), (Log{"Discovery"}));
  EXPECT_EQ(runtime().tries, 0);
}

TEST_F(OpalDriveTest, DrivesThatAreNotLockedAreLeftAlone) {
  set_opal({true, false, true, credential(), 0});  // locking not enabled
  EXPECT_FALSE(locked());
  EXPECT_EQ(read_data(), 0);
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), 0);
  // One Discovery from locked() and one from the unlock, which stops there and returns 0.
  EXPECT_EQ(drive_log(), (Log{"Discovery", "Discovery"}));
}

TEST_F(OpalDriveTest, DiscoveryFailuresAreMinusThirteenAndNoSecurityProtocolIsNoSelfEncryptingDrive) {
  bool is = true;
  KernelInterface no_handle;
  EXPECT_EQ(sed_is_locked(no_handle, instance_, is), -13);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Try SED Discovery0 failed(1167)")) << log_.dump();
  EXPECT_TRUE(is);  // left as it was

  machine::add_fault({"DeviceIoControl:0x42478", fmt::format("instance {}", instance_), "fail", 1117, 1, 0});
  EXPECT_EQ(sed_unlock(kernel_, instance_, kKey), -13);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Try SED Discovery0 failed(1117)")) << log_.dump();

  // No security protocol at all: no self-encrypting drive, and no failure.
  set_opal({false, false, false, "", 0});
  // The two failures above logged Discovery0 errors, which would make the check for none fail.
  log_.clear();
  EXPECT_EQ(sed_is_locked(kernel_, instance_, is), kSedNotSelfEncrypting);
  EXPECT_FALSE(log_.contains(spdlog::level::err, "Discovery0")) << log_.dump();
}

}  // namespace
}  // namespace kalvo
