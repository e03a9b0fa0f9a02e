#pragma once

// The two ways into the Opal client: whether a self-encrypting drive behind a
// physical-drive instance is locked, and unlocking its global locking range.
// Each call builds its own device object for the one call and drops it after.
//
// The client works with Windows error values inside and turns every failure
// into -13 at the two entry points. Keys are never logged or sent: the drive
// sees only the credential derived from the key, and the credential and the
// command buffers are wiped after use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/kalvo_handle.h"
#include "device/kernel_interface.h"
#include "device/opal_invoker.h"
#include "device/opal_packet.h"

namespace kalvo {

// What sed_is_locked answers for a drive that does not speak the security
// protocol at all: it is no self-encrypting drive, so it cannot be locked.
inline constexpr int kSedNotSelfEncrypting = -95;

// Runs Level 0 Discovery on the drive. 0 with `locked` set to the drive's
// lock state (a drive without the Locking feature is not locked);
// kSedNotSelfEncrypting when the drive refuses the security protocol as not
// supported; -13 when Discovery failed otherwise (`locked` is then left as it
// was).
int sed_is_locked(KernelInterface& kernel, std::int32_t instance, bool& locked);

// Why an unlock failed, as far as the drive said: it refused the key (and
// counted a failed try), or it takes no key any more because its try limit is
// reached (until it is power-cycled).
enum class SedRefusal { none, key_refused, locked_out, other };

// Unlocks the global locking range with the key text when the drive is
// locked. 0 when the drive was not locked (nothing but Discovery is sent) or
// is unlocked now; -13 on any failure, with the reason in `why` when given.
// The key is never logged.
int sed_unlock(KernelInterface& kernel, std::int32_t instance, const std::string& key, SedRefusal* why = nullptr);

// The failed tries Admin1 of the Locking SP has had since its last success
// or power cycle, and its try limit (0: none), when the drive tells them to
// an unauthenticated session. 0 with both set, -13 when it does not.
int sed_read_tries(KernelInterface& kernel, std::int32_t instance, int& tries, int& try_limit);

// A password-based key derivation.
class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Grows `output` to at least 32 bytes and derives into all of it.
  virtual int derive(const std::vector<std::uint8_t>& password, std::uint32_t iterations,
                     const std::vector<std::uint8_t>& salt, std::vector<std::uint8_t>& output);
  // 0, or -1 when the derivation failed (the output is then all zero).
  virtual int derive(const std::uint8_t* password, std::size_t password_length, std::uint32_t iterations,
                     const std::uint8_t* salt, std::size_t salt_length, std::uint8_t* output,
                     std::size_t output_length) = 0;
};

// PBKDF2 with HMAC-SHA1 on the system's cryptographic provider: SHA-1 hash
// states duplicated per HMAC, every intermediate wiped. An output length of 0
// gives 0 at once; no output buffer, zero iterations, a digest longer than 640
// bytes or any provider failure give -1.
class COpalPwdHash_Win32 final : public COpalPwdHash {
 public:
  using COpalPwdHash::derive;
  int derive(const std::uint8_t* password, std::size_t password_length, std::uint32_t iterations,
             const std::uint8_t* salt, std::size_t salt_length, std::uint8_t* output,
             std::size_t output_length) override;
};

// What the unlock derives the drive's credential with: 20 zero bytes of salt,
// 75000 iterations, 32 bytes (the drive side must use the same).
inline constexpr std::size_t kOpalSaltSize = 20;
inline constexpr std::uint32_t kOpalIterations = 75000;

// One self-encrypting drive for the length of one entry-point call: Level 0
// Discovery, then at most one session on the Locking SP as Admin1 with one Set
// on the global range and the session's end. Not copyable; one thread.
class CKalvoOpalDevice {
 public:
  // The transport borrows the kernel handle (left open).
  CKalvoOpalDevice(std::uint32_t instance, std::shared_ptr<KalvoHandle> handle);
  // Any transport (tests hand in scripted ones).
  CKalvoOpalDevice(std::uint32_t instance, std::unique_ptr<COpalInvoker> transport);
  virtual ~CKalvoOpalDevice();
  CKalvoOpalDevice(const CKalvoOpalDevice&) = delete;
  CKalvoOpalDevice& operator=(const CKalvoOpalDevice&) = delete;

  // Receives and reads the 2048 bytes of Level 0 Discovery. 0, or the
  // transport's error.
  int Discovery0();
  // Reads a Discovery answer of `length` bytes (Discovery0's second half).
  void read_discovery(const std::uint8_t* data, std::size_t length);
  // Locked: a security subsystem class was found and the Locking feature has
  // LockingEnabled and Locked set.
  bool is_locked() const;
  // The base ComID of the chosen class; 0 when none.
  std::uint16_t get_comid() const;
  // StartSession (1380 when refused), Set of both locks to 0 (1359 when
  // refused), EndSession whenever a session was started. 0, a transport error,
  // or -1 when the credential could not be derived (then nothing is sent).
  int UnlockGlobalRange(const std::string& key);
  // In an Anybody session (no key sent, so no try spent): Admin1's TryLimit
  // and Tries. 0 with both read; 1380 when the session or the Get was refused
  // (most drives let only an administrator read them); a transport error.
  int ReadAdmin1Tries(int& tries, int& try_limit);

  // TCG method status of the last reply read; 0x3F (FAIL) before any.
  std::int32_t status = 0x3F;
  // The highest class code found of 0x0100, 0x0200 and 0x0203; 0 when none.
  std::uint16_t ssc = 0;
  std::uint32_t tsn() const { return tsn_; }

 private:
  int start_session(std::uint32_t hsn, int sp_index, int authority_index, bool write, const std::string& key);
  void end_session(std::uint32_t hsn, std::uint32_t tsn);
  // Sends the command in a zeroed buffer of kOpalBufferSize bytes, waits 50 ms
  // and receives the reply into the same (zeroed) buffer. 0 or the transport's
  // error; `received` tells whether the receive ran and succeeded.
  int exchange(COpalCommand& command, std::vector<std::uint8_t>& buffer, bool& received);
  // Exchanges a method call and keeps its reply's status in `status`; the
  // transport's error, or what `read_reply` makes of the reply.
  int call_method(COpalCommand& command, const std::function<int(const COpalMethodResp&)>& read_reply);

  std::array<std::uint8_t, 12> tper_{};
  std::array<std::uint8_t, 12> locking_{};
  std::array<std::uint8_t, 28> geometry_{};
  std::array<std::uint8_t, 16> enterprise_{};
  std::array<std::uint8_t, 12> single_user_{};
  std::array<std::uint8_t, 4> opal1_{};
  std::array<std::uint8_t, 16> opal2_{};
  std::array<std::uint8_t, 12> datastore_{};
  std::uint32_t instance_;
  std::uint32_t tsn_ = 0;
  std::unique_ptr<COpalInvoker> transport_;
};

}  // namespace kalvo
