/*
 * Encrypts and decrypts blobs with AES-256-GCM under one key kept in the machine folder. Both
 * calls take the same path: an injected fault first, then the argument checks, then the key from
 * load_machine_key, then one OpenSSL context, with the result in malloc memory that local_free
 * releases. The key is read from disk on each call and wiped when the call returns, so nothing is
 * cached between calls. The output blob is filled in only after the last cipher step has
 * succeeded.
 */
#include "win/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "win/handles.h"

namespace kalvo::win {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;

// The destructor runs on early returns too, so a failed call also wipes these bytes.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
struct CleansedKey {
  Key bytes{};
  ~CleansedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// One read may return fewer bytes than asked for, hence the loop. End of file counts as failure: a
// 20-byte key file gives 20 bytes, then 0, and the result is false.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_exact(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the machine key, making it first when there is none yet. The machine
// lock keeps two processes from making two different keys.
bool load_machine_key(Key& key) {
  const std::filesystem::path dir = machine::machine_dir();
  const std::filesystem::path file = dir / "machine.key";
  bool ok = false;
  try {
    machine::with_machine_lock([&] {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ok = read_exact(fd, key.data(), key.size());
        ::close(fd);
        return;
      }
      // Only a missing file leads to a new key. Replacing one that exists but cannot be opened
      // would make the blobs protected under it undecryptable.
      if (errno != ENOENT || RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return;
      // The key is written under a second name, synced and then renamed, so machine.key never
      // appears with only part of its 32 bytes.
      const std::filesystem::path temp = dir / "machine.key.new";
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      ::fchmod(fd, 0600);  // whatever the umask
      const bool written = write_exact(fd, key.data(), key.size()) && ::fsync(fd) == 0;
      ::close(fd);
      ok = written && ::rename(temp.c_str(), file.c_str()) == 0;
      if (!ok) ::unlink(temp.c_str());
    }, dir);
  } catch (const std::exception&) {
    return false;
  }
  return ok;
}

// malloc(0) may return null, so an empty plain text still asks for one byte. The memory has to
// come from malloc because local_free and the unique_ptr deleters use free.
std::uint8_t* local_alloc(std::size_t n) {
  return static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The entropy, when given, is authenticated data: unprotecting needs it again.
bool add_entropy(EVP_CIPHER_CTX* ctx, const DATA_BLOB* entropy, bool encrypt) {
  // Empty entropy counts as none, so a blob protected with one can be unprotected with the other.
  if (!entropy || entropy->cbData == 0) return true;
  int n = 0;
  // A null output pointer makes OpenSSL take the input as authenticated data. This has to follow
  // the key and nonce setup and precede the data itself.
  return encrypt ? EVP_EncryptUpdate(ctx, nullptr, &n, entropy->pbData, static_cast<int>(entropy->cbData)) == 1
                 : EVP_DecryptUpdate(ctx, nullptr, &n, entropy->pbData, static_cast<int>(entropy->cbData)) == 1;
}

bool valid_blob(const DATA_BLOB* blob) { return blob && (blob->cbData == 0 || blob->pbData); }

}  // namespace

BOOL crypt_protect_data(const DATA_BLOB* data_in, const char16_t* /*description*/, const DATA_BLOB* entropy,
                        void* /*reserved*/, void* /*prompt*/, DWORD flags, DATA_BLOB* data_out) {
  if (DWORD injected = machine::take_fault("CryptProtectData", {})) return fail(injected);
  if (!valid_blob(data_in) || !data_out || (entropy && !valid_blob(entropy))) return fail(ERROR_INVALID_PARAMETER);
  if (!(flags & CRYPTPROTECT_LOCAL_MACHINE)) return fail(ERROR_INVALID_FLAGS);
  CleansedKey key;
  if (!load_machine_key(key.bytes)) return fail(ERROR_ACCESS_DENIED);

  // GCM ciphertext is as long as its plain text, so the size is known beforehand. For 24 bytes the
  // nonce is at 0, the ciphertext at 12 and the tag at 36, 52 bytes in all.
  const std::size_t total = kNonceSize + data_in->cbData + kTagSize;
  std::unique_ptr<std::uint8_t, void (*)(void*)> out(local_alloc(total), std::free);
  std::uint8_t* nonce = out.get();
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + data_in->cbData;
  // GCM loses its protection when a nonce repeats under the same key, and this key serves many
  // calls.
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail(ERROR_GEN_FAILURE);

  CipherContext c;
  int n = 0, tail = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      !add_entropy(c.ctx, entropy, true) ||
      EVP_EncryptUpdate(c.ctx, cipher, &n, data_in->pbData, static_cast<int>(data_in->cbData)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, cipher + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return fail(ERROR_GEN_FAILURE);
  data_out->cbData = static_cast<DWORD>(total);
  data_out->pbData = out.release();
  return 1;
}

BOOL crypt_unprotect_data(const DATA_BLOB* data_in, char16_t** description, const DATA_BLOB* entropy,
                          void* /*reserved*/, void* /*prompt*/, DWORD /*flags*/, DATA_BLOB* data_out) {
  if (DWORD injected = machine::take_fault("CryptUnprotectData", {})) return fail(injected);
  if (!valid_blob(data_in) || !data_out || (entropy && !valid_blob(entropy))) return fail(ERROR_INVALID_PARAMETER);
  if (description) *description = nullptr;
  // 28 bytes is the blob of an empty plain text. Anything shorter would make the unsigned
  // subtraction for plain_size wrap around.
  if (data_in->cbData < kNonceSize + kTagSize) return fail(ERROR_INVALID_DATA);
  CleansedKey key;
  if (!load_machine_key(key.bytes)) return fail(ERROR_ACCESS_DENIED);

  const std::size_t plain_size = data_in->cbData - kNonceSize - kTagSize;
  const std::uint8_t* nonce = data_in->pbData;
  const std::uint8_t* cipher = nonce + kNonceSize;
  std::array<std::uint8_t, kTagSize> tag;
  // The tag is copied out because the OpenSSL control call takes a non-const pointer.
  std::memcpy(tag.data(), cipher + plain_size, kTagSize);
  std::unique_ptr<std::uint8_t, void (*)(void*)> out(local_alloc(plain_size), std::free);

  CipherContext c;
  int n = 0, tail = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which compares it. Until that succeeds, the
  // bytes already written to the output are unauthenticated.
  const bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
                  add_entropy(c.ctx, entropy, false) &&
                  EVP_DecryptUpdate(c.ctx, out.get(), &n, cipher, static_cast<int>(plain_size)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, out.get() + n, &tail) == 1;
  if (!ok) {
    // DecryptUpdate may have written plain text before the check failed, so it is wiped before
    // being freed.
    OPENSSL_cleanse(out.get(), plain_size);
    return fail(ERROR_INVALID_DATA);
  }
  data_out->cbData = static_cast<DWORD>(plain_size);
  data_out->pbData = out.release();
  return 1;
}

void local_free(void* memory) { std::free(memory); }

}  // namespace kalvo::win
