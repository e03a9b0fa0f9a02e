/*
 * Talks to self-encrypting drives over the TCG security protocol: finds out what a drive supports,
 * unlocks its global range and reads the try counter of its Admin1 authority. Discovery0 must run
 * first, since it sets ssc, from which get_comid picks the channel for all later commands. A
 * session then follows a fixed course: start_session derives the credential from the key and
 * stores tsn_, call_method runs one command, end_session closes it. Two results travel side by
 * side: return values report transport or local errors, while the member status holds the drive's
 * own answer. The sed_ functions combine these steps and translate the outcome.
 */
#include "device/opal_device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "win/crypt.h"

namespace kalvo {

using namespace win;

namespace {

constexpr std::size_t kDiscoverySize = 2048;
constexpr std::size_t kDiscoveryHeaderSize = 48;
constexpr std::uint8_t kSecurityProtocolTcg = 1;
// Discovery has a fixed channel of its own, which is why it works before the drive's ComID is
// known.
constexpr std::uint16_t kDiscoveryComId = 1;
// Pause between sending a command and fetching its reply, to give the drive time to work on it.
constexpr std::uint64_t kExchangeWaitMs = 50;
// Bits of the first byte of the locking descriptor; is_locked wants both.
constexpr std::uint8_t kLockingEnabled = 0x02;
constexpr std::uint8_t kLocked = 0x04;
// Feature codes of the three supported families. Their numeric order is also the order of
// preference in read_discovery, so a new code has to fit into it.
constexpr std::uint16_t kSscEnterprise = 0x0100;
constexpr std::uint16_t kSscOpal1 = 0x0200;
constexpr std::uint16_t kSscOpal2 = 0x0203;
constexpr DWORD ERROR_LOGON_NOT_GRANTED = 1380;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
// TCG method status codes of a refused session start.
constexpr std::int32_t kTcgNotAuthorized = 0x01;
constexpr std::int32_t kTcgAuthorityLockedOut = 0x12;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened before the shift: a first byte of 0x80 or more, shifted by 24 as a plain
  // int, would run into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Copies a descriptor's data into its area: no more than either holds, the
// rest of the area zero.
template <std::size_t N>
void copy_area(std::array<std::uint8_t, N>& area, const std::uint8_t* data, std::size_t length) {
  area.fill(0);
  std::memcpy(area.data(), data, std::min(N, length));
}

// A SHA-1 hash state of the provider, destroyed with the object.
class Hash {
 public:
  Hash() = default;
  ~Hash() {
    if (h_) crypt_destroy_hash(h_);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  HCRYPTHASH* out() { return &h_; }
  HCRYPTHASH get() const { return h_; }

 private:
  HCRYPTHASH h_ = 0;
};

// Owns a provider context, released only if it was acquired. CRYPT_VERIFYCONTEXT asks for a
// temporary context without a stored key container, which is all that hashing needs. Hashes made
// from the context must be destroyed before it.
class Provider {
 public:
  Provider() { ok_ = crypt_acquire_context(&p_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) != 0; }
  ~Provider() {
    if (ok_) crypt_release_context(p_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  bool ok() const { return ok_; }
  HCRYPTPROV get() const { return p_; }

 private:
  HCRYPTPROV p_ = 0;
  bool ok_ = false;
};

// SHA-1 works on 64-byte blocks, and HMAC pads or shortens its key to that length.
constexpr std::size_t kHmacBlock = 64;
// Upper limit for the digest size the provider reports. init enforces it, and the stack buffers of
// compute and pbkdf2 rely on that.
constexpr std::size_t kMaxSize = 640;

// HMAC over precomputed inner and outer pad states: each message costs two
// duplicated states, never the key again.
class Hmac {
 public:
  // False when the provider fails.
  bool init(HCRYPTPROV provider, const std::uint8_t* key, std::size_t key_length) {
    // The block starts as zeroes, which supplies the padding. A 24-byte key is followed by 40 zero
    // bytes; a 100-byte key becomes its 20-byte digest followed by 44.
    std::uint8_t block[kHmacBlock] = {};
    bool ok = true;
    if (key_length > kHmacBlock) {  // a long key is replaced by its digest
      Hash h;
      DWORD n = sizeof block;
      ok = crypt_create_hash(provider, CALG_SHA1, 0, 0, h.out()) &&
           crypt_hash_data(h.get(), key, static_cast<DWORD>(key_length), 0) &&
           crypt_get_hash_param(h.get(), HP_HASHVAL, block, &n, 0);
    } else if (key_length) {
      std::memcpy(block, key, key_length);
    }
    // The two pads are the constants HMAC defines. Each state has absorbed one full block and is
    // kept unfinished, ready to be duplicated for each message.
    ok = ok && pad_state(provider, block, 0x36, inner_) && pad_state(provider, block, 0x5C, outer_);
    DWORD size_length = sizeof digest_size_;
    // The size is asked from the provider once and limited here, before other code uses it as a
    // length.
    ok = ok && crypt_get_hash_param(inner_.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&digest_size_), &size_length, 0);
    OPENSSL_cleanse(block, sizeof block);
    return ok && digest_size_ > 0 && digest_size_ <= kMaxSize;
  }

  std::size_t digest_size() const { return digest_size_; }

  // `out` receives digest_size() bytes; false when the provider fails.
  bool compute(const std::uint8_t* message, std::size_t length, std::uint8_t* out) const {
    // HMAC is the outer hash over the inner digest. The message is fully consumed before out is
    // written, so both may be the same buffer; pbkdf2 depends on this.
    std::uint8_t inner[kMaxSize];
    const bool ok = finish(inner_, message, length, inner) && finish(outer_, inner, digest_size_, out);
    OPENSSL_cleanse(inner, digest_size_);
    return ok;
  }

 private:
  static bool pad_state(HCRYPTPROV provider, const std::uint8_t* key_block, std::uint8_t pad, Hash& state) {
    std::uint8_t block[kHmacBlock];
    for (std::size_t i = 0; i < kHmacBlock; ++i) block[i] = key_block[i] ^ pad;
    const bool ok = crypt_create_hash(provider, CALG_SHA1, 0, 0, state.out()) &&
                    crypt_hash_data(state.get(), block, kHmacBlock, 0);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
  }

  // Works on a duplicate because fetching the hash value finalises a state, after which it accepts
  // no more data. The base therefore stays usable for the next message.
  bool finish(const Hash& base, const std::uint8_t* message, std::size_t length, std::uint8_t* out) const {
    Hash h;
    DWORD n = digest_size_;
    return crypt_duplicate_hash(base.get(), nullptr, 0, h.out()) &&
           crypt_hash_data(h.get(), message, static_cast<DWORD>(length), 0) &&
           crypt_get_hash_param(h.get(), HP_HASHVAL, out, &n, 0) && n == digest_size_;
  }

  Hash inner_, outer_;
  DWORD digest_size_ = 0;
};

// PBKDF2 (RFC 8018) over `hmac`: blocks T_i = U_1 xor ... xor U_c, U_1 =
// HMAC(salt || i), U_j = HMAC(U_j-1).
bool pbkdf2(const Hmac& hmac, std::uint32_t iterations, const std::uint8_t* salt, std::size_t salt_length,
            std::uint8_t* output, std::size_t output_length) {
  // The output is built from blocks of the digest size. With 20-byte digests, 32 bytes take two
  // blocks: all of the first and 12 bytes of the second, each at the full iteration count.
  const std::size_t d = hmac.digest_size();
  std::vector<std::uint8_t> message(salt_length + 4);
  if (salt_length) std::memcpy(message.data(), salt, salt_length);
  std::uint8_t u[kMaxSize], t[kMaxSize];
  bool ok = true;
  for (std::uint32_t i = 1, done = 0; ok && done < output_length; ++i) {
    // The block number counts from 1 and is appended to the salt in big-endian order, so block 1
    // ends in 00 00 00 01. The salt part of the message is the same for all blocks.
    for (int b = 0; b < 4; ++b) message[salt_length + b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
    ok = hmac.compute(message.data(), message.size(), u);
    std::memcpy(t, u, d);
    // Starts at 1 because the first round has already been done with the salt. A provider failure
    // ends both loops; the output is then incomplete and the caller discards it.
    for (std::uint32_t j = 1; ok && j < iterations; ++j) {
      ok = hmac.compute(u, d, u);
      for (std::size_t k = 0; k < d; ++k) t[k] ^= u[k];
    }
    const std::size_t n = std::min(d, output_length - done);
    std::memcpy(output + done, t, n);
    done += static_cast<std::uint32_t>(n);
  }
  // The intermediate values lead to the credential, so they are wiped on success and on failure
  // alike, with a call the optimiser does not drop.
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  OPENSSL_cleanse(message.data(), message.size());
  return ok;
}

}  // namespace

// ---- COpalPwdHash ----

int COpalPwdHash::derive(const std::vector<std::uint8_t>& password, std::uint32_t iterations,
                         const std::vector<std::uint8_t>& salt, std::vector<std::uint8_t>& output) {
  // Grows a short output to the credential size but does not shrink a longer one, which is filled
  // over its whole length.
  if (output.size() < kOpalCredentialSize) output.resize(kOpalCredentialSize);
  return derive(password.data(), password.size(), iterations, salt.data(), salt.size(), output.data(),
                output.size());
}

int COpalPwdHash_Win32::derive(const std::uint8_t* password, std::size_t password_length, std::uint32_t iterations,
                               const std::uint8_t* salt, std::size_t salt_length, std::uint8_t* output,
                               std::size_t output_length) {
  // The order of the checks matters: zero iterations is an error even when no output is wanted,
  // while an empty output otherwise succeeds and may be null.
  if (iterations == 0) return -1;
  if (output_length == 0) return 0;
  if (!output) return -1;
  std::memset(output, 0, output_length);
  // The provider is declared before the HMAC, so the hash states are destroyed first and the
  // context they came from is released last.
  Provider provider;
  Hmac hmac;
  if (!provider.ok() || !hmac.init(provider.get(), password, password_length) ||
      !pbkdf2(hmac, iterations, salt, salt_length, output, output_length)) {
    // A failure halfway may have left finished blocks in the output; the caller gets zeroes
    // instead of part of a credential.
    OPENSSL_cleanse(output, output_length);
    return -1;
  }
  return 0;
}

// ---- CKalvoOpalDevice ----

CKalvoOpalDevice::CKalvoOpalDevice(std::uint32_t instance, std::shared_ptr<KalvoHandle> handle)
    : instance_(instance), transport_(std::make_unique<COpalWinInvoker>(std::move(handle))) {}

CKalvoOpalDevice::CKalvoOpalDevice(std::uint32_t instance, std::unique_ptr<COpalInvoker> transport)
    : instance_(instance), transport_(std::move(transport)) {}

CKalvoOpalDevice::~CKalvoOpalDevice() = default;

int CKalvoOpalDevice::Discovery0() {
  // Returns 0 or the Windows error. A reply that cannot be parsed is no error here: it leaves ssc
  // without a supported family, which is_locked and get_comid handle.
  std::vector<std::uint8_t> buffer(kDiscoverySize, 0);
  const DWORD error =
      transport_->kernel_security_receive(instance_, buffer.data(), buffer.size(), kSecurityProtocolTcg, kDiscoveryComId);
  if (error) return static_cast<int>(error);
  read_discovery(buffer.data(), buffer.size());
  return 0;
}

// Walks the descriptors after the 48-byte header. Each has a big-endian code in bytes 0 and 1, its
// body length in byte 3 and the body from byte 4, so a 16-byte body at 48 puts the next descriptor
// at 68. Unknown codes are skipped by their length.
void CKalvoOpalDevice::read_discovery(const std::uint8_t* data, std::size_t length) {
  // Guarantees that the length byte of the first descriptor can be read below.
  if (length < kDiscoveryHeaderSize + 4) return;
  const std::uint64_t parameter_length = be32(data);
  std::size_t at = kDiscoveryHeaderSize;
  if (data[at + 3] == 0) return;
  // Two limits apply: the length the drive states and the real end of the buffer. The second is
  // what keeps a wrong stated length or body length from reading outside.
  while (at < parameter_length && at + 4 + data[at + 3] <= length) {
    const std::uint16_t code = be16(data + at);
    const std::size_t body = data[at + 3];
    const std::uint8_t* d = data + at + 4;
    switch (code) {
      case 0x0001: copy_area(tper_, d, body); break;
      case 0x0002: copy_area(locking_, d, body); break;
      case 0x0003: copy_area(geometry_, d, body); break;
      case 0x0201: copy_area(single_user_, d, body); break;
      case 0x0202: copy_area(datastore_, d, body); break;
      case kSscEnterprise: copy_area(enterprise_, d, body); break;
      case kSscOpal1: copy_area(opal1_, d, body); break;
      case kSscOpal2: copy_area(opal2_, d, body); break;
      default: break;
    }
    // A drive may report several families; the highest code wins whatever their order. With 0x0200
    // and 0x0203 both present, ssc ends as 0x0203.
    if ((code == kSscEnterprise || code == kSscOpal1 || code == kSscOpal2) && code > ssc) ssc = code;
    at += 4 + body;
    // A zero length marks the unused rest of the zero-filled buffer. The bounds test comes first
    // because the length byte itself must lie inside.
    if (at + 4 > length || data[at + 3] == 0) break;
  }
}

bool CKalvoOpalDevice::is_locked() const {
  // Without a supported family the drive counts as not locked, since there is no session through
  // which it could be unlocked.
  if (ssc != kSscEnterprise && ssc != kSscOpal1 && ssc != kSscOpal2) return false;
  // Locking must be enabled and the range locked at present: 0x07 passes, 0x03 does not.
  return (locking_[0] & (kLockingEnabled | kLocked)) == (kLockingEnabled | kLocked);
}

// The ComID is the first big-endian word of the chosen family's descriptor. It is 0 while no
// supported family is known.
std::uint16_t CKalvoOpalDevice::get_comid() const {
  switch (ssc) {
    case kSscOpal2: return be16(opal2_.data());
    case kSscOpal1: return be16(opal1_.data());
    case kSscEnterprise: return be16(enterprise_.data());
    default: return 0;
  }
}

// Sends one command and fetches its reply into the same buffer. received becomes true only when
// both transfers worked; otherwise the Windows error is returned and the buffer holds no usable
// reply.
int CKalvoOpalDevice::exchange(COpalCommand& command, std::vector<std::uint8_t>& buffer, bool& received) {
  received = false;
  std::fill(buffer.begin(), buffer.end(), 0);
  command.build(buffer.data(), buffer.size());
  const std::uint16_t comid = get_comid();
  DWORD error = transport_->kernel_security_send(instance_, buffer.data(), buffer.size(), kSecurityProtocolTcg, comid);
  OPENSSL_cleanse(buffer.data(), buffer.size());  // the command may carry the credential
  if (error) return static_cast<int>(error);
  platform::sleep_ms(kExchangeWaitMs);
  error = transport_->kernel_security_receive(instance_, buffer.data(), buffer.size(), kSecurityProtocolTcg, comid);
  if (error) return static_cast<int>(error);
  received = true;
  return 0;
}

int CKalvoOpalDevice::call_method(COpalCommand& command, const std::function<int(const COpalMethodResp&)>& read_reply) {
  std::vector<std::uint8_t> buffer(kOpalBufferSize);
  bool received = false;
  if (int error = exchange(command, buffer, received)) return error;
  COpalMethodResp response(buffer.data(), buffer.size());
  // status is stored before the callback runs because the callbacks of the callers read it. A
  // refusal by the drive is thus left to the callback, while transport errors return earlier and
  // leave status unchanged.
  status = response.status();
  return read_reply(response);
}

// A return of 0 means that the drive replied, not that it agreed: callers must also check that
// status is 0 before they use tsn_. An empty key derives nothing and passes a null credential.
int CKalvoOpalDevice::start_session(std::uint32_t hsn, int sp_index, int authority_index, bool write,
                                    const std::string& key) {
  std::array<std::uint8_t, kOpalCredentialSize> credential{};
  const std::size_t key_length = std::min(key.size(), std::strlen(key.c_str()));  // up to the first zero byte
  if (key_length) {
    static constexpr std::uint8_t kZeroSalt[kOpalSaltSize] = {};
    COpalPwdHash_Win32 hash;
    if (hash.derive(reinterpret_cast<const std::uint8_t*>(key.data()), key_length, kOpalIterations, kZeroSalt,
                    sizeof kZeroSalt, credential.data(), credential.size()) != 0)
      return -1;  // sending 32 zero bytes would only cost the drive a try
  }
  std::vector<std::uint8_t> buffer(kOpalBufferSize);
  bool received = false;
  int error;
  {
    CCmdStartSession command(get_comid());
    command.set_parameters(hsn, sp_index, authority_index, write, key_length ? credential.data() : nullptr);
    // The plain credential is no longer needed once the command has its parameters, so it is wiped
    // before the wait for the drive.
    OPENSSL_cleanse(credential.data(), credential.size());
    error = exchange(command, buffer, received);
  }
  if (error) {
    if (!received) tsn_ = 0;
    return error;
  }
  COpalSessionResp response(buffer.data(), buffer.size());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  status = response.status();
  // The session number is taken over only from an accepted start; after a refusal tsn_ must not be
  // used.
  if (status == 0) tsn_ = response.get_tsn(kOpalHostSession);
  return 0;
}

void CKalvoOpalDevice::end_session(std::uint32_t hsn, std::uint32_t tsn) {
  CCmdEndSession command(hsn, tsn, get_comid());
  std::vector<std::uint8_t> buffer(kOpalBufferSize);
  bool received = false;
  // Goes through exchange and not call_method, so status keeps the answer to the command before
  // it. sed_unlock reads that status after the session has ended.
  exchange(command, buffer, received);  // the result and the reply do not matter
}

// The result tells where it went wrong: ERROR_LOGON_NOT_GRANTED for a refused session,
// ERROR_INTERNAL_ERROR for a refused change inside an open one, another value for a transport or
// derivation failure.
int CKalvoOpalDevice::UnlockGlobalRange(const std::string& key) {
  if (int error = start_session(kOpalHostSession, kObjectLockingSp, kObjectAdmin1, true, key)) return error;
  if (status != 0) return static_cast<int>(ERROR_LOGON_NOT_GRANTED);  // no session: nothing to end
  int result;
  {
    CLockGlobalRange command(kOpalHostSession, tsn_, get_comid());
    command.set_values(0, 0);
    result = call_method(command, [&](const COpalMethodResp&) {
      return status != 0 ? static_cast<int>(ERROR_INTERNAL_ERROR) : 0;
    });
  }
  // Once a session is open it is ended whatever the command returned, so that the drive is not
  // left holding it.
  end_session(kOpalHostSession, tsn_);
  return result;
}

namespace {

// The integer a named value of `list` (or of a list inside it) holds under
// `name`; -1 when there is none.
std::int64_t named_integer(const COpalList& list, std::uint64_t name) {
  // Searches depth first and returns the first match. A pair with the right name but a value that
  // is no integer is passed over, and the search goes on.
  for (const auto& item : list.items()) {
    if (const auto* pair = dynamic_cast<const COpalNamePair*>(item.get())) {
      const auto* value = dynamic_cast<const COpalDataAtom*>(pair->value());
      if (pair->name().is_integer() && pair->name().value() == name && value && value->is_integer())
        return static_cast<std::int64_t>(value->value());
    } else if (const auto* inner = dynamic_cast<const COpalList*>(item.get())) {
      if (const std::int64_t found = named_integer(*inner, name); found >= 0) return found;
    }
  }
  return -1;
}

}  // namespace

int CKalvoOpalDevice::ReadAdmin1Tries(int& tries, int& try_limit) {
  // The session is opened for reading, without an authority and without a key, so no credential is
  // derived or presented.
  if (int error = start_session(kOpalHostSession, kObjectLockingSp, -1, false, "")) return error;
  if (status != 0) return static_cast<int>(ERROR_LOGON_NOT_GRANTED);
  int result;
  {
    CGetAdmin1Tries command(kOpalHostSession, tsn_, get_comid());
    result = call_method(command, [&](const COpalMethodResp& response) {
      // The values are found by column number, 5 for the limit and 6 for the tries used. Both must
      // be present and at most 0xFFFF before either output is written, so the caller does not get
      // half a result.
      const std::int64_t limit = named_integer(response.results(), 5);
      const std::int64_t spent = named_integer(response.results(), 6);
      if (status != 0 || limit < 0 || spent < 0 || limit > 0xFFFF || spent > 0xFFFF)
        return static_cast<int>(ERROR_LOGON_NOT_GRANTED);
      try_limit = static_cast<int>(limit);
      tries = static_cast<int>(spent);
      return 0;
    });
  }
  end_session(kOpalHostSession, tsn_);
  return result;
}

// ---- entry points ----

namespace {

// Builds the device and runs Discovery; false (logged) when it failed.
bool discover(CKalvoOpalDevice& device) {
  const int error = device.Discovery0();
  if (error == 0) return true;
  spdlog::error("Try SED Discovery0 failed({})", error);
  return false;
}

}  // namespace

// Tells three cases apart: a drive that does not know the security commands, a failed discovery
// (-13) and a real answer. locked is written in the last case alone.
int sed_is_locked(KernelInterface& kernel, std::int32_t instance, bool& locked) {
  CKalvoOpalDevice device(static_cast<std::uint32_t>(instance), kernel.handle());
  const int error = device.Discovery0();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return kSedNotSelfEncrypting;
  if (error != 0) {
    spdlog::error("Try SED Discovery0 failed({})", error);
    return -13;
  }
  locked = device.is_locked();
  return 0;
}

int sed_read_tries(KernelInterface& kernel, std::int32_t instance, int& tries, int& try_limit) {
  CKalvoOpalDevice device(static_cast<std::uint32_t>(instance), kernel.handle());
  if (device.Discovery0() != 0) return -13;
  if (const int result = device.ReadAdmin1Tries(tries, try_limit); result != 0) {
    // Logged at debug level, unlike the errors of the other entry points; the caller still gets
    // -13 and unchanged outputs.
    spdlog::debug("SED tries not read ({}) ({})", result, device.status);
    return -13;
  }
  return 0;
}

int sed_unlock(KernelInterface& kernel, std::int32_t instance, const std::string& key, SedRefusal* why) {
  // The default covers failures that say nothing about the key, such as a failed discovery or a
  // refused change within the session. why may be null, so each write to it is guarded.
  SedRefusal refusal = SedRefusal::other;
  if (why) *why = SedRefusal::none;
  CKalvoOpalDevice device(static_cast<std::uint32_t>(instance), kernel.handle());
  if (!discover(device)) {
    if (why) *why = refusal;
    return -13;
  }
  // A drive that is not locked counts as success without the key being tried, so 0 does not prove
  // that the key is right.
  if (!device.is_locked()) return 0;
  const int result = device.UnlockGlobalRange(key);
  if (result != 0 || device.status != 0) {
    spdlog::error("UnlockGlobalRange failed({}) ({})", result, device.status);
    // The session start's answer tells a wrong key from a locked-out authority.
    if (result == static_cast<int>(ERROR_LOGON_NOT_GRANTED) && device.status == kTcgNotAuthorized)
      refusal = SedRefusal::key_refused;
    else if (result == static_cast<int>(ERROR_LOGON_NOT_GRANTED) && device.status == kTcgAuthorityLockedOut)
      refusal = SedRefusal::locked_out;
    if (why) *why = refusal;
    return -13;
  }
  return 0;
}

}  // namespace kalvo
