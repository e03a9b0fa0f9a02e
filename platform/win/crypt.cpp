/*
 * Offers SHA-1 through calls shaped like CryptoAPI, with OpenSSL doing the hashing. Handles are
 * plain numbers that lead to entries in one table guarded by a mutex; the hash calls look up a
 * shared pointer under that lock and then work on the digest without it. A caller acquires a
 * provider, creates a hash, feeds it data, reads the value, then destroys the hash and releases
 * the provider. Reading the value finishes the hash, after which more data is refused.
 */
#include "win/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "machine/faults.h"
#include "win/handles.h"

namespace kalvo::win {

namespace {

// Owns its OpenSSL context, hence no copying: two owners would free it twice. The context may be
// null if allocation failed, so whoever makes a Digest checks it before use.
struct Digest {
  explicit Digest(HCRYPTPROV owner) : provider(owner), context(EVP_MD_CTX_new()) {}
  ~Digest() {
    EVP_MD_CTX_free(context);
    OPENSSL_cleanse(value.data(), value.size());
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  HCRYPTPROV provider;
  EVP_MD_CTX* context;
  // Once true, the context has been finalised and `value` holds the result.
  bool finished = false;
  std::array<BYTE, EVP_MAX_MD_SIZE> value{};
  unsigned int size = 0;
};

struct Table {
  std::mutex mutex;
  // Providers and hashes draw from the same counter, so a provider's number is not also a hash's.
  // Numbers are not handed out again after closing, so a stale handle is not found instead of
  // reaching a newer object.
  std::uintptr_t next = 0x1000;
  // Only the presence of a key matters; the stored value is always true.
  std::unordered_map<HCRYPTPROV, bool> providers;
  std::unordered_map<HCRYPTHASH, std::shared_ptr<Digest>> hashes;
};

Table& table() {
  static Table* t = new Table;  // lives until exit: handles may outlive static destruction order
  return *t;
}

// The returned pointer keeps the digest alive even if another thread destroys the handle
// meanwhile. Null means the handle is unknown.
std::shared_ptr<Digest> find_hash(HCRYPTHASH hash) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.hashes.find(hash);
  return it == t.hashes.end() ? nullptr : it->second;
}

HCRYPTHASH add_hash(std::shared_ptr<Digest> digest) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  HCRYPTHASH h = t.next++;
  t.hashes.emplace(h, std::move(digest));
  return h;
}

bool provider_open(HCRYPTPROV provider) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.providers.count(provider) != 0;
}

}  // namespace

BOOL crypt_acquire_context(HCRYPTPROV* provider, const char16_t* container, const char16_t* provider_name,
                           DWORD provider_type, DWORD flags) {
  if (!provider) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD injected = machine::take_fault("CryptAcquireContextW", "")) return fail(injected);
  if (provider_type != PROV_RSA_AES) return fail(NTE_PROV_TYPE_NOT_DEF);
  // Only a context without stored keys is offered. Null and empty names are treated alike, and any
  // flag beside CRYPT_VERIFYCONTEXT is refused.
  if (flags != CRYPT_VERIFYCONTEXT || (container && *container) || (provider_name && *provider_name))
    return fail(NTE_BAD_FLAGS);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  *provider = t.next++;
  t.providers.emplace(*provider, true);
  return 1;
}

BOOL crypt_create_hash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (!hash) return fail(ERROR_INVALID_PARAMETER);
  if (!provider_open(provider)) return fail(NTE_BAD_UID);
  if (DWORD injected = machine::take_fault("CryptCreateHash", "")) return fail(injected);
  if (algorithm != CALG_SHA1) return fail(NTE_BAD_ALGID);
  if (key != 0 || flags != 0) return fail(NTE_BAD_FLAGS);
  auto digest = std::make_shared<Digest>(provider);
  // On failure the digest is freed on return and never enters the table, so no handle is left
  // behind.
  if (!digest->context || EVP_DigestInit_ex(digest->context, EVP_sha1(), nullptr) != 1) return fail(NTE_BAD_ALGID);
  *hash = add_hash(std::move(digest));
  return 1;
}

BOOL crypt_duplicate_hash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy) {
  if (reserved || flags != 0) return fail(NTE_BAD_FLAGS);
  if (!copy) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Digest> from = find_hash(hash);
  if (!from) return fail(NTE_BAD_HASH);
  auto digest = std::make_shared<Digest>(from->provider);
  // Copies the running state, after which the two hashes go on independently. A common prefix can
  // be hashed once and then duplicated for each different ending.
  if (!digest->context || EVP_MD_CTX_copy_ex(digest->context, from->context) != 1) return fail(NTE_BAD_HASH);
  // A copy of a finished hash is finished too, and returns the stored value without finalising
  // again.
  digest->finished = from->finished;
  digest->value = from->value;
  digest->size = from->size;
  *copy = add_hash(std::move(digest));
  return 1;
}

BOOL crypt_hash_data(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  // Null data is accepted when the length is zero, and such a call changes nothing.
  if (!data && length) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Digest> d = find_hash(hash);
  if (!d) return fail(NTE_BAD_HASH);
  if (d->finished) return fail(NTE_BAD_HASH_STATE);
  if (length && EVP_DigestUpdate(d->context, data, length) != 1) return fail(NTE_BAD_HASH);
  return 1;
}

BOOL crypt_get_hash_param(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (!length) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<Digest> d = find_hash(hash);
  if (!d) return fail(NTE_BAD_HASH);
  // Comes from the algorithm, 20 bytes for SHA-1, so the size can be asked for without finishing
  // the hash.
  const DWORD digest_size = static_cast<DWORD>(EVP_MD_CTX_get_size(d->context));
  DWORD value_as_dword = 0;
  const BYTE* source = nullptr;
  DWORD needed = 0;
  switch (param) {
    case HP_ALGID:
      value_as_dword = CALG_SHA1;
      source = reinterpret_cast<const BYTE*>(&value_as_dword);
      needed = 4;
      break;
    case HP_HASHSIZE:
      value_as_dword = digest_size;
      source = reinterpret_cast<const BYTE*>(&value_as_dword);
      needed = 4;
      break;
    case HP_HASHVAL:
      // `source` stays null here because the value is computed only once the buffer is known to be
      // large enough.
      needed = digest_size;
      break;
    default: return fail(NTE_BAD_TYPE);
  }
  // A null buffer is a size query and leaves the hash open for more data.
  if (!data) {
    *length = needed;
    return 1;
  }
  // A 16-byte buffer for the SHA-1 value gets ERROR_MORE_DATA and a length of 20. The hash is
  // still unfinished, so the caller can retry with more room.
  if (*length < needed) {
    *length = needed;
    return fail(ERROR_MORE_DATA);
  }
  if (param == HP_HASHVAL) {
    // Finalising happens once, on the first read; later reads copy the stored bytes.
    if (!d->finished) {
      if (EVP_DigestFinal_ex(d->context, d->value.data(), &d->size) != 1) return fail(NTE_BAD_HASH);
      d->finished = true;
    }
    source = d->value.data();
  }
  std::copy(source, source + needed, data);
  *length = needed;
  return 1;
}

BOOL crypt_destroy_hash(HCRYPTHASH hash) {
  Table& t = table();
  // Declared before the lock, so it is destroyed after the lock is released. If another call still
  // holds the digest, it is freed when that call ends.
  std::shared_ptr<Digest> gone;  // destroyed outside the lock
  std::lock_guard lock(t.mutex);
  auto it = t.hashes.find(hash);
  if (it == t.hashes.end()) return fail(NTE_BAD_HASH);
  gone = std::move(it->second);
  t.hashes.erase(it);
  return 1;
}

BOOL crypt_release_context(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // Hashes made from this provider stay in the table and must be destroyed separately.
  if (t.providers.erase(provider) == 0) return fail(NTE_BAD_UID);
  return 1;
}

std::size_t open_crypt_handle_count() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  // Counts providers and hashes together, so zero means that everything opened has been closed.
  return t.providers.size() + t.hashes.size();
}

}  // namespace kalvo::win
